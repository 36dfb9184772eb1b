// What the inspector costs on a big value: opening a 1,000,000-element vector, and paging through it (each page a
// whole view of 40 rows, 120 columns, as a pane asks for). Target: under 5 ms a page.
#include <benchmark/benchmark.h>

#include "kelp/data/map.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/kelp.hpp"
#include "kelp/rt/inspect_view.hpp"

namespace {

using kelp::Value;

const Value& million() {
  static const Value v = [] {
    kelp::boot();
    return kelp::eval_string("(vec (range 1000000))");
  }();
  return v;
}

Value start_args() {
  return kelp::make_map({kelp::keyword("value"), million(), kelp::keyword("rows"), Value::integer(40),
                         kelp::keyword("cols"), Value::integer(120)});
}

void BM_InspectOpenMillionVector(benchmark::State& state) {
  const Value args = start_args();
  const Value start = kelp::keyword("start");
  kelp::rt::inspect::ViewState s;
  for (auto _ : state) benchmark::DoNotOptimize(kelp::rt::inspect::run_op(s, start, args));
}
BENCHMARK(BM_InspectOpenMillionVector)->Unit(benchmark::kMicrosecond);

// Pages forward to the last listed page and back again, one page an iteration.
void BM_InspectPageMillionVector(benchmark::State& state) {
  kelp::rt::inspect::ViewState s;
  kelp::rt::inspect::run_op(s, kelp::keyword("start"), start_args());
  const Value page = kelp::keyword("page");
  const Value forward = kelp::make_map({kelp::keyword("delta"), Value::integer(1)});
  const Value back = kelp::make_map({kelp::keyword("delta"), Value::integer(-1)});
  int64_t i = 0;
  for (auto _ : state) {
    const bool going_back = (i++ / 25) % 2 == 1;  // 1000 entries are 25 pages of 40
    benchmark::DoNotOptimize(kelp::rt::inspect::run_op(s, page, going_back ? back : forward));
  }
}
BENCHMARK(BM_InspectPageMillionVector)->Unit(benchmark::kMicrosecond);

// A vector of uniform maps pages as a table.
void BM_InspectPageTable(benchmark::State& state) {
  static const Value rows = kelp::eval_string("(mapv (fn [i] {:id i :name (str \"n\" i) :score (* i 1.5)}) (range 100000))");
  kelp::rt::inspect::ViewState s;
  kelp::rt::inspect::run_op(s, kelp::keyword("start"),
                            kelp::make_map({kelp::keyword("value"), rows, kelp::keyword("rows"), Value::integer(40),
                                            kelp::keyword("cols"), Value::integer(120)}));
  const Value page = kelp::keyword("page");
  const Value forward = kelp::make_map({kelp::keyword("delta"), Value::integer(1)});
  const Value back = kelp::make_map({kelp::keyword("delta"), Value::integer(-1)});
  int64_t i = 0;
  for (auto _ : state) {
    const bool going_back = (i++ / 25) % 2 == 1;
    benchmark::DoNotOptimize(kelp::rt::inspect::run_op(s, page, going_back ? back : forward));
  }
}
BENCHMARK(BM_InspectPageTable)->Unit(benchmark::kMicrosecond);

}  // namespace
