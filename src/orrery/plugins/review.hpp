// What the person reads before accepting an agent's proposed plugin: where it stands against live, what its check
// reported (effects, tools, warnings, soak timings; new ones marked), and its line diff against the live version,
// with every invisible or direction-changing character shown and its lines named.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/data/value.hpp"

namespace orrery::plugins::review {

struct Live {
  std::optional<int64_t> n;               // the live version, if any
  std::optional<std::string> source;      // its text
  std::set<std::string> effects;          // its declared effects, names without the colon
  std::set<std::string> tools;            // its tool names
};

struct Review {
  std::string id;
  int64_t n = 0;
  std::vector<std::string> lines;  // the sentences above the diff
  std::string diff;
  bool acceptable = true;  // false when its source is missing from its history
};

// pending: the proposal's first history entry; source: its text, or nothing when <n>.clj is missing. index and
// count place it among the pending proposals (1-based).
Review review(const kelp::Value& pending, std::string_view id, const std::optional<std::string>& source,
              const Live& live, size_t index = 1, size_t count = 1);

// The review as the panel and the agent read it: the lines, a blank line, the diff.
std::string review_text(const Review& r);

}  // namespace orrery::plugins::review
