// A small plugin through the whole protocol: in this process (what a reload or an Accept costs), and in a throwaway
// orrery-bin --plugin-check (what an agent's proposal costs before the person sees it). The program is found beside
// the benchmark executable.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "kelp/data/map.hpp"
#include "kelp/kelp.hpp"
#include "orrery/plugins/isolated.hpp"
#include "orrery/plugins/protocol.hpp"

namespace {

using namespace orrery::plugins;

const char* SOURCE =
    "(ns orrery.plugins.bench (:require [orrery.plugin :refer [defplugin wrap-form]]))\n"
    "(defplugin {:id :bench :doc \"Wraps.\" :effects #{}\n"
    "  :commands [{:id :bench/wrap :doc \"Wraps the form.\" :scope :editor\n"
    "              :edit (fn [s] (wrap-form s \"(do \" \")\"))}]})\n";

void BM_ProtocolInProcess(benchmark::State& state) {
  kelp::boot();
  for (auto _ : state) {
    auto o = protocol::run_protocol(SOURCE, "bench", kelp::make_map({}));
    if (!o.ok) state.SkipWithError("the plugin didn't pass");
  }
}
BENCHMARK(BM_ProtocolInProcess)->Unit(benchmark::kMillisecond);

void BM_IsolatedCheck(benchmark::State& state) {
  kelp::boot();
  std::error_code ec;
  isolated::Options o;
  o.program = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "orrery-bin";
  for (auto _ : state) {
    auto r = isolated::check(SOURCE, "bench", kelp::make_map({}), o);
    if (!r.ok) state.SkipWithError("the check didn't pass");
  }
}
BENCHMARK(BM_IsolatedCheck)->Unit(benchmark::kMillisecond);

}  // namespace
