/*
 * fill waits with poll on the input and the wake pipe together, then reads one chunk onto buf_.
 * next looks for a newline only past scanned_, so bytes already checked are not scanned again.
 * skip_to_newline drops any line longer than max_bytes_ and empties buf_ as it reads, so buf_
 * never holds much beyond the limit.
 */
#include "orrery/app/line_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace orrery::app {

// A chunk size of 0 becomes 1, since a read of 0 bytes would be taken for the end of input.
LineInput::LineInput(int fd, std::size_t max_bytes, std::size_t chunk_bytes)
    : fd_(fd), max_bytes_(max_bytes), chunk_bytes_(chunk_bytes == 0 ? 1 : chunk_bytes) {
  // Without the pipe, stop has nothing to wake a read with, and reads simply block as before.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

LineInput::~LineInput() {
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void LineInput::stop() {
  if (wake_[1] < 0) return;
  char byte = 1;
  while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

bool LineInput::fill() {
  if (eof_) return false;
  if (wake_[0] >= 0) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) break;
    }
    // Any event on the wake pipe ends the input, even when fd_ has data waiting; eof_ stays set
    // for every later call.
    if (fds[1].revents != 0) {
      eof_ = true;
      return false;
    }
  }
  std::size_t old_size = buf_.size();
  buf_.resize(old_size + chunk_bytes_);
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + old_size, chunk_bytes_);
    if (n < 0 && errno == EINTR) continue;
    buf_.resize(old_size + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n <= 0) eof_ = true;
    return n > 0;
  }
}

std::size_t LineInput::skip_to_newline() {
  std::size_t skipped = 0;
  for (;;) {
    auto newline = buf_.find('\n');
    if (newline != std::string::npos) {
      buf_.erase(0, newline + 1);
      scanned_ = 0;
      return skipped + newline;
    }
    skipped += buf_.size();
    buf_.clear();  // nothing of the long line is kept
    scanned_ = 0;
    if (!fill()) return skipped;
  }
}

std::optional<LineInput::Line> LineInput::next() {
  for (;;) {
    auto newline = buf_.find('\n', scanned_);
    // A line of exactly max_bytes_ bytes is kept: with a limit of 4, "abcd\n" has its newline at
    // index 4 and is answered.
    if (newline != std::string::npos && newline <= max_bytes_) {
      Line line{buf_.substr(0, newline), false, newline};
      buf_.erase(0, newline + 1);
      scanned_ = 0;
      return line;
    }
    if (newline != std::string::npos || buf_.size() > max_bytes_) {
      return Line{{}, true, skip_to_newline()};
    }
    scanned_ = buf_.size();
    if (!fill()) break;
  }
  if (buf_.empty()) return std::nullopt;
  std::size_t bytes = buf_.size();
  Line last{std::move(buf_), false, bytes};
  buf_.clear();
  scanned_ = 0;
  return last;
}

}  // namespace orrery::app
