// Reading and printing a generated ~5 MB EDN text: nested maps and vectors of keywords, strings, integers and
// doubles, as settings, session and tool-answer files look.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"

namespace {

// Appends one random EDN value to out. Below depth 3 it picks from seven cases, so cases 4 and 5
// build a map and 6 (default) a vector; from depth 3 on it picks from only four, all scalars, so
// nesting stops there.
void entry(std::string& out, std::mt19937& rng, int depth) {
  static const char* keys[] = {":id", ":name", ":status", ":run/run", ":find/next", ":path", ":line", ":column",
                               ":value", ":kind", ":children", ":debug/step-over", ":enabled?", ":size"};
  // pick(n) gives 0..n-1 from the shared rng; with the fixed seed in text(), the same calls give
  // the same text on every run.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  switch (depth < 3 ? pick(7) : pick(4)) {
    // rng() is 0..2^32-1, so after subtracting 2,000,000,000 the integers run from about -2e9 to
    // 2.29e9: both signs, and some beyond 32 bits.
    case 0: out += std::to_string(static_cast<int64_t>(rng()) - 2000000000ll); break;
    // std::to_string prints six decimals, e.g. pick 7 gives 1.0 + 0.125 = "1.125000".
    case 1: out += std::to_string(pick(100000) / 7.0 + 0.125); break;
    case 2: out += "\"some text " + std::to_string(pick(100000)) + " with a few words in it\""; break;
    case 3: out += keys[pick(std::size(keys))]; break;
    case 4:
    case 5: {
      out += '{';
      // 2 to 11 entries, keyed keys[0..10], so each map's keys are distinct and the index stays
      // within the 14 keys.
      int n = 2 + pick(10);
      for (int i = 0; i < n; ++i) {
        out += keys[i];
        out += ' ';
        entry(out, rng, depth + 1);
        // The comma between entries is whitespace to EDN.
        out += i + 1 < n ? ", " : "";
      }
      out += '}';
      break;
    }
    default: {
      out += '[';
      // pick(12) may give 0, so empty vectors occur.
      int n = pick(12);
      for (int i = 0; i < n; ++i) {
        if (i) out += ' ';
        entry(out, rng, depth + 1);
      }
      out += ']';
    }
  }
}

const std::string& text() {
  static const std::string t = [] {
    std::mt19937 rng(7);
    std::string out = "[";
    // The check runs between top-level entries, so the text ends a little past 5 MiB.
    while (out.size() < 5 * 1024 * 1024) {
      entry(out, rng, 0);
      out += '\n';
    }
    out += ']';
    // scripts/bench_edn.sh hands the same text to JVM Clojure.
    if (const char* dump = std::getenv("EDN_BENCH_DUMP")) {
      if (FILE* f = std::fopen(dump, "wb")) {
        std::fwrite(out.data(), 1, out.size(), f);
        std::fclose(f);
      }
    }
    return out;
  }();
  return t;
}

void BM_ReadEdn(benchmark::State& state) {
  const std::string& t = text();
  for (auto _ : state) {
    kelp::Result<kelp::Value> v = kelp::read_edn(t);
    if (!v.ok()) state.SkipWithError(v.failure().message.c_str());
    benchmark::DoNotOptimize(v);
  }
  // Iterations times the text's size lets the report show read throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_ReadEdn)->Unit(benchmark::kMillisecond);

void BM_PrintEdn(benchmark::State& state) {
  // Read once, outside the timing; *v assumes the read succeeded.
  kelp::Result<kelp::Value> v = kelp::read_edn(text());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = kelp::print_edn(*v);
    // Printing the same value gives the same size each time, so the last iteration's size serves
    // for all.
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PrintEdn)->Unit(benchmark::kMillisecond);

}  // namespace
