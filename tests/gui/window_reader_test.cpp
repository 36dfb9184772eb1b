// The Reader panel: the var at the caret as a page after a Run, a See also link and Back and Forward, a name the
// runtime doesn't know, the guide and its chooser, and bookmarks kept in the settings file.
#include <gtest/gtest.h>

#include <algorithm>

#include "gui/window_fixture.hpp"
#include "orrery/gtk/buffer.hpp"
#include "orrery/gtk/palette_view.hpp"

namespace orrery::gui_test {
namespace {

using WindowReader = WindowFixture;

// Only an exact match counts; a line that merely contains the text does not.
bool shows(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// What a command answers when it can't: the sentence the status line would show.
std::string refusal(gtk::Window& w, const std::string& id) {
  try {
    w.run_command(id);
  } catch (const std::exception& e) {
    return e.what();
  }
  // An empty string means the command ran without throwing.
  return "";
}

void caret_at(gtk::Window& w, const std::string& needle) {
  const std::string text = w.active_editor()->text();
  ASSERT_NE(text.find(needle), std::string::npos) << needle;
  // find gives a byte index, and these texts are ASCII, so it equals the character offset; the
  // extra one puts the caret inside the symbol rather than at its start.
  gtk::place_caret(w.active_editor()->buffer(), static_cast<text::Offset>(text.find(needle)) + 1);
}

// greet's docstring names shout, which supplies the link followed below, and the trailing comment
// form supplies a name that no var has.
TEST_F(WindowReader, TheVarAtTheCaretShowsItsPageAndLinksStepBackAndForth) {
  open_window("greet.clj",
              "(defn shout \"Says it loudly.\" [s] (str s \"!\"))\n"
              "(defn greet\n"
              "  \"Greets someone by name.\n"
              "  See also: shout.\"\n"
              "  ([name] (greet \"Hello\" name))\n"
              "  ([greeting name] (str greeting \", \" name)))\n"
              "(greet \"Ada\")\n(comment nosuch)\n");
  w->run();
  // The last form is the comment form, so the last result is nil; waiting also for evaluation to
  // end means greet and shout are defined before a page is asked for.
  ASSERT_TRUE(pump_until([&] { return has("=> nil") && !w->evaluator()->is_evaluating(); })) << output();

  caret_at(*w, "greet \"Ada\"");
  w->run_command("pages/show");
  ASSERT_TRUE(pump_until([&] { return w->reader_lines()[0] == "user/greet"; }))
      << ::testing::PrintToString(w->reader_lines());
  EXPECT_EQ(w->shown_panel(), "reader");
  const std::vector<std::string> page = w->reader_lines();
  // Both the docstring's line, ending in a period, and a separate line without it must be present,
  // along with both arities and the source.
  for (const char* line : {"greet", "[name]", "[greeting name]", "Greets someone by name.", "See also: shout.",
                           "See also: shout", "Source", "(defn greet"})
    EXPECT_TRUE(shows(page, line)) << line << " in " << ::testing::PrintToString(page);

  // Following a link adds a page to the history, so one Back returns to greet and a second Back
  // has nowhere to go.
  ASSERT_TRUE(w->reader_follow("shout"));
  ASSERT_TRUE(pump_until([&] { return w->reader_lines()[0] == "user/shout"; }));
  EXPECT_TRUE(shows(w->reader_lines(), "Says it loudly."));
  ASSERT_TRUE(w->reader_step(-1));
  EXPECT_EQ(w->reader_lines()[0], "user/greet");
  EXPECT_FALSE(w->reader_step(-1)) << "nothing before the first page";
  ASSERT_TRUE(w->reader_step(1));
  EXPECT_EQ(w->reader_lines()[0], "user/shout");

  // nosuch appears only inside the comment form, so the user namespace has no var by that name.
  caret_at(*w, "nosuch");
  w->run_command("pages/show");
  ASSERT_TRUE(pump_until([&] { return w->reader_lines()[0] == "nosuch"; }));
  EXPECT_EQ(w->reader_lines(),
            (std::vector<std::string>{"nosuch", "No documentation for nosuch in the namespace user."}));
  // Back from a page that came after stepping back: Forward has nowhere to go.
  EXPECT_FALSE(w->reader_step(1));
}

TEST_F(WindowReader, TheGuideOpensFromItsIndexAndItsChooser) {
  open_window("empty.clj", "\n");
  w->run_command("pages/show");  // nothing at the caret: the guide's index
  ASSERT_TRUE(pump_until([&] { return w->reader_lines()[0] == "The Orrery guide"; }));
  ASSERT_TRUE(w->reader_follow("Running code"));
  EXPECT_EQ(w->reader_lines()[0], "Running code");

  // This command opens the chooser instead of a page, and each row carries a trailing guide
  // marker.
  w->run_command("pages/guide");
  ASSERT_TRUE(pump_until([&] { return w->reader_chooser().is_open(); }));
  const std::vector<std::string> rows = w->reader_chooser().rows();
  ASSERT_EQ(rows.size(), 6u) << ::testing::PrintToString(rows);
  EXPECT_EQ(rows[3], "The debugger and tracing  guide");
  // Typing into the entry filters the rows, and the pump waits until only the debugger page is
  // left.
  gtk_editable_set_text(w->reader_chooser().entry(), "debugger");
  ASSERT_TRUE(pump_until([&] { return w->reader_chooser().rows().size() == 1; }));
  w->reader_chooser().run_selected();
  ASSERT_TRUE(pump_until([&] { return w->reader_lines()[0] == "The debugger and tracing"; }));
  EXPECT_FALSE(w->reader_chooser().is_open());
}

TEST_F(WindowReader, BookmarksAreAddedOnceAndListedWithWhatWasThere) {
  const std::filesystem::path settings = dir / "settings.edn";
  // The file holds one bookmark and an unrelated key; the checks below show that saving keeps
  // both.
  std::ofstream(settings) << "{:doc-bookmarks [{:url \"orrery-guide:running\" :title \"Running code\"}]\n"
                             " :font-size 15}\n";
  gtk::LaunchOptions o;
  o.settings_path = settings;
  open_window("empty.clj", "\n", o);
  w->run_command("pages/guide");
  ASSERT_TRUE(pump_until([&] { return w->reader_chooser().is_open(); }));
  // With nothing typed, the first row stays selected, and here that row opens the guide's index.
  w->reader_chooser().run_selected();  // the index
  ASSERT_TRUE(pump_until([&] { return w->reader_lines()[0] == "The Orrery guide"; }));
  w->run_command("pages/bookmark");
  EXPECT_EQ(w->status(), "Bookmarked The Orrery guide");
  ASSERT_TRUE(w->reader_follow("Running code"));
  // This page's url is already saved, so no second entry is added and the status says so.
  w->run_command("pages/bookmark");
  EXPECT_EQ(w->status(), "Running code is bookmarked already");
  const std::string saved = slurp(settings);
  EXPECT_NE(saved.find(":font-size 15"), std::string::npos) << saved;
  EXPECT_NE(saved.find("orrery-guide:running"), std::string::npos) << saved;
  // This url comes from the bookmark added a few lines up, not from the starting file.
  EXPECT_NE(saved.find("orrery-guide:index"), std::string::npos) << saved;

  w->run_command("pages/bookmarks");
  ASSERT_TRUE(pump_until([&] { return w->reader_chooser().is_open(); }));
  // Both bookmarks are listed with a trailing bookmark marker: the one read from the file comes
  // first, then the one added.
  EXPECT_EQ(w->reader_chooser().rows(),
            (std::vector<std::string>{"Running code  bookmark", "The Orrery guide  bookmark"}));
  // Down moves the selection from the first row to the second, so the index opens.
  w->reader_chooser().handle_key(GDK_KEY_Down, GdkModifierType(0));
  w->reader_chooser().run_selected();
  ASSERT_TRUE(pump_until([&] { return w->reader_lines()[0] == "The Orrery guide"; }));
}

// No launch options are passed, so the window has no settings path.
TEST_F(WindowReader, AWindowWithoutSettingsSaysItCannotBookmark) {
  open_window("empty.clj", "\n");
  // With no page shown, the missing page is the reason given, ahead of the missing settings file.
  EXPECT_EQ(refusal(*w, "pages/bookmark"), "The Reader shows no page to bookmark.");
  w->run_command("pages/show");
  ASSERT_TRUE(pump_until([&] { return w->reader_lines()[0] == "The Orrery guide"; }));
  // Once a page is shown, both bookmark commands give the same settings refusal.
  EXPECT_EQ(refusal(*w, "pages/bookmark"), "This window was opened without a settings file.");
  EXPECT_EQ(refusal(*w, "pages/bookmarks"), "This window was opened without a settings file.");
}

}  // namespace
}  // namespace orrery::gui_test
