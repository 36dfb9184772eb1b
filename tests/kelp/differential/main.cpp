// kelp-differential: the differential checker by hand, with any seed and budget.
//   kelp-differential [--seed N] [--per-var N] [--timeout SECONDS] [--work DIR] [--examples N] [--open-rows FILE]
//                     [--only VAR,VAR,...] [--ignore-open]
// --only keeps the cases of the vars named (clojure.core/take, or clojure.string/* for a prefix); --ignore-open lets
// no "open" row explain a difference, to show what is left to fix.
// Prints the findings report and exits 1 when any difference is unexplained. --open-rows writes a findings-table row
// of kind "open" for each unexplained difference.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "kelp/differential/checker.hpp"

int main(int argc, char** argv) {
  kelp::differential::Options o;
  o.kelp = KELP_BIN;
  o.jar = "/usr/share/java/clojure.jar";
  o.source = std::filesystem::path(ORRERY_SOURCE_DIR) / "tests/kelp/differential";
  o.work = std::filesystem::temp_directory_path() / ("kelp-differential-" + std::to_string(getpid()));
  size_t examples = 3;
  std::string rows_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--ignore-open") {
      o.ignore_open = true;
      continue;
    }
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!v) {
      std::cerr << "The option " << a << " needs a value.\n";
      return 2;
    }
    if (a == "--seed") o.seed = std::atol(v);
    else if (a == "--per-var") o.per_var = std::atoi(v);
    else if (a == "--timeout") o.timeout = std::chrono::seconds(std::atoi(v));
    else if (a == "--work") o.work = v;
    else if (a == "--examples") examples = static_cast<size_t>(std::atoi(v));
    else if (a == "--open-rows") rows_path = v;
    else if (a == "--only") {
      std::string list = v;
      for (size_t start = 0; start <= list.size();) {
        size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start) o.only.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
    }
    else {
      std::cerr << "kelp-differential does not know the option " << a << ".\n";
      return 2;
    }
    ++i;
  }
  auto report = kelp::differential::check(o);
  std::cout << kelp::differential::format_report(report, examples);
  if (!rows_path.empty()) std::ofstream(rows_path) << kelp::differential::open_rows(report);
  std::cerr << "The cases and each runtime's answers are in " << o.work.string() << ".\n";
  return report.failures.empty() && report.unexplained.empty() ? 0 : 1;
}
