// The Locations panel: the uses of the var at the caret across the project, read through aliases and never a local
// of the same name; F8 opens each in turn; Compare lists the differences from the last Run or says why it can't.
#include <gtest/gtest.h>

#include "gui/window_fixture.hpp"
#include "orrery/gtk/buffer.hpp"

namespace orrery::gui_test {
namespace {

using WindowLocations = WindowFixture;

void spit(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST_F(WindowLocations, UsesAcrossTheProjectAreListedAndSteppedThrough) {
  spit(dir / "src" / "demo" / "app.clj",
       "(ns demo.app\n  (:require [demo.util :as u]))\n(u/parse \"1\")\n(defn go [parse] (parse 2))\n"
       "(demo.util/parse \"3\")\n");
  spit(dir / "target" / "demo" / "copy.clj", "(ns demo.copy (:require [demo.util :as u]))\n(u/parse 9)\n");
  const std::string util = "(ns demo.util)\n(defn parse [s] (str s))\n(defn twice [s] (parse (parse s)))\n";
  spit(dir / "src" / "demo" / "util.clj", util);
  gtk::LaunchOptions o;
  o.cwd = dir;
  o.file = dir / "src" / "demo" / "util.clj";
  w = gtk::Window::make(nullptr, o);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w->active_editor()->view())); }));

  gtk::place_caret(w->active_editor()->buffer(), static_cast<text::Offset>(util.find("parse [s]")) + 1);
  w->run_command("locations/usages-in-project");
  ASSERT_TRUE(pump_until([&] { return w->locations_lines().size() > 1; })) << output();
  EXPECT_EQ(w->shown_panel(), "locations");
  EXPECT_EQ(w->locations_lines(),
            (std::vector<std::string>{"Uses of demo.util/parse in the project: 4 places in 2 files searched.",
                                      "src/demo/app.clj:3: (u/parse \"1\")",
                                      "src/demo/app.clj:5: (demo.util/parse \"3\")",
                                      "src/demo/util.clj:3: (defn twice [s] (parse (parse s)))",
                                      "src/demo/util.clj:3: (defn twice [s] (parse (parse s)))"}));
  // F8 opens the first place in its file, at its line.
  w->run_command("locations/next");
  ASSERT_TRUE(pump_until([&] { return w->tab_labels()[w->active_index()] == "app.clj"; }));
  GtkTextBuffer* buf = w->active_editor()->buffer();
  GtkTextIter at;
  gtk_text_buffer_get_iter_at_offset(buf, &at, static_cast<int>(gtk::caret(buf)));
  EXPECT_EQ(gtk_text_iter_get_line(&at) + 1, 3);
  EXPECT_EQ(gtk_text_iter_get_line_offset(&at), 1) << "the caret goes to the use itself";
  w->run_command("locations/previous");  // wraps to the last
  ASSERT_TRUE(pump_until([&] { return w->tab_labels()[w->active_index()] == "util.clj"; }));
  // From a use in another file, its definitions are found in the file of its namespace.
  w->run_command("locations/next");
  ASSERT_TRUE(pump_until([&] { return w->tab_labels()[w->active_index()] == "app.clj"; }));
  gtk::place_caret(w->active_editor()->buffer(), static_cast<text::Offset>(w->active_editor()->text().find("u/parse")) + 3);
  w->run_command("locations/definitions");
  ASSERT_TRUE(pump_until([&] { return w->locations_lines().size() == 2; })) << ::testing::PrintToString(w->locations_lines());
  EXPECT_EQ(w->locations_lines()[1], "src/demo/util.clj:2: (defn parse [s] (str s))");
}

TEST_F(WindowLocations, CompareListsTheDifferencesOrSaysWhyItCannot) {
  open_window("a.clj", "(def x 1)\n(def y 2)\n");
  w->run_command("compare/last-run");
  ASSERT_TRUE(pump_until([&] { return w->shown_panel() == "locations"; }));
  EXPECT_EQ(w->locations_lines(), std::vector<std::string>{"This tab hasn't had a whole Run that ended well yet."});
  w->run();
  ASSERT_TRUE(pump_until([&] { return has("=> #'user/y") && !w->evaluator()->is_evaluating(); })) << output();
  w->active_editor()->set_text("(def x 1)\n(def y 3)\n(def z 4)\n");
  // The Run is recorded once its completion reaches the window: compare until it has.
  ASSERT_TRUE(pump_until([&] {
    w->run_command("compare/last-run");
    return w->locations_lines().size() == 4;
  })) << ::testing::PrintToString(w->locations_lines());
  EXPECT_EQ(w->locations_lines(), (std::vector<std::string>{"a.clj against its last Run: 3 differences.",
                                                            "a.clj:2: - (def y 2)", "a.clj:2: (def y 3)",
                                                            "a.clj:3: (def z 4)"}));
  w->run_command("compare/head");
  ASSERT_TRUE(pump_until([&] { return w->locations_lines().size() == 1; }));
  EXPECT_EQ(w->locations_lines()[0], "This file isn't in a git repository.");
}

// Compare with git HEAD in a real repository, the whole tab and then only the form at the caret; Take puts the
// committed lines back as one undo step.
TEST_F(WindowLocations, CompareWithHeadByFormAndTakeTheCommittedLines) {
  const std::string committed = "(ns demo.core)\n(defn f [x]\n  (* x 2))\n(defn g [y]\n  (+ y 1))\n";
  spit(dir / "core.clj", committed);
  ASSERT_EQ(std::system(("cd '" + dir.string() +
                         "' && git init -q . && git -c user.name=t -c user.email=t@t add -A && "
                         "git -c user.name=t -c user.email=t@t commit -q -m first >/dev/null 2>&1")
                            .c_str()),
            0);
  open_window("core.clj", committed);
  auto ed = w->active_editor();
  const std::string edited = "(ns demo.core)\n(defn f [x]\n  (* x 3))\n(defn g [y]\n  (- y 1))\n";
  ed->set_text(edited);
  w->run_command("compare/head");
  ASSERT_TRUE(pump_until([&] { return w->locations_lines().size() == 5; })) << ::testing::PrintToString(w->locations_lines());
  EXPECT_EQ(w->locations_lines(), (std::vector<std::string>{"core.clj against git HEAD: 4 differences.",
                                                            "core.clj:3: -   (* x 2))", "core.clj:3: (* x 3))",
                                                            "core.clj:5: -   (+ y 1))", "core.clj:5: (- y 1))"}));
  // Only the form at the caret: g's change, not f's.
  gtk::place_caret(ed->buffer(), static_cast<text::Offset>(edited.find("(- y")));
  w->run_command("compare-form/head");
  ASSERT_TRUE(pump_until([&] { return w->locations_lines().size() == 3; })) << ::testing::PrintToString(w->locations_lines());
  EXPECT_EQ(w->locations_lines()[0], "The form at line 4 of core.clj against git HEAD: 2 differences.");
  // Take: the committed line back in place of the caret's, the list follows, and one undo brings the edit back.
  w->run_command("compare/take");
  EXPECT_EQ(ed->text(), "(ns demo.core)\n(defn f [x]\n  (* x 3))\n(defn g [y]\n  (+ y 1))\n");
  EXPECT_EQ(w->locations_lines()[0], "core.clj against git HEAD: 2 differences.");
  gtk_text_buffer_undo(ed->buffer());
  EXPECT_EQ(ed->text(), edited);
  gtk::place_caret(ed->buffer(), 0);
  w->run_command("compare/take");
  EXPECT_EQ(w->status(), "The caret's line is the same in git HEAD: nothing to take.");
}

}  // namespace
}  // namespace orrery::gui_test
