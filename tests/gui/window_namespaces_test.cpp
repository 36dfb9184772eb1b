// What a Clojure programmer meets first in the window: forms run in their own file's namespace, each tab's Run
// resets only what that tab made, and a folder's own namespaces can be required.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "gui/window_fixture.hpp"
#include "orrery/gtk/buffer.hpp"

namespace fs = std::filesystem;

namespace orrery::gtk {
namespace {

using gui_test::pump_until;
using gui_test::slurp;

struct WindowNamespaces : gui_test::WindowFixture {
  bool wait_output(const std::string& needle, std::chrono::milliseconds t = std::chrono::seconds(20)) {
    return pump_until([&] { return has(needle); }, t);
  }
  bool wait_idle() {
    return pump_until([&] { return !w->evaluator()->is_evaluating() && w->status() == "Ready"; });
  }
  void spit(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // A window opened on the folder proj, started from the scratch folder, with file open in it.
  bool open_in_folder(const fs::path& proj, const fs::path& file) {
    LaunchOptions o;
    o.cwd = dir;
    o.dir = proj;
    w = Window::make(nullptr, o);
    return !w->open_file(file);
  }
};

TEST_F(WindowNamespaces, AFormRunsInItsFilesNamespaceAndAnotherTabsRunKeepsIt) {
  const std::string nsa = "(ns scratch.nsa)\n(defn only-in-a [] :from-a)\n(only-in-a)\n";
  spit(dir / "nsb.clj", "(ns scratch.nsb)\n");
  open_window("nsa.clj", nsa);
  w->run();
  ASSERT_TRUE(wait_output("=> :from-a")) << output();
  ASSERT_TRUE(wait_idle());
  ASSERT_FALSE(w->open_file(dir / "nsb.clj"));
  ASSERT_EQ(w->active_index(), 1u);
  w->run();  // Reset on Run is ticked: this tab's reset must leave the other tab's namespace alone
  ASSERT_TRUE(wait_output("=> nil")) << output();
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(pump_until([&] { return w->console().prompt_text() == "scratch.nsb=> "; }))
      << w->console().prompt_text();

  w->select_tab(0);
  place_caret(w->active_editor()->buffer(), static_cast<text::Offset>(nsa.find("(only-in-a)\n")));
  w->run_form();
  ASSERT_TRUE(wait_output("(only-in-a)\n=> :from-a")) << output();
  ASSERT_TRUE(wait_idle());
  pump_until([] { return false; }, std::chrono::milliseconds(100));  // the prompt's refresh lands
  EXPECT_EQ(w->console().prompt_text(), "scratch.nsb=> ") << "Run Form moved the prompt";

  // A file whose namespace was never loaded asks for its Run rather than failing on its names.
  spit(dir / "nsc.clj", "(ns scratch.nsc)\n(defn c [] 3)\n(c)\n");
  ASSERT_FALSE(w->open_file(dir / "nsc.clj"));
  place_caret(w->active_editor()->buffer(), 30);
  w->run_form();
  ASSERT_TRUE(wait_output("; scratch.nsc isn't loaded yet. Run the file first.")) << output();
  EXPECT_EQ(output().find("Unable to resolve"), std::string::npos) << output();
}

// A folder without deps.edn: its src folder is where require looks, and code runs with the folder as its working
// folder. A loose file's namespace implies its own root.
TEST_F(WindowNamespaces, AFolderWithoutDepsEdnRequiresItsOwnNamespaces) {
  const fs::path proj = dir / "proj";
  spit(proj / "src" / "demo" / "util.clj", "(ns demo.util)\n(defn twice [x] (* 2 x))\n");
  spit(proj / "src" / "demo" / "core.clj",
       "(ns demo.core (:require [demo.util :as u]))\n(u/twice 21)\n(slurp \"data.txt\")\n");
  spit(proj / "data.txt", "from the folder");
  ASSERT_TRUE(open_in_folder(proj, proj / "src" / "demo" / "core.clj"));
  w->run();
  ASSERT_TRUE(wait_output("=> \"from the folder\"")) << output();
  EXPECT_EQ(output().find("Could not locate"), std::string::npos) << output();
  ASSERT_TRUE(wait_idle());
  close_window();

  // No folder at all: the file's own namespace names the root its neighbours live under.
  spit(dir / "loose" / "app" / "main.clj", "(ns app.main (:require [app.helper-fns :as h]))\n(h/hi)\n");
  spit(dir / "loose" / "app" / "helper_fns.clj", "(ns app.helper-fns)\n(defn hi [] :hi)\n");
  open_window("loose/app/main.clj", slurp(dir / "loose" / "app" / "main.clj"));
  w->run();
  ASSERT_TRUE(wait_output("=> :hi")) << output();
}

// An in-process error names the file and line of each of the program's frames; clicking one opens that file there.
TEST_F(WindowNamespaces, AnErrorsFramesNameTheirFilesAndOpenThem) {
  const fs::path proj = dir / "proj";
  spit(proj / "src" / "frames" / "util.clj", "(ns frames.util)\n\n(defn inner [x]\n  (/ x 0))\n");
  spit(proj / "src" / "frames" / "core.clj",
       "(ns frames.core (:require [frames.util :as u]))\n(defn outer [] (u/inner 1))\n(outer)\n");
  ASSERT_TRUE(open_in_folder(proj, proj / "src" / "frames" / "core.clj"));
  w->run();
  const std::string util = fs::canonical(proj / "src" / "frames" / "util.clj").string();
  const std::string frame = "  at frames.util/inner (" + util + ":4)";
  ASSERT_TRUE(wait_output(frame)) << output();
  ASSERT_TRUE(wait_output("  at frames.core/outer (")) << output();
  EXPECT_LT(output().find(frame), output().find("  at frames.core/outer (")) << "innermost first";

  const std::string out = output();
  const auto at = static_cast<text::Offset>(g_utf8_strlen(out.c_str(), static_cast<gssize>(out.find(frame))));
  ASSERT_TRUE(w->console().open_ref_at(at + 8));
  ASSERT_EQ(w->tab_count(), 2u);
  EXPECT_EQ(fs::canonical(*w->tab_path(w->active_index())).string(), util);
  GtkTextIter it;
  GtkTextBuffer* b = w->active_editor()->buffer();
  gtk_text_buffer_get_iter_at_mark(b, &it, gtk_text_buffer_get_insert(b));
  EXPECT_EQ(gtk_text_iter_get_line(&it), 3) << "the caret is on line 4";
}

// The status line says what is true now: a read waiting over nREPL says so, and a passing note goes back to the
// runtime's state on its own.
TEST_F(WindowNamespaces, TheStatusLineFollowsTheRuntime) {
  const fs::path proj = dir / "proj";
  spit(proj / "deps.edn", "{:paths [\"src\"]}");
  spit(proj / "src" / "asks.clj", "(println (str \"got \" (read-line)))\n");
  LaunchOptions o;
  o.cwd = dir;
  o.file = proj / "src" / "asks.clj";
  w = Window::make(nullptr, o);
  ASSERT_TRUE(wait_output(" is running (pid ")) << output();
  w->run();
  ASSERT_TRUE(pump_until([&] { return w->status() == "Waiting for input"; })) << w->status();
  w->console().set_input("abc", 3);
  EXPECT_EQ(w->console().handle_return(false), 1);
  ASSERT_TRUE(wait_output("got abc")) << output();
  ASSERT_TRUE(wait_idle());

  w->active_editor()->set_text("");
  w->run_form();
  EXPECT_EQ(w->status(), "No form at the caret.");
  EXPECT_TRUE(pump_until([&] { return w->status() == "Ready"; }, std::chrono::seconds(15))) << w->status();
}

}  // namespace
}  // namespace orrery::gtk
