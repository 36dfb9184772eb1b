/*
 * Runs git as a child process to fetch a file's committed text and diff it against a tab's text.
 * run_git is the one runner and bounds each call by GIT_TIMEOUT. head_text calls it twice, first
 * to find the repository's top folder and then to show the file at HEAD, and turns each failure
 * into one of the header's sentences.
 */
#include "orrery/project/git.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "orrery/app/process.hpp"

namespace orrery::project::git {

namespace {

namespace fs = std::filesystem;

struct Run {
  bool started = false;
  int code = -1;
  std::string out;
};

// git with args in dir; its standard output whole, within GIT_TIMEOUT (then it is killed and counts as failed).
Run run_git(const fs::path& dir, std::vector<std::string> args) {
  Run r;
  args.insert(args.begin(), {"git", "-C", dir.string()});
  app::process::Options o;
  o.out = app::process::Output::pipe();
  // With prompting off, git fails instead of waiting for credentials no one can type.
  o.env["GIT_TERMINAL_PROMPT"] = "0";
  o.env["GIT_OPTIONAL_LOCKS"] = "0";  // a look never takes the index lock another git may want
  auto proc = app::process::spawn(args, o);
  if (!proc) return r;
  r.started = true;
  const auto until = std::chrono::steady_clock::now() + GIT_TIMEOUT;
  const int fd = (*proc)->stdout_fd();
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Past the deadline the whole process group is killed and reaped; code stays -1, which callers
    // read as failure.
    if (left.count() <= 0) {
      (*proc)->signal_group(SIGKILL);
      (*proc)->wait();
      return r;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that times out or fails loops back, so the deadline check above decides what happens
    // next.
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of output or a read error stops reading, and wait then gives the exit code.
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  r.code = (*proc)->wait();
  return r;
}

}  // namespace

Text head_text(const fs::path& file) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(file, ec);
  if (ec) return {std::nullopt, UNSAVED};
  const fs::path dir = canonical.parent_path();
  const Run top = run_git(dir, {"rev-parse", "--show-toplevel"});
  if (!top.started) return {std::nullopt, NO_GIT};
  if (top.code != 0) return {std::nullopt, NOT_A_REPOSITORY};
  std::string root = top.out;
  while (!root.empty() && (root.back() == '\n' || root.back() == '\r')) root.pop_back();
  // Both sides are canonical, so a root reached through a symlink still yields a relative path;
  // one starting with ".." lies outside the repository.
  const fs::path rel = canonical.lexically_relative(fs::canonical(root, ec));
  if (ec || rel.empty() || *rel.begin() == "..") return {std::nullopt, NOT_A_REPOSITORY};
  const Run shown = run_git(root, {"show", "HEAD:" + rel.generic_string()});
  if (shown.code != 0) return {std::nullopt, NOT_COMMITTED};
  return {shown.out, ""};
}

Comparison compare_with_head(const std::optional<fs::path>& file, std::string_view text) {
  if (!file) return {{}, UNSAVED};
  const Text head = head_text(*file);
  if (!head.text) return {{}, head.error};
  return {text::line_diff::changed_places(text::line_diff::diff(*head.text, text)), ""};
}

}  // namespace orrery::project::git
