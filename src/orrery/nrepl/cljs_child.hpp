// The ClojureScript child: the Clojure CLI started on Orrery's launcher in a private run folder, serving a
// ClojureScript prepl on a loopback port; its ready line read from the log, and its whole process tree killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orrery::app::process {
class Process;
}

namespace orrery::nrepl::cljs_child {

inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{60000};
inline constexpr std::chrono::milliseconds KILL_WAIT{1000};
inline constexpr std::string_view CLJS_DEPS = "{:deps {org.clojure/clojurescript {:mvn/version \"1.12.42\"}}}";

using Exists = std::function<bool(const std::string& path)>;
// ORRERY_CLOJURE first, else "clojure" on the login shell's PATH; nothing when neither is an executable file.
std::optional<std::string> find_clojure(const std::map<std::string, std::string>& env,
                                        const std::vector<std::string>& path_dirs, const Exists& exists);
// Whether the project's deps.edn (nothing: there is none) lacks org.clojure/clojurescript.
bool needs_cljs_dep(const std::optional<std::string>& deps_edn);

struct LaunchArgs {
  std::string clojure;
  std::string launcher;
  bool add_dep = true;
  bool browser = false;
  int http_port = 0;
  bool console = true;
  std::optional<std::string> page_token;
};
std::vector<std::string> launch_args(const LaunchArgs& a);
std::string page_url(int http_port, std::string_view token);

// The ready line's parts, from the last line that carries them.
std::optional<int> ready_port(std::string_view log);
std::optional<std::string> ready_url(std::string_view log);
// The stdin token: a pipe's path, "none", or nothing when no ready line carries one.
std::optional<std::string> ready_stdin(std::string_view log);
// Only the launcher's own port-taken line counts.
bool port_taken(std::string_view log);
// The plain clojure.main wrapper (Debian's clojure), which reads -Sdeps and -M as file names.
bool plain_clojure_wrapper(std::string_view log);

struct Child {
  std::shared_ptr<app::process::Process> proc;
  pid_t pid = 0;
  int port = 0;
  std::optional<std::string> url;
  std::filesystem::path run_dir;
  std::filesystem::path log;
  std::optional<std::string> stdin_path;  // the launcher's FIFO, or nothing ("none")
};

struct StartOptions {
  std::string clojure;
  std::string launcher;
  std::optional<std::filesystem::path> project_dir;
  std::chrono::milliseconds timeout = DEFAULT_TIMEOUT;
  std::function<bool()> cancelled;
  bool browser = false;
  int http_port = 0;
  bool console = true;
  std::optional<std::string> page_token;
  std::string path_env;  // the PATH the child gets; empty keeps ours
};
struct Failed {
  std::string text;
  std::optional<std::filesystem::path> log;  // kept for a failure that names it
};
struct HttpPortTaken {};
struct Cancelled {};
std::variant<Child, Failed, HttpPortTaken, Cancelled> start(const StartOptions& options);
// Kills the tree, closes its input, waits and forces it, and deletes the run folder. Idempotent.
void kill(Child& child);

}  // namespace orrery::nrepl::cljs_child
