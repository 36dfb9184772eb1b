// What tracing adds to a call: a function called 100,000 times in a loop, traced (each call logged with its
// arguments and result printed short) against untraced. Per call.
#include <benchmark/benchmark.h>

#include "kelp/kelp.hpp"
#include "kelp/rt/trace_rt.hpp"

namespace {

constexpr int CALLS = 100000;

void ensure_defined() {
  static bool ready = [] {
    kelp::boot();
    kelp::eval_string("(ns bench.trace) (defn step [acc x] (+ acc (* x 2)))"
                      "(defn run [] (loop [i 0 acc 0] (if (< i 100000) (recur (inc i) (step acc i)) acc)))",
                      "NO_SOURCE_PATH", "user");
    return true;
  }();
  (void)ready;
}

void BM_CallsUntraced(benchmark::State& state) {
  ensure_defined();
  for (auto _ : state) benchmark::DoNotOptimize(kelp::eval_string("(run)", "NO_SOURCE_PATH", "bench.trace"));
  state.SetItemsProcessed(state.iterations() * CALLS);
}

void BM_CallsTraced(benchmark::State& state) {
  ensure_defined();
  kelp::rt::trace::trace("step", "bench.trace");
  for (auto _ : state) benchmark::DoNotOptimize(kelp::eval_string("(run)", "NO_SOURCE_PATH", "bench.trace"));
  kelp::rt::trace::untrace_all();
  kelp::rt::trace::clear();
  state.SetItemsProcessed(state.iterations() * CALLS);
}

BENCHMARK(BM_CallsUntraced)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallsTraced)->Unit(benchmark::kMillisecond);

}  // namespace
