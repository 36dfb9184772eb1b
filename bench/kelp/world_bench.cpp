// Save World and Restore World of 10,000 vars holding about 50 MB of data between them (each var a map of numbers,
// strings and nested collections, unlike its neighbours), against a var-by-var pr-str of the same data: the text a
// plain printed dump would write. Whole operations, file included.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/image.hpp"
#include "kelp/rt/var.hpp"
#include "kelp/rt/world_rt.hpp"

namespace {

namespace fs = std::filesystem;
using kelp::Value;

// Must match the 10,000 vars made by dotimes below; the restore check compares the count of
// restored vars with it.
constexpr int VARS = 10000;

const fs::path& world_file() {
  // The process id in the directory name keeps concurrent runs from sharing one file.
  static const fs::path p = fs::temp_directory_path() / ("orrery-world-bench-" + std::to_string(::getpid())) / "w.world";
  return p;
}

// The same arguments serve save and restore: the file's path and a vector naming only bench.world.
Value args() {
  return kelp::make_map({kelp::keyword("path"), kelp::make_string(world_file().string()), kelp::keyword("namespaces"),
                         kelp::make_vector({kelp::make_string("bench.world")})});
}

void ensure_defined() {
  // Booting and generating the vars happen once per process, before any timing, and all three
  // benchmarks share the data.
  static bool ready = [] {
    kelp::boot();
    // For i = 3: price (/ 21 3) is 7, ratio 0.75, scores 21..320 (300 numbers), 280 words, and one
    // tag from 97 choices.
    kelp::eval_string(
        "(ns bench.world)"
        "(defn gen [i] {:id i :name (str \"item-\" i) :price (/ (* i 7) 3) :ratio (* i 0.25)"
        "               :scores (vec (range (* i 7) (+ (* i 7) 300)))"
        "               :words (mapv #(str \"word-\" (mod (* (inc %) 7919 (inc i)) 1000003)) (range 280))"
        "               :tags #{:a :b (keyword (str \"t\" (mod i 97)))}"
        "               :nested {:when #inst \"2026-01-01\" :path [i (str i) {:deep (list i (* 2 i))}]}})"
        "(dotimes [i 10000] (intern 'bench.world (symbol (str \"v\" i)) (gen i)))",
        "NO_SOURCE_PATH", "user");
    return true;
  }();
  (void)ready;
}

void BM_SaveWorldOfTenThousandVars(benchmark::State& state) {
  ensure_defined();
  Value answer;
  // Only the last answer is kept; a missing :saved skips the run with the printed answer as its
  // message.
  for (auto _ : state) answer = kelp::rt::world_rt::op(kelp::keyword("save"), args());
  if (!kelp::get(answer, kelp::keyword("saved"))) state.SkipWithError(kelp::pr_str(answer).c_str());
  // The same vars go through a Writer outside the timing, to report the payload size next to the
  // file's size.
  kelp::rt::image::Writer w;
  for (const Value& v : kelp::rt::world_rt::data_vars({"bench.world"})) w.add(v);
  state.counters["vars"] = static_cast<double>(w.count());
  state.counters["MB"] = static_cast<double>(w.payload().size()) / 1e6;
  state.counters["file_MB"] = static_cast<double>(fs::file_size(world_file())) / 1e6;
}

void BM_RestoreWorldOfTenThousandVars(benchmark::State& state) {
  ensure_defined();
  // When the save benchmark hasn't run first, one untimed save makes the file to restore.
  if (!fs::exists(world_file())) kelp::rt::world_rt::op(kelp::keyword("save"), args());
  Value answer;
  for (auto _ : state) answer = kelp::rt::world_rt::op(kelp::keyword("restore"), args());
  const Value* n = kelp::get(answer, kelp::keyword("restored"));
  // Restore must report every var, VARS in all.
  if (!n || n->as_int() != VARS) state.SkipWithError(kelp::pr_str(answer).c_str());
}

// The reference: printing every var's value as text, nothing written.
void BM_PrintedDumpOfTheSameVars(benchmark::State& state) {
  ensure_defined();
  const std::vector<Value> vars = kelp::rt::world_rt::data_vars({"bench.world"});
  size_t bytes = 0;
  for (auto _ : state) {
    // Reset on each pass, so "MB" is the text of one pass.
    bytes = 0;
    for (const Value& v : vars) bytes += kelp::pr_str(kelp::rt::as_var(v).root()).size();
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

// Three iterations each, since every iteration handles the whole world.
BENCHMARK(BM_SaveWorldOfTenThousandVars)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RestoreWorldOfTenThousandVars)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PrintedDumpOfTheSameVars)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
