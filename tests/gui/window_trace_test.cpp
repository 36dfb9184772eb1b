// The Trace panel: Trace at a function's name logs its calls, indented by depth, with arguments and results.
#include <gtest/gtest.h>

#include "gui/window_fixture.hpp"
#include "kelp/rt/trace_rt.hpp"
#include "orrery/gtk/buffer.hpp"
#include "orrery/gtk/console_view.hpp"

namespace orrery::gui_test {
namespace {

// Adds one step to the shared fixture's teardown: removing every trace.
class WindowTrace : public WindowFixture {
 protected:
  void TearDown() override {
    WindowFixture::TearDown();
    // Runs after the window is closed, so no function traced in this test is still traced when the
    // next test starts.
    kelp::rt::trace::untrace_all();
  }
};

TEST_F(WindowTrace, TraceAtTheCaretLogsCallsUntilItIsToggledOffOrRedefined) {
  open_window("a.clj", "(defn sq [n] (* n n))\n(defn twice [n] (+ (sq n) (sq n)))\n(defn boom [] (/ 1 0))\n");
  w->run();
  ASSERT_TRUE(pump_until([&] { return has("=> #'user/boom") && !w->evaluator()->is_evaluating(); })) << output();
  // Places the caret at a text offset and toggles the trace for the name found there.
  auto trace_at = [&](int offset) {
    gtk::place_caret(w->active_editor()->buffer(), offset);
    w->run_command("trace/toggle");
  };
  // "(defn " takes offsets 0 to 5, so offset 7 is the "q" of sq; by the same count, offsets 29 and
  // 64 fall inside twice and boom.
  trace_at(7);  // sq
  ASSERT_TRUE(pump_until([&] { return has("; Tracing user/sq: its calls show in the Trace panel."); })) << output();
  EXPECT_EQ(w->shown_panel(), "trace");
  trace_at(29);  // twice
  trace_at(64);  // boom
  ASSERT_TRUE(pump_until([&] { return has("; Tracing user/boom") && has("; Tracing user/twice"); })) << output();
  w->console().set_input("(twice 3)", 0);
  w->console().handle_return(false);
  // Calling (twice 3) gives three lines: twice itself plus its two sq calls, each indented one
  // level.
  ASSERT_TRUE(pump_until([&] { return w->trace_lines().size() == 3; })) << output();
  w->console().set_input("(boom)", 0);
  w->console().handle_return(false);
  // (boom) adds a single line that shows the exception instead of a result.
  ASSERT_TRUE(pump_until([&] { return w->trace_lines().size() == 4; })) << output();
  EXPECT_EQ(w->trace_lines(), (std::vector<std::string>{"(user/twice 3) => 18", "  (user/sq 3) => 9",
                                                        "  (user/sq 3) => 9",
                                                        "(user/boom) threw ArithmeticException: Divide by zero"}));
  // A call's result and its arguments open in the inspector.
  w->trace_open(1, "ret");
  ASSERT_TRUE(pump_until([&] { return w->shown_panel() == "inspector" && w->inspector_lines().size() > 1; }));
  EXPECT_EQ(w->inspector_lines()[0], "ret");
  EXPECT_EQ(w->inspector_lines()[1].substr(0, 4), "Long") << w->inspector_lines()[1];
  w->show_panel("trace");
  w->trace_open(0, "args");
  ASSERT_TRUE(pump_until([&] { return w->shown_panel() == "inspector" && w->inspector_lines()[0] == "args"; }));
  EXPECT_EQ(w->inspector_lines()[1], "PersistentVector \u00b7 1 items");
  w->show_panel("trace");
  // Toggling again at sq stops tracing it.
  trace_at(7);
  ASSERT_TRUE(pump_until([&] { return has("; Stopped tracing user/sq."); })) << output();
  // A Run defines twice again: it isn't traced any more, and the console says so.
  w->run();
  ASSERT_TRUE(pump_until([&] { return has("; user/twice was defined again, so it isn't traced any more."); }))
      << output();
  w->run_command("trace/clear");
  ASSERT_TRUE(pump_until([&] { return w->trace_lines().empty(); })) << output();
}

}  // namespace
}  // namespace orrery::gui_test
