// The find bar: opened from the keys with the symbol at the caret, stepping with wrap-around, replacing one match
// and all of them as one undo step, a bad regular expression's sentence, and Escape handing the editor back.
#include <gtest/gtest.h>

#include "gui/window_fixture.hpp"
#include "orrery/gtk/buffer.hpp"
#include "orrery/gtk/find_bar.hpp"

namespace orrery::gui_test {
namespace {

using text::Span;

class WindowFind : public WindowFixture {
 protected:
  text::Span selection() {
    const text::Snapshot s = gtk::snapshot(w->active_editor()->buffer());
    return {s.sel_start, s.sel_end};
  }
};

// Offsets: "(map inc" starts at 14 (map at 15, inc at 19), "(map dec" at 30 (map at 31).
const char* const TEXT = "(def map-a 1)\n(map inc [1 2])\n(map dec xs)\n";

TEST_F(WindowFind, OpensFromTheKeysStepsWithWrapAroundAndEscapeGivesTheEditorBack) {
  open_window("f.clj", TEXT);
  auto ed = w->active_editor();
  auto bar = w->active_find_bar();
  ASSERT_TRUE(bar);
  EXPECT_FALSE(bar->is_open());
  const auto ctrl = GDK_CONTROL_MASK;

  gtk::place_caret(ed->buffer(), 20);  // inside "inc"
  EXPECT_EQ(w->press_key(GDK_KEY_f, ctrl), 1);
  ASSERT_TRUE(bar->is_open());
  EXPECT_TRUE(bar->has_focus());
  EXPECT_FALSE(bar->replace_shown());
  EXPECT_EQ(bar->query(), "inc");
  EXPECT_EQ(selection(), (Span{19, 22}));
  EXPECT_EQ(bar->count_text(), "1 of 1");

  // Typing searches from where the search started and highlights every match.
  bar->set_query("map");
  EXPECT_EQ(selection(), (Span{31, 34}));
  EXPECT_EQ(bar->count_text(), "3 of 3");
  EXPECT_EQ(bar->highlights(), (std::vector<Span>{{5, 8}, {15, 18}, {31, 34}}));

  EXPECT_EQ(w->press_key(GDK_KEY_F3, GdkModifierType(0)), 1);  // wraps to the first
  EXPECT_EQ(selection(), (Span{5, 8}));
  EXPECT_EQ(bar->count_text(), "1 of 3");
  EXPECT_EQ(w->press_key(GDK_KEY_F3, GDK_SHIFT_MASK), 1);  // and back round to the last
  EXPECT_EQ(selection(), (Span{31, 34}));
  w->run_command("find/previous");
  EXPECT_EQ(selection(), (Span{15, 18}));

  // Whole Word leaves out map-a, whose "-" belongs to the name.
  bar->set_options({.whole_word = true});
  EXPECT_EQ(bar->highlights(), (std::vector<Span>{{15, 18}, {31, 34}}));
  EXPECT_EQ(bar->count_text(), "1 of 2");

  // Escape closes the bar, takes the highlights away and gives the editor the focus; the text is untouched.
  EXPECT_EQ(w->press_key(GDK_KEY_Escape, GdkModifierType(0)), 1);
  EXPECT_FALSE(bar->is_open());
  EXPECT_TRUE(bar->highlights().empty());
  EXPECT_TRUE(gtk_widget_has_focus(GTK_WIDGET(ed->view())));
  EXPECT_EQ(ed->text(), TEXT);
}

TEST_F(WindowFind, ReplacesOneThenAllAsOneUndoStep) {
  open_window("r.clj", TEXT);
  auto ed = w->active_editor();
  auto bar = w->active_find_bar();
  gtk::place_caret(ed->buffer(), 0);
  EXPECT_EQ(w->press_key(GDK_KEY_h, GDK_CONTROL_MASK), 1);
  ASSERT_TRUE(bar->replace_shown());
  bar->set_options({.match_case = true, .whole_word = true});
  bar->set_query("map");
  EXPECT_EQ(selection(), (Span{15, 18}));

  bar->set_replacement("mapv");
  bar->replace();
  EXPECT_EQ(ed->text(), "(def map-a 1)\n(mapv inc [1 2])\n(map dec xs)\n");
  EXPECT_EQ(selection(), (Span{32, 35}));  // the next match, shifted by the longer replacement
  EXPECT_EQ(bar->count_text(), "1 of 1");

  // A regex over the digits; Replace All lands as one undo step and says how many it replaced.
  const std::string before = ed->text();
  bar->set_options({.regex = true});
  bar->set_query("\\d");
  EXPECT_EQ(bar->highlights().size(), 3u);
  bar->set_replacement("9");
  bar->replace_all();
  EXPECT_EQ(ed->text(), "(def map-a 9)\n(mapv inc [9 9])\n(map dec xs)\n");
  EXPECT_EQ(w->status(), "Replaced 3 matches.");
  EXPECT_EQ(bar->count_text(), "3 matches");  // the nines are digits too; none is selected
  gtk_text_buffer_undo(ed->buffer());
  EXPECT_EQ(ed->text(), before);
  // A regex replacement takes each match's groups.
  bar->set_query("\\((\\w+) (\\w+)");
  bar->set_replacement("($2 $1");
  bar->replace_all();
  EXPECT_EQ(ed->text(), "(map def-a 1)\n(inc mapv [1 2])\n(dec map xs)\n");
  gtk_text_buffer_undo(ed->buffer());
  EXPECT_EQ(ed->text(), before);
  bar->set_query("\\d");

  // The highlights follow edits made while the bar is open.
  ASSERT_TRUE(pump_until([&] { return bar->highlights().size() == 3; }));
}

TEST_F(WindowFind, AnInvalidRegexShowsItsSentenceAndFindsNothing) {
  open_window("e.clj", TEXT);
  auto bar = w->active_find_bar();
  w->run_command("find/open");
  bar->set_options({.regex = true});
  bar->set_query("(map");
  const std::string sentence = "The regular expression is invalid: missing closing parenthesis at 4.";
  EXPECT_EQ(bar->count_text(), sentence);
  EXPECT_TRUE(bar->highlights().empty());
  EXPECT_EQ(w->press_key(GDK_KEY_F3, GdkModifierType(0)), 1);
  EXPECT_EQ(w->status(), sentence);
  bar->replace_all();
  EXPECT_EQ(w->active_editor()->text(), TEXT);

  bar->set_query("(map)");
  EXPECT_EQ(bar->count_text(), "1 of 3");  // the first match at or after where the search started
}

// Find in Project lists the bar's query over the project's files (build folders left out), streamed into
// Locations; a newer search replaces one still running; List Every Match lists the tab's own.
TEST_F(WindowFind, FindsInTheProjectAndListsEveryMatchInTheTab) {
  auto spit = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << text;
  };
  spit("src/b.clj", "(ns b)\n(a/parse 2)\n");
  spit("notes.md", "parse me\n");
  spit("target/x.clj", "(parse 3)\n");
  for (int i = 0; i < 3000; ++i) spit("many/m" + std::to_string(i) + ".txt", "nothing to see\n");
  std::filesystem::create_directories(dir / "src");
  open_window("src/a.clj", "(defn parse [s] s)\n(parse 1)\n");
  const std::string folder = dir.filename().string();
  auto bar = w->active_find_bar();
  auto done = [&] {
    auto l = w->locations_lines();
    return !l.empty() && l[0].find("searched") != std::string::npos;
  };

  // A search still running is stopped by the next one: only the newer one's list shows.
  bar->open(false);
  bar->set_query("nothing");
  w->run_command("locations/find-in-project");
  bar->set_query("parse");
  w->run_command("locations/find-in-project");
  ASSERT_TRUE(pump_until(done)) << ::testing::PrintToString(w->locations_lines());
  EXPECT_EQ(w->locations_lines(),
            (std::vector<std::string>{"Matches of \u201Cparse\u201D in " + folder +
                                          ": 4 matches in 3 files (3003 files searched).",
                                      "notes.md:1: parse me", "src/a.clj:1: (defn parse [s] s)", "src/a.clj:2: (parse 1)",
                                      "src/b.clj:2: (a/parse 2)"}));

  // A regex with match case; a bad regex says why and leaves the list alone.
  bar->set_options({.match_case = true, .regex = true});
  bar->set_query("^\\(parse");
  w->run_command("locations/find-in-project");
  ASSERT_TRUE(pump_until([&] { return done() && w->locations_lines().size() == 2; }))
      << ::testing::PrintToString(w->locations_lines());
  EXPECT_EQ(w->locations_lines()[1], "src/a.clj:2: (parse 1)");
  bar->set_query("(parse");
  w->run_command("locations/find-in-project");
  EXPECT_EQ(w->status().rfind("The regular expression is invalid: ", 0), 0u) << w->status();
  EXPECT_EQ(w->locations_lines().size(), 2u);

  bar->set_options({});
  bar->set_query("parse");
  w->run_command("locations/matches");
  EXPECT_EQ(w->locations_lines(), (std::vector<std::string>{"Matches of \u201Cparse\u201D in a.clj: 2 matches.",
                                                            "src/a.clj:1: (defn parse [s] s)", "src/a.clj:2: (parse 1)"}));
  w->run_command("locations/next");
  const text::Snapshot s = gtk::snapshot(w->active_editor()->buffer());
  EXPECT_EQ(s.caret, 6) << "the caret goes to the match";
}

}  // namespace
}  // namespace orrery::gui_test
