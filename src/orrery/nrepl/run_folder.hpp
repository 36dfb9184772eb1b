// What the children Orrery starts itself (jank, ClojureScript) share: a private run folder for each start, the
// last lines of its log for a failure's sentence, and the kill of the child's whole process tree.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orrery::app::process {
class Process;
}

namespace orrery::nrepl::run_folder {

// A fresh owner-only folder "<tmp>/orrery-<kind>-run-<pid>-<n>" (mkdir fails rather than reuse one someone else
// made), named so the leftovers prune knows it; nothing, with errno set, when none can be made.
std::optional<std::filesystem::path> make(std::string_view kind);
// Deletes a run folder; a link is removed as a link, never followed.
void remove(const std::filesystem::path& dir);
// The log's last n lines.
std::string last_lines(const std::filesystem::path& log, size_t n = 5);
// Kills the tree first (the leader stopped while its descendants die, then the group), then closes the child's
// input, since closing it first could let the child end on its own and orphan what it started; waits up to
// kill_wait and forces it. A leader already reaped still has its group found by id.
void kill_tree(const std::shared_ptr<app::process::Process>& proc, pid_t pid, std::chrono::milliseconds kill_wait);

}  // namespace orrery::nrepl::run_folder
