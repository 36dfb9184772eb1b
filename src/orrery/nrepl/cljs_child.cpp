/*
 * Starts a child clojure process that runs the Orrery launcher for ClojureScript, and waits until
 * it reports it is ready. find_clojure and needs_cljs_dep decide the executable and whether the
 * ClojureScript dependency must be added; launch_args turns these into the argv. start spawns the
 * process in a private run folder with stdout and stderr both sent to server.log, then polls that
 * log, where the ready_* readers pull the port, page URL and stdin path from the launcher's ready
 * line. The returned Child owns the process and its run folder, and kill undoes both.
 */
#include "orrery/nrepl/cljs_child.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "kelp/data/map.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/read/edn.hpp"
#include "orrery/app/process.hpp"
#include "orrery/nrepl/cljs_node_text.hpp"
#include "orrery/nrepl/leftovers.hpp"
#include "orrery/nrepl/run_folder.hpp"

namespace orrery::nrepl::cljs_child {

namespace fs = std::filesystem;

std::optional<std::string> find_clojure(const std::map<std::string, std::string>& env,
                                        const std::vector<std::string>& path_dirs, const Exists& exists) {
  // A non-empty ORRERY_CLOJURE always wins: when it names nothing that exists the result is empty
  // and PATH is not searched.
  if (auto it = env.find("ORRERY_CLOJURE"); it != env.end() && !it->second.empty()) {
    std::error_code ec;
    const std::string abs = fs::path(it->second).is_absolute() ? it->second : fs::absolute(it->second, ec).string();
    return !ec && exists(abs) ? std::optional<std::string>(abs) : std::nullopt;
  }
  // Empty and relative PATH entries are skipped; the first directory holding "clojure" wins.
  for (const std::string& dir : path_dirs)
    if (!dir.empty() && fs::path(dir).is_absolute() && exists((fs::path(dir) / "clojure").string()))
      return (fs::path(dir) / "clojure").string();
  return std::nullopt;
}

// The dependency is added unless deps.edn is a map whose :deps map has an
// org.clojure/clojurescript key; a missing or unreadable file counts as needing it.
bool needs_cljs_dep(const std::optional<std::string>& deps_edn) {
  if (!deps_edn) return true;
  auto read = kelp::read_edn(*deps_edn);
  if (!read || !kelp::is_map(read.value())) return true;
  const kelp::Value* deps = kelp::get(read.value(), kelp::keyword("deps"));
  return !deps || !kelp::is_map(*deps) || !kelp::get(*deps, kelp::symbol("org.clojure", "clojurescript"));
}

// Without a dependency or browser this gives {clojure, "-M", "-i", launcher, "-m",
// "orrery.cljs-node-launch"}; browser mode appends "browser", the port, and optionally
// "no-console" and "token:" plus the token.
std::vector<std::string> launch_args(const LaunchArgs& a) {
  std::vector<std::string> argv{a.clojure};
  if (a.add_dep) {
    argv.push_back("-Sdeps");
    argv.emplace_back(CLJS_DEPS);
  }
  for (const char* s : {"-M", "-i"}) argv.emplace_back(s);
  argv.push_back(a.launcher);
  argv.push_back("-m");
  argv.push_back("orrery.cljs-node-launch");
  if (a.browser) {
    argv.push_back("browser");
    argv.push_back(std::to_string(a.http_port));
    if (!a.console) argv.push_back("no-console");
    if (a.page_token) argv.push_back("token:" + *a.page_token);
  }
  return argv;
}

// The page is always on the loopback address, with the token as the t query parameter.
std::string page_url(int http_port, std::string_view token) {
  return "http://127.0.0.1:" + std::to_string(http_port) + "/?t=" + std::string(token);
}

namespace {

// The text is copied into a std::string because the regex iterator needs its iterators; capture 1
// of the last match is kept, so the latest ready line wins.
std::optional<std::string> last_match(std::string_view log, const std::regex& re) {
  std::optional<std::string> found;
  const std::string text(log);
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) found = (*it)[1].str();
  return found;
}

}  // namespace

std::optional<int> ready_port(std::string_view log) {
  static const std::regex re(R"(orrery-cljs-prepl (\d+))");
  auto m = last_match(log, re);
  // More than five digits is rejected before stoi, so it can't overflow; 0 and values above 65535
  // are rejected after.
  if (!m || m->size() > 5) return std::nullopt;
  const int port = std::stoi(*m);
  return port > 0 && port < 65536 ? std::optional<int>(port) : std::nullopt;
}

std::optional<std::string> ready_url(std::string_view log) {
  static const std::regex re(R"(orrery-cljs-prepl \d+ (http://\S+))");
  return last_match(log, re);
}

std::optional<std::string> ready_stdin(std::string_view log) {
  // The stdin path may follow the port anywhere later on the same line, as a "stdin:" token.
  static const std::regex re(R"(orrery-cljs-prepl \d+.* stdin:(\S+))");
  return last_match(log, re);
}

// Counts only at the start of the log or of a line, so the phrase inside other text doesn't match.
bool port_taken(std::string_view log) {
  static const std::regex re(R"((^|\n)orrery-cljs-http-port-taken \d+)");
  const std::string text(log);
  return std::regex_search(text, re);
}

// These lines appear when the clojure found takes -Sdeps or -M as file names rather than options.
bool plain_clojure_wrapper(std::string_view log) {
  return log.find("-Sdeps (No such file or directory)") != std::string_view::npos ||
         log.find("-M (No such file or directory)") != std::string_view::npos;
}

// Used for outcomes that keep nothing: the run folder and its log are removed along with the
// process tree.
void kill(Child& child) {
  run_folder::kill_tree(child.proc, child.pid, KILL_WAIT);
  child.proc.reset();
  run_folder::remove(child.run_dir);
  child.run_dir.clear();
}

std::variant<Child, Failed, HttpPortTaken, Cancelled> start(const StartOptions& options) {
  // Old run folders are pruned before a new one is made.
  leftovers::prune();
  const std::optional<fs::path> dir = run_folder::make("cljs");
  // errno is read straight after the failed make, before any other call can change it.
  if (!dir) return Failed{"no private run folder could be made: " + std::string(std::strerror(errno)), std::nullopt};
  const fs::path log = *dir / "server.log";
  std::optional<std::string> deps;
  if (options.project_dir) {
    std::ifstream in(*options.project_dir / "deps.edn");
    if (in) deps = std::string(std::istreambuf_iterator<char>(in), {});
  }
  LaunchArgs a{options.clojure, options.launcher, needs_cljs_dep(deps), options.browser, options.http_port,
               options.console, options.page_token};
  app::process::Options o;
  // Without a project the run folder is the working directory.
  o.cwd = options.project_dir ? *options.project_dir : *dir;  // the project's deps.edn and paths apply
  o.out = app::process::Output::to_file(log);
  o.err = app::process::Output::to_file(log);
  o.stdin_pipe = true;  // the launcher ends at the end of its input
  if (!options.path_env.empty()) o.env["PATH"] = options.path_env;
  auto spawned = app::process::spawn(launch_args(a), o);
  if (!spawned) {
    run_folder::remove(*dir);
    return Failed{"couldn't start clojure: " + spawned.failure().message, std::nullopt};
  }
  Child child;
  child.proc = spawned.value();
  child.pid = child.proc->pid();
  child.run_dir = *dir;
  child.log = log;
  // The pid is written into the run folder as soon as the process exists.
  leftovers::write_pid(*dir, child.pid);
  auto text = [&] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // A failure keeps the run folder and its log, named in the sentence; the leftovers prune takes it a day later.
  auto failed = [&](std::string why) {
    const std::string t = text();
    const std::string tail = run_folder::last_lines(log);
    run_folder::kill_tree(child.proc, child.pid, KILL_WAIT);
    child.proc.reset();
    // A plain clojure wrapper gets the NO_CLOJURE sentence with its first two characters dropped
    // instead of the log tail.
    if (plain_clojure_wrapper(t)) return Failed{std::string(cljs_node_text::NO_CLOJURE).substr(2), log};
    return Failed{why + ": " + tail + ". The log: " + log.string(), log};
  };
  try {
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    for (;;) {
      const std::string t = text();
      // The ready line is checked first, so a log that is ready wins over an exit or a port clash
      // seen in the same poll.
      if (auto port = ready_port(t)) {
        child.port = *port;
        child.url = ready_url(t);
        if (auto in = ready_stdin(t); in && *in != "none") child.stdin_path = *in;
        return child;
      }
      if (port_taken(t)) {
        kill(child);
        return HttpPortTaken{};
      }
      // Exit is checked before cancellation and the deadline, so a crash is reported with its exit
      // code.
      if (auto code = child.proc->exit_code()) return failed("clojure exited (exit " + std::to_string(*code) + ")");
      if (options.cancelled && options.cancelled()) {
        kill(child);
        return Cancelled{};
      }
      if (std::chrono::steady_clock::now() >= deadline)
        return failed("clojure didn't start within " + std::to_string(options.timeout.count()) + " ms");
      // Polls the log every 20 ms until one of the outcomes above is reached.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } catch (...) {
    // An exception while polling kills the child and removes its run folder before it propagates.
    kill(child);
    throw;
  }
}

}  // namespace orrery::nrepl::cljs_child
