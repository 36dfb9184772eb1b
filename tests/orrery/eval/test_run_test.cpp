/*
 * Tests the test-run support. A snippet built from a namespace name and an optional test name is
 * evaluated in the booted runtime, and its printed result is read back as one map. report turns
 * that map into counts and failure rows, which summary_line, text, console_lines, data and
 * failure_lines render. Project makes a throwaway folder whose src is a source root, so each test
 * writes a namespace file with file_of and runs it by name. The later tests check the helpers on
 * their own: name checks, read_value, ran_line, place_text, test_at, project_files, locate and
 * is_supported.
 */
#include "orrery/eval/test_run.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"
#include "kelp/rt/loader.hpp"

namespace orrery::eval::test_run {
namespace {

namespace fs = std::filesystem;
using kelp::Value;

// A project folder that goes away with the test; its src folder is a source root of the runtime.
class Project {
 public:
  Project() {
    std::random_device rd;
    // Two random_device draws are joined into the folder name so that separate runs and tests get
    // separate folders.
    root_ = fs::temp_directory_path() / ("orrery-test-run-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_ / "src");
    kelp::boot();
    // Adds this folder's src so that a namespace written at file_of(ns) can be loaded by its name.
    kelp::rt::loader::add_source_root((root_ / "src").string());
  }
  ~Project() {
    // The error_code overload keeps a failed delete from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  void write(const std::string& rel, const std::string& text) const {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // Binary mode writes the text's newlines unchanged, so line numbers in reports count the lines
    // exactly as written here. The temporary stream closes at the end of the statement, so the
    // file is complete before any run.
    std::ofstream(p, std::ios::binary) << text;
  }

  // Runs the snippet as the runtime would and reads its printed value back.
  Value run(const SnippetOptions& opts) const {
    auto code = snippet(opts);
    EXPECT_TRUE(code.ok()) << code.failure().message;
    // The runtime's value is printed with pr_str and read back. read_value accepts only a printed
    // string holding one map, so the snippet must evaluate to such a string.
    auto value = read_value(kelp::pr_str(kelp::eval_string(*code)));
    EXPECT_TRUE(value.has_value());
    // If the read fails, the failed expectation above is recorded and an empty Value is returned
    // so that report still gets an argument.
    return value.value_or(Value());
  }
  Report run_report(const std::string& ns, const std::optional<std::string>& test = std::nullopt) const {
    // The project root is passed so that report gives failure files relative to it, as in
    // "src/demo/mixed1_test.clj".
    return report(run({ns, test}), ns, test, root_);
  }

 private:
  fs::path root_;
};

// Each test gets namespaces of its own: the runtime is shared by the whole test program.
std::string unique_ns(const std::string& stem) {
  // The static counter never repeats within one test program, so each call gives a new name, such
  // as "demo.mixed1-test" and then "demo.one2-test".
  static int n = 0;
  return stem + std::to_string(++n) + "-test";
}

std::string file_of(const std::string& ns) {
  std::string f = ns;
  // Dots become slashes and dashes become underscores, so "demo.mixed1-test" maps to
  // "src/demo/mixed1_test.clj".
  for (char& c : f) c = c == '.' ? '/' : c == '-' ? '_' : c;
  return "src/" + f + ".clj";
}

const char* MIXED_TESTS = R"(
(deftest passes
  (is (= 2 (+ 1 1))))

(deftest fails
  (testing "math"
    (testing "sums"
      (is (= 3 (+ 1 1)) "one and one"))))

(defn helper [] (throw (ex-info "boom" {})))

(deftest throws
  (is (= 1 1))
  (helper))

(deftest early
  (is (= :a :b)))
)";

std::string test_ns_text(const std::string& ns, const std::string& body) {
  // Refers deftest, is and testing so that test bodies can use them unqualified.
  return "(ns " + ns + " (:require [clojure.test :refer [deftest is testing]]))\n" + body;
}

TEST(TestRun, ANamespaceRunsWithCountsAndSortedFailureRows) {
  Project p;
  const std::string ns = unique_ns("demo.mixed");
  p.write(file_of(ns), test_ns_text(ns, MIXED_TESTS));
  Report r = p.run_report(ns);

  EXPECT_EQ(r.status, "failed");
  // Five assertions: two pass (passes, and the first is in throws), two fail (fails and early),
  // and one error (the throw from helper).
  EXPECT_EQ(r.counts.tests, 4);
  EXPECT_EQ(r.counts.pass, 2);
  EXPECT_EQ(r.counts.fail, 2);
  EXPECT_EQ(r.counts.error, 1);
  // Three rows, two fails and one error, sorted by line: 9, 11, 18.
  ASSERT_EQ(r.failures.size(), 3u);
  const std::string file = file_of(ns);
  // Sorted by line; a throw from a helper in the same file is placed at the helper.
  EXPECT_EQ(failure_lines(r.failures[0]),
            (std::vector<std::string>{"FAIL fails (" + file + ":9) > math > sums: one and one",
                                      "  expected: (= 3 (+ 1 1))", "  actual:   (not (= 3 2))"}));
  EXPECT_TRUE(r.failures[1].error);
  EXPECT_EQ(r.failures[1].test, "throws");
  EXPECT_EQ(r.failures[1].line, 11);
  EXPECT_EQ(r.failures[1].message, "Uncaught exception, not in assertion.");
  EXPECT_EQ(r.failures[1].actual, "clojure.lang.ExceptionInfo: boom {}");
  EXPECT_EQ(failure_lines(r.failures[1])[0], "ERROR throws (" + file + ":11): Uncaught exception, not in assertion.");
  EXPECT_EQ(r.failures[2].line, 18);
  EXPECT_EQ(r.failures[2].file, file);

  // The failure count is fail plus error (2 + 1 = 3); the assertion count is pass plus fail plus
  // error (2 + 2 + 1 = 5).
  EXPECT_EQ(summary_line(r),
            "3 failures in " + ns + ": 4 tests, 5 assertions, 2 passed, 2 failed, 1 error");
  const std::string t = text(r);
  // The first line of text is the summary line.
  EXPECT_EQ(t.substr(0, t.find('\n')), summary_line(r));
  EXPECT_EQ(console_lines(r).size(), 10u);

  // The output given here appears under "output"; this input makes no "err" entry, as checked
  // below.
  Value d = data(r, {"printed\n", "", 0, 12});
  EXPECT_EQ(kelp::pr_str(*kelp::get(d, kelp::make_string("counts"))),
            R"({"tests" 4, "pass" 2, "fail" 2, "error" 1})");
  EXPECT_EQ(kelp::pr_str(*kelp::get(d, kelp::make_string("output"))), R"("printed\n")");
  EXPECT_EQ(kelp::get(d, kelp::make_string("err")), nullptr);
}

TEST(TestRun, OneTestOrNoneAndTheirSentences) {
  Project p;
  const std::string ns = unique_ns("demo.one");
  p.write(file_of(ns), test_ns_text(ns, MIXED_TESTS));
  // Naming one test runs only that test, and the sentence uses the singular forms.
  Report one = p.run_report(ns, "passes");
  EXPECT_EQ(one.status, "ok");
  EXPECT_EQ(text(one), "All passed in " + ns + ": 1 test, 1 assertion");

  // An unknown test name gives status "error", not "no-tests".
  Report missing = p.run_report(ns, "t");
  EXPECT_EQ(missing.status, "error");
  EXPECT_EQ(text(missing), "No test named t in " + ns);

  const std::string empty = unique_ns("demo.empty");
  // A namespace with no deftest gives "no-tests", and its sentence ends with a period.
  p.write(file_of(empty), "(ns " + empty + ")\n(defn f [] 1)\n");
  Report none = p.run_report(empty);
  EXPECT_EQ(none.status, "no-tests");
  EXPECT_EQ(text(none), "No tests in " + empty + ".");
}

TEST(TestRun, AReloadUnmapsTestsTheFileNoLongerDefines) {
  Project p;
  const std::string ns = unique_ns("demo.reload");
  p.write(file_of(ns), test_ns_text(ns, "(deftest a (is true))\n(deftest b (is false))\n"));
  EXPECT_EQ(p.run_report(ns).counts.tests, 2);
  // The rewrite drops b and adds renamed. The count stays 2 only if the reload unmaps b.
  p.write(file_of(ns), test_ns_text(ns, "(deftest a (is true))\n(deftest renamed (is true))\n"));
  Report r = p.run_report(ns);
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.counts.tests, 2);
  // b no longer exists after the reload, so asking for it gives an error.
  EXPECT_EQ(p.run_report(ns, "b").status, "error");
}

TEST(TestRun, MarkedTestsThatTheCallersOwnRunDidNotDefineAreDropped) {
  Project p;
  const std::string ns = unique_ns("demo.marked");
  p.write(file_of(ns), test_ns_text(ns, "(deftest kept (is true))\n(deftest gone (is false))\n"));
  EXPECT_EQ(p.run_report(ns).counts.tests, 2);
  // The mark is evaluated before the caller evaluates the new text. The run with the third option
  // set then counts only kept, though the file on disk still defines gone.
  kelp::eval_string(*mark_snippet(ns));
  // The caller evaluates the buffer's new text itself, which no longer has gone; the file on disk still does.
  kelp::eval_string(test_ns_text(ns, "(deftest kept (is true))\n"));
  SnippetOptions opts{ns, std::nullopt, true};
  // report is called directly here because run_report passes only the namespace and test name.
  Report r = report(p.run(opts), ns, std::nullopt, p.root());
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.counts.tests, 1);
}

TEST(TestRun, FailureRowsStopAtTheCapAndTheRestAreCounted) {
  Project p;
  const std::string ns = unique_ns("demo.many");
  // dotimes makes 130 failing assertions, and long-value adds one more, for 131 fails.
  p.write(file_of(ns), test_ns_text(ns, "(deftest many (dotimes [i 130] (is (= -1 i))))\n"
                                        "(deftest long-value (is (= (vec (range 1000)) [])))\n"));
  Report r = p.run_report(ns);
  EXPECT_EQ(r.counts.fail, 131);
  // Rows stop at MAX_FAILURES; with 131 fails and 31 dropped, that is 131 - 31 = 100 rows.
  EXPECT_EQ(r.failures.size(), static_cast<size_t>(MAX_FAILURES));
  EXPECT_EQ(r.failures_dropped, 31);
  EXPECT_EQ(console_lines(r).back(), "31 more failures not listed.");
  Report one = p.run_report(ns, "long-value");
  ASSERT_EQ(one.failures.size(), 1u);
  // The printed 1000-element vector is cut to exactly MAX_SHOWN_CHARS characters.
  EXPECT_EQ(one.failures[0].actual.size(), static_cast<size_t>(MAX_SHOWN_CHARS));
}

TEST(TestRun, ALoadErrorIsLeftToThrow) {
  Project p;
  const std::string ns = unique_ns("demo.broken");
  // The deftest lacks its closing paren, so loading the file fails.
  p.write(file_of(ns), "(ns " + ns + ")\n(deftest x (is (= 1 1))\n");
  // The snippet itself is made; the load error is thrown out of the evaluation rather than turned
  // into a report.
  EXPECT_ANY_THROW(kelp::eval_string(*snippet({ns, std::nullopt})));
}

TEST(TestRun, NamesMustBePlainSymbols) {
  struct Case {
    std::string ns;
    std::optional<std::string> test;
    std::string error;  // empty when the snippet is made
  };
  // A namespace must be one plain symbol: no space, no slash, not nil or true, not a list, not
  // empty. A test name also rejects dots, quotes and nil, while "adds-up?" passes.
  const std::vector<Case> cases = {
      {"my.app-test", "adds-up?", ""},
      {"my.app test", std::nullopt, "Not a namespace name: my.app test"},
      {"nil", std::nullopt, "Not a namespace name: nil"},
      {"true", std::nullopt, "Not a namespace name: true"},
      {"a/b", std::nullopt, "Not a namespace name: a/b"},
      {"(x)", std::nullopt, "Not a namespace name: (x)"},
      {"", std::nullopt, "Not a namespace name: "},
      {"my.app", "a.b", "Not a test name: a.b"},
      {"my.app", "x\"y", "Not a test name: x\"y"},
      {"my.app", "nil", "Not a test name: nil"},
  };
  for (const Case& c : cases) {
    auto s = snippet({c.ns, c.test});
    // A made snippet is compared as "", so one check covers both outcomes.
    EXPECT_EQ(s.ok() ? "" : s.failure().message, c.error) << c.ns;
  }
  // mark_snippet checks the namespace name the same way.
  EXPECT_EQ(mark_snippet("a b").failure().message, "Not a namespace name: a b");
}

TEST(TestRun, ReadValueWantsAStringHoldingOneMap) {
  EXPECT_TRUE(read_value(R"("{:outcome :ran}")").has_value());
  // Rejected inputs: a bare map, a string holding a vector, an unterminated map, nil and empty
  // text.
  for (const char* bad : {"{:outcome :ran}", R"("[1 2]")", R"("{:a")", "nil", ""})
    EXPECT_FALSE(read_value(bad).has_value()) << bad;
}

TEST(TestRun, AnEventOutsideTheTestsFileIsPlacedAtTheDeftest) {
  // The error's :file and :line point outside the test file, so the row is placed at :test-file
  // and :test-line, the deftest.
  auto run = kelp::read_edn(R"({:outcome :ran :tests 1 :error 1 :failures-dropped 0
    :failures [{:kind :error :test "t" :file "core.clj" :line 500 :test-file "/elsewhere/x/y_test.clj"
                :test-line 13 :contexts [] :expected "nil" :actual "java.lang.Exception: e"}]})");
  ASSERT_TRUE(run.ok());
  // No project root is given, so the absolute test-file path is shown as it is.
  Report r = report(*run, "x.y-test", std::nullopt, std::nullopt);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(failure_lines(r.failures[0])[0], "ERROR t (/elsewhere/x/y_test.clj:13)");
}

TEST(TestRun, SummaryLinesCountInWords) {
  // The fields are status, namespace, counts {tests, pass, fail, error}, failure rows, dropped
  // count and an optional. Assertions are 0 + 1 + 0 = 1, which gives the singular words.
  Report r{"failed", "n", {1, 0, 1, 0}, {}, 0, std::nullopt};
  EXPECT_EQ(summary_line(r), "1 failure in n: 1 test, 1 assertion, 0 passed, 1 failed, 0 errors");
  r = {"ok", "n", {2, 0, 0, 0}, {}, 0, std::nullopt};
  EXPECT_EQ(summary_line(r), "All passed in n: 2 tests, 0 assertions");
}

TEST(TestRun, TheWindowsRanLineCountsInWords) {
  // Assertions are pass plus fail plus error, so 29 + 1 + 0 = 30. Failures and errors are each
  // named only when nonzero; with neither, "all passed".
  const struct {
    Counts counts;
    const char* line;
  } cases[] = {
      {{12, 29, 1, 0}, "Ran 12 tests, 30 assertions: 1 failure."},
      {{1, 1, 0, 0}, "Ran 1 test, 1 assertion: all passed."},
      {{2, 0, 0, 0}, "Ran 2 tests, 0 assertions: all passed."},
      {{3, 1, 2, 0}, "Ran 3 tests, 3 assertions: 2 failures."},
      {{2, 0, 1, 1}, "Ran 2 tests, 2 assertions: 1 failure, 1 error."},
      {{1, 0, 0, 2}, "Ran 1 test, 2 assertions: 2 errors."},
  };
  for (const auto& c : cases) {
    // The status is "failed" whenever fail plus error is nonzero.
    Report r{c.counts.fail + c.counts.error ? "failed" : "ok", "n", c.counts, {}, 0, std::nullopt};
    EXPECT_EQ(ran_line(r), c.line);
  }
  // A no-tests report gives the same sentence as text does.
  EXPECT_EQ(ran_line(Report{"no-tests", "demo.core", {}, {}, 0, std::nullopt}), "No tests in demo.core.");
}

TEST(TestRun, AFailureReadsAsOneLocationsRow) {
  // The fields are error flag, test, file, line, contexts, optional message, expected and actual.
  // The file and line don't appear in place_text.
  Failure fail{false, "adds", "test/demo/core_test.clj", 7, {}, std::nullopt, "(= 4 (add 2 2))", "(not (= 4 5))"};
  EXPECT_EQ(place_text(fail), "FAIL in adds: expected (= 4 (add 2 2)), actual (not (= 4 5))");
  Failure error{true, "boom", "x.clj", 3, {"math", "sums"}, "Uncaught exception, not in assertion.", "nil",
                "java.lang.ArithmeticException: Divide by zero"};
  // Contexts follow the test name, joined by " > ", and the message's final period gives way to ":
  // expected".
  EXPECT_EQ(place_text(error),
            "ERROR in boom > math > sums: Uncaught exception, not in assertion: expected nil, actual "
            "java.lang.ArithmeticException: Divide by zero");
}

TEST(TestRun, TheTestAtTheCaretIsTheDeftestAroundIt) {
  const std::u32string text =
      U"(ns a.b-test (:require [clojure.test :as t]))\n"
      U"(deftest adds (is (= 4 (+ 2 2))))\n"
      U"(t/deftest ^:slow subs (is (= 1 1)))\n"
      U"(defn helper [] 1)\n";
  // Offsets count UTF-32 code points, the unit test_at takes.
  auto at = [&](std::u32string_view needle) { return static_cast<int64_t>(text.find(needle)); };
  EXPECT_EQ(test_at(text, at(U"(= 4")), "adds");
  // A caret on the deftest's opening paren counts as inside it.
  EXPECT_EQ(test_at(text, at(U"(deftest adds")), "adds");
  // An aliased t/deftest is found, and the ^:slow metadata is skipped to reach the name.
  EXPECT_EQ(test_at(text, at(U"(= 1 1)")), "subs");
  // Positions inside a defn or the ns form have no deftest around them.
  EXPECT_EQ(test_at(text, at(U"helper")), std::nullopt);
  EXPECT_EQ(test_at(text, at(U":require")), std::nullopt);
}

TEST(TestRun, ProjectFilesSkipHiddenAndBuildFoldersAndLocateNeedsOneMatch) {
  Project p;
  // Empty files are enough, since only paths are listed; the .git, target and node_modules files
  // must be skipped.
  for (const char* f : {"src/a/core_test.clj", "test/a/core_test.clj", "src/b/only_test.clj", ".git/x_test.clj",
                        "target/y_test.clj", "node_modules/m/z_test.clj"})
    p.write(f, "");
  std::vector<std::string> files = project_files(p.root());
  // The list is sorted so the comparison does not depend on listing order.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"src/a/core_test.clj", "src/b/only_test.clj", "test/a/core_test.clj"}));
  // locate matches a tail made of whole path parts and needs exactly one matching file.
  EXPECT_EQ(locate(files, "b/only_test.clj"), "src/b/only_test.clj");
  EXPECT_EQ(locate(files, "src/a/core_test.clj"), "src/a/core_test.clj");
  EXPECT_EQ(locate(files, "a/core_test.clj"), std::nullopt);  // two candidates
  EXPECT_EQ(locate(files, "only_test.clj"), "src/b/only_test.clj");
  EXPECT_EQ(locate(files, "y_test.clj"), std::nullopt);
  EXPECT_EQ(locate(files, "ly_test.clj"), std::nullopt);  // a whole name, not a name's tail
}

TEST(TestRun, SupportedDialects) {
  // Only kelp and clj are supported.
  for (const char* id : {"kelp", "clj"}) EXPECT_TRUE(is_supported(id)) << id;
  for (const char* id : {"cljs", "cljd", "jank", "nrepl"}) EXPECT_FALSE(is_supported(id)) << id;
}

}  // namespace
}  // namespace orrery::eval::test_run
