// A project with deps.edn runs in a kelp child, and the window's runtime tools work against it as they do in
// process: debug mode and the Frames panel with frame evaluation, line counts in the gutter, trace, the inspector.
#include <gtest/gtest.h>

#include "gui/window_fixture.hpp"
#include "orrery/gtk/buffer.hpp"
#include "orrery/gtk/console_view.hpp"

namespace orrery::gui_test {
namespace {

using WindowChildTools = WindowFixture;
using inspect::Key;

TEST_F(WindowChildTools, TheDebuggerLineCountsTraceAndInspectorWorkAgainstTheChild) {
  std::filesystem::create_directories(dir / "proj" / "src");
  std::ofstream(dir / "proj" / "deps.edn") << "{:paths [\"src\"]}\n";
  const std::string code =
      "(ns core)\n"                      // 1
      "(defn inner [x]\n"                // 2
      "  (/ x 0))\n"                     // 3
      "(defn outer [y]\n"                // 4
      "  (inner (+ y 1)))\n"             // 5
      "(dotimes [i 3]\n"                 // 6
      "  (try (outer i) (catch Exception _ nil)))\n"  // 7
      "(outer 1)\n";                     // 8
  std::ofstream(dir / "proj" / "src" / "core.clj") << code;
  gtk::LaunchOptions o;
  o.cwd = dir / "proj";
  o.file = dir / "proj" / "src" / "core.clj";
  w = gtk::Window::make(nullptr, o);
  ASSERT_TRUE(pump_until([&] { return has(" is running (pid "); }, std::chrono::seconds(20))) << output();

  // Line counts: the Run of the saved file labels its lines with the child's counts.
  w->run_command("run/line-counts");
  ASSERT_TRUE(pump_until([&] { return has("; Line counts are on"); })) << output();
  w->run();
  ASSERT_TRUE(pump_until([&] { return !w->line_count_labels().empty(); })) << output();
  const auto labels = w->line_count_labels();
  EXPECT_EQ(labels.count(3) ? labels.at(3) : "", "4");
  EXPECT_EQ(labels.count(7) ? labels.at(7) : "", "3");
  w->run_command("run/line-counts");
  ASSERT_TRUE(pump_until([&] { return has("; Line counts are off"); })) << output();

  w->run_command("debug/locals-mode");
  ASSERT_TRUE(pump_until([&] { return has("; Debug mode is on"); })) << output();
  w->run();
  ASSERT_TRUE(pump_until([&] { return has("Divide by zero") && !w->evaluator()->is_evaluating(); })) << output();
  w->run_command("debug/show-frames");
  ASSERT_TRUE(pump_until([&] { return w->frames_lines().size() > 1; }));
  const auto frames = w->frames_lines();
  ASSERT_EQ(frames.size(), 5u) << ::testing::PrintToString(frames);
  EXPECT_EQ(frames[0], "ArithmeticException: Divide by zero");
  EXPECT_TRUE(frames[1].starts_with("core/inner  ")) << frames[1];
  EXPECT_EQ(frames[2], "    x = 2");
  EXPECT_EQ(frames[4], "    y = 1");
  w->eval_in_frame("(* x 10)");
  EXPECT_TRUE(pump_until([&] { return w->frame_answer() != "Evaluating\u2026"; }));
  EXPECT_EQ(w->frame_answer(), "=> 20");

  // Trace the function at the caret and call it from the console.
  gtk::place_caret(w->active_editor()->buffer(), static_cast<text::Offset>(code.find("outer [y]")) + 1);
  w->run_command("trace/toggle");
  ASSERT_TRUE(pump_until([&] { return has("; Tracing core/outer"); })) << output();
  w->console().set_input("(try (outer 5) (catch Exception e :caught))", 0);
  w->console().handle_return(false);
  ASSERT_TRUE(pump_until([&] { return w->trace_lines().size() == 1; })) << output();
  EXPECT_EQ(w->trace_lines()[0], "(core/outer 5) threw ArithmeticException: Divide by zero");

  // The inspector walks the last result where it lives.
  w->console().set_input("(vec (for [i (range 30)] {:a i :b (* i i)}))", 0);
  w->console().handle_return(false);
  ASSERT_TRUE(pump_until([&] { return has("\n=> [{:a 0, :b 0}"); })) << output();
  w->run_command("inspect/last");
  ASSERT_TRUE(pump_until([&] { return w->shown_panel() == "inspector" && w->inspector_lines().size() > 4; }))
      << output();
  EXPECT_EQ(w->inspector_lines()[1], "PersistentVector \u00b7 30 items");
  w->inspector_key(Key::Return);
  ASSERT_TRUE(pump_until([&] { return w->inspector_lines()[0] == "*1 / 0"; }));
  w->inspector_key(Key::Left);
  ASSERT_TRUE(pump_until([&] { return w->inspector_lines()[0] == "*1"; }));
}

}  // namespace
}  // namespace orrery::gui_test
