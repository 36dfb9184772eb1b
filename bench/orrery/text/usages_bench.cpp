// List Usages over Clojure's own source (every .clj in Debian's clojure jar, unpacked once into a temporary
// folder): the files read from disk and every usage of clojure.core/map and of clojure.set/union found.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kelp/data/string.hpp"
#include "orrery/text/usages.hpp"
#include "support/corpus.hpp"

namespace {

namespace fs = std::filesystem;

// The .clj files under a fixed folder in the temporary directory, gathered once on the first call
// and shared by both benchmarks below.
const std::vector<fs::path>& sources() {
  static const std::vector<fs::path> files = [] {
    std::vector<fs::path> out;
    const fs::path dir = fs::temp_directory_path() / "orrery-usages-bench";
    fs::create_directories(dir);
    const std::string cmd = std::string("unzip -q -o ") + orrery::testing::CLOJURE_JAR + " '*.clj' -d " +
                            dir.string() + " >/dev/null 2>&1";
    // A failed unzip only prints a message: the scan below still runs, so the list holds whatever
    // .clj files the folder has, possibly none, and the counters then read zero.
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "the clojure jar could not be unpacked\n");
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file() && e.path().extension() == ".clj") out.push_back(e.path());
    return out;
  }();
  return files;
}

std::u32string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  // The whole file is read as bytes and converted with kelp::to_u32 before it is searched.
  return kelp::to_u32(s.str());
}

void usages_of(benchmark::State& state, const orrery::text::usages::VarName& var) {
  const std::vector<fs::path>& files = sources();
  int64_t found = 0;
  for (auto _ : state) {
    // Each iteration reads every file from disk again, so the timing covers reading and conversion
    // as well as find_usages; resetting found makes the counter one pass's total.
    found = 0;
    for (const fs::path& p : files) found += static_cast<int64_t>(orrery::text::usages::find_usages(read(p), var).size());
  }
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["usages"] = static_cast<double>(found);
}

void BM_UsagesOfCoreMap(benchmark::State& state) { usages_of(state, {U"clojure.core", U"map"}); }
BENCHMARK(BM_UsagesOfCoreMap)->Unit(benchmark::kMillisecond);

void BM_UsagesOfSetUnion(benchmark::State& state) { usages_of(state, {U"clojure.set", U"union"}); }
BENCHMARK(BM_UsagesOfSetUnion)->Unit(benchmark::kMillisecond);

}  // namespace
