// A file descriptor closed when it goes out of scope, unless it was released.
#pragma once

#include <unistd.h>

namespace orrery::app {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and answers close's result, so a write error that only shows at close is not lost.
  int close() { return ::close(release()); }

 private:
  int fd_;
};

}  // namespace orrery::app
