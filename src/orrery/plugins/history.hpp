// Every version of a plugin that went live and every proposal an agent made, kept per plugin in
// <plugins-dir>/.history/<id>/: each version's text as <n>.clj and one history.edn, a vector of entries that is only
// ever appended to. A version's first entry is {:n :at :source :reason :status ...}; a later change of its status is a
// short {:n :at :status} entry (with :note when the person gave one), so a version's status is its last entry's.
//
// Two windows may record at once: history.edn is changed under a file lock, and a version's number is taken by
// linking its text to <n>.clj, which fails rather than replace a file that exists, so no number is ever used twice,
// not even after a crash left a <n>.clj without its entry or history.edn was deleted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/data/value.hpp"

namespace orrery::plugins::history {

inline constexpr std::string_view FILE_NAME = "history.edn";
inline constexpr std::string_view HAND_REASON = "edited by hand";

// <plugins-dir>/.history/<id>
std::filesystem::path dir_of(const std::filesystem::path& plugins_dir, std::string_view id);

struct Entries {
  std::vector<kelp::Value> entries;
  std::optional<std::string> error;  // the history can't be read or isn't one; it is never overwritten then
};
// A missing history is an empty one.
Entries read_entries(const std::filesystem::path& dir);

// One past every entry's :n and every <n>.clj in dir.
int64_t next_n(const std::filesystem::path& dir, const std::vector<kelp::Value>& entries);
std::optional<std::string> version_source(const std::filesystem::path& dir, int64_t n);

// A version's status keyword name ("accepted", "pending", ...), from its last entry; empty when it has none.
std::string status_of(const std::vector<kelp::Value>& entries, int64_t n);
// A version's first entry, or nil.
kelp::Value first_entry(const std::vector<kelp::Value>& entries, int64_t n);
// The highest version whose status is accepted.
std::optional<int64_t> latest_accepted(const std::vector<kelp::Value>& entries);
// Every version number, ascending.
std::vector<int64_t> versions(const std::vector<kelp::Value>& entries);

enum class Source { agent, hand, revert };

struct Recorded {
  int64_t n = 0;
  bool same = false;                  // the text was the latest accepted version's: nothing was recorded
  std::optional<int64_t> superseded;  // the pending proposal this one replaced
  std::optional<std::string> error;
};
// A version that went live (:accepted). A hand edit whose text equals the latest accepted version's answers same.
Recorded record(const std::filesystem::path& dir, std::string_view text, Source source, std::string_view reason);

struct Proposal {
  std::string text;
  std::string reason;
  bool passed = false;                  // its check passed (or there was nothing to check it in): pending
  kelp::Value check;                    // what its isolated check reported
  std::optional<int64_t> based_on;      // the live version it was made against
  std::vector<std::string> problems;    // a rejected one's
  std::optional<std::string> check_log; // a rejected one's kept log
};
// An agent's proposal: :pending (superseding an older pending one) or :rejected-by-checks.
Recorded record_proposal(const std::filesystem::path& dir, const Proposal& p);

// Appends {:n :at :status [:note]}; a sentence when it couldn't.
std::optional<std::string> record_status(const std::filesystem::path& dir, int64_t n, std::string_view status,
                                         const std::optional<std::string>& note = std::nullopt);

// Every pending proposal's first entry with :id added, sorted by id; unreadable histories are skipped.
std::vector<kelp::Value> all_pending(const std::filesystem::path& plugins_dir);

}  // namespace orrery::plugins::history
