/*
 * Builds the timing code sent to the runtime by putting a form and the time budget into a fixed
 * Clojure template, reads back the four counts it answers, and turns them into one console line.
 * Only the text is handled here: code's output is evaluated elsewhere, and the printed value it
 * produces is what read_timing takes; line then formats a Timing through label and duration.
 */
#include "orrery/eval/time_form.hpp"

#include <fmt/format.h>

#include "kelp/data/string.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/read/edn.hpp"

namespace orrery::eval::time_form {

namespace {

// The label's length in characters, counting the ellipsis that ends a cut label.
constexpr size_t LABEL_CHARS = 40;

// Each run is timed alone, so the loop's own steps stay out of the mean; the loop ends at the first run that ends
// past the budget. Every core name is qualified, so the code runs in a namespace that excludes them.
constexpr std::string_view CODE = R"((clojure.core/let [f (clojure.core/fn [] FORM
)]
  (f)
  (clojure.core/let [start (System/nanoTime)]
    (clojure.core/loop [n 0 total 0 low -1]
      (clojure.core/let [t0 (System/nanoTime)
                         _ (f)
                         d (clojure.core/- (System/nanoTime) t0)
                         n (clojure.core/inc n)
                         total (clojure.core/+ total d)
                         low (if (clojure.core/or (clojure.core/neg? low) (clojure.core/< d low)) d low)
                         elapsed (clojure.core/- (clojure.core/+ t0 d) start)]
        (if (clojure.core/< elapsed BUDGET)
          (recur n total low)
          [n total low elapsed]))))))";

}  // namespace

std::string code(std::u32string_view form) {
  std::string out(CODE);
  // BUDGET is replaced before FORM, so a form whose own text contains "BUDGET" is left intact.
  out.replace(out.find("BUDGET"), 6, std::to_string(BUDGET_NS));
  // The template puts a line break after FORM, so a form ending in a line comment cannot comment
  // out the closing brackets.
  out.replace(out.find("FORM"), 4, kelp::to_utf8(form));
  return out;
}

std::optional<Timing> read_timing(std::string_view printed) {
  auto read = kelp::read_edn(printed, {64, 4096});
  // Anything but a four-element vector, including text that fails to read, gives nullopt.
  if (!read.ok() || !read->is(kelp::Kind::Vector) || kelp::count(*read) != 4) return std::nullopt;
  int64_t n[4];
  for (int64_t i = 0; i < 4; ++i) {
    const kelp::Value* v = kelp::vector_get(*read, i);
    if (!v || !v->is_int() || v->as_int() < 0) return std::nullopt;
    n[i] = v->as_int();
  }
  // Zero runs is rejected, which keeps line's mean, total_ns / runs, from dividing by zero.
  if (n[0] == 0) return std::nullopt;
  return Timing{n[0], n[1], n[2], n[3]};
}

// For example, 12345 ns takes the µs unit, v is 12.345, which is at least 10 and under 100, so one
// decimal gives "12.3 µs".
std::string duration(int64_t ns) {
  if (ns < 1000) return fmt::format("{} ns", ns);
  struct Unit {
    double size;
    const char* name;
  };
  const Unit unit = ns < 1'000'000 ? Unit{1e3, "\u00b5s"} : ns < 1'000'000'000 ? Unit{1e6, "ms"} : Unit{1e9, "s"};
  const double v = static_cast<double>(ns) / unit.size;
  const int decimals = v < 10 ? 2 : v < 100 ? 1 : 0;
  return fmt::format("{:.{}f} {}", v, decimals, unit.name);
}

std::string label(std::u32string_view form) {
  std::u32string one;
  for (char32_t c : form) {
    const bool space = c == U' ' || c == U'\n' || c == U'\t' || c == U'\r';
    // Leading whitespace and every whitespace after a space are dropped, so "(f\n\t  1)" becomes
    // "(f 1)".
    if (space && (one.empty() || one.back() == U' ')) continue;
    one += space ? U' ' : c;
  }
  while (!one.empty() && one.back() == U' ') one.pop_back();
  // 39 characters plus the ellipsis keep a cut label at exactly LABEL_CHARS.
  if (one.size() > LABEL_CHARS) one = one.substr(0, LABEL_CHARS - 1) + U"\u2026";
  return kelp::to_utf8(one);
}

std::string line(std::u32string_view form, const Timing& t) {
  // The mean uses integer division of the nanosecond total by the run count, and "run" becomes
  // "runs" for any count but 1.
  return fmt::format("; {}: mean {}, min {}, {} run{} in {:.2f} s", label(form), duration(t.total_ns / t.runs),
                     duration(t.min_ns), t.runs, t.runs == 1 ? "" : "s", static_cast<double>(t.elapsed_ns) / 1e9);
}

}  // namespace orrery::eval::time_form
