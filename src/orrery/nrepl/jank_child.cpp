/*
 * Finds, starts and kills the jank process behind an evaluator. find_binary and module_path pick
 * what runs and where jank loads namespaces from, and launch_command turns them into argv. start
 * spawns the process in a new run folder with both outputs going to server.log, then polls for the
 * .nrepl-port file jank writes there. kill takes down the process tree and the folder, and start
 * calls it on every path that gives up.
 */
#include "orrery/nrepl/jank_child.hpp"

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
#include "orrery/nrepl/run_folder.hpp"

namespace orrery::nrepl::jank_child {

namespace fs = std::filesystem;

// Empty env values and empty PATH entries are skipped, and so is a candidate that can't be made
// absolute. PATH directories /usr/bin and /bin are tried as /usr/bin/jank, then /bin/jank.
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

// Turns ns into a relative path and requires it to end the file's path without its extension. The
// leading slash keeps whole folder names, so /p/src/xtalk/core.jank doesn't match talk.core, and
// /talk/core.jank gives nothing because no folder is left above.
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
    // A directory check that fails with an error counts as having no src folder.
    if (fs::is_directory(*project / "src", ec)) return *project / "src";
    return *project;
  }
  if (!file) return std::nullopt;
  if (ns)
    if (auto root = ns_root(*file, *ns)) return root;
  return file->parent_path();
}

// The result is binary --module-path /p/src repl, or binary repl when there is no module path.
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

// A missing file means not yet; otherwise parse_port reads the text, and start keeps polling until
// it returns a port.
std::optional<int> read_port(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  return parse_port(text);
}

}  // namespace

// proc is reset and run_dir cleared once both are gone.
void kill(Child& child) {
  run_folder::kill_tree(child.proc, child.pid, KILL_WAIT);
  child.proc.reset();
  run_folder::remove(child.run_dir);
  child.run_dir.clear();
}

std::variant<Child, std::string, Cancelled> start(const StartOptions& options) {
  leftovers::prune();
  const std::optional<fs::path> dir = run_folder::make("jank");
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
    run_folder::remove(*dir);
    return jank_text::spawn_failed(spawned.failure().message);
  }
  // port stays 0 until the port file is read.
  Child child{spawned.value(), spawned.value()->pid(), 0, *dir};
  leftovers::write_pid(*dir, child.pid);
  try {
    // Each round checks the port file, then whether the process exited, then cancel, then the
    // deadline, sleeping POLL between rounds; a port found in the same round the process exits
    // still wins.
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    for (;;) {
      if (auto port = read_port(*dir / ".nrepl-port")) {
        child.port = *port;
        return child;
      }
      if (auto code = child.proc->exit_code()) {
        std::string tail = run_folder::last_lines(log);
        kill(child);
        return jank_text::child_exited(*code, tail);
      }
      if (options.cancelled && options.cancelled()) {
        kill(child);
        return Cancelled{};
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        std::string tail = run_folder::last_lines(log);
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
