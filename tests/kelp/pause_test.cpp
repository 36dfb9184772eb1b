// Pauses as the debugger drives them: an error stopped where it threw before anything unwinds, evaluated in, then
// continued or stopped; the races a Stop can meet; the process-wide breakpoint hook shared by two sessions.
#include "kelp/rt/pause.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/debugger.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/rt/instrument.hpp"
#include "kelp/rt/thread.hpp"
#include "kelp/rt/throwable.hpp"

namespace {

using namespace kelp;
namespace dbg = kelp::rt::debugger;
using namespace std::chrono_literals;

// Each test starts with DEBUG instrumentation on and the pause-test namespace freshly defined.
// Re-evaluating (def log (atom [])) binds a new empty atom every time. The finally in f adds
// :unwound only as the stack unwinds through it, so log shows whether a paused error has unwound
// yet. quiet's error is caught by the program itself.
class Pause : public ::testing::Test {
 protected:
  // boot runs once for the whole suite, before any SetUp evaluates code.
  static void SetUpTestSuite() { kelp::boot(); }
  void SetUp() override {
    rt::set_instrument_mode(rt::InstrumentMode::DEBUG);
    eval_string(
        "(ns pause-test) (def log (atom []))"
        "(defn f [x] (try (/ x 0) (finally (swap! log conj :unwound))))"
        "(defn quiet [] (try (/ 1 0) (catch ArithmeticException _ :caught)))",
        "pause_test.clj", "user");
  }
  // TwoSessionsArmTheirOwnHooksAndDisarmOnlyTheirOwn switches the mode to NONE itself; this
  // restores NONE for every test either way.
  void TearDown() override { rt::set_instrument_mode(rt::InstrumentMode::NONE); }
};

// What one evaluation run under a break ended as: "ok", the error's title, or "interrupted".
struct Ended {
  std::string how;
  // Filled from on_pause and on_resume in the order they fire, under the evaluation's mutex.
  std::vector<std::string> events;  // "pause <title>", "resume true|false"
};

// Runs code under brk on a thread of its own that holds an interrupt token; the test drives the pause meanwhile.
class Evaluation {
 public:
  // The thread starts at once. The caller's extra callbacks are copied and their on_pause and
  // on_resume replaced, so only the other fields of extra (such as resolve_file) take effect.
  Evaluation(std::shared_ptr<dbg::Break> brk, std::string code, dbg::PauseCallbacks extra = {}) {
    token_ = std::make_shared<rt::InterruptToken>();
    thread_ = std::thread([this, brk, code, extra] {
      // Makes token_ this thread's interrupt token for the whole run, so firing it from the test
      // or the destructor reaches the evaluation.
      rt::TokenScope scope(token_);
      dbg::PauseCallbacks cbs = extra;
      cbs.on_pause = [this](const Value& data) {
        std::lock_guard lock(mutex_);
        events_.push_back("pause " + std::string(str_view(*get(data, keyword("title")))));
        paused_.set_value();
      };
      cbs.on_resume = [this](bool continued) {
        std::lock_guard lock(mutex_);
        events_.push_back(continued ? "resume true" : "resume false");
      };
      std::string how = "ok";
      try {
        // Whatever the evaluation throws comes out here once any pause has ended. It is reduced to
        // "interrupted" for an interrupt, otherwise to the error's title.
        brk->run_breakable([&] { eval_string(code, "NO_SOURCE_PATH", "pause-test"); }, cbs);
      } catch (...) {
        Value t = rt::as_throwable(std::current_exception());
        how = dbg::is_interrupt(t) ? "interrupted" : dbg::error_title(t);
      }
      ended_.set_value(how);
    });
  }
  // Firing first means an evaluation still held in a pause ends interrupted, as the token case of
  // the Stop test shows, instead of leaving join waiting.
  ~Evaluation() {
    token_->fire();
    thread_.join();
  }
  // False means no pause was reported within 10 seconds.
  bool paused() { return paused_.get_future().wait_for(10s) == std::future_status::ready; }
  // The shared future is made on the first call, so tests may call ended() repeatedly, as
  // AnErrorTheProgramCatchesNeverPauses does. A run still going after 10 seconds reports "still
  // running" with no events.
  Ended ended() {
    if (!ended_future_.valid()) ended_future_ = ended_.get_future().share();
    if (ended_future_.wait_for(10s) != std::future_status::ready) return {"still running", {}};
    std::lock_guard lock(mutex_);
    return {ended_future_.get(), events_};
  }
  const rt::TokenPtr& token() { return token_; }

 private:
  rt::TokenPtr token_;
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::promise<void> paused_;
  std::promise<std::string> ended_;
  std::shared_future<std::string> ended_future_;
  std::thread thread_;
};

// The answer may arrive on another thread. The promise is shared with the callback so that a late
// reply after the timeout still has somewhere to go. An :error answer gives "error <message>";
// otherwise :out is followed by :text, e.g. ":in-frame\n" then "14".
std::string frame_eval(dbg::Break& brk, int64_t frame, std::string code) {
  auto answer = std::make_shared<std::promise<Value>>();
  auto f = answer->get_future();
  brk.eval(frame, std::move(code), [answer](const Value& v) { answer->set_value(v); });
  if (f.wait_for(10s) != std::future_status::ready) return "no answer";
  Value v = f.get();
  if (const Value* e = get(v, keyword("error"))) return "error " + std::string(str_view(*e));
  return std::string(str_view(*get(v, keyword("out")))) + std::string(str_view(*get(v, keyword("text"))));
}

// Reads the log atom from outside any pause, printed as Clojure data.
std::string log_now() { return pr_str(eval_string("@pause-test/log", "NO_SOURCE_PATH", "user")); }

// f is called with x = 7, so (* x 2) in frame 0 gives 14, and frame 9 does not exist. The first
// continue_pause resumes the pause; the second finds nothing paused.
TEST_F(Pause, AnErrorPausesBeforeItsFinallyRunsAndContinueLetsItUnwind) {
  auto brk = std::make_shared<dbg::Break>();
  Evaluation ev(brk, "(f 7)");
  ASSERT_TRUE(ev.paused());
  EXPECT_EQ(log_now(), "[]");  // nothing unwound yet
  EXPECT_EQ(frame_eval(*brk, 0, "(println :in-frame) (* x 2)"), ":in-frame\n14");
  EXPECT_EQ(frame_eval(*brk, 0, "(no-such-thing)"),
            "error RuntimeException: Unable to resolve symbol: no-such-thing in this context");
  EXPECT_EQ(frame_eval(*brk, 9, "x"), "error That frame is gone.");
  EXPECT_TRUE(brk->continue_pause());
  EXPECT_FALSE(brk->continue_pause());
  Ended e = ev.ended();
  EXPECT_EQ(e.how, "ArithmeticException: Divide by zero");
  EXPECT_EQ(e.events, (std::vector<std::string>{"pause ArithmeticException: Divide by zero", "resume true"}));
  // :unwound appears only after Continue, so the finally ran after the pause and not before it.
  EXPECT_EQ(log_now(), "[:unwound]");
  // Once it ended, nothing is paused: requests are answered at once.
  EXPECT_EQ(frame_eval(*brk, 0, "x"), "error Not paused any more.");
  EXPECT_FALSE(brk->continue_pause());
}

// The program catches its own ArithmeticException, so neither callback fires and the run ends
// "ok".
TEST_F(Pause, AnErrorTheProgramCatchesNeverPauses) {
  auto brk = std::make_shared<dbg::Break>();
  Evaluation ev(brk, "(quiet)");
  EXPECT_EQ(ev.ended().how, "ok");
  EXPECT_EQ(ev.ended().events, std::vector<std::string>{});
}

// Every way a Stop can reach a pause ends the evaluation interrupted, however the timing falls.
TEST_F(Pause, AStopEndsThePauseInterruptedWhereverItLands) {
  struct Case {
    const char* name;
    std::function<void(dbg::Break&, Evaluation&)> stop;  // once paused
  };
  // Each case is applied once the evaluation has paused.
  const Case cases[] = {
      {"stop while paused", [](dbg::Break& b, Evaluation&) { b.stop(); }},
      {"stop right after a frame evaluation",
       [](dbg::Break& b, Evaluation&) {
         frame_eval(b, 0, "(+ x 1)");
         b.stop();
       }},
      {"the evaluation's token fires, with no message", [](dbg::Break&, Evaluation& e) { e.token()->fire(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // f runs again in each case, so the log is cleared first.
    eval_string("(reset! log [])", "NO_SOURCE_PATH", "pause-test");
    auto brk = std::make_shared<dbg::Break>();
    Evaluation ev(brk, "(f 7)");
    ASSERT_TRUE(ev.paused());
    const auto start = std::chrono::steady_clock::now();
    c.stop(*brk, ev);
    Ended e = ev.ended();
    // Staying under 5 seconds shows the Stop ended the pause directly and did not wait out any
    // 10-second timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(e.how, "interrupted");
    // "resume false" means the pause ended without being continued.
    EXPECT_EQ(e.events.back(), "resume false");
  }
  // The race: the Stop arrives while the pause is claimed but not yet published (the frames are being built).
  auto brk = std::make_shared<dbg::Break>();
  // resolve_file is called while the pause is being set up, so calling stop from inside it lands
  // before the pause is published.
  dbg::PauseCallbacks racing;
  racing.resolve_file = [brk](const std::string& f) {
    brk->stop();
    return f;
  };
  Evaluation ev(brk, "(f 7)", racing);
  // No paused() wait here, since the pause may never be reported before the Stop ends it.
  Ended e = ev.ended();
  EXPECT_EQ(e.how, "interrupted");
}

// The first evaluation holds the pause, so the second one's error runs to its end with no pause
// events. Continuing then releases the first.
TEST_F(Pause, AnErrorOnAnotherThreadWhileAPauseHoldsGoesOnUnpaused) {
  auto brk = std::make_shared<dbg::Break>();
  Evaluation first(brk, "(f 1)");
  ASSERT_TRUE(first.paused());
  Evaluation second(brk, "(f 2)");
  EXPECT_EQ(second.ended().how, "ArithmeticException: Divide by zero");
  EXPECT_EQ(second.ended().events, std::vector<std::string>{});
  EXPECT_TRUE(brk->continue_pause());
  EXPECT_EQ(first.ended().how, "ArithmeticException: Divide by zero");
}

TEST_F(Pause, TwoSessionsArmTheirOwnHooksAndDisarmOnlyTheirOwn) {
  // With instrumentation off, the first arm reports :debug-turned-on? true; the second arm finds
  // it already on and reports false.
  rt::set_instrument_mode(rt::InstrumentMode::NONE);
  std::vector<std::string> calls;
  auto hook = [&](std::string name, bool pauses) {
    // The native takes exactly two arguments, matching the (h nil nil) call below, and records
    // which hook ran.
    return rt::make_native("hook", 2, 2, [&calls, name, pauses](rt::Args) -> Value {
      calls.push_back(name);
      return Value::boolean(pauses);
    });
  };
  Value a = hook("a", false), b = hook("b", true);
  Value armed = dbg::arm_breakpoints(a);
  EXPECT_EQ(pr_str(armed), "{:on? true, :debug-turned-on? true}");
  EXPECT_EQ(pr_str(dbg::arm_breakpoints(b)), "{:on? true, :debug-turned-on? false}");
  const std::string call_hook = "(when-let [h @orrery.debugger/breakpoint-hook] (h nil nil))";
  // Both hooks run in arming order, a then b. With a answering false and b true, the combined hook
  // answers true.
  EXPECT_EQ(pr_str(eval_string(call_hook)), "true");
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
  dbg::disarm_breakpoints(a);
  calls.clear();
  EXPECT_EQ(pr_str(eval_string(call_hook)), "true");
  EXPECT_EQ(calls, std::vector<std::string>{"b"});
  dbg::disarm_breakpoints(b);
  // Once both are disarmed the hook atom holds nil, so when-let yields nil.
  EXPECT_EQ(pr_str(eval_string(call_hook)), "nil");
  EXPECT_FALSE(dbg::breakpoints_armed());
  EXPECT_EQ(pr_str(eval_string("(seq @orrery.debugger/stepping-any)")), "nil");
}

TEST_F(Pause, StepModesPauseByDepth) {
  struct Case {
    bool step_point;
    std::optional<dbg::StepMode> mode;
    int64_t depth, stepping_depth;
    bool pauses;
  };
  using M = dbg::StepMode;
  // Traced from the cases: Step pauses at any depth (9 against 3). Over pauses at or above the
  // stepping depth (3 or 2 against 3) but not deeper (4). Out pauses only when shallower (2
  // against 3), not at the same depth.
  const Case cases[] = {
      {false, std::nullopt, 5, 0, true},  // a breakpoint always
      {true, std::nullopt, 5, 0, false},  // a step point only while stepping
      {true, M::Step, 9, 3, true},        {true, M::Over, 3, 3, true}, {true, M::Over, 2, 3, true},
      {true, M::Over, 4, 3, false},       {true, M::Out, 3, 3, false}, {true, M::Out, 2, 3, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dbg::pause_here(c.step_point, c.mode, c.depth, c.stepping_depth), c.pauses)
        << c.depth << " against " << c.stepping_depth;
}

TEST_F(Pause, MacroHeadsSayWhatEachHeadNames) {
  eval_string("(ns heads-test (:require [clojure.string :as str])) (defmacro m [] 1) (defn g [] 2)", "NO_SOURCE_PATH",
              "user");
  // Names resolve in heads-test. str/join goes through the require alias, an unknown name maps to
  // nil, and a qualified name resolves like the plain one.
  Value heads = dbg::macro_heads("heads-test", {"m", "g", "when", "map", "str/join", "nope", "heads-test/m"});
  EXPECT_EQ(pr_str(heads),
            "{:heads {\"m\" {:var \"heads-test/m\", :macro true}, \"g\" {:var \"heads-test/g\"}, \"when\" {:var "
            "\"clojure.core/when\", :macro true}, \"map\" {:var \"clojure.core/map\"}, \"str/join\" {:var "
            "\"clojure.string/join\"}, \"nope\" nil, \"heads-test/m\" {:var \"heads-test/m\", :macro true}}, "
            ":ns-found? true}");
  // An unknown namespace still resolves clojure.core names but reports :ns-found? false.
  EXPECT_EQ(pr_str(dbg::macro_heads("not-loaded-yet", {"when"})),
            "{:heads {\"when\" {:var \"clojure.core/when\", :macro true}}, :ns-found? false}");
}

}  // namespace

namespace {

// A frame evaluation keeps at most 10000 characters of what it prints, cutting while the program writes, and says so
// once; a program printing without end is stopped by its token, not held whole.
TEST_F(Pause, AFrameEvaluationKeepsItsOutputBounded) {
  // The frame is built by hand with x bound to 3, so (* x 2) gives 6. No pause is involved.
  const Value frames = eval_string("[{:fn \"pause-test/f\" :locals {'x 3}}]", "NO_SOURCE_PATH", "user");
  // 2000 prints of 10 characters make 20000. Only the first 1000 copies are kept, "more" is
  // dropped, and the cut note appears once. Evaluation still goes on to return 6.
  Value v = dbg::eval_in_frame(frames, 0, "(dotimes [_ 2000] (print \"0123456789\")) (print \"more\") (* x 2)");
  const std::string out(str_view(*get(v, keyword("out"))));
  std::string digits;
  for (int i = 0; i < 1000; ++i) digits += "0123456789";
  EXPECT_EQ(out, digits + "\n; output cut at 10000 characters\n");
  EXPECT_EQ(std::string(str_view(*get(v, keyword("text")))), "6");
  // A character of several bytes counts once.
  v = dbg::eval_in_frame(frames, 0, "(print (apply str (repeat 10001 \"é\")))");
  EXPECT_EQ(std::string(str_view(*get(v, keyword("out")))), [] {
    std::string s;
    for (int i = 0; i < 10000; ++i) s += "é";
    return s + "\n; output cut at 10000 characters\n";
  }());
}

}  // namespace
