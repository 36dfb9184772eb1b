/*
 * Generates cases under JVM Clojure, runs one driver over them in JVM Clojure and in kelp side by
 * side, and sorts every differing answer into explained or unexplained using rows read from the
 * findings table. check drives the whole run: it spawns the generator, reads the cases and, when
 * they are filtered, rewrites cases.tsv, then runs run_driver on a second thread for the JVM while
 * the calling thread runs kelp. The child and the checker exchange lines of the form "id\tanswer",
 * and after a hang or crash the child is restarted from the next unanswered id. explains and
 * same_kind decide whether a row accepts a difference, and open_rows and format_report turn the
 * Report into markdown.
 */
#include "kelp/differential/checker.hpp"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "orrery/app/process.hpp"

namespace kelp::differential {

namespace fs = std::filesystem;
namespace process = orrery::app::process;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, which
// the callers treat as no lines or no stderr text.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns at most max_parts pieces, and the last piece keeps any separators left in it. For
// example, split("1\tv\ta\tb", '\t', 3) gives "1", "v" and "a\tb". A string with no separator
// comes back as a single piece, and an empty string comes back as one empty piece.
std::vector<std::string> split(const std::string& s, char sep, size_t max_parts) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() + 1 < max_parts) {
    size_t at = s.find(sep, start);
    if (at == std::string::npos) break;
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(s.substr(start));
  return parts;
}

// Each line holds "id\tvar\tform". The id column is dropped, so a case's position in the vector is
// its id. A tab inside the form stays part of the form, and lines with fewer than three fields are
// skipped.
std::vector<Case> read_cases(const fs::path& path) {
  std::vector<Case> cases;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) {
    auto parts = split(line, '\t', 3);
    if (parts.size() == 3) cases.push_back({parts[1], parts[2]});
  }
  return cases;
}

std::string tail(const std::string& text, size_t max_chars) {
  return text.size() <= max_chars ? text : text.substr(text.size() - max_chars);
}

// Runs the driver over the cases, one runtime start per stretch of cases: a crash or a case that gives no answer
// within the timeout is recorded as that case's answer, and the driver starts again after it.
std::vector<std::string> run_driver(const std::vector<std::string>& command, const fs::path& cases_path,
                                    size_t count, const Options& options, const fs::path& dir,
                                    std::vector<std::string>& failures) {
  // The answers are sized up front, so if a later spawn fails, the cases not yet reached keep
  // empty answers.
  std::vector<std::string> answers(count);
  size_t next = 0;
  // Each pass of this loop is one start of the driver, beginning at the first case that has no
  // answer yet.
  while (next < count) {
    std::vector<std::string> argv = command;
    argv.push_back(cases_path.string());
    argv.push_back(std::to_string(next));
    process::Options po;
    po.cwd = dir;
    po.out = process::Output::pipe();
    po.err = process::Output::to_file(dir / "stderr.txt");
    auto spawned = process::spawn(argv, po);
    if (!spawned) {
      failures.push_back(spawned.failure().message);
      return answers;
    }
    auto child = spawned.value();
    size_t first = next;
    std::string buffer;
    // Only the first answer of a start also gets start_allowance. With the defaults, that is 40 s
    // for the first answer, and after that each answer resets the wait to 10 s.
    auto deadline = Clock::now() + options.timeout + options.start_allowance;
    bool ended = false;
    while (!ended && next < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // On a timeout, the current case is recorded as "hang" and the whole process group is
      // killed. ended stays false, so after the child is reaped the outer loop restarts at the
      // case after the hung one.
      if (left <= 0) {
        answers[next++] = "hang";
        child->signal_group(SIGKILL);
        break;
      }
      pollfd p{child->stdout_fd(), POLLIN, 0};
      // Each poll waits at most 1 s, so the deadline is checked at least once a second. A poll
      // that times out or fails simply loops back to that check.
      int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (ready <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(child->stdout_fd(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // End of file, or a read error other than EINTR, means the driver's stdout has closed: it
      // has finished or has died.
      if (n <= 0) {
        ended = true;
        break;
      }
      buffer.append(chunk, static_cast<size_t>(n));
      // Only complete lines are consumed. A partial line stays in buffer until a later read
      // completes it.
      for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
        auto parts = split(buffer.substr(0, nl), '\t', 2);
        buffer.erase(0, nl + 1);
        // Lines that do not carry the next expected id, such as output printed by a case, are
        // ignored. Each accepted answer resets the deadline to options.timeout.
        if (parts.size() == 2 && parts[0] == std::to_string(next)) {
          answers[next++] = parts[1];
          deadline = Clock::now() + options.timeout;
        }
      }
    }
    // Pool threads a case started may keep a runtime alive after its last answer; nothing more is needed from it.
    if (next == count) child->signal_group(SIGKILL);
    // The exit code is read as a shell-style code, where a value above 128 is taken as a signal
    // number plus 128. For example, 139 is recorded as "crash signal 11".
    int code = child->wait();
    // After a hang, ended is false, so this branch only runs when the driver's stdout closed
    // before every case was answered.
    if (ended && next < count) {
      // The driver stopped before its last case: the case it was running crashed it.
      std::string err = tail(read_text(dir / "stderr.txt"), 300);
      answers[next] = code > 128 ? "crash signal " + std::to_string(code - 128)
                                 : "crash exit " + std::to_string(code) + (err.empty() ? "" : ": " + err);
      // Tabs and newlines are replaced so that the answer stays one field on its line of jvm.tsv
      // or kelp.tsv.
      for (char& c : answers[next])
        if (c == '\n' || c == '\t') c = ' ';
      ++next;
    }
    // The run is given up only if the very first start ended at case 0 with a plain exit code from
    // 1 to 127. A signal, or a stop at any later case, is kept as that case's answer instead.
    if (ended && first == 0 && next == 1 && code > 0 && code < 128) {
      // Its first start stopped without answering a case, and not by a signal: the driver itself cannot run.
      failures.push_back("The driver under " + command.front() + " stopped before answering: " + answers[first]);
      return answers;
    }
  }
  return answers;
}

}  // namespace

// The regex captures the var, the kind, an optional backquoted answers cell, and the reason. A
// header or separator row has no backquoted var, so it is skipped. Rows are grouped by var in file
// order. An answers cell without " => " leaves both patterns empty, which accepts any answer.
std::map<std::string, std::vector<Row>> read_findings(const fs::path& path) {
  std::map<std::string, std::vector<Row>> rows;
  static const std::regex row(R"(^\|\s*`([^`]+)`\s*\|\s*([^|]*?)\s*\|\s*(?:`([^`]*)`)?\s*\|\s*(.*?)\s*\|\s*$)");
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    Row r{m[2], m[4], "", ""};
    std::string answers = m[3];
    if (size_t arrow = answers.find(" => "); arrow != std::string::npos) {
      r.jvm = answers.substr(0, arrow);
      r.kelp = answers.substr(arrow + 4);
    }
    rows[m[1]].push_back(std::move(r));
  }
  return rows;
}

// The kind of a throw answer is "throw " plus the class name up to the next space. So "throw
// java.lang.ClassCastException out=\"x\"" has the same kind as "throw
// java.lang.ClassCastException". Every crash answer and "hang" is its own kind, and any other
// answer is "value". Even when the kinds match, the result is false if kelp crashed or hung.
bool same_kind(const std::string& jvm, const std::string& kelp) {
  auto kind = [](const std::string& a) {
    if (a.rfind("throw ", 0) == 0) return a.substr(0, a.find(' ', 6));
    if (a.rfind("crash", 0) == 0 || a == "hang") return a;
    return std::string("value");
  };
  return kind(jvm) == kind(kelp) && kelp.rfind("crash", 0) != 0 && kelp != "hang";
}

bool explains(const Row& row, const std::string& jvm, const std::string& kelp) {
  if (kelp.rfind("crash", 0) == 0 || kelp == "hang") return false;
  // An empty pattern matches any answer. A pattern ending in * matches by prefix, so "#object[*"
  // matches "#object[clojure.lang.RT$1]".
  auto matches = [](const std::string& pattern, const std::string& answer) {
    return pattern.empty() || pattern == answer ||
           (pattern.back() == '*' && answer.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0);
  };
  if (!matches(row.jvm, jvm) || !matches(row.kelp, kelp)) return false;
  // A "not called" row, or a row of any other kind, explains nothing even when its patterns match.
  return row.kind == "host" || row.kind == "open" || (row.kind == "loose" && same_kind(jvm, kelp));
}

Report check(const Options& options) {
  Report report;
  report.rows = read_findings(options.source / "findings.md");
  fs::create_directories(options.work / "jvm");
  fs::create_directories(options.work / "kelp");
  const fs::path cases_path = options.work / "cases.tsv";
  const std::string java = options.java.empty() ? "java" : options.java.string();

  // The generator reads findings.md, the seed and the per-var count, and writes cases_path. Its
  // stdout is discarded, and its stderr is kept only to report a failure.
  auto gen = process::spawn({java, "-cp", options.jar.string(), "clojure.main",
                             (options.source / "generate.clj").string(), (options.source / "findings.md").string(),
                             std::to_string(options.seed), std::to_string(options.per_var), cases_path.string()},
                            {options.work, {}, process::Output::null(),
                             process::Output::to_file(options.work / "generate.err"), false});
  if (!gen || gen.value()->wait() != 0) {
    report.failures.push_back("The cases could not be generated under JVM Clojure: " +
                              (gen ? tail(read_text(options.work / "generate.err"), 600) : gen.failure().message));
    return report;
  }
  report.cases = read_cases(cases_path);
  if (!options.only.empty()) {
    std::erase_if(report.cases, [&](const Case& c) {
      return std::none_of(options.only.begin(), options.only.end(), [&](const std::string& name) {
        return name.ends_with('*') ? c.var.starts_with(name.substr(0, name.size() - 1)) : c.var == name;
      });
    });
    // cases.tsv is rewritten with the kept cases numbered from 0, so the ids the drivers answer
    // with are positions in report.cases.
    std::ofstream out(cases_path, std::ios::binary);
    for (size_t i = 0; i < report.cases.size(); ++i)
      out << i << '\t' << report.cases[i].var << '\t' << report.cases[i].form << '\n';
  }
  const size_t n = report.cases.size();
  const std::string driver = (options.source / "driver.clj").string();

  std::vector<std::string> jvm_failures, kelp_failures, jvm, kelp;
  // Each runtime writes only its own answers and failures vectors and uses its own work folder, so
  // the two stderr.txt files do not collide. Both vectors are read only after the join.
  std::thread jvm_run([&] {
    jvm = run_driver({java, "-cp", options.jar.string(), "clojure.main", driver}, cases_path, n, options,
                     options.work / "jvm", jvm_failures);
  });
  kelp = run_driver({options.kelp.string(), driver}, cases_path, n, options, options.work / "kelp", kelp_failures);
  jvm_run.join();
  // The answer files are written even when a runtime failed, so they can be inspected.
  for (auto [name, answers] : {std::pair{"jvm.tsv", &jvm}, std::pair{"kelp.tsv", &kelp}}) {
    std::ofstream out(options.work / name, std::ios::binary);
    for (size_t i = 0; i < answers->size(); ++i) out << i << '\t' << (*answers)[i] << '\n';
  }
  for (auto* f : {&jvm_failures, &kelp_failures}) report.failures.insert(report.failures.end(), f->begin(), f->end());
  if (!report.failures.empty()) return report;

  for (size_t i = 0; i < n; ++i) {
    // A case kelp gives no answer to is a finding even when the JVM gives none either.
    bool broken = kelp[i].rfind("crash", 0) == 0 || kelp[i] == "hang";
    if (jvm[i] == kelp[i] && !broken) continue;
    Mismatch m{i, report.cases[i], jvm[i], kelp[i]};
    bool accepted = false;
    // A mismatch is accepted if any row for its var explains it. When ignore_open is set, "open"
    // rows are skipped.
    if (auto rows = report.rows.find(m.c.var); rows != report.rows.end())
      for (const Row& r : rows->second)
        accepted = accepted || ((r.kind != "open" || !options.ignore_open) && explains(r, jvm[i], kelp[i]));
    (accepted ? report.explained : report.unexplained).push_back(std::move(m));
  }
  return report;
}

// A throw answer becomes "throw Class*", and any other answer becomes "*". For example, "[1 2]"
// and "throw java.lang.ClassCastException out=\"\"" become "* => throw
// java.lang.ClassCastException*". Each var and pattern pair yields one row with its count, sorted
// by var and then by pattern.
std::string open_rows(const Report& report) {
  auto pattern = [](const std::string& answer) {
    if (answer.rfind("throw ", 0) != 0) return std::string("*");
    return answer.substr(0, answer.find(' ', 6)) + "*";
  };
  std::map<std::string, std::map<std::string, size_t>> rows;
  for (const auto& m : report.unexplained) ++rows[m.c.var][pattern(m.jvm) + " => " + pattern(m.kelp)];
  std::string out;
  for (const auto& [var, pairs] : rows)
    for (const auto& [answers, n] : pairs)
      out += "| `" + var + "` | open | `" + answers + "` | Not fixed yet (" + std::to_string(n) + " cases). |\n";
  return out;
}

// Failures come first, then a summary line, then each var in sorted order with its first
// `examples` mismatches in case order. The pointers point into report.unexplained, which must stay
// unchanged while this runs.
std::string format_report(const Report& report, size_t examples) {
  std::ostringstream out;
  for (const auto& f : report.failures) out << "- " << f << "\n";
  std::map<std::string, std::vector<const Mismatch*>> by_var;
  for (const auto& m : report.unexplained) by_var[m.c.var].push_back(&m);
  out << report.cases.size() << " cases; " << report.unexplained.size() << " unexplained differences in "
      << by_var.size() << " vars; " << report.explained.size() << " differences the findings table explains.\n";
  for (const auto& [var, ms] : by_var) {
    out << "\n### " << var << " (" << ms.size() << ")\n";
    for (size_t i = 0; i < ms.size() && i < examples; ++i)
      out << "- `" << ms[i]->c.form << "`\n  - jvm:  " << ms[i]->jvm << "\n  - kelp: " << ms[i]->kelp << "\n";
  }
  return out.str();
}

}  // namespace kelp::differential
