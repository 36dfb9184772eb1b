// The folder search over Clojure's own sources (the .clj files of /usr/share/java/clojure.jar, unpacked once to a
// temporary folder), for a plain word and a regex; compare by hand with `grep -rn` on the same folder and query.
// Skipped when the jar or unzip is missing. Also one editor-sized find over a 46k-character buffer.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "orrery/text/find.hpp"

namespace {

namespace fs = std::filesystem;
using orrery::text::FindOptions;
using orrery::text::FindQuery;

// The unpacked sources, or nothing; its path is printed for the hand comparison with grep, and it is removed at exit.
const std::optional<fs::path>& clojure_sources() {
  static const std::optional<fs::path> dir = []() -> std::optional<fs::path> {
    const fs::path jar = "/usr/share/java/clojure.jar";
    if (!fs::exists(jar)) return std::nullopt;
    std::string templ = (fs::temp_directory_path() / "orrery-find-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return std::nullopt;
    const std::string cmd = "unzip -q -o '" + fs::canonical(jar).string() + "' '*.clj' -d '" + templ + "'";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    std::fprintf(stderr, "Clojure's sources unpacked in %s\n", templ.c_str());
    static const struct Remove {
      fs::path dir;
      ~Remove() {
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
    } remove{templ};
    return fs::path(templ);
  }();
  return dir;
}

void walk(benchmark::State& state, const char* query, FindOptions options) {
  const auto& dir = clojure_sources();
  if (!dir) {
    state.SkipWithError("no /usr/share/java/clojure.jar or unzip");
    return;
  }
  const FindQuery q(query, options);
  std::atomic<bool> cancel = false;
  size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    orrery::text::search_folder(*dir, q, cancel,
                                [&](const fs::path&, std::vector<orrery::text::FileHit> h) { hits += h.size(); });
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = static_cast<double>(hits);
}

// From the start of a search to its first file of hits, as the Locations panel first shows one.
void BM_FolderFirstResult(benchmark::State& state) {
  const auto& dir = clojure_sources();
  if (!dir) {
    state.SkipWithError("no /usr/share/java/clojure.jar or unzip");
    return;
  }
  const FindQuery q("defn", {.match_case = true});
  for (auto _ : state) {
    std::atomic<bool> cancel = false;
    orrery::text::search_folder(*dir, q, cancel, [&](const fs::path&, std::vector<orrery::text::FileHit>) { cancel = true; });
  }
}
BENCHMARK(BM_FolderFirstResult)->Unit(benchmark::kMillisecond);

void BM_FolderPlainWord(benchmark::State& state) { walk(state, "defn", {.match_case = true}); }
void BM_FolderRegex(benchmark::State& state) { walk(state, "\\(defn-? [a-z]+", {.match_case = true, .regex = true}); }
BENCHMARK(BM_FolderPlainWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FolderRegex)->Unit(benchmark::kMillisecond);

void BM_BufferFind(benchmark::State& state) {
  std::u32string text;
  const std::u32string line = U"(defn step-😀 [state x] (update state :count + x)) ; tally\n";
  while (text.size() < 46000) text += line;
  const FindQuery q("state", {});
  for (auto _ : state) benchmark::DoNotOptimize(q.find(text));
}
BENCHMARK(BM_BufferFind)->Unit(benchmark::kMicrosecond);

}  // namespace
