/*
 * Lock keeps the lock file's descriptor open and holds an exclusive flock on it until the
 * destructor closes it; take retries a non-blocking flock every 2 ms until the deadline.
 * lock_for_update resolves links, creates the folder and then takes the lock on the real file.
 */
#include "orrery/app/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

#include "orrery/app/text_file.hpp"

namespace orrery::app::file_lock {

namespace fs = std::filesystem;

namespace {
std::string reason_of(int err) { return std::error_code(err, std::generic_category()).message(); }
}  // namespace

fs::path lock_path(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".lock");
}

Lock::~Lock() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> Lock::take(const fs::path& target, std::chrono::milliseconds wait) {
  // A Lock that already holds a descriptor answers success at once, whatever target is given.
  if (fd_ >= 0) return std::nullopt;
  // O_NOFOLLOW makes the open fail when the lock path is a symlink, instead of following it.
  fd_ = ::open(lock_path(target).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return reason_of(errno);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int err = errno;
      ::close(fd_);
      // Resetting fd_ to -1 on failure lets a later take retry, and keeps the destructor from
      // closing the descriptor a second time.
      fd_ = -1;
      return reason_of(err);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd_);
      fd_ = -1;
      return "another window has been saving it for too long";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

std::variant<std::filesystem::path, std::string> lock_for_update(const std::filesystem::path& path, Lock& lock) {
  std::filesystem::path real;
  try {
    real = text_file::resolve_links(path);
  } catch (const std::exception&) {
    return reason_of(ELOOP);
  }
  if (real.filename().empty()) return reason_of(EISDIR);
  std::error_code ec;
  if (real.has_parent_path()) std::filesystem::create_directories(real.parent_path(), ec);
  if (ec) return ec.message();
  if (auto failed = lock.take(real)) return *failed;
  return real;
}

}  // namespace orrery::app::file_lock
