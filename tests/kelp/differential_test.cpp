// kelp answers generated calls of every public var of clojure.core, clojure.string, clojure.set, clojure.walk and
// clojure.edn as JVM Clojure does, or the findings table says why not. A fixed seed and a budget sized for CI; run
// build/dev/kelp-differential with another seed or a larger --per-var for a longer search.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "kelp/differential/checker.hpp"

namespace {

namespace fs = std::filesystem;
// The live test is skipped when this jar cannot be read.
const std::string JAR = "/usr/share/java/clojure.jar";

// Checks explains on its own, without starting either runtime.
TEST(KelpDifferential, FindingsRowsAcceptOnlyTheDifferencesTheyName) {
  using kelp::differential::explains;
  using kelp::differential::Row;
  // spec names one exact pair of answers. prefix puts a * only on the JVM side, so the swapped
  // pair is refused. open accepts any JVM answer but only a kelp ClassCastException, and never a
  // crash.
  const Row host{"host", "", "", ""}, loose{"loose", "", "", ""},
      spec{"host", "", "throw clojure.lang.ExceptionInfo", "throw java.lang.IllegalArgumentException"},
      prefix{"host", "", "#object[*", "#fn"}, open{"open", "", "*", "throw java.lang.ClassCastException*"};
  struct Case {
    const Row* row;
    const char* jvm;
    const char* kelp;
    bool accepted;
  } cases[] = {
      {&host, "1", "2", true},
      {&host, "1", "crash signal 11", false},
      {&host, "hang", "hang", false},
      {&loose, "0.25", "0.75", true},
      {&loose, "throw java.lang.ClassCastException", "throw java.lang.ClassCastException out=\"x\"", true},
      {&loose, "throw java.lang.ClassCastException", "throw java.lang.IllegalArgumentException", false},
      {&loose, "1 out=\"a\"", "throw java.lang.ArithmeticException", false},
      {&spec, "throw clojure.lang.ExceptionInfo", "throw java.lang.IllegalArgumentException", true},
      {&spec, "throw clojure.lang.ExceptionInfo", "throw java.lang.ClassCastException", false},
      {&spec, "nil", "throw java.lang.IllegalArgumentException", false},
      {&prefix, "#object[clojure.lang.RT$1]", "#fn", true},
      {&prefix, "#fn", "#object[clojure.lang.RT$1]", false},
      {&open, "[1 2]", "throw java.lang.ClassCastException out=\"\"", true},
      {&open, "[1 2]", "throw java.lang.IllegalArgumentException", false},
      {&open, "[1 2]", "crash signal 11", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(explains(*c.row, c.jvm, c.kelp), c.accepted) << c.row->kind << " " << c.jvm << " / " << c.kelp;
}

TEST(KelpDifferential, KelpAnswersGeneratedCallsAsJvmClojure) {
  // Skipped when java is not on PATH or the jar is missing, rather than reported as a failure.
  if (system("command -v java >/dev/null 2>&1") != 0 || access(JAR.c_str(), R_OK) != 0)
    GTEST_SKIP() << "JVM Clojure is not installed";
  kelp::differential::Options o;
  o.kelp = KELP_BIN;
  o.jar = JAR;
  o.source = fs::path(ORRERY_SOURCE_DIR) / "tests/kelp/differential";
  // The process id keeps concurrent runs out of each other's work folders.
  o.work = fs::path(::testing::TempDir()) / ("kelp_differential_" + std::to_string(getpid()));
  o.seed = 1;
  o.per_var = 30;
  auto report = kelp::differential::check(o);
  std::string text = kelp::differential::format_report(report, 2);
  // The full report is saved beside the answers, while the failure message carries only its first
  // 12000 characters.
  std::ofstream(o.work / "report.md") << text;
  EXPECT_TRUE(report.failures.empty() && report.unexplained.empty())
      << text.substr(0, 12000) << "\n(the whole report: " << (o.work / "report.md").string() << ")";
}

}  // namespace
