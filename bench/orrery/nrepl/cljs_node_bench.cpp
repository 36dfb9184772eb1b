// The ClojureScript-on-node evaluator against the stand-in Clojure CLI running Orrery's launcher (JVM Clojure's
// io-prepl behind it): a REPL line's round trip through the evaluator (the code, then the sentinel that ends the
// exchange) beside one raw form and its ret on a prepl connection of the same kind of child, and Stop to every
// process of the child gone.
#include <signal.h>
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "kelp/kelp.hpp"
#include "orrery/app/process.hpp"
#include "orrery/nrepl/cljs_child.hpp"
#include "orrery/nrepl/cljs_node.hpp"
#include "orrery/nrepl/cljs_node_files.hpp"
#include "orrery/nrepl/prepl.hpp"

namespace {

using orrery::nrepl::CljsNode;
namespace eval = orrery::eval;
namespace cljs_child = orrery::nrepl::cljs_child;

const std::string STANDIN = std::string(ORRERY_SOURCE_DIR) + "/tests/e2e/standins/clojure";

std::string launcher() {
  return orrery::nrepl::cljs_node_files::ensure_launcher(std::filesystem::temp_directory_path() / "orrery-bench-cljs")
      .string();
}

std::shared_ptr<CljsNode> make_node() {
  kelp::boot();
  ::setenv("CLJ_STANDIN_MODE", "prepl", 1);
  CljsNode::Hooks hooks;
  hooks.find_clojure = [] { return std::optional<std::string>(STANDIN); };
  hooks.ensure_launcher = launcher;
  eval::dialect::Selection sel;
  sel.runtime = eval::dialect::Runtime::Launch;
  return orrery::nrepl::make_cljs_node(sel, hooks);
}

// Blocks until on_complete fulfils the promise; when eval returns a true value, an empty Result
// comes back at once without waiting.
eval::Result eval_line(const std::shared_ptr<CljsNode>& n, const std::string& code) {
  std::promise<eval::Result> done;
  auto f = done.get_future();
  eval::evaluator::EvalOptions o;
  o.on_complete = [&done](const eval::Result& r) { done.set_value(r); };
  if (n->eval(code, o)) return {};
  return f.get();
}

// The child's kill runs in the background: the benchmark waits for it, so no child outlives the process.
void stop_and_settle(const std::shared_ptr<CljsNode>& n) {
  // The wait polls every 5 ms until the node reports it is settled.
  n->stop();
  while (!n->is_settled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void BM_CljsNodeReplLineThroughTheEvaluator(benchmark::State& state) {
  auto n = make_node();
  if (eval_line(n, "(+ 1 2)").printed != "3") state.SkipWithError("the stand-in did not answer");
  for (auto _ : state) benchmark::DoNotOptimize(eval_line(n, "(+ 1 2)"));
  stop_and_settle(n);
}

void BM_CljsNodeRawPreplForm(benchmark::State& state) {
  kelp::boot();
  ::setenv("CLJ_STANDIN_MODE", "prepl", 1);
  cljs_child::StartOptions o;
  o.clojure = STANDIN;
  o.launcher = launcher();
  auto started = cljs_child::start(o);
  // start returns a variant, and anything other than a Child skips the benchmark.
  if (!std::holds_alternative<cljs_child::Child>(started)) {
    state.SkipWithError("the stand-in did not start");
    return;
  }
  cljs_child::Child child = std::get<cljs_child::Child>(started);
  std::mutex m;
  std::condition_variable cv;
  int rets = 0;
  // Every ret the connection reports bumps the counter under m and wakes the waiting loop.
  auto conn = orrery::nrepl::prepl::Connection::connect("127.0.0.1", child.port, [&](const kelp::Value&) {
    std::lock_guard lock(m);
    ++rets;
    cv.notify_all();
  });
  for (auto _ : state) {
    std::unique_lock lock(m);
    // The target is read before the send, so a ret that arrives between send and wait still meets
    // the predicate; the lock is dropped during the send so the callback can take it.
    const int want = rets + 1;
    lock.unlock();
    conn->send("(+ 1 2)");
    lock.lock();
    cv.wait(lock, [&] { return rets >= want; });
  }
  conn->close();
  cljs_child::kill(child);
}

void BM_CljsNodeStopToChildGone(benchmark::State& state) {
  auto n = make_node();
  for (auto _ : state) {
    // The untimed setup runs an eval so a child exists, then records its pid and descendants
    // before the long sleep starts.
    state.PauseTiming();
    eval_line(n, "(+ 1 2)");
    const pid_t pid = *n->child_pid();
    const std::vector<pid_t> tree = orrery::app::process::descendants(pid);
    std::promise<eval::Result> done;
    auto f = done.get_future();
    eval::evaluator::EvalOptions o;
    o.on_complete = [&done](const eval::Result& r) { done.set_value(r); };
    n->eval("(Thread/sleep 30000)", o);
    // The 100 ms pause lets the sleep reach the child, so the interrupt lands on a running form.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state.ResumeTiming();
    // The timed span is the interrupt, then on_complete, then polling until neither the pid nor
    // any recorded descendant still exists.
    n->interrupt();
    f.wait();
    auto alive = [&] {
      // Signal 0 sends nothing; kill returns 0 only while the process exists.
      if (::kill(pid, 0) == 0) return true;
      for (pid_t p : tree)
        if (::kill(p, 0) == 0) return true;
      return false;
    };
    while (alive()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop_and_settle(n);
}

BENCHMARK(BM_CljsNodeReplLineThroughTheEvaluator)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_CljsNodeRawPreplForm)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
// Only 5 iterations are run because each one waits out at least 100 ms and a whole process tree's
// exit.
BENCHMARK(BM_CljsNodeStopToChildGone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
