// The jank child a window on a .jank file owns: finding the jank program, starting `jank repl` in a private run
// folder (jank writes its .nrepl-port there, and nowhere else), and killing its whole process tree.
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

namespace orrery::nrepl::jank_child {

inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{30000};
inline constexpr std::chrono::milliseconds KILL_WAIT{1000};
inline constexpr std::chrono::milliseconds POLL{20};

using Exists = std::function<bool(const std::string& path)>;
// The jank program's absolute path: ORRERY_JANK, then <dir>/jank for each directory of path_dirs (the login shell's
// PATH), then /opt/homebrew/bin/jank, then ~/.local/bin/jank; the first that is an executable file. A relative
// candidate is made absolute against the current directory first, since jank runs in its run folder.
std::optional<std::string> find_binary(const std::map<std::string, std::string>& env,
                                       const std::vector<std::string>& path_dirs, const Exists& exists);
// The folder above the namespace's own folders when file is where ns lives (talk.core at /p/src/talk/core.jank gives
// /p/src; dashes are underscores in the path); nothing otherwise.
std::optional<std::filesystem::path> ns_root(const std::filesystem::path& file, std::string_view ns);
// Where jank loads namespaces from: the project's src folder when there is one, else the project folder; with no
// project, the root the file's own namespace implies, else the file's folder; nothing when nothing is known.
std::optional<std::filesystem::path> module_path(const std::optional<std::filesystem::path>& project,
                                                 const std::optional<std::filesystem::path>& file,
                                                 const std::optional<std::string>& ns);
std::vector<std::string> launch_command(const std::string& binary, const std::optional<std::filesystem::path>& module_path);

struct Child {
  std::shared_ptr<app::process::Process> proc;
  pid_t pid = 0;
  int port = 0;
  std::filesystem::path run_dir;
};

struct StartOptions {
  std::string binary;
  std::optional<std::filesystem::path> module_path;
  std::chrono::milliseconds timeout = DEFAULT_TIMEOUT;
  std::function<bool()> cancelled;
  std::string path_env;  // the PATH jank gets; empty keeps ours
};
struct Cancelled {};
// The child, the error sentence, or Cancelled. Every failure has killed what it spawned and removed its run folder.
std::variant<Child, std::string, Cancelled> start(const StartOptions& options);
// Kills the child's process tree (then closes its input), waits up to KILL_WAIT and forces it, and deletes the run
// folder. Idempotent.
void kill(Child& child);

}  // namespace orrery::nrepl::jank_child
