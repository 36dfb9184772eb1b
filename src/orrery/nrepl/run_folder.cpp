/*
 * Helpers for the run folders and teardown of started children: make creates a uniquely named
 * owner-only temp folder, remove deletes one without following a link, last_lines trims a log's
 * tail, and kill_tree ends a child's whole process tree.
 */
#include "orrery/nrepl/run_folder.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "orrery/app/process.hpp"
#include "orrery/nrepl/child.hpp"

namespace orrery::nrepl::run_folder {

namespace fs = std::filesystem;

std::optional<fs::path> make(std::string_view kind) {
  // Static and atomic, so calls from any thread within this process get distinct suffixes; up to
  // 100 names are tried while they already exist.
  static std::atomic<int> counter{0};
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return std::nullopt;
  for (int tries = 0; tries < 100; ++tries) {
    const fs::path dir = base / ("orrery-" + std::string(kind) + "-run-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(counter++));
    // mkdir fails on an existing path, so only a folder this call created is returned; an error
    // other than EEXIST stops at once with errno set.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

void remove(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::is_symlink(dir, ec)) fs::remove(dir, ec);
  else fs::remove_all(dir, ec);
}

// Walks back from the end one newline per line. For n = 2 and "a\nb\nc", the newlines at 3 and
// then 1 are found and "b\nc" is returned; with fewer lines than n the whole text comes back.
std::string last_lines(const fs::path& log, size_t n) {
  std::string text = child::tail(log);
  size_t start = text.size();
  for (size_t lines = 0; lines < n; ++lines) {
    const size_t nl = start == 0 ? std::string::npos : text.rfind('\n', start - 1);
    if (nl == std::string::npos) return text;
    start = nl;
  }
  return text.substr(start + 1);
}

void kill_tree(const std::shared_ptr<app::process::Process>& proc, pid_t pid, std::chrono::milliseconds kill_wait) {
  if (proc) {
    app::process::Process& p = *proc;
    p.signal(SIGSTOP);
    app::process::kill_descendants(pid);
    // When the group can't be signalled, only the leader gets SIGTERM.
    if (!p.signal_group(SIGTERM)) p.signal(SIGTERM);
    p.signal(SIGCONT);
    p.close_stdin();
    // A child still alive after kill_wait gets SIGKILL, then one more wait.
    if (!p.wait_for(kill_wait)) {
      if (!p.signal_group(SIGKILL)) p.signal(SIGKILL);
      p.wait_for(kill_wait);
    }
  }
  // Runs even with no Process, so a group whose leader was already reaped is still found by its
  // id.
  if (pid > 0) app::process::kill_orphaned_group(pid);
}

}  // namespace orrery::nrepl::run_folder
