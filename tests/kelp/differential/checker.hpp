// The differential checker: runs generated calls of every public var of clojure.core and its sibling namespaces in
// kelp and in JVM Clojure, and compares the answers. Differences the findings table explains are accepted; any other
// difference, and any crash or hang of kelp, is a finding.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kelp::differential {

struct Case {
  std::string var;   // the var the case calls, namespace-qualified
  std::string form;  // the source text evaluated
};

// A row of the findings table: how the checker treats the answers of one var.
//   "host"       - kelp differs on purpose (the reason says why); its answers are not compared.
//   "loose"      - the answers depend on chance or the clock; only their kind is compared (a value, or which
//                  exception), and a crash or hang is still a finding.
//   "open"       - a known fault not fixed yet, accepted so that only new differences fail the test.
//   "not called" - the var is only resolved, never called (calling it would disturb the checker's own run).
// A row may name the answers it accepts, as "JVM => KELP" in its answers column; an answer ending in * stands for
// every answer that begins with the rest. A row with no answers accepts whatever the two runtimes answer.
struct Row {
  std::string kind;
  std::string reason;
  std::string jvm;
  std::string kelp;
};

struct Options {
  std::filesystem::path kelp;    // the kelp tool
  std::filesystem::path java;    // "java", found on PATH when relative
  std::filesystem::path jar;     // JVM Clojure's jar
  std::filesystem::path source;  // the folder holding driver.clj, generate.clj and findings.md
  std::filesystem::path work;    // a scratch folder of the checker's own
  long seed = 1;
  int per_var = 10;                           // generated calls per var
  std::chrono::seconds timeout{10};           // longest wait for one answer before a case counts as a hang
  std::chrono::seconds start_allowance{30};   // added to the first answer's wait, for the runtime's start
  std::vector<std::string> only;              // when not empty, only the vars named here (a trailing * is a prefix)
  bool ignore_open = false;                   // "open" rows explain nothing: shows what is left to fix
};

struct Mismatch {
  size_t id = 0;
  Case c;
  std::string jvm;
  std::string kelp;
};

struct Report {
  std::vector<Case> cases;
  std::vector<Mismatch> unexplained;  // findings: neither equal nor explained by a row
  std::vector<Mismatch> explained;    // differences a "host" or "loose" row accepts
  std::vector<std::string> failures;  // sentences: the checker itself could not run
  std::map<std::string, std::vector<Row>> rows;
};

// Reads the findings table: markdown rows "| `ns/name` | kind | `JVM => KELP` or nothing | reason |".
std::map<std::string, std::vector<Row>> read_findings(const std::filesystem::path& path);

// Whether a "loose" row accepts the two answers: both values, or both the same exception.
bool same_kind(const std::string& jvm, const std::string& kelp);

// Whether a row accepts a pair of differing answers. A crash or hang of kelp is never accepted.
bool explains(const Row& row, const std::string& jvm, const std::string& kelp);

// Generates the cases under JVM Clojure, runs them in both runtimes at once and compares.
Report check(const Options& options);

// Rows of kind "open" for every unexplained difference, one per var and pair of answers, for the findings table.
std::string open_rows(const Report& report);

// The report as markdown: the unexplained findings grouped by var, with up to `examples` cases each.
std::string format_report(const Report& report, size_t examples);

}  // namespace kelp::differential
