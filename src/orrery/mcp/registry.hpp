// The registry of windows that listen for agents: one EDN file per listening process in a private folder beside
// the settings file, and the discovery that picks the window an agent attaches to.
//
// An entry names its process exactly (pid and start time, so a reused pid never counts) and carries the secret a
// client must send before anything else. The folder is the user's alone: a folder that others can write is never
// read, since an entry planted there could send an agent's traffic anywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orrery::mcp::listen {

struct Entry {
  std::optional<std::filesystem::path> dir;  // the folder the window serves; none for a window without one
  int port = 0;                              // on 127.0.0.1
  int64_t pid = 0;
  int64_t start_time = 0;  // process_start_time(pid) when the entry was written
  std::string token;       // lowercase hex
  // Set when read back from a file.
  std::filesystem::file_time_type file_mtime{};
  std::filesystem::path path;
};

// settings_path's folder / "mcp".
std::filesystem::path registry_dir(const std::filesystem::path& settings_path);

// A fresh secret of 256 random bits as 64 lowercase hex digits. Throws std::runtime_error with a sentence when
// the system has no randomness to give.
std::string make_token();

// Makes the folder (and its parents) when missing, 0700. An existing one must be a real directory owned by this
// user; one that lets the group or others in is made 0700. Throws std::runtime_error with a sentence when any of
// this cannot be ensured.
void ensure_registry_dir(const std::filesystem::path& registry_dir);

// Why readers must not trust the folder (owned by another user, writable by the group or others, not a directory),
// as a sentence; none when it is fine or does not exist.
std::optional<std::string> registry_dir_distrust(const std::filesystem::path& registry_dir);

// The entry's EDN text: {:dir "..." :port N :pid N :start-time N :token "..."} (:dir nil without a folder).
std::string entry_text(const Entry& entry);
// An entry from its text; none unless the text is such a map with sound values.
std::optional<Entry> parse_entry(std::string_view text);

// The file an entry of pid lives in: registry_dir / "<pid>.edn".
std::filesystem::path entry_path(const std::filesystem::path& registry_dir, int64_t pid);

// Writes entry.pid's file whole: a mkstemp file (0600) in the folder, written, fsynced and renamed over the entry's
// file, then the folder fsynced. Throws std::runtime_error with a sentence when it cannot.
void write_entry(const std::filesystem::path& registry_dir, const Entry& entry);

// True when a process with entry.pid runs and started at entry.start_time.
bool is_alive(const Entry& entry);

// The entries of the folder, with their file_mtime and path: every "<pid>.edn" file that parses and names its own
// pid. A missing folder has none; an untrusted one (registry_dir_distrust) or one that cannot be listed is a
// failure sentence.
struct Read {
  std::vector<Entry> entries;
  std::optional<std::string> failure;
};
Read read_entries(const std::filesystem::path& registry_dir);

// The entries whose process is alive; none from a folder that cannot be read or trusted.
std::vector<Entry> live_entries(const std::filesystem::path& registry_dir);

// Deletes the entry files whose process has ended or whose pid now belongs to another process. Leaves every other
// file alone, and does nothing in a folder it cannot trust.
void housekeep(const std::filesystem::path& registry_dir);

// The window an agent attaches to, or the sentence that says why there is none.
struct Pick {
  std::optional<Entry> entry;
  std::string error;
};

// With dir: the entry whose folder is dir (both canonical), the newest file when several; without: the only entry.
Pick pick_entry(const std::vector<Entry>& entries, const std::optional<std::filesystem::path>& dir);

// The live entries of settings_path's registry, picked.
Pick discover(const std::filesystem::path& settings_path, const std::optional<std::filesystem::path>& dir);

}  // namespace orrery::mcp::listen
