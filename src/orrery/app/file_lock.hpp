// Taking turns on a file that several processes read, change and write back (the settings, the remembered
// sessions): an exclusive flock on a hidden file beside it, held for one read-change-write. The file itself cannot
// carry the lock, since the atomic save's rename replaces it and a second saver would lock the old file.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace orrery::app::file_lock {

// How long a saver waits for another process's save to finish before giving up.
inline constexpr std::chrono::milliseconds DEFAULT_WAIT = std::chrono::seconds(10);

// "<folder>/.<name>.lock" for target "<folder>/<name>".
std::filesystem::path lock_path(const std::filesystem::path& target);

class Lock {
 public:
  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  // Waits up to wait for the lock of target (the real file, links already followed). Nothing once held, else the
  // reason it could not be taken, in words. Never throws.
  std::optional<std::string> take(const std::filesystem::path& target,
                                  std::chrono::milliseconds wait = DEFAULT_WAIT);

 private:
  int fd_ = -1;
};

// Readies a read-change-write of path: follows its links (the target gets the change), makes its folder and takes
// lock on the real file. The real file, or the reason in words it can't be changed. Never throws.
std::variant<std::filesystem::path, std::string> lock_for_update(const std::filesystem::path& path, Lock& lock);

}  // namespace orrery::app::file_lock
