// The debugging facilities as a program uses them: frames and locals captured at a throw (kelp.debug/frames), break
// handlers, the instrumentation mode (kelp.profile), interrupt tokens (kelp.host/run-interruptible) and realized? on a lazy seq
// another thread is realising.
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/instrument.hpp"
#include "kelp/rt/thread.hpp"
#include "kelp/rt/throwable.hpp"

namespace {

using namespace kelp;

// Fixture shared by every Debug test: the runtime boots once for the suite, and the
// instrumentation mode is put back after each test.
class Debug : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kelp::boot(); }
  // Many sources below call (kelp.profile/instrument! :debug), and that mode outlives the
  // evaluation. Without this reset, later tests would compile their code in debug mode.
  void TearDown() override { rt::set_instrument_mode(rt::InstrumentMode::NONE); }
};

// Evaluates in namespace ns and answers the printed value. A throw comes back as "threw " plus the
// printed throwable, so a case that throws unexpectedly fails as a string mismatch and the loop
// goes on to the next case.
std::string eval_pr(const std::string& source, const std::string& ns) {
  try {
    return pr_str(kelp::eval_string(source, "NO_SOURCE_PATH", ns));
  } catch (...) {
    return "threw " + pr_str(rt::as_throwable(std::current_exception()));
  }
}

// Each case defines its functions (in a namespace of its own; those of `plain` with debug mode off) and answers
// something about the frames of what they threw, read after the catch.
TEST_F(Debug, FramesKeepTheLocalsOfDebugCodeFromTheThrow) {
  // One case: a label, the source to evaluate, and its expected printed answer. plain holds
  // optional source that is evaluated first in the same namespace while debug mode is off.
  struct Case {
    const char* name;
    std::string source;
    std::string expected;
    // An empty string means the case has no plain code.
    std::string plain = "";
  } cases[] = {
      {"each frame's own locals, innermost first",
       "(kelp.profile/instrument! :debug)"
       "(defn inner [x] (throw (ex-info \"boom\" {})))"
       "(defn outer [y] (inner (inc y)))"
       "(mapv (juxt :fn :locals) (kelp.debug/frames (try (outer 1) (catch Exception e e))))",
       "[[\"d1/inner\" {x 2}] [\"d1/outer\" {y 1}]]"},
      {"the place of each frame",
       "(kelp.profile/instrument! :debug)\n"
       "(defn inner [x]\n  (throw (ex-info \"boom\" {})))\n"
       "(defn outer [y]\n  (inner y))\n"
       "(mapv (juxt :file :line) (kelp.debug/frames (try (outer 1) (catch Exception e e))))",
       "[[nil 3] [nil 5]]"},
      {"a local holding a lazy seq is that very seq, unrealised",
       "(kelp.profile/instrument! :debug)"
       "(def seen (atom nil))"
       "(defn f [n] (let [xs (map inc (range n))] (reset! seen xs) (throw (ex-info \"\" {}))))"
       "(let [xs (get-in (kelp.debug/frames (try (f 3) (catch Exception e e))) [0 :locals 'xs])]"
       "  [(identical? xs @seen) (realized? xs)])",
       "[true false]"},
      {"an inner binding shadows an outer one; a let that ended shows nothing; catch and closed-over names show",
       "(kelp.profile/instrument! :debug)"
       "(defn f [x] (let [x (inc x)] (let [gone 1] gone) ((fn [] (try (throw (ex-info \"one\" {}))"
       "  (catch Exception e1 (throw (ex-info \"two\" {x x}))))))))"
       "(mapv (fn [fr] (into (sorted-map) (update-vals (:locals fr) #(if (instance? Throwable %) (ex-message %) %))))"
       "  (kelp.debug/frames (try (f 1) (catch Exception e e))))",
       "[{e1 \"one\", x 2} {x 2}]"},
      {"destructuring shows the names it binds",
       "(kelp.profile/instrument! :debug)"
       "(defn f [{:keys [a b]} [c]] (throw (ex-info \"\" {})))"
       "(into (sorted-map) (:locals (first (kelp.debug/frames (try (f {:a 1 :b 2} [3]) (catch Exception e e))))))",
       "{a 1, b 2, c 3}"},
      {"an error the runtime raises keeps the frames too",
       "(kelp.profile/instrument! :debug)"
       "(defn bad [s] (re-pattern s))"
       "(mapv :locals (kelp.debug/frames (try (bad \"(\") (catch Exception e e))))",
       "[{s \"(\"}]"},
      {"code compiled with debug mode off has frames without locals",
       "(kelp.profile/instrument! :debug)"
       "(defn inner [x] (/ x 0))"
       "(mapv (juxt :fn :locals) (kelp.debug/frames (try (plain 1) (catch Exception e e))))",
       "[[\"d7/inner\" {x 2}] [\"d7/plain\" {}]]", "(declare inner) (defn plain [y] (inner (inc y)))"},
      {"a top-level form keeps no frame of its own",
       "(kelp.profile/instrument! :debug)"
       "(kelp.debug/frames (try (let [q 1] (throw (ex-info \"\" {:q q}))) (catch Exception e e)))",
       "[]"},
      {"deep recursion keeps the innermost frames",
       "(kelp.profile/instrument! :debug)"
       "(defn down [n] (if (zero? n) (throw (ex-info \"\" {})) (down (dec n))))"
       "(let [fs (kelp.debug/frames (try (down 1000) (catch Exception e e)))]"
       "  [(count fs) (:locals (first fs)) (:locals (peek fs))])",
       "[64 {n 0} {n 63}]"},
      {"a StackOverflowError keeps none, and the runtime goes on",
       "(kelp.profile/instrument! :debug)"
       "(defn forever [n] (inc (forever (inc n))))"
       "[(kelp.debug/frames (try (forever 0) (catch StackOverflowError e e))) (+ 1 2)]",
       "[[] 3]"},
      {"frames of a value that is not an exception",
       "(try (kelp.debug/frames 42) (catch ClassCastException e (ex-message e)))",
       "\"class java.lang.Long cannot be cast to class java.lang.Throwable\""},
  };
  // Cases get namespaces d1, d2 and so on, in order, and the expected strings name functions such
  // as "d1/inner". Inserting or reordering a case shifts those names.
  int n = 0;
  for (const Case& c : cases) {
    std::string ns = "d" + std::to_string(++n);
    // Each case starts with debug mode off, so its plain code compiles without locals and no
    // earlier case's :debug carries over. The source then turns :debug on itself.
    rt::set_instrument_mode(rt::InstrumentMode::NONE);
    // In case 7, d7/plain is compiled here without debug and calls inner through declare. inner is
    // then defined under :debug, so (plain 1) yields frames [d7/inner {x 2}] and [d7/plain {}].
    if (!c.plain.empty()) eval_pr(c.plain, ns);
    EXPECT_EQ(eval_pr(c.source, ns), c.expected) << c.name;
  }
}

// The handler sees an exception that escapes the thunk, with its frames, before anything unwinds; what a catch
// inside takes never pauses, and an exception pauses once however often it is rethrown.
TEST_F(Debug, BreakHandlerPausesBeforeUnwindingOnlyForWhatEscapes) {
  // Evaluated afresh in each case's namespace, so log starts empty. pause records the exception
  // message and the frame function names, dropping any that contain "/eval" (the top-level forms).
  // Where :finally falls in the log relative to that entry shows whether the handler ran before
  // unwinding.
  const std::string setup =
      "(def log (atom []))"
      "(defn inner [x] (try (throw (ex-info \"boom\" {})) (finally (swap! log conj :finally))))"
      "(defn outer [y] (inner (inc y)))"
      "(defn bad [s] (re-pattern s))"
      "(defn forever [n] (inc (forever (inc n))))"
      "(defn pause [e frames] (swap! log conj [(ex-message e) (vec (remove #(re-find #\"/eval\" %) (map :fn frames)))]))";
  // One break-handler case: a label, the form to run, and the expected pair of answer and log.
  struct Case {
    const char* name;
    std::string run;
    std::string expected;  // [what the run answered, the log]
  } cases[] = {
      {"an escaping throw pauses, before the finally inside runs",
       "(try (kelp.debug/with-break-handler pause (outer 1)) (catch Exception e :caught))",
       "[:caught [[\"boom\" [\"b1/inner\" \"b1/outer\"]] :finally]]"},
      {"a catch inside the thunk takes it: no pause",
       "(kelp.debug/with-break-handler pause (try (outer 1) (catch clojure.lang.ExceptionInfo e :inside)))",
       "[:inside [:finally]]"},
      {"a catch of another class inside does not take it",
       "(try (kelp.debug/with-break-handler pause (try (outer 1) (catch ArithmeticException e :wrong)))"
       "  (catch Exception e :caught))",
       "[:caught [[\"boom\" [\"b3/inner\" \"b3/outer\"]] :finally]]"},
      {"caught inside and rethrown: it pauses once, at the rethrow, with the frames of its first throw",
       "(try (kelp.debug/with-break-handler pause"
       "       (try (try (outer 1) (catch Exception e (throw e))) (catch ArithmeticException e :wrong)))"
       "  (catch Exception e (try (throw e) (catch Exception _ :caught))))",
       "[:caught [:finally [\"boom\" [\"b4/inner\" \"b4/outer\"]]]]"},
      {"an error the runtime raises pauses too",
       "(try (kelp.debug/with-break-handler pause (bad \"(\")) (catch Exception e :caught))",
       "[:caught [[\"Unclosed group near index 1\\n(\" [\"b5/bad\"]]]]"},
      {"a StackOverflowError never pauses",
       "(try (kelp.debug/with-break-handler pause (forever 0)) (catch StackOverflowError e :overflow))",
       "[:overflow []]"},
      {"what the handler throws stays inside it; the exception goes on",
       "(try (kelp.debug/call-with-break-handler (fn [e _] (swap! log conj :h) (throw (ex-info \"h\" {})))"
       "       #(/ 1 0))"
       "  (catch ArithmeticException e :arithmetic))",
       "[:arithmetic [:h]]"},
      {"a handler that is no function is refused at once",
       "(try (kelp.debug/call-with-break-handler nil #(/ 1 0)) (catch IllegalArgumentException e (ex-message e)))",
       "[\"The break handler must be a function, not nil.\" []]"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // As with the frames test, the expected frame names (b1/inner, b3/outer and so on) depend on
    // the case's position.
    std::string ns = "b" + std::to_string(++n);
    // The run is wrapped as [run @log]. Vector elements evaluate left to right, so the log is read
    // after the run has finished, handler entries and finally entries included.
    EXPECT_EQ(eval_pr(setup + "[" + c.run + " @log]", ns), c.expected) << c.name;
  }
}

// instrument! answers the mode it has just set. The vector reads: false at the start, :debug set,
// :debug read back, false set, false read back.
TEST_F(Debug, InstrumentModeRoundTrips) {
  EXPECT_EQ(eval_pr("(require 'kelp.profile)"
                    "[(kelp.profile/instrument-mode) (kelp.profile/instrument! :debug) (kelp.profile/instrument-mode)"
                    " (kelp.profile/instrument! false) (kelp.profile/instrument-mode)]",
                    "user"),
            "[false :debug :debug false false]");
  // Any mode other than :debug, :counts or false is refused with an IllegalArgumentException whose
  // message names the value given.
  EXPECT_EQ(eval_pr("(try (kelp.profile/instrument! :fast) (catch IllegalArgumentException e (ex-message e)))", "user"),
            "\"The instrumentation mode must be :debug, :counts or false, not :fast.\"");
}

// A busy loop run under a token ends with the interrupted exception when that token, or the token of the evaluation
// around it, fires from another thread.
TEST_F(Debug, RunInterruptibleStopsWhenItsTokenOrTheOuterOneFires) {
  // When the thunk returns normally, run-interruptible passes its value through.
  EXPECT_EQ(eval_pr("(kelp.host/run-interruptible (kelp.host/make-interrupt) (fn [] 42))", "user"), "42");
  // The future spins under token t. The main thread fires t after 50 ms, and the loop ends with an
  // exception whose ex-data is {:kelp/interrupted true}. If it never stops, the 10 s deref timeout
  // yields :still-running instead.
  EXPECT_EQ(eval_pr("(let [t (kelp.host/make-interrupt)"
                    "      f (future (try (kelp.host/run-interruptible t (fn [] (loop [] (recur))))"
                    "                  (catch Throwable e (ex-data e))))]"
                    "  (Thread/sleep 50) (kelp.host/interrupt! t) (deref f 10000 :still-running))",
                    "user"),
            "{:kelp/interrupted true}");

  // The outer token belongs to the worker's whole evaluation. The inner run-interruptible makes a
  // fresh token of its own, so this checks that firing the outer one still reaches the inner loop.
  auto outer = std::make_shared<rt::InterruptToken>();
  std::promise<bool> done;
  std::future<bool> interrupted = done.get_future();
  // The evaluation runs on a worker so that this thread stays free to fire the token.
  rt::start_worker([&] {
    rt::TokenScope scope(outer);
    try {
      kelp::eval_string("(kelp.host/run-interruptible (kelp.host/make-interrupt) (fn [] (loop [] (recur))))");
      // The loop never ends by itself, so a normal return means the interrupt was lost.
      done.set_value(false);
    } catch (...) {
      // Only the runtime's interrupted exception counts. Any other throw reports false.
      done.set_value(rt::is_interrupted_exception(rt::as_throwable(std::current_exception())));
    }
  });
  // The pause lets the worker get into the busy loop before the token fires.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  outer->fire();
  // ASSERT rather than EXPECT, so that get() is never called on a future that might block forever.
  ASSERT_EQ(interrupted.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the outer Stop did not reach it";
  EXPECT_TRUE(interrupted.get());
}

// The seq's body delivers started and then blocks on go, so once @started returns, f is in the
// middle of realising s. realized? on another thread must answer false within 10 s rather than
// :blocked. Delivering go then lets f finish with 1, after which s is realized.
TEST_F(Debug, RealizedNeverWaitsForAnotherThreadRealisingTheSeq) {
  EXPECT_EQ(eval_pr("(let [go (promise) started (promise)"
                    "      s (lazy-seq (deliver started true) @go (list 1))"
                    "      f (future (first s))]"
                    "  @started"
                    "  [(deref (future (realized? s)) 10000 :blocked) (do (deliver go true) @f) (realized? s)])",
                    "user"),
            "[false 1 true]");
}

}  // namespace
