// Test runs: Run the tab, then its tests, a line per test as it starts, the summary line, and each failure as a
// place in Locations that opens the test file at its line; the same in process and in a kelp child.
#include <gtest/gtest.h>

#include "gui/window_fixture.hpp"
#include "orrery/gtk/buffer.hpp"

namespace orrery::gui_test {
namespace {

using WindowTestRuns = WindowFixture;

const std::string TESTS =
    "(ns demo.core-test\n"                             // 1
    "  (:require [clojure.test :refer [deftest is]]))\n"  // 2
    "(defn add [a b] (+ a b 1))\n"                     // 3
    "(deftest subtracts (is (= 1 (- 2 1))))\n"         // 4
    "(deftest adds\n"                                  // 5
    "  (is (= 4 (add 2 2))))\n";                       // 6

int caret_line(gtk::Window& w) {
  GtkTextBuffer* buf = w.active_editor()->buffer();
  GtkTextIter at;
  gtk_text_buffer_get_iter_at_offset(buf, &at, static_cast<int>(gtk::caret(buf)));
  return gtk_text_iter_get_line(&at) + 1;
}

// The file's tests run with the failure listed, Locations opens it, and the test at the caret runs alone.
void run_and_check(WindowTestRuns& f) {
  gtk::Window& w = *f.w;
  w.run_command("test/run-file");
  ASSERT_TRUE(pump_until([&] { return f.has("Ran 2 tests"); }, std::chrono::seconds(20))) << f.output();
  const std::string out = f.output();
  const size_t subtracts = out.find("; Testing demo.core-test/subtracts\u2026\n");
  const size_t adds = out.find("; Testing demo.core-test/adds\u2026\n");
  EXPECT_NE(subtracts, std::string::npos) << out;
  EXPECT_NE(adds, std::string::npos) << out;
  EXPECT_LT(subtracts, adds) << "the tests run in the order of their lines";
  EXPECT_TRUE(f.has("\nRan 2 tests, 2 assertions: 1 failure.\n")) << out;
  ASSERT_EQ(w.shown_panel(), "locations");
  EXPECT_EQ(w.locations_lines(),
            (std::vector<std::string>{
                "demo.core-test: Ran 2 tests, 2 assertions: 1 failure.",
                "test/demo/core_test.clj:6: FAIL in adds: expected (= 4 (add 2 2)), actual (not (= 4 5))"}));

  // Activation opens the file at the failure's line.
  gtk::place_caret(w.active_editor()->buffer(), 0);
  w.run_command("locations/next");
  EXPECT_TRUE(pump_until([&] { return caret_line(w) == 6; })) << caret_line(w);

  // The test at the caret runs alone; all passing leaves Locations closed.
  w.run_command("inspector/close");  // closes whichever panel shows
  ASSERT_EQ(w.shown_panel(), "");
  gtk::place_caret(w.active_editor()->buffer(), static_cast<text::Offset>(TESTS.find("(- 2 1)")));
  w.run_command("test/run-at-caret");
  ASSERT_TRUE(pump_until([&] { return f.has("\nRan 1 test, 1 assertion: all passed.\n"); }, std::chrono::seconds(20)))
      << f.output();
  EXPECT_EQ(w.shown_panel(), "");

  w.active_editor()->set_text("(ns demo.plain)\n(defn f [] 1)\n");
  w.run_command("test/run-file");
  EXPECT_TRUE(pump_until([&] { return f.has("\nNo tests in demo.plain.\n"); }, std::chrono::seconds(20))) << f.output();
  gtk::place_caret(w.active_editor()->buffer(), 18);
  w.run_command("test/run-at-caret");
  EXPECT_EQ(w.status(), "Put the caret in a deftest to run that test.");
}

TEST_F(WindowTestRuns, AFailingTestIsSummedUpAndListedInLocations) {
  std::filesystem::create_directories(dir / "test" / "demo");
  std::ofstream(dir / "test" / "demo" / "core_test.clj") << TESTS;
  gtk::LaunchOptions o;
  o.cwd = dir;
  o.file = dir / "test" / "demo" / "core_test.clj";
  w = gtk::Window::make(nullptr, o);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w->active_editor()->view())); }));
  run_and_check(*this);
}

TEST_F(WindowTestRuns, TheSameInAKelpChild) {
  std::filesystem::create_directories(dir / "test" / "demo");
  std::ofstream(dir / "deps.edn") << "{:paths [\"src\" \"test\"]}\n";
  std::ofstream(dir / "test" / "demo" / "core_test.clj") << TESTS;
  gtk::LaunchOptions o;
  o.cwd = dir;
  o.file = dir / "test" / "demo" / "core_test.clj";
  w = gtk::Window::make(nullptr, o);
  ASSERT_TRUE(pump_until([&] { return has(" is running (pid "); }, std::chrono::seconds(20))) << output();
  run_and_check(*this);
}

}  // namespace
}  // namespace orrery::gui_test
