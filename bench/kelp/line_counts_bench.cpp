// What counting lines costs running code: (fib 27) compiled with counting off against the same function compiled
// while counting. Target: counting within 2x of plain code.
#include <benchmark/benchmark.h>

#include <string>

#include "kelp/data/symbol.hpp"
#include "kelp/kelp.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/rt/instrument.hpp"
#include "kelp/rt/namespace.hpp"
#include "kelp/rt/var.hpp"

namespace {

constexpr const char* FIB =
    "(defn fib [n]\n"
    "  (if (< n 2)\n"
    "    n\n"
    "    (+ (fib (- n 1))\n"
    "       (fib (- n 2)))))\n";

// fib defined in ns, compiled in mode.
kelp::Value fib_in(const std::string& ns, kelp::rt::InstrumentMode mode) {
  static bool booted = (kelp::boot(), true);
  (void)booted;
  kelp::eval_string("(ns " + ns + ")");
  kelp::rt::set_instrument_mode(mode);
  kelp::eval_string(FIB, "NO_SOURCE_PATH", ns);
  kelp::rt::set_instrument_mode(kelp::rt::InstrumentMode::NONE);
  return kelp::rt::as_var(kelp::rt::find_ns(ns)->find_interned(kelp::symbol("fib"))).deref();
}

void run_fib(benchmark::State& state, const kelp::Value& fib) {
  const kelp::Value n = kelp::Value::integer(27);
  for (auto _ : state) benchmark::DoNotOptimize(kelp::rt::call(fib, {n}));
}

void BM_Fib27CountingOff(benchmark::State& state) {
  static const kelp::Value fib = fib_in("bench.counts-off", kelp::rt::InstrumentMode::NONE);
  run_fib(state, fib);
}

void BM_Fib27CountingOn(benchmark::State& state) {
  static const kelp::Value fib = fib_in("bench.counts-on", kelp::rt::InstrumentMode::COUNTS);
  run_fib(state, fib);
}

}  // namespace

BENCHMARK(BM_Fib27CountingOff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fib27CountingOn)->Unit(benchmark::kMillisecond);
