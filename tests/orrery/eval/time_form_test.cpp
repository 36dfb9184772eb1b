/*
 * Tests the timing helpers. duration prints nanoseconds with three figures, line and label build
 * the one-line comment naming a timed form, read_timing accepts only a vector of four counts, and
 * code builds a form that times another for about BUDGET_NS.
 */
#include "orrery/eval/time_form.hpp"

#include <gtest/gtest.h>

#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"

namespace orrery::eval::time_form {
namespace {

TEST(TimeForm, DurationsShowThreeFiguresInTheLargestUnitUnderThem) {
  const struct {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0 ns"},          {812, "812 ns"},       {1'000, "1.00 \u00b5s"}, {12'345, "12.3 \u00b5s"},
      {999'400, "999 \u00b5s"}, {1'234'567, "1.23 ms"}, {45'600'000, "45.6 ms"}, {2'500'000'000, "2.50 s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration(c.ns), c.text) << c.ns;
}

TEST(TimeForm, TheLineNamesTheFormOnOneShortLine) {
  // The fields are runs, total, min and elapsed; the mean is total / runs = 1,230,000 ns = 1.23
  // ms.
  EXPECT_EQ(line(U"(fib 20)", {812, 812 * 1'230'000, 1'100'000, 1'004'000'000}),
            "; (fib 20): mean 1.23 ms, min 1.10 ms, 812 runs in 1.00 s");
  // Runs of spaces, newlines and tabs collapse to one space, and the ends are trimmed.
  EXPECT_EQ(label(U"(let [a 1]\n  (+ a\t2))  "), "(let [a 1] (+ a 2))");
  // A long label is cut and ends with an ellipsis.
  EXPECT_EQ(label(U"(reduce + (map inc (range 100000000000000000000000)))"),
            "(reduce + (map inc (range 1000000000000\u2026");
}

TEST(TimeForm, OnlyFourCountsReadAsATiming) {
  // The order is runs, total, min, elapsed, so runs is 3 and min is 90.
  auto t = read_timing("[3 300 90 1000000001]");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->runs, 3);
  EXPECT_EQ(t->min_ns, 90);
  // Rejected: zero runs, three counts, a negative count, a string, a map and an unterminated
  // vector.
  for (const char* bad : {"[0 0 0 0]", "[1 2 3]", "[1 2 3 -4]", "\"[1 2 3 4]\"", "{:runs 1}", "[1 2 3 4"})
    EXPECT_FALSE(read_timing(bad)) << bad;
}

TEST(TimeForm, TheCodeRunsTheFormForAboutTheBudgetInKelp) {
  kelp::boot();
  auto t = read_timing(kelp::pr_str(kelp::eval_string(code(U"(+ 1 2)"))));
  ASSERT_TRUE(t);
  EXPECT_GT(t->runs, 1);
  EXPECT_GE(t->elapsed_ns, BUDGET_NS);
  // The fastest run times the run count can't exceed the total, and the total can't exceed the
  // elapsed time.
  EXPECT_LE(t->min_ns * t->runs, t->total_ns);
  EXPECT_LE(t->total_ns, t->elapsed_ns);
}

}  // namespace
}  // namespace orrery::eval::time_form
