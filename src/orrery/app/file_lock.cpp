#include "orrery/app/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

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
  if (fd_ >= 0) return std::nullopt;
  fd_ = ::open(lock_path(target).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return reason_of(errno);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int err = errno;
      ::close(fd_);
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

}  // namespace orrery::app::file_lock
