#include "orrery/nrepl/middleware_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "orrery/app/fd.hpp"
#include "orrery/app/resources.hpp"
#include "orrery/app/text_file.hpp"

namespace orrery::nrepl::middleware_files {

namespace fs = std::filesystem;

namespace {

// Where the carried files sit among the program's resources, and their classpath paths.
constexpr std::string_view RESOURCE_ROOT = "orrery/nrepl-middleware/src/";
constexpr std::string_view CARRIED[] = {
    "orrery/nrepl/stdin_middleware.clj",
    "orrery/nrepl/break_middleware.clj",
    "orrery/nrepl/inspect_middleware.clj",
    "orrery/nrepl/info_middleware.clj",
};

constexpr std::string_view DEPS_EDN = "{:paths [\"src\"]}\n";
constexpr std::string_view LOCK_NAME = ".lock";
// How long a writer waits for another to finish before going on without the lock.
constexpr std::chrono::milliseconds LOCK_WAIT{10000};
constexpr std::chrono::milliseconds LOCK_POLL{10};
// Deeper trees than this are left in place by a delete: our folders are a few levels deep.
constexpr int MAX_DELETE_DEPTH = 64;

thread_local const Files* tl_override = nullptr;

using app::Fd;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A classpath path stays inside the folder: relative, and no part empty, "." or "..".
bool is_inside_path(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return false;
  for (const auto& part : fs::path(path)) {
    const std::string s = part.string();
    if (s.empty() || s == "." || s == ".." || s == "/") return false;
  }
  return path.back() != '/';
}

bool is_folder_name(std::string_view name) {
  if (name.size() != 8) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool holds_exactly(const fs::path& file, std::string_view text) {
  const app::text_file::Bytes read = app::text_file::read_regular(file, text.size());
  return read.text && *read.text == text;
}

// Deletes the entry `name` in the folder open as parent, and everything under it, without following a symbolic
// link anywhere: a link is removed itself. Answers whether it is gone.
bool remove_tree_at(int parent, const char* name, int depth = 0) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT;
  if (depth >= MAX_DELETE_DEPTH) return false;
  Fd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return false;
  std::vector<std::string> names;
  {
    const int listed = ::dup(dir.get());
    if (listed < 0) return false;
    DIR* listing = ::fdopendir(listed);
    if (listing == nullptr) {
      ::close(listed);
      return false;
    }
    while (const dirent* e = ::readdir(listing)) {
      const std::string_view n(e->d_name);
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(listing);
  }
  for (const std::string& n : names) remove_tree_at(dir.get(), n.c_str(), depth + 1);
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

bool remove_tree(const fs::path& path) {
  Fd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return parent.get() >= 0 && remove_tree_at(parent.get(), path.filename().c_str());
}

// An exclusive flock on base/.lock while it lives. A lock that can't be had (a file system without flock, a link in
// the lock's place, a holder that hangs) leaves held() false, and the caller decides whether to go on without it.
class BaseLock {
 public:
  explicit BaseLock(const fs::path& base) {
    fd_ = ::open((base / LOCK_NAME).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + LOCK_WAIT;
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(LOCK_POLL);
    }
  }
  ~BaseLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
  }
  BaseLock(const BaseLock&) = delete;
  BaseLock& operator=(const BaseLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

bool write_whole(const fs::path& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return false;
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return false;
  return ::close(fd.release()) == 0 || errno == EINTR;
}

// The files and deps.edn, written into the fresh folder dir.
bool write_layout(const fs::path& dir, const Files& files) {
  std::error_code ec;
  for (const auto& [path, text] : files) {
    const fs::path file = dir / "src" / path;
    fs::create_directories(file.parent_path(), ec);
    if (ec || !write_whole(file, text)) return false;
  }
  fs::create_directories(dir / "src", ec);
  return !ec && write_whole(dir / "deps.edn", DEPS_EDN);
}

// A fresh, empty sibling folder named ".tmp-" + a nanosecond clock reading.
std::optional<fs::path> make_temp_folder(const fs::path& base) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path temp = base / (".tmp-" + std::to_string(now_ns() + attempt));
    if (::mkdir(temp.c_str(), 0777) == 0) return temp;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

void sync_folder(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)::fsync(fd.get());
}

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Moves an incomplete folder out of the way and deletes it. The caller has just seen it incomplete; looked at
// again once moved, a folder that another writer completed meanwhile is put back, never deleted.
void clear_incomplete(const fs::path& dir, const Files& files) {
  const fs::path base = dir.parent_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path stale = base / (".stale-" + std::to_string(now_ns() + attempt));
    if (exists_no_follow(stale)) continue;
    if (::rename(dir.c_str(), stale.c_str()) != 0) return;
    if (is_complete(stale, files) && ::rename(stale.c_str(), dir.c_str()) == 0) return;
    remove_tree(stale);
    return;
  }
}

void mark_in_use(const fs::path& dir) { (void)::utimensat(AT_FDCWD, dir.c_str(), nullptr, 0); }

void prune_locked(const fs::path& base, std::string_view keep_name, int64_t now) {
  Fd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return;
  std::vector<std::string> old;
  {
    const int listed = ::dup(fd.get());
    if (listed < 0) return;
    DIR* listing = ::fdopendir(listed);
    if (listing == nullptr) {
      ::close(listed);
      return;
    }
    while (const dirent* e = ::readdir(listing)) {
      const std::string_view name(e->d_name);
      if (!is_folder_name(name) || name == keep_name) continue;
      struct stat st {};
      if (::fstatat(fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      const int64_t mtime_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      if (now - mtime_ms >= PRUNE_AGE_MS) old.emplace_back(name);
    }
    ::closedir(listing);
  }
  for (const std::string& name : old) remove_tree_at(fd.get(), name.c_str());
}

[[noreturn]] void couldnt_write(const fs::path& dir) { throw std::runtime_error("couldn't write " + dir.string()); }

}  // namespace

const Files& sources() {
  static const Files carried = [] {
    Files out;
    for (std::string_view path : CARRIED) {
      if (auto text = app::resource(std::string(RESOURCE_ROOT) + std::string(path)))
        out.emplace(std::string(path), std::string(*text));
    }
    return out;
  }();
  return carried;
}

const Files& files() { return tl_override ? *tl_override : sources(); }

Override::Override(Files files) : files_(std::move(files)), outer_(tl_override) { tl_override = &files_; }

Override::~Override() { tl_override = outer_; }

std::string_view deps_edn() { return DEPS_EDN; }

fs::path cache_base(const std::optional<std::string>& xdg_cache_home, const fs::path& home) {
  if (xdg_cache_home && !xdg_cache_home->empty() && xdg_cache_home->front() == '/')
    return fs::path(*xdg_cache_home) / "orrery" / "nrepl-middleware";
  if (!home.is_absolute()) throw std::runtime_error("couldn't find a home folder for Orrery's cache");
  return home / ".cache" / "orrery" / "nrepl-middleware";
}

fs::path cache_base() {
  std::optional<std::string> xdg;
  if (const char* v = std::getenv("XDG_CACHE_HOME")) xdg = v;
  fs::path home;
  if (const char* h = std::getenv("HOME"); h && *h == '/') home = h;
  else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  return cache_base(xdg, home);
}

std::string folder_name(const Files& files) {
  // FNV-1a over each path and text, each preceded by its length so that no two sets read alike.
  uint64_t h = 14695981039346656037ULL;
  const auto feed = [&h](std::string_view bytes) {
    uint64_t n = bytes.size();
    for (int i = 0; i < 8; ++i, n >>= 8) {
      h ^= n & 0xff;
      h *= 1099511628211ULL;
    }
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 1099511628211ULL;
    }
  };
  for (const auto& [path, text] : files) {
    feed(path);
    feed(text);
  }
  return fmt::format("{:08x}", h & 0xffffffffULL);
}

bool is_complete(const fs::path& dir, const Files& files) {
  for (const auto& [path, text] : files)
    if (!is_inside_path(path) || !holds_exactly(dir / "src" / path, text)) return false;
  return holds_exactly(dir / "deps.edn", DEPS_EDN);
}

fs::path ensure_root(const fs::path& base, const Files& files) {
  const fs::path dir = base / folder_name(files);
  for (const auto& entry : files)
    if (!is_inside_path(entry.first)) couldnt_write(dir);
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) couldnt_write(dir);

  // Without the lock (another writer hangs, or the file system has no flock) the steps below still never show a
  // half-written folder; the lock keeps concurrent writers and pruners from undoing each other.
  const BaseLock lock(base);
  if (!is_complete(dir, files)) {
    const std::optional<fs::path> temp = make_temp_folder(base);
    if (!temp) couldnt_write(dir);
    const bool written = write_layout(*temp, files);
    if (written) {
      sync_folder(*temp);
      if (::rename(temp->c_str(), dir.c_str()) != 0 && !is_complete(dir, files)) {
        // A rename onto a folder that holds anything fails: one left by a crash mid-write, or by another Orrery
        // whose files hash the same.
        if (exists_no_follow(dir)) clear_incomplete(dir, files);
        (void)::rename(temp->c_str(), dir.c_str());
      }
      sync_folder(base);
    }
    if (exists_no_follow(*temp)) remove_tree(*temp);
    if (!is_complete(dir, files)) couldnt_write(dir);
  }

  fs::path canonical = fs::canonical(dir, ec);
  if (ec) couldnt_write(dir);
  mark_in_use(canonical);
  if (lock.held()) {
    try {
      prune_locked(base, dir.filename().string(), now_ms());
    } catch (...) {
    }
  }
  return canonical;
}

fs::path ensure_root() { return ensure_root(cache_base(), files()); }

void prune_old(const fs::path& base, std::string_view keep_name, int64_t now) {
  try {
    if (!fs::is_directory(base)) return;
    const BaseLock lock(base);
    // A writer that holds the lock past the wait may be replacing a folder of exactly this kind: leave them all.
    if (!lock.held()) return;
    prune_locked(base, keep_name, now);
  } catch (...) {
  }
}

}  // namespace orrery::nrepl::middleware_files
