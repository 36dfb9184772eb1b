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

}  // namespace
}  // namespace orrery::gtk
