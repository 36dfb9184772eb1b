// A project's saved worlds, the window's side: where each save lives (<ms>.world with its record <ms>.edn beside it,
// in the project's folder under "worlds"), which saves are kept, how each reads in the palette, and what the console
// and the status bar say of a save or a restore. The runtime writes and reads the world files themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelp/data/value.hpp"

namespace orrery::project::worlds {

inline constexpr size_t KEEP = 10;
inline constexpr std::string_view FOLDER_KIND = "worlds";
// A world file that has had no record this long is a save that failed or never finished: prune takes it.
inline constexpr int64_t ORPHAN_MS = 60 * 60 * 1000;

// "<dir>/<ms, 13 digits>.world", taken for the first millisecond from ms with no file: the file is made (empty, 0600,
// O_EXCL) so two windows never take the same name. Nothing, with errno's sentence, when the folder can't be made.
struct Taken {
  std::filesystem::path path;
  std::optional<std::string> error;
};
Taken free_entry_path(const std::filesystem::path& dir, int64_t ms);
std::filesystem::path record_path(const std::filesystem::path& world);

// Writes a save's record ({:at :kind :saved :placeholders}) once the save has landed; a sentence when it couldn't.
std::optional<std::string> write_record(const std::filesystem::path& world, const kelp::Value& record);

struct Entry {
  std::filesystem::path path;
  int64_t at = 0;
  bool before_restore = false;
  std::optional<int64_t> saved;
  int64_t placeholders = 0;
};
// The saves in dir with a readable record, newest first.
std::vector<Entry> entries(const std::filesystem::path& dir);
// The user's saves past the newest KEEP, and separately the before-restore saves past the newest KEEP.
std::vector<Entry> to_prune(const std::vector<Entry>& entries);
// Deletes to_prune's saves (world file and record) but those in protect, and world files that have had no record
// for ORPHAN_MS; now_ms is the clock.
void prune(const std::filesystem::path& dir, const std::set<std::filesystem::path>& protect, int64_t now_ms);
// The newest save that is not a before-restore save.
std::optional<Entry> newest_save(const std::vector<Entry>& entries);

// "just now", "5 minutes ago", "1 hour ago", "3 days ago".
std::string ago_text(int64_t now_ms, int64_t at_ms);
std::string vars_word(int64_t n);
// "5 minutes ago: 12 vars, 1 placeholder" or "2 hours ago, saved before a restore: 3 vars".
std::string entry_label(const Entry& e, int64_t now_ms);

struct Report {
  std::string status;
  std::vector<std::string> lines;
};
// What the console and the status bar say of a :save answer ({:saved n :placeholders [...]} or {:error s
// :unwritable [...]}) and of a :restore answer ({:restored n :placeholders [...]} or {:missing true}).
Report save_report(const kelp::Value& answer);
Report restore_report(const kelp::Value& answer, bool first_saved, int64_t first_placeholders);

}  // namespace orrery::project::worlds
