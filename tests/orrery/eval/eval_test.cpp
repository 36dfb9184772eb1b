/*
 * Tests the asynchronous evaluation API. Each run starts with eval_async on a context and reports
 * its output, status changes, input waits and final Result through the Options callbacks. A
 * Recorder gathers these under one mutex, so a test can block until a given status or the result
 * arrives. The run helpers wrap start-and-wait, and await_settled polls is_settled so that the
 * next run does not find the context still busy. The cases cover printed values and namespaces,
 * the REPL's *1 and *e values, stdin, stopping, System/exit, a heap limit, throwing callbacks,
 * chained runs, a worker that cannot start, error formatting and the input history.
 */
#include "orrery/eval/eval.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kelp/data/heap_budget.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/throwable.hpp"

namespace orrery::eval {
namespace {

using namespace std::chrono_literals;

// Everything one run reports, and a way to wait for it.
struct Recorder {
  // Guards out, err, statuses and waits, which the callbacks write from the run's thread while the
  // test reads them.
  std::mutex mutex;
  // Signalled on each status change so await_status can wake and look at statuses again.
  std::condition_variable cv;
  std::string out, err;
  std::vector<RunStatus> statuses;
  std::vector<bool> waits;
  // Set once by on_complete; a second set_value on a std::promise throws, so each Recorder serves
  // a single run.
  std::promise<Result> completed;
  // Shared so the result can be read more than once; it is built from completed, which must
  // therefore stay declared above it.
  std::shared_future<Result> result = completed.get_future().share();

  // Every callback captures this, so the Recorder must outlive the run it is passed to.
  Options options() {
    Options o;
    o.on_output = [this](OutputKind k, std::string_view s) {
      std::lock_guard lock(mutex);
      (k == OutputKind::Out ? out : err).append(s);
    };
    o.on_status_change = [this](RunStatus s) {
      {
        std::lock_guard lock(mutex);
        statuses.push_back(s);
      }
      // Notifies after the lock is released, so the woken waiter does not block at once on the
      // mutex still held here.
      cv.notify_all();
    };
    o.on_wait_input = [this](bool w) {
      std::lock_guard lock(mutex);
      waits.push_back(w);
    };
    o.on_complete = [this](const Result& r) { completed.set_value(r); };
    return o;
  }
  // Blocks until the run reports status s (failing after a few seconds instead of hanging).
  void await_status(RunStatus s) {
    std::unique_lock lock(mutex);
    // The predicate also finds a status recorded before the wait began. An ASSERT failure returns
    // from this void function instead of waiting forever.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return std::find(statuses.begin(), statuses.end(), s) != statuses.end(); }));
  }
  Result await() {
    // This is EXPECT and not ASSERT because the function returns a value; if the result is not
    // ready, get() below still blocks.
    EXPECT_EQ(result.wait_for(20s), std::future_status::ready);
    return result.get();
  }
  std::string output() {
    std::lock_guard lock(mutex);
    return out;
  }
};

// eval_async returns nullopt when the run has started and a warning string otherwise (BUSY_WARNING
// and NO_WORKER_WARNING in the tests below).
Result run(const ContextPtr& ctx, const std::string& code, Recorder& rec, Options opts) {
  EXPECT_EQ(eval_async(ctx, code, std::move(opts)), std::nullopt);
  return rec.await();
}

Result run(const ContextPtr& ctx, const std::string& code, Recorder& rec) { return run(ctx, code, rec, rec.options()); }

Result run(const ContextPtr& ctx, const std::string& code) {
  Recorder rec;
  return run(ctx, code, rec);
}

void await_settled(const ContextPtr& ctx) {
  // Polls at most 2000 times with 1 ms sleeps, so it gives up after about two seconds.
  for (int i = 0; i < 2000 && !is_settled(ctx); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(is_settled(ctx));
}

TEST(Eval, ValuesOutputAndNamespaces) {
  ContextPtr ctx = make_eval_context();
  Recorder rec;
  Result r = run(ctx, "(println \"x\") (+ 1 2)", rec);
  EXPECT_EQ(r.status, Status::Ok);
  EXPECT_EQ(r.printed, "3");
  EXPECT_EQ(r.ns, "user");
  EXPECT_EQ(rec.output(), "x\n");

  // A lazy value is realized while printing, under the run's bindings: its output is captured too.
  Recorder lazy;
  // map is lazy, so the printlns run only while the result is printed; they must still reach this
  // run's recorder.
  r = run(ctx, "(map (fn [x] (println x) x) [1 2])", lazy);
  EXPECT_EQ(r.printed, "(1 2)");
  EXPECT_EQ(lazy.output(), "1\n2\n");

  // An infinite seq: the printed form is cut off after 0 to 999, which is why it ends in "998 999
  // ...)".
  r = run(ctx, "(range)");
  ASSERT_EQ(r.status, Status::Ok);
  EXPECT_TRUE(r.printed.starts_with("(0 1 2 3 "));
  // On failure, only the last 40 characters are shown, because the full text is long.
  EXPECT_TRUE(r.printed.ends_with(" 998 999 ...)")) << r.printed.substr(r.printed.size() - 40);

  // The REPL tools are there in every namespace a run evaluates in.
  Recorder docs;
  EXPECT_EQ(run(ctx, "(doc when)", docs).status, Status::Ok);
  EXPECT_TRUE(docs.output().starts_with("-------------------------\nclojure.core/when\n")) << docs.output();

  // (ns foo) moves the namespace the run ends in; the next run names its own.
  EXPECT_EQ(run(ctx, "(ns foo) (def here 1)").ns, "foo");
  Recorder rec2;
  Options o = rec2.options();
  // ns_name chooses the namespace the run evaluates in, so here resolves to the var defined in
  // foo.
  o.ns_name = "foo";
  r = run(ctx, "here", rec2, o);
  EXPECT_EQ(r.printed, "1");
  EXPECT_EQ(run(ctx, "(in-ns 'bar)").ns, "bar");
  // in-ns made bar bare; a run there still has clojure.core.
  Recorder rec3;
  o = rec3.options();
  o.ns_name = "bar";
  EXPECT_EQ(run(ctx, "(str 1 2)", rec3, o).printed, "\"12\"");
}

TEST(Eval, ReplValuesAndQuietRuns) {
  ContextPtr ctx = make_eval_context();
  run(ctx, "1");
  run(ctx, "2");
  run(ctx, "3");
  // The three previous runs printed 1, 2 and 3, so *1 is the newest (3) and *3 the oldest (1).
  EXPECT_EQ(run(ctx, "[*1 *2 *3]").printed, "[3 2 1]");

  Result err = run(ctx, "(throw (ex-info \"boom\" {:a 1}))");
  ASSERT_EQ(err.status, Status::Error);
  // *e holds the exception thrown by the previous run.
  EXPECT_EQ(run(ctx, "(ex-message *e)").printed, "\"boom\"");

  // A quiet run sees the values but changes none of them.
  Recorder rec;
  Options quiet = rec.options();
  quiet.quiet = true;
  EXPECT_EQ(run(ctx, "(/ 1 0)", rec, quiet).status, Status::Error);
  Recorder rec2;
  quiet = rec2.options();
  quiet.quiet = true;
  EXPECT_EQ(run(ctx, ":quiet", rec2, quiet).printed, ":quiet");
  // Neither quiet run changed the REPL values: *1 is the result of the ex-message run ("boom"),
  // and *e is still the ex-info, not the divide error.
  EXPECT_EQ(run(ctx, "[*1 (ex-message *e)]").printed, "[\"boom\" \"boom\"]");
}

TEST(Eval, StandardInput) {
  ContextPtr ctx = make_eval_context();
  {
    Recorder rec;
    ASSERT_EQ(eval_async(ctx, "[(read-line) (read-line)]", rec.options()), std::nullopt);
    rec.await_status(RunStatus::WaitingInput);
    EXPECT_TRUE(is_waiting_for_input(ctx));
    // This line arrives while the first read-line is waiting; the second one is pushed after it,
    // and its two bytes for é must come through intact.
    push_stdin(ctx, "abc");
    push_stdin(ctx, "dé");
    EXPECT_EQ(rec.await().printed, "[\"abc\" \"dé\"]");
    EXPECT_FALSE(is_waiting_for_input(ctx));
    std::lock_guard lock(rec.mutex);
    // Each read-line reports true on starting to wait and false once its line arrives.
    EXPECT_EQ(rec.waits, (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(rec.statuses, (std::vector<RunStatus>{RunStatus::Running, RunStatus::WaitingInput, RunStatus::Running,
                                                    RunStatus::WaitingInput, RunStatus::Running, RunStatus::Idle}));
  }
  {
    // The end of input reads as nil, and stays the end for the rest of the run.
    Recorder rec;
    ASSERT_EQ(eval_async(ctx, "[(read-line) (read-line)]", rec.options()), std::nullopt);
    rec.await_status(RunStatus::WaitingInput);
    // A single end of input answers both read-lines, so the second one does not wait again.
    push_stdin_eof(ctx);
    EXPECT_EQ(rec.await().printed, "[nil nil]");
  }
  {
    // Input left over from an earlier run never reaches the next one.
    push_stdin(ctx, "stale");
    Recorder rec;
    ASSERT_EQ(eval_async(ctx, "(read-line)", rec.options()), std::nullopt);
    rec.await_status(RunStatus::WaitingInput);
    push_stdin(ctx, "fresh");
    EXPECT_EQ(rec.await().printed, "\"fresh\"");
  }
}

TEST(Eval, BusyWarningAndStop) {
  ContextPtr ctx = make_eval_context();
  // stop_eval returns an empty optional when no run is active, and a future of the stopped run's
  // Result otherwise.
  EXPECT_EQ(stop_eval(ctx), std::nullopt);  // nothing running: nothing happens

  struct Case {
    const char* what;
    const char* code;
    RunStatus wait_for;
  };
  // Each case blocks in a different way (sleep, pure loop, a catch that could swallow the
  // interrupt, stdin, lazy printing of an endless seq), and a stop must end it every time.
  for (const Case& c : {Case{"sleep", "(Thread/sleep 100000)", RunStatus::Running},
                        Case{"busy loop", "(loop [i 0] (recur (inc i)))", RunStatus::Running},
                        Case{"catch in a loop", "(loop [] (try (Thread/sleep 10) (catch Throwable _)) (recur))",
                             RunStatus::Running},
                        Case{"read-line", "(read-line)", RunStatus::WaitingInput},
                        Case{"lazy printing", "(map (fn [x] (Thread/sleep 1) x) (range))", RunStatus::Running}}) {
    SCOPED_TRACE(c.what);
    Recorder rec;
    ASSERT_EQ(eval_async(ctx, c.code, rec.options()), std::nullopt);
    rec.await_status(c.wait_for);
    // Gives the program time to get inside its loop or sleep before the busy check and the stop.
    std::this_thread::sleep_for(20ms);
    // A second run is refused with BUSY_WARNING while one is active.
    EXPECT_EQ(eval_async(ctx, "1", Options{}), std::string(BUSY_WARNING));
    auto done = stop_eval(ctx);
    ASSERT_TRUE(done.has_value());
    ASSERT_EQ(done->wait_for(5s), std::future_status::ready);
    EXPECT_EQ(done->get().status, Status::Interrupted);
    // The stop future and on_complete must both report Interrupted.
    EXPECT_EQ(rec.await().status, Status::Interrupted);
    // Waits for the context to settle before the next case, otherwise that case's eval_async could
    // get BUSY_WARNING.
    await_settled(ctx);
  }
  // The context works normally after all of that.
  EXPECT_EQ(run(ctx, "(+ 1 2)").printed, "3");
}

TEST(Eval, SystemExitStopsTheProgramAndOrreryGoesOn) {
  ContextPtr ctx = make_eval_context();
  struct Case {
    const char* code;
    const char* out;  // what the program printed before it asked to end
  };
  // Each case asks the process to end in a different way. The run must end with a Notice instead,
  // keep any output printed before the call, and leave the context usable.
  for (const Case& c : {Case{"(System/exit 0)", ""},
                        Case{"(do (println \"before\") (System/exit 3))", "before\n"},
                        Case{"(.halt (Runtime/getRuntime) 0)", ""},
                        Case{"(.exit (Runtime/getRuntime) 1)", ""},
                        // The program's own catch does not keep it running.
                        Case{"(try (System/exit 0) (catch Throwable _ (println \"caught\")))", ""},
                        Case{"(loop [] (try (System/exit 0) (catch Throwable _)) (recur))", ""}}) {
    SCOPED_TRACE(c.code);
    Recorder rec;
    Result r = run(ctx, c.code, rec);
    EXPECT_EQ(r.status, Status::Notice);
    EXPECT_EQ(r.text, EXIT_NOTICE);
    // Pins the exact wording of EXIT_NOTICE.
    EXPECT_EQ(r.text, "; System/exit was called: Orrery's own process keeps running; the program was stopped.");
    EXPECT_EQ(rec.output(), c.out);
    await_settled(ctx);
    EXPECT_EQ(run(ctx, "(+ 1 2)").printed, "3");
  }
}

TEST(Eval, AProgramPastTheHeapBudgetGetsOutOfMemoryErrorAndTheNextRunWorks) {
  ContextPtr ctx = make_eval_context();
  // The limit is process-wide, so it is saved here and put back at the end for the other tests.
  const uint64_t saved = kelp::heap::limit();
  // Allows 64 MiB (64 << 20 = 67,108,864 bytes) above what is in use now, which the endlessly
  // growing vector below soon exceeds.
  kelp::heap::set_limit(kelp::heap::used() + (uint64_t{64} << 20));
  Result r = run(ctx, "(loop [v []] (recur (conj v (range 1000))))");
  ASSERT_EQ(r.status, Status::Error);
  EXPECT_NE(format_error(r.error).find("Error [java.lang.OutOfMemoryError]: Java heap space"), std::string::npos)
      << format_error(r.error);
  // A vector of 100000 elements fits again once the failed run's memory is gone.
  EXPECT_EQ(run(ctx, "(count (vec (range 100000)))").printed, "100000");
  kelp::heap::set_limit(saved);
}

TEST(Eval, StopBeforeTheWorkerRegisters) {
  ContextPtr ctx = make_eval_context();
  // Stop right after the start: most of these land before the worker has registered, some after.
  for (int i = 0; i < 40; ++i) {
    Recorder rec;
    ASSERT_EQ(eval_async(ctx, "(loop [] (recur))", rec.options()), std::nullopt);
    // Called with no wait after the start, to catch the moment before the worker has registered as
    // well as the moments after it.
    auto done = stop_eval(ctx);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(rec.await().status, Status::Interrupted);
    await_settled(ctx);
  }
}

TEST(Eval, CallbacksThatThrowLoseOnlyThemselves) {
  ContextPtr ctx = make_eval_context();
  std::promise<Result> done;
  Options o;
  o.before_eval = [] { throw std::runtime_error("before"); };
  o.on_status_change = [](RunStatus) { throw std::runtime_error("status"); };
  o.before_idle = [](const Result&) { throw std::runtime_error("idle"); };
  o.on_output = [](OutputKind, std::string_view) { throw std::runtime_error("output"); };
  o.on_complete = [&](const Result& r) {
    // The result is handed over before the throw, so the test gets it even though this callback
    // fails.
    done.set_value(r);
    throw std::runtime_error("complete");
  };
  ASSERT_EQ(eval_async(ctx, "(println \"hi\") 42", o), std::nullopt);
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  // The value must still print as 42 even though every callback threw, output and status included.
  EXPECT_EQ(f.get().printed, "42");
  await_settled(ctx);
  EXPECT_EQ(run(ctx, "1").printed, "1");
}

TEST(Eval, StatusOrderAcrossChainedRuns) {
  ContextPtr ctx = make_eval_context();
  std::mutex m;
  std::vector<std::string> events;
  std::promise<void> second_done;
  Options second;
  second.on_status_change = [&](RunStatus s) {
    std::lock_guard lock(m);
    events.push_back(s == RunStatus::Idle ? "idle2" : "running2");
  };
  second.on_complete = [&](const Result&) { second_done.set_value(); };
  Options first;
  first.on_status_change = [&](RunStatus s) {
    {
      std::lock_guard lock(m);
      events.push_back(s == RunStatus::Idle ? "idle1" : "running1");
    }
    // The lock is reentrant: a status callback may start the next run, which then waits for nothing.
    if (s == RunStatus::Idle) {
      // Starting a run from the first run's Idle callback must be accepted, not refused as busy.
      EXPECT_EQ(eval_async(ctx, "2", second), std::nullopt);
    }
  };
  ASSERT_EQ(eval_async(ctx, "1", first), std::nullopt);
  ASSERT_EQ(second_done.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard lock(m);
  // The second run's statuses must all come after the first run's Idle.
  EXPECT_EQ(events, (std::vector<std::string>{"running1", "idle1", "running2", "idle2"}));
}

TEST(Eval, ARunWhoseWorkerCannotStartLeavesTheContextIdle) {
  ContextPtr ctx = make_eval_context();
  // Every worker start fails, as when no thread can be created.
  set_worker_starter([](std::function<void()>) { throw std::runtime_error("no threads left"); });
  bool completed = false;
  Options o;
  o.on_complete = [&](const Result&) { completed = true; };
  EXPECT_EQ(eval_async(ctx, "1", o), std::string(NO_WORKER_WARNING));
  // Puts back the default starter so that later runs get real workers.
  set_worker_starter(nullptr);
  EXPECT_FALSE(is_evaluating(ctx));
  EXPECT_TRUE(is_settled(ctx));
  // A run that never started never calls on_complete.
  EXPECT_FALSE(completed);
  EXPECT_EQ(run(ctx, "(+ 1 2)").printed, "3");  // and the next run goes ahead
}

TEST(Eval, FormatError) {
  kelp::boot();
  // ex-info with the given data map; the cause defaults to an empty Value.
  auto ex = [](kelp::Value data, kelp::Value cause = {}) {
    return kelp::rt::make_ex_info("outer", std::move(data), std::move(cause));
  };
  auto kw = [](const char* ns, const char* n) { return kelp::keyword(ns, n); };
  kelp::Value located = ex(kelp::make_map({kw("clojure.error", "line"), kelp::Value::integer(3),
                                           kw("clojure.error", "column"), kelp::Value::integer(7)}),
                           kelp::rt::make_throwable("java.lang.ArithmeticException", "Divide by zero"));
  // The class and message come from the cause, and the location from the clojure.error line and
  // column keys of the outer data.
  EXPECT_EQ(format_error(located), "Error [java.lang.ArithmeticException]: Divide by zero\nLocation: line 3, col 7");
  kelp::Value line_only = ex(kelp::make_map({kw("clojure.error", "line"), kelp::Value::integer(4)}));
  // With a line and no column, the location names only the line.
  EXPECT_EQ(format_error(line_only), "Error [clojure.lang.ExceptionInfo]: outer\nLocation: line 4");
  // Data with no location keys gives no Location line at all.
  EXPECT_EQ(format_error(ex(kelp::make_map({kelp::keyword("a"), kelp::Value::integer(1)}))),
            "Error [clojure.lang.ExceptionInfo]: outer");

  // A compile error from a run names where the form is.
  ContextPtr ctx = make_eval_context();
  Result r = run(ctx, "\n\n  (frob 1)");
  ASSERT_EQ(r.status, Status::Error);
  EXPECT_EQ(format_error(r.error),
            "Error [java.lang.RuntimeException]: Unable to resolve symbol: frob in this context\n"
            "Location: line 3, col 3");

  // The program's frames, innermost first, counted from the entry's own lines; a throw by the top-level form itself
  // is placed there. One thrown while the value printed (a lazy seq's) leaves no frames behind for the next error.
  struct Case {
    std::string code, text;
  };
  for (const Case& c :
       {Case{"(map (fn [x] (/ 1 x)) [1 0])", "Error [java.lang.ArithmeticException]: Divide by zero\n  at (REPL:1)"},
        Case{"(defn f1 [x]\n  (/ 1 x))\n(defn f2 [] (f1 0))\n(f2)",
             "Error [java.lang.ArithmeticException]: Divide by zero\n  at user/f1 (REPL:2)\n  at user/f2 (REPL:3)"},
        Case{"(+ 1 2)\n\n(throw (ex-info \"boom\" {}))", "Error [clojure.lang.ExceptionInfo]: boom\n  at (REPL:3)"}}) {
    r = run(ctx, c.code);
    ASSERT_EQ(r.status, Status::Error) << c.code;
    EXPECT_EQ(format_error(r.error), c.text) << c.code;
  }
}

TEST(Eval, History) {
  History h = create_history();
  // Entries are trimmed before they are stored.
  h = history_add(h, "  (+ 1 2)  ");
  // After trimming this equals the newest entry, so it is not added a second time.
  h = history_add(h, "(+ 1 2)");
  // A blank entry is ignored.
  h = history_add(h, "   ");
  h = history_add(h, "(f)");
  EXPECT_EQ(h.items, (std::vector<std::string>{"(+ 1 2)", "(f)"}));
  // The index equals the item count, pointing past the newest entry where the draft is.
  EXPECT_EQ(h.index, 2u);

  // Stepping back from the end keeps "draft" so history_next can return it later.
  auto [h1, t1] = history_prev(h, "draft");
  EXPECT_EQ(t1, "(f)");
  auto [h2, t2] = history_prev(h1, "(f)");
  EXPECT_EQ(t2, "(+ 1 2)");
  auto [h3, t3] = history_prev(h2, "(+ 1 2)");  // stays at the oldest
  EXPECT_EQ(t3, "(+ 1 2)");
  auto [h4, t4] = history_next(h3);
  EXPECT_EQ(t4, "(f)");
  auto [h5, t5] = history_next(h4);  // back past the newest: the draft
  EXPECT_EQ(t5, "draft");
  EXPECT_EQ(h5.index, 2u);
  // Stepping forward at the end keeps returning the draft.
  EXPECT_EQ(history_next(h5).second, "draft");

  // With no history, prev gives back the typed text and next gives an empty string.
  EXPECT_EQ(history_prev(create_history(), "typed").second, "typed");
  EXPECT_EQ(history_next(create_history()).second, "");
}

}  // namespace
}  // namespace orrery::eval
