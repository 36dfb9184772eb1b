// Time Form: the one evaluation that runs a form over and over for about a second, reading the clock around each
// run, and the console line made from what it answers. Pure: the window sends the code and prints the line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orrery::eval::time_form {

inline constexpr int64_t BUDGET_NS = 1'000'000'000;  // how long the runs go on, once the first warmed it up

// The code that runs form once to warm it, then again until BUDGET_NS has passed; its value is the vector
// [runs total-ns min-ns elapsed-ns]. Reads System/nanoTime, which kelp and JVM Clojure both answer.
std::string code(std::u32string_view form);

struct Timing {
  int64_t runs = 0;
  int64_t total_ns = 0;
  int64_t min_ns = 0;
  int64_t elapsed_ns = 0;
};

// The timing in the printed value of code's evaluation; nullopt when it is not one.
std::optional<Timing> read_timing(std::string_view printed);

// "812 ns", "12.3 µs", "1.23 ms", "2.50 s": three significant figures in the largest unit under the value.
std::string duration(int64_t ns);

// The form as the line names it: one line, whitespace runs made one space, cut to about 40 characters with "…".
std::string label(std::u32string_view form);

// "; (fib 20): mean 1.23 ms, min 1.10 ms, 812 runs in 1.00 s"
std::string line(std::u32string_view form, const Timing& t);

}  // namespace orrery::eval::time_form
