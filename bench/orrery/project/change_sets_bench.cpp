// Make a Change Set's pure part on a 5,000-line file with 20 forms changed since the last Run: the entries (each
// changed form found again by signature and place in the last Run's text) and the review text the draft shows.
#include <benchmark/benchmark.h>

#include <string>

#include "kelp/kelp.hpp"
#include "orrery/project/change_sets.hpp"

namespace {

using namespace orrery::project::change_sets;

void BM_DraftOfTwentyChangedFormsInFiveThousandLines(benchmark::State& state) {
  kelp::boot();
  std::u32string last_run, now;
  for (int i = 0; i < 1250; ++i) {
    std::string n = std::to_string(i);
    std::u32string num(n.begin(), n.end());
    last_run += U"(defn f" + num + U" [x]\n  ;; step\n  (str \"value \" (* x " + num + U")))\n\n";
    now += U"(defn f" + num + U" [x]\n  ;; step\n  (str \"value \" (* x " + num + (i % 62 == 0 ? U" 2" : U"") + U")))\n\n";
  }
  size_t forms = 0;
  for (auto _ : state) {
    auto entries = from_changed("/p/big.clj", now, last_run);
    forms = entries.size();
    benchmark::DoNotOptimize(set_text(make_set("", std::move(entries), 1)));
  }
  state.counters["forms"] = static_cast<double>(forms);
}
BENCHMARK(BM_DraftOfTwentyChangedFormsInFiveThousandLines)->Unit(benchmark::kMillisecond);

}  // namespace
