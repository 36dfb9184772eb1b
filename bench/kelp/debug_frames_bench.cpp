// What a throw pays for the debugger: capturing the frames (and their locals) of debug-compiled code 20 calls deep,
// measured alone, with the kept frames then released. The whole throw, plain against debug-compiled, is
// bench/kelp/debug/throw_capture.clj.
#include <benchmark/benchmark.h>

#include "kelp/data/symbol.hpp"
#include "kelp/kelp.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/rt/instrument.hpp"
#include "kelp/rt/namespace.hpp"
#include "kelp/rt/throwable.hpp"
#include "kelp/rt/var.hpp"

namespace {

benchmark::State* g_state = nullptr;

kelp::Value capture_loop(kelp::rt::Args) {
  size_t kept = 0;
  for (auto _ : *g_state) {
    auto frames = kelp::rt::capture_throw_frames();
    kept = frames ? frames->size() : 0;
    benchmark::DoNotOptimize(frames);
  }
  g_state->counters["frames"] = static_cast<double>(kept);
  return {};
}

void BM_CaptureFrames20Deep(benchmark::State& state) {
  static bool ready = [] {
    kelp::boot();
    kelp::eval_string("(ns bench.debug)");
    kelp::rt::Namespace* ns = kelp::rt::find_ns("bench.debug");
    kelp::rt::as_var(ns->intern(kelp::symbol("capture")))
        .bind_root(kelp::rt::make_native("bench.debug/capture", 0, 0, capture_loop));
    kelp::rt::set_instrument_mode(kelp::rt::InstrumentMode::DEBUG);
    kelp::eval_string("(defn deep [n acc] (let [m (* 2 n) s (str m)] (if (zero? n) (capture) (deep (dec n) (conj acc m)))))",
                      "NO_SOURCE_PATH", "bench.debug");
    kelp::rt::set_instrument_mode(kelp::rt::InstrumentMode::NONE);
    return true;
  }();
  (void)ready;
  g_state = &state;
  kelp::eval_string("(deep 19 [])", "NO_SOURCE_PATH", "bench.debug");
}
BENCHMARK(BM_CaptureFrames20Deep)->Unit(benchmark::kMicrosecond);

}  // namespace
