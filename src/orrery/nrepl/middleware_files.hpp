// Orrery's nREPL middleware as files a kelp child loads: the Clojure text Orrery carries inside itself, written to a
// cache folder named for that text, which the child adds as a :local/root dependency.
//
// The folder is written whole or not at all: the files go to a fresh hidden sibling that is then renamed onto the
// folder's name, so a child never reads half a file. Writers take turns on a lock file in the base folder, so two
// windows starting children at once, or one version pruning while another writes, never undo each other's work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orrery::nrepl::middleware_files {

// How long another version's folder sits unused before it is removed: far longer than any start, so a folder
// another running Orrery is about to load is never the one taken.
inline constexpr int64_t PRUNE_AGE_MS = 86400000;

// The middleware symbols, and the name the folder is added under as a dependency.
inline constexpr std::string_view STDIN_MIDDLEWARE = "orrery.nrepl.stdin-middleware/stdin";
inline constexpr std::string_view BREAK_MIDDLEWARE = "orrery.nrepl.break-middleware/break";
inline constexpr std::string_view INSPECT_MIDDLEWARE = "orrery.nrepl.inspect-middleware/inspect";
inline constexpr std::string_view INFO_MIDDLEWARE = "orrery.nrepl.info-middleware/orrery-info";
inline constexpr std::string_view LIB = "orrery/nrepl-middleware";

// Classpath path ("orrery/nrepl/stdin_middleware.clj") to text, in sorted order.
using Files = std::map<std::string, std::string>;

// The files this build of Orrery carries.
const Files& sources();

// The file set in force on this thread: the innermost Override's, else sources().
const Files& files();

// While it lives, files() on this thread answers another set (the plugin checker's), which ensure_root then writes
// under its own hash. Overrides nest.
class Override {
 public:
  explicit Override(Files files);
  ~Override();
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;

 private:
  Files files_;
  const Files* outer_;
};

// "$XDG_CACHE_HOME/orrery/nrepl-middleware" when XDG_CACHE_HOME is absolute (starts with "/"), else
// "<home>/.cache/orrery/nrepl-middleware". Throws std::runtime_error when there is no absolute home either.
std::filesystem::path cache_base(const std::optional<std::string>& xdg_cache_home, const std::filesystem::path& home);
// cache_base for this process: its environment, and $HOME (else the account's home folder).
std::filesystem::path cache_base();

// A stable hash of the files (paths and texts, in sorted order) masked to 32 bits, as 8 lower-case hex digits.
std::string folder_name(const Files& files);

// Whether dir holds every file under src/ with exactly its text, and deps.edn with exactly its text.
bool is_complete(const std::filesystem::path& dir, const Files& files);

// The canonical path of base/folder_name(files), written first when it isn't complete, then marked in use (its
// modification time set to now) and base's unused folders of other versions pruned. A complete folder is never
// deleted; an incomplete one is replaced. Throws std::runtime_error("couldn't write <folder>") when the folder
// can't be written, or when a file's path would leave it. Waits up to 10 s while another writer holds the lock,
// then goes on without it.
std::filesystem::path ensure_root(const std::filesystem::path& base, const Files& files);
// ensure_root(cache_base(), files()).
std::filesystem::path ensure_root();

// Deletes base's folders named exactly 8 lower-case hex digits, other than keep_name, whose modification time is
// PRUNE_AGE_MS or more before now_ms. Never a symbolic link (nor what it points at), never a ".tmp-" or ".stale-"
// folder in flight, never anything else. Never throws.
void prune_old(const std::filesystem::path& base, std::string_view keep_name, int64_t now_ms);

// The text of the folder's deps.edn.
std::string_view deps_edn();

}  // namespace orrery::nrepl::middleware_files
