// The jank evaluator against the stand-in jank (kelp's plain nREPL server behind jank's command line): a REPL line's
// round trip through the evaluator (its namespace check, then the eval) beside the same eval as one raw request on
// the evaluator's own connection, and Stop to every process of the child gone.
#include <signal.h>
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <thread>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/kelp.hpp"
#include "orrery/nrepl/jank.hpp"

namespace {

using orrery::nrepl::Jank;
namespace eval = orrery::eval;

std::shared_ptr<Jank> make_jank() {
  kelp::boot();
  ::setenv("KELP", KELP_BIN, 1);
  Jank::Hooks hooks;
  hooks.find_binary = [] { return std::optional<std::string>(std::string(ORRERY_SOURCE_DIR) + "/tests/e2e/standins/jank"); };
  eval::dialect::Selection sel;
  sel.runtime = eval::dialect::Runtime::Launch;
  return orrery::nrepl::make_jank(sel, {}, hooks);
}

eval::Result eval_line(const std::shared_ptr<Jank>& j, const std::string& code) {
  std::promise<eval::Result> done;
  auto f = done.get_future();
  eval::evaluator::EvalOptions o;
  o.on_complete = [&done](const eval::Result& r) { done.set_value(r); };
  if (j->eval(code, o)) return {};
  return f.get();
}

void BM_JankReplLineThroughTheEvaluator(benchmark::State& state) {
  auto j = make_jank();
  if (eval_line(j, "(+ 1 2)").printed != "3") state.SkipWithError("the stand-in did not answer");
  for (auto _ : state) benchmark::DoNotOptimize(eval_line(j, "(+ 1 2)"));
  j->stop();
}

// The raw exchange: one eval request and its replies on the evaluator's own connection (jank serves one
// connection), which is all a docs question is.
void BM_JankRawEvalRequest(benchmark::State& state) {
  auto j = make_jank();
  eval_line(j, "(+ 1 2)");
  for (auto _ : state) benchmark::DoNotOptimize(j->docs("inc", ""));
  j->stop();
}

void BM_JankStopToChildGone(benchmark::State& state) {
  auto j = make_jank();
  for (auto _ : state) {
    state.PauseTiming();
    eval_line(j, "(+ 1 2)");
    const pid_t pid = *j->child_pid();
    std::promise<eval::Result> done;
    auto f = done.get_future();
    eval::evaluator::EvalOptions o;
    o.on_complete = [&done](const eval::Result& r) { done.set_value(r); };
    j->eval("(Thread/sleep 30000)", o);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state.ResumeTiming();
    j->interrupt();
    f.wait();
    while (::kill(pid, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  j->stop();
}

BENCHMARK(BM_JankReplLineThroughTheEvaluator)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_JankRawEvalRequest)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_JankStopToChildGone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
