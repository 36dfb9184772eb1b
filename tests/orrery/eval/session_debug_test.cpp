// The in-process session's debugger as the window drives it: break on error around a person's evaluation, and a
// Run of instrumented text that pauses at its breakpoint and steps into, out of and over calls.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/debugger.hpp"
#include "kelp/rt/instrument.hpp"
#include "orrery/eval/session.hpp"
#include "orrery/text/breakpoints.hpp"
#include "support/break_heard.hpp"

namespace orrery::eval::session {
namespace {

using kelp::Value;
using namespace std::chrono_literals;
using Handlers = eval::evaluator::Break::Handlers;
using StepMode = eval::evaluator::Breakpoints::StepMode;

using orrery::testing::answer_of;
using orrery::testing::Heard;

// run_definitions answers a busy message or nullopt; the promise sits in a shared_ptr because
// on_complete is called after this returns, and the shared future lets a test both wait_for and
// get.
std::shared_future<eval::Result> start_run(InProcess& s, const std::string& code) {
  auto p = std::make_shared<std::promise<eval::Result>>();
  eval::evaluator::EvalOptions opts;
  opts.on_complete = [p](const eval::Result& r) { p->set_value(r); };
  EXPECT_FALSE(s.run_definitions(code, std::move(opts)));
  return p->get_future().share();
}

// break_eval answers a map with either :error or :text; the error message is returned in place of
// text so a test compares both the same way.
std::string frame_eval(InProcess& s, int64_t frame, const std::string& code) {
  Value v = answer_of([&](auto cb) { s.break_eval(frame, code, cb); });
  if (const Value* e = kelp::get(v, kelp::keyword("error"))) return std::string(kelp::str_view(*e));
  return std::string(kelp::str_view(*kelp::get(v, kelp::keyword("text"))));
}

class SessionDebug : public ::testing::Test {
 protected:
  // Resets the process-wide instrument mode, which the breakpoint and debug toggles change, so it
  // doesn't carry into later tests.
  void TearDown() override { kelp::rt::set_instrument_mode(kelp::rt::InstrumentMode::NONE); }
};

TEST_F(SessionDebug, BreakOnErrorPausesAPersonsEvaluationUntilContinueOrStop) {
  auto s = make_session({});
  Heard heard;
  s->set_break_handlers(heard.handlers());
  // Debug mode and break on error are both turned on before any evaluation, and each toggle
  // answers its new state.
  EXPECT_EQ(kelp::pr_str(answer_of([&](auto cb) { s->toggle_debug_mode(cb); })), "{:on? true}");
  EXPECT_EQ(kelp::pr_str(answer_of([&](auto cb) { s->toggle_break(cb); })), "{:on? true}");
  // The finally adds :unwound to log only once the stack unwinds, so while paused log is still [],
  // as frame_eval's [[] 14] shows for x = 7.
  const std::string program = "(def log (atom []))\n(defn f [x]\n  (try (/ x 0) (finally (swap! log conj :unwound))))\n";
  auto run = start_run(*s, program + "(f 7)");
  // A pause is heard as the message, then each frame's function and line, then its locals.
  EXPECT_EQ(heard.next(), "ArithmeticException: Divide by zero | user/f  line 3 (no file) |     x = 7");
  EXPECT_EQ(frame_eval(*s, 0, "[@log (* x 2)]"), "[[] 14]");
  EXPECT_TRUE(s->continue_break());
  // The first continue resumed the pause; with nothing paused, a second one answers false.
  EXPECT_FALSE(s->continue_break());
  EXPECT_EQ(heard.next(), "resume true");
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  // Continuing doesn't swallow the error: the run still ends as Error.
  EXPECT_EQ(run.get().status, eval::Status::Error);
  EXPECT_EQ(frame_eval(*s, 0, "x"), "Not paused any more.");
  // The error's local opens in the inspector from the last error's frames; an older panel's id is refused.
  const Value frames = answer_of([&](auto cb) { s->error_frames(cb); });
  // error-id ties the frames to the last error, so inspecting a local with another id is refused.
  const Value id = *kelp::get(frames, kelp::keyword("error-id"));
  auto local = [&](const Value& error_id, const char* name) {
    return answer_of([&](auto cb) {
      s->inspect("start-local", kelp::make_map({kelp::keyword("frame"), Value::integer(0), kelp::keyword("local"),
                                                kelp::make_string(name), kelp::keyword("error-id"), error_id}),
                 cb);
    });
  };
  const Value view = local(id, "x");
  EXPECT_EQ(kelp::pr_str(*kelp::get(view, kelp::keyword("leaf"))), "\"7\"");
  EXPECT_EQ(kelp::pr_str(*kelp::get(view, kelp::keyword("path"))), "\"x\"");
  EXPECT_EQ(kelp::pr_str(local(id, "nope")), "{:error \"That local is gone.\"}");
  EXPECT_EQ(kelp::pr_str(local(kelp::make_string("other:1"), "x")),
            "{:error \"The panel shows an older error: show the frames again.\"}");
  // Stop during a pause ends the evaluation interrupted; the error's finally still ran as it unwound.
  auto stopped = start_run(*s, program + "(f 8)");
  EXPECT_EQ(heard.next().substr(0, 35), "ArithmeticException: Divide by zero");
  // Stopping during a pause resumes with false and ends the run Interrupted, not Error.
  s->stop();
  EXPECT_EQ(heard.next(), "resume false");
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(stopped.get().status, eval::Status::Interrupted);
  // A quiet evaluation never pauses; nor does an error the program catches.
  auto p = std::make_shared<std::promise<eval::Result>>();
  eval::evaluator::EvalOptions quiet;
  quiet.on_complete = [p](const eval::Result& r) { p->set_value(r); };
  // Errors in a quiet evaluation don't pause; only its completion is awaited.
  s->quiet_eval("(/ 1 0)", std::move(quiet));
  ASSERT_EQ(p->get_future().wait_for(20s), std::future_status::ready);
  // The program catches this error, so there's no pause and the run prints :caught.
  auto caught = start_run(*s, "(try (/ 1 0) (catch ArithmeticException _ :caught))");
  ASSERT_EQ(caught.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(caught.get().printed, ":caught");
  // Toggling again turns break on error off.
  EXPECT_EQ(kelp::pr_str(answer_of([&](auto cb) { s->toggle_break(cb); })), "{:on? false}");
}

TEST_F(SessionDebug, ABreakpointPausesARunAndStepsIntoOutOfAndOver) {
  const std::u32string program = kelp::to_u32(
      "(defn sq [n]\n"         // 1
      "  (* n n))\n"           // 2
      "(defn f [x]\n"          // 3
      "  (let [y (sq x)\n"     // 4
      "        z (inc y)]\n"   // 5
      "    (+ y z)))\n"        // 6
      "(f 3)\n");              // 7
  text::breakpoints::InstrumentOptions opts;
  opts.step_all = true;
  const text::breakpoints::Instrumented sent = text::breakpoints::instrument(program, {4}, opts);
  ASSERT_EQ(sent.lines, std::vector<int64_t>{4});

  auto s = make_session({});
  Heard heard;
  s->set_break_handlers(heard.handlers());
  EXPECT_FALSE(s->breakpoints_on());
  // Turning breakpoints on also turned debug mode on, as :debug-turned-on? reports.
  EXPECT_EQ(kelp::pr_str(answer_of([&](auto cb) { s->set_breakpoints(true, cb); })),
            "{:on? true, :debug-turned-on? true}");
  EXPECT_TRUE(s->breakpoints_on());
  auto run = start_run(*s, kelp::to_utf8(sent.text));
  EXPECT_EQ(heard.next(), "Breakpoint at line 4 | user/f  line 4 (no file) |     x = 3");
  EXPECT_EQ(frame_eval(*s, 0, "(* x 10)"), "30");
  // step_break answers through a callback; the promise makes each step wait for that answer, and
  // each accepted step is heard as "resume true" before the next stop.
  auto step = [&](StepMode m) {
    auto p = std::make_shared<std::promise<bool>>();
    s->step_break(m, [p](bool b) { p->set_value(b); });
    return p->get_future().get();
  };
  EXPECT_TRUE(step(StepMode::Step));
  EXPECT_EQ(heard.next(), "resume true");
  EXPECT_EQ(heard.next(), "Stepped to line 2 | user/sq  line 2 (no file) |     n = 3 | user/f  line 4 (no file) |     x = 3");
  EXPECT_TRUE(step(StepMode::Out));
  EXPECT_EQ(heard.next(), "resume true");
  EXPECT_EQ(heard.next(), "Stepped to line 5 | user/f  line 5 (no file) |     x = 3 |     y = 9");
  EXPECT_TRUE(step(StepMode::Over));
  EXPECT_EQ(heard.next(), "resume true");
  EXPECT_EQ(heard.next(), "Stepped to line 6 | user/f  line 6 (no file) |     x = 3 |     y = 9 |     z = 10");
  EXPECT_TRUE(s->continue_break());
  EXPECT_EQ(heard.next(), "resume true");
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  // The run finishes with y + z = 9 + 10 = 19.
  EXPECT_EQ(run.get().printed, "19");
  // Continue ended the stepping, and with the hook disarmed the breakpoint does nothing at all.
  EXPECT_EQ(kelp::pr_str(answer_of([&](auto cb) { s->set_breakpoints(false, cb); })), "{:on? false}");
  // With breakpoints off, the same instrumented text runs straight through to 19.
  auto plain = start_run(*s, kelp::to_utf8(sent.text));
  ASSERT_EQ(plain.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(plain.get().printed, "19");
}

}  // namespace
}  // namespace orrery::eval::session
