/*
 * Holds the window's tab rules as plain functions: tab labels, finding a file that is already
 * open, whether a tab's dialect selection may run in the window, alert and message wording, moving
 * between tabs, and following a file's changes on disk. Paths are compared through comparable, so
 * two spellings of one file find the same tab. Disk following goes from stat_of to stat_step,
 * where a changed stat must match the pending one before it acts. It then goes to disk_follow or
 * disk_sync, which pick an action from the saved text, the disk text and the buffer.
 */
#include "orrery/ui/tabs.hpp"

#include <sys/stat.h>

#include <map>
#include <system_error>

namespace orrery::ui::tabs {

namespace fs = std::filesystem;

namespace {

std::string base_name(const fs::path& p) { return p.filename().string(); }

// The form two paths are compared in: the real file when the path resolves, else the path made absolute and
// lexically normal (a file not written yet, or one deleted since).
fs::path comparable(const fs::path& p) {
  std::error_code ec;
  // canonical resolves links and fails when the file does not exist, which sends a file not yet
  // written to the fallback.
  fs::path real = fs::canonical(p, ec);
  if (!ec) return real;
  fs::path absolute = fs::absolute(p, ec);
  // If the path cannot be made absolute either, the path as given is normalised.
  return (ec ? p : absolute).lexically_normal();
}

bool runs_kelp(const eval::dialect::Selection& s) { return s.profile && s.profile->id == "kelp"; }

std::string folder_text(const eval::dialect::Selection& s, const fs::path& home) {
  return s.project_dir ? home_relative(*s.project_dir, home) : "no project";
}

}  // namespace

std::vector<std::string> labels(const std::vector<Tab>& tabs) {
  // Base names are counted over every tab with a path first. That way a name shared by two tabs
  // gets its parent folder: /a/x.kelp and /b/x.kelp become "x.kelp · a" and "x.kelp · b".
  std::map<std::string, int> uses;
  for (const Tab& t : tabs)
    if (t.path) ++uses[base_name(*t.path)];
  std::vector<std::string> out;
  out.reserve(tabs.size());
  int untitled = 0;
  for (const Tab& t : tabs) {
    std::string label;
    if (!t.path) {
      ++untitled;
      // Untitled tabs are numbered in tab order: Untitled, Untitled 2, Untitled 3.
      label = untitled == 1 ? "Untitled" : "Untitled " + std::to_string(untitled);
    } else {
      label = base_name(*t.path);
      std::string parent = t.path->parent_path().filename().string();
      if (uses[label] > 1 && !parent.empty()) label += " · " + parent;
    }
    if (t.dirty) label += " ●";
    out.push_back(std::move(label));
  }
  return out;
}

std::optional<std::size_t> find_open(const std::vector<Tab>& tabs, const fs::path& path) {
  // The wanted path is resolved once, while each tab's path is resolved again on every call.
  const fs::path wanted = comparable(path);
  for (std::size_t i = 0; i < tabs.size(); ++i)
    if (tabs[i].path && comparable(*tabs[i].path) == wanted) return i;
  return std::nullopt;
}

bool is_untouched_untitled(const Tab& tab, std::string_view text) { return !tab.path && !tab.dirty && text.empty(); }

bool is_loose_kelp(const eval::dialect::Selection& selection) { return runs_kelp(selection) && !selection.project_dir; }

bool is_runnable_here(const eval::dialect::Selection& window, const std::optional<eval::dialect::Selection>& tab) {
  if (!tab) return true;
  // A tab with no selection runs anywhere, and a kelp tab without a project runs in any kelp
  // window. Any other tab needs the same selection_key as the window.
  if (is_loose_kelp(*tab) && runs_kelp(window)) return true;
  return eval::dialect::selection_key(window) == eval::dialect::selection_key(*tab);
}

bool keeps_window_kelp(const eval::dialect::Selection& window, const std::optional<eval::dialect::Selection>& tab) {
  return tab && is_loose_kelp(*tab) && runs_kelp(window);
}

std::string home_relative(const fs::path& folder, const fs::path& home) {
  if (home.empty() || !folder.is_absolute()) return folder.string();
  const fs::path rel = folder.lexically_normal().lexically_relative(home.lexically_normal());
  // With home /home/u, the folder /home/u/p gives "~/p" and /home/u gives "~". A folder outside
  // home, such as /etc, is left unchanged, because its relative path starts with "..".
  if (rel.empty() || *rel.begin() == "..") return folder.string();
  if (rel == ".") return "~";
  return "~/" + rel.string();
}

std::string refusal_message(std::string_view tab_name, const eval::dialect::Selection& tab,
                            const eval::dialect::Selection& window, const fs::path& home, bool window_attached) {
  // The message is one line starting with "; " and ending in a line feed, in the same shape as
  // run_banner.
  std::string out = "; ";
  out += tab_name;
  out += " belongs to " + folder_text(tab, home) + " (" + eval::dialect::label(tab) + "). This window runs " +
         folder_text(window, home) + " (" + eval::dialect::label(window, window_attached) +
         "), so it can't run here.\n";
  return out;
}

Alert close_alert(const std::vector<std::string>& names) {
  if (names.size() == 1)
    return {"Save changes to " + names[0] + " before closing?", "", {"Save", "Don't Save", "Cancel"}, 2, 0};
  std::string joined;
  for (const std::string& n : names) joined += (joined.empty() ? "" : ", ") + n;
  return {std::to_string(names.size()) + " files have unsaved changes: " + joined,
          "",
          {"Save All", "Don't Save", "Cancel"},
          2,
          0};
}

Alert terminal_alert() {
  return {"A program is still running in the terminal.", "Closing the window ends it.", {"Close Anyway", "Cancel"}, 1,
          1};
}

std::string run_banner(const Tab& tab) {
  return "; --- Running " + (tab.path ? base_name(*tab.path) : std::string("Definitions")) + " ---\n";
}

std::size_t cycle_index(std::size_t i, std::ptrdiff_t delta, std::size_t n) {
  if (n == 0) return 0;
  const auto count = static_cast<std::ptrdiff_t>(n);
  // Taking delta modulo n keeps the sum above zero. For i 0, delta -1 and n 3, that gives (0 - 1 +
  // 3) % 3 = 2, the last tab; delta -7 gives the same. An i past the end is wrapped first.
  const std::ptrdiff_t moved = (static_cast<std::ptrdiff_t>(i % n) + delta % count + count) % count;
  return static_cast<std::size_t>(moved);
}

std::optional<std::size_t> index_for_digit(int digit, std::size_t n) {
  // Digit 9 always means the last tab, and 1 to 8 pick that position only when it exists: with 3
  // tabs, digit 5 gives nothing.
  if (digit == 9 && n > 0) return n - 1;
  if (digit >= 1 && digit <= 8 && static_cast<std::size_t>(digit) <= n) return static_cast<std::size_t>(digit - 1);
  return std::nullopt;
}

std::optional<std::size_t> nul_line(std::string_view text) {
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  // Lines count from 1: "a\nb\0" gives 2.
  std::size_t line = 1;
  for (std::size_t i = 0; i < at; ++i)
    if (text[i] == '\n') ++line;
  return line;
}

std::optional<DiskAction> disk_sync(std::string_view saved, const std::optional<std::string>& disk,
                                    std::string_view buffer) {
  // No action when the file is unreadable or still holds the saved text. A buffer already equal to
  // the disk only needs the saved text moved (Rebase). An unedited buffer takes the disk text
  // (Reload). Edits on both sides give Warn.
  if (!disk || *disk == saved) return std::nullopt;
  if (buffer == *disk) return DiskAction::Rebase;
  if (buffer == saved) return DiskAction::Reload;
  return DiskAction::Warn;
}

std::optional<DiskAction> disk_follow(std::string_view saved, const std::optional<std::string>& disk,
                                      std::string_view buffer, bool missing_reported) {
  // A missing file is reported once: after missing_reported is set, its absence asks for nothing.
  if (!disk) return missing_reported ? std::nullopt : std::optional(DiskAction::Missing);
  return disk_sync(saved, disk, buffer);
}

Stat stat_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // The modification time becomes milliseconds: 12 s and 345,678,901 ns give 12345. A failed stat
  // returns a default Stat.
  const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return {ms, static_cast<std::int64_t>(st.st_size)};
}

StatStep stat_step(const Stat& stat, const Stat& seen, const std::optional<Stat>& pending) {
  if (stat == seen) return StatStep::Same;
  // A new stat that does not match pending gives Wait, so a change is acted on only when the same
  // stat is seen again.
  return pending == stat ? StatStep::Act : StatStep::Wait;
}

}  // namespace orrery::ui::tabs
