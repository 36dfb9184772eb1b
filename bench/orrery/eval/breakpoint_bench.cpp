// What an armed breakpoint costs code that runs past it without pausing: 100,000 passes of a loop holding one, on a
// thread no pause may stop (the hook answers there at once), against the same loop with the hook disarmed, with a
// step point while nobody steps, and with nothing inserted. Per pass.
#include <benchmark/benchmark.h>

#include <memory>

#include "kelp/data/string.hpp"
#include "kelp/kelp.hpp"
#include "kelp/rt/instrument.hpp"
#include "kelp/rt/pause.hpp"
#include "orrery/text/breakpoints.hpp"

namespace {

constexpr int PASSES = 100000;

void ensure_defined() {
  static bool ready = [] {
    kelp::boot();
    kelp::rt::set_instrument_mode(kelp::rt::InstrumentMode::DEBUG);
    const std::string bp = kelp::to_utf8(orrery::text::breakpoints::breakpoint_form(1));
    const std::string step = kelp::to_utf8(orrery::text::breakpoints::breakpoint_form(1, true));
    kelp::eval_string("(ns bench.bp)\n"
                      "(defn plain [n] (loop [i 0 acc 0] (if (< i n) (recur (inc i) (+ acc i)) acc)))\n"
                      "(defn with-bp [n] (loop [i 0 acc 0] (if (< i n) (do " + bp + " (recur (inc i) (+ acc i))) acc)))\n"
                      "(defn with-step [n] (loop [i 0 acc 0] (if (< i n) (do " + step +
                          " (recur (inc i) (+ acc i))) acc)))\n",
                      "NO_SOURCE_PATH", "user");
    kelp::rt::set_instrument_mode(kelp::rt::InstrumentMode::NONE);
    return true;
  }();
  (void)ready;
}

void run(benchmark::State& state, const char* call) {
  ensure_defined();
  for (auto _ : state) benchmark::DoNotOptimize(kelp::eval_string(call, "NO_SOURCE_PATH", "bench.bp"));
  state.SetItemsProcessed(state.iterations() * PASSES);
}

void BM_LoopWithoutBreakpoint(benchmark::State& state) { run(state, "(plain 100000)"); }
void BM_LoopPastAStepPointNobodySteps(benchmark::State& state) { run(state, "(with-step 100000)"); }
void BM_LoopPastADisarmedBreakpoint(benchmark::State& state) { run(state, "(with-bp 100000)"); }

void BM_LoopPastAnArmedBreakpoint(benchmark::State& state) {
  ensure_defined();
  auto brk = std::make_shared<kelp::rt::debugger::Break>();
  const kelp::Value hook = brk->breakpoint_handler([] { return kelp::rt::debugger::PauseCallbacks{}; },
                                                   [] { return false; });  // no pause may stop this thread
  kelp::rt::debugger::arm_breakpoints(hook);
  run(state, "(with-bp 100000)");
  kelp::rt::debugger::disarm_breakpoints(hook);
  kelp::rt::set_instrument_mode(kelp::rt::InstrumentMode::NONE);
}

BENCHMARK(BM_LoopWithoutBreakpoint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopPastAStepPointNobodySteps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopPastADisarmedBreakpoint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopPastAnArmedBreakpoint)->Unit(benchmark::kMillisecond);

}  // namespace
