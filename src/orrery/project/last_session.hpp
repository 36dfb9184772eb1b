// The tabs each project folder had open when its window last closed, so the next window on that folder opens them
// again. They live in sessions.edn beside the settings file:
//
//   {:version 1
//    :sessions [{:root "/home/me/app" :tabs ["/home/me/app/src/core.clj" ...] :active "/home/me/app/src/core.clj"}
//               ...]}
//
// newest first, at most MAX_ENTRIES. Nothing here throws. Every change to the file is one read-change-write under
// a lock beside it, so two windows closing at once both keep their folder's entry; a file that could not be read
// (not EDN, the wrong shape, unreadable bytes, a newer version) is never overwritten.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelp/data/value.hpp"

namespace orrery::project::last_session {

inline constexpr std::size_t MAX_ENTRIES = 20;
inline constexpr int VERSION = 1;

struct Entry {
  std::optional<std::string> root;    // absolute; none for a window with no folder
  std::vector<std::string> tabs;      // absolute paths in tab order; Untitled tabs are left out
  std::optional<std::string> active;  // the active tab's path; none when it was Untitled

  bool operator==(const Entry&) const = default;
};

// sessions.edn in the folder of the settings file.
std::filesystem::path sessions_path(const std::filesystem::path& settings_path);

// An entry as the file holds it, made usable: tabs that are not absolute path strings are dropped, an :active
// that is not one reads as none. Nothing for an unusable entry: not a map, a root neither nil nor an absolute path,
// or tabs that are not a list.
std::optional<Entry> clean_entry(const kelp::Value& v);
kelp::Value entry_value(const Entry& e);

struct Loaded {
  std::vector<Entry> sessions;
  // Said when the file exists but could not be used; the file is then never overwritten.
  std::optional<std::string> warning;
};

// A missing or blank file holds no sessions. A file that cannot be read, is not EDN, is not a map, names another
// :version or whose :sessions is not a list answers none with a warning. Unusable entries are dropped silently.
Loaded load_sessions(const std::filesystem::path& path);

// entry first, any other entry of the same root dropped, the oldest past MAX_ENTRIES dropped.
std::vector<Entry> remember(std::vector<Entry> sessions, Entry entry);

// The entry of root; with no root, the most recent entry.
std::optional<Entry> entry_for(const std::vector<Entry>& sessions, const std::optional<std::string>& root);

// What a folder arriving from outside does to the window's tabs.
enum class Step {
  Swap,    // the start-up reopen still waits for the first frame: reopen this folder's entry instead
  Reopen,  // nobody has used the window yet (one clean Untitled tab): reopen the folder's entry in it
  Keep,    // the tabs stay; the folder only becomes the window's root
};
Step arrival_step(bool restoring, bool untouched);

// The sessions list as the file stores it after change, worked out from what the file holds at that moment.
using Change = std::function<std::vector<Entry>(std::vector<Entry> current)>;

// Reads the file under its lock, applies change and writes the result atomically (a symlinked file keeps its link
// and its target gets the text). Nothing on success, else a sentence: "couldn't save <path>: <why>". A file that
// could not be read is left exactly as it was.
std::optional<std::string> update_sessions(const std::filesystem::path& path, const Change& change);

// update_sessions writing sessions whatever the file held, as long as it could be read.
std::optional<std::string> save_sessions(const std::filesystem::path& path, const std::vector<Entry>& sessions);

// The console's line for the files a reopen could not open, by name; nothing for none.
std::optional<std::string> missing_line(const std::vector<std::string>& names);

}  // namespace orrery::project::last_session
