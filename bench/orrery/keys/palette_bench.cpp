// The palette's filter as a person types: every registered command (window, editor and console) as palette
// entries with the shipped keys' chords, filtered by a three-word query.
#include <benchmark/benchmark.h>

#include "orrery/keys/command_registry.hpp"
#include "orrery/keys/palette.hpp"

namespace {

using namespace orrery;

std::vector<keys::palette::Entry> all_entries() {
  keys::keymap::Keymap km = {{"window", keys::command_registry::shipped_bindings("window")},
                       {"editor", keys::command_registry::shipped_bindings("editor")}};
  return keys::palette::entries(keys::command_registry::commands(), km, "Linux");
}

void BM_FilterEveryCommandByThreeWords(benchmark::State& state) {
  const auto entries = all_entries();
  if (keys::palette::filter_entries(entries, "form at caret").empty()) state.SkipWithError("the query matched nothing");
  for (auto _ : state) benchmark::DoNotOptimize(keys::palette::filter_entries(entries, "form at caret"));
  state.counters["entries"] = double(entries.size());
}
BENCHMARK(BM_FilterEveryCommandByThreeWords)->Unit(benchmark::kMicrosecond);

// Building the entries afresh, as when the palette opens after the keys or plugins changed.
void BM_EntriesFromTheRegistry(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(all_entries());
}
BENCHMARK(BM_EntriesFromTheRegistry)->Unit(benchmark::kMicrosecond);

}  // namespace
