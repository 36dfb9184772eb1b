#include "orrery/nrepl/jank_child.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "orrery/app/login_path.hpp"
#include "orrery/app/process.hpp"
#include "orrery/nrepl/child.hpp"
#include "orrery/nrepl/connection.hpp"
#include "orrery/nrepl/jank_text.hpp"
#include "orrery/nrepl/leftovers.hpp"

namespace orrery::nrepl::jank_child {

namespace fs = std::filesystem;

std::optional<std::string> find_binary(const std::map<std::string, std::string>& env,
                                       const std::vector<std::string>& path_dirs, const Exists& exists) {
  std::vector<std::string> candidates;
  if (auto it = env.find("ORRERY_JANK"); it != env.end() && !it->second.empty()) candidates.push_back(it->second);
  for (const std::string& dir : path_dirs)
    if (!dir.empty()) candidates.push_back((fs::path(dir) / "jank").string());
  candidates.push_back("/opt/homebrew/bin/jank");
  if (auto it = env.find("HOME"); it != env.end() && !it->second.empty())
    candidates.push_back((fs::path(it->second) / ".local" / "bin" / "jank").string());
  for (const std::string& c : candidates) {
    std::error_code ec;
    const std::string abs = fs::path(c).is_absolute() ? c : fs::absolute(c, ec).string();
    if (!ec && exists(abs)) return abs;
  }
  return std::nullopt;
}

std::optional<fs::path> ns_root(const fs::path& file, std::string_view ns) {
  if (ns.empty()) return std::nullopt;
  std::string rel;
  for (char c : ns) rel += c == '.' ? '/' : c == '-' ? '_' : c;
  const fs::path no_ext = fs::path(file).replace_extension();
  const std::string f = no_ext.lexically_normal().string();
  const std::string tail = "/" + rel;
  if (f.size() <= tail.size() || f.compare(f.size() - tail.size(), tail.size(), tail) != 0) return std::nullopt;
  return fs::path(f.substr(0, f.size() - tail.size()));
}

std::optional<fs::path> module_path(const std::optional<fs::path>& project, const std::optional<fs::path>& file,
                                    const std::optional<std::string>& ns) {
  std::error_code ec;
  if (project) {
    if (fs::is_directory(*project / "src", ec)) return *project / "src";
    return *project;
  }
  if (!file) return std::nullopt;
  if (ns)
    if (auto root = ns_root(*file, *ns)) return root;
  return file->parent_path();
}

std::vector<std::string> launch_command(const std::string& binary, const std::optional<fs::path>& module_path) {
  std::vector<std::string> argv{binary};
  if (module_path) {
    argv.push_back("--module-path");
    argv.push_back(module_path->string());
  }
  argv.push_back("repl");
  return argv;
}

namespace {

// A fresh owner-only run folder, orrery-jank-run-<pid>-<n>, so the prune knows it.
std::optional<fs::path> make_run_dir() {
  static std::atomic<int> counter{0};
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return std::nullopt;
  for (int tries = 0; tries < 100; ++tries) {
    const fs::path dir = base / ("orrery-jank-run-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

void remove_run_dir(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  // A link is removed as a link; remove_all never follows one into what it points at.
  if (fs::is_symlink(dir, ec)) fs::remove(dir, ec);
  else fs::remove_all(dir, ec);
}

// The log's last lines, for the sentence of a failed start.
std::string last_lines(const fs::path& log, size_t n = 5) {
  std::string text = child::tail(log);
  size_t start = text.size();
  for (size_t lines = 0; lines < n; ++lines) {
    const size_t nl = start == 0 ? std::string::npos : text.rfind('\n', start - 1);
    if (nl == std::string::npos) return text;
    start = nl;
  }
  return text.substr(start + 1);
}

std::optional<int> read_port(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  return parse_port(text);
}

}  // namespace

void kill(Child& child) {
  if (child.proc) {
    app::process::Process& p = *child.proc;
    // The tree first: closing jank's input first would let it end on its own and orphan what it started.
    p.signal(SIGSTOP);
    app::process::kill_descendants(child.pid);
    if (!p.signal_group(SIGTERM)) p.signal(SIGTERM);
    p.signal(SIGCONT);
    p.close_stdin();
    if (!p.wait_for(KILL_WAIT)) {
      if (!p.signal_group(SIGKILL)) p.signal(SIGKILL);
      p.wait_for(KILL_WAIT);
    }
    child.proc.reset();
  }
  // A jank that ended on its own was reaped, and its group can no longer be signalled through it: what it started
  // is found by its group id.
  if (child.pid > 0) app::process::kill_orphaned_group(child.pid);
  remove_run_dir(child.run_dir);
  child.run_dir.clear();
}

std::variant<Child, std::string, Cancelled> start(const StartOptions& options) {
  leftovers::prune();
  const std::optional<fs::path> dir = make_run_dir();
  if (!dir) return jank_text::spawn_failed("no private run folder could be made: " + std::string(std::strerror(errno)));
  const fs::path log = *dir / "server.log";
  app::process::Options o;
  o.cwd = *dir;
  o.out = app::process::Output::to_file(log);
  o.err = app::process::Output::to_file(log);
  o.stdin_pipe = true;  // `jank repl` runs a terminal REPL too, and ends at the end of its input
  if (!options.path_env.empty()) o.env["PATH"] = options.path_env;
  auto spawned = app::process::spawn(launch_command(options.binary, options.module_path), o);
  if (!spawned) {
    remove_run_dir(*dir);
    return jank_text::spawn_failed(spawned.failure().message);
  }
  Child child{spawned.value(), spawned.value()->pid(), 0, *dir};
  leftovers::write_pid(*dir, child.pid);
  try {
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    for (;;) {
      if (auto port = read_port(*dir / ".nrepl-port")) {
        child.port = *port;
        return child;
      }
      if (auto code = child.proc->exit_code()) {
        std::string tail = last_lines(log);
        kill(child);
        return jank_text::child_exited(*code, tail);
      }
      if (options.cancelled && options.cancelled()) {
        kill(child);
        return Cancelled{};
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        std::string tail = last_lines(log);
        kill(child);
        return jank_text::no_port_file(static_cast<long long>(options.timeout.count()), tail);
      }
      std::this_thread::sleep_for(POLL);
    }
  } catch (...) {
    kill(child);
    throw;
  }
}

}  // namespace orrery::nrepl::jank_child
