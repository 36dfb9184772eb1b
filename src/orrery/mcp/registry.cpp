/*
 * Keeps the folder of listener entries. There is one EDN file per process, named by its pid and
 * written whole through a temporary file and a rename. Entries are read back only from a folder
 * that this user owns and no one else can write. Readers open the folder once without following
 * links and read each entry relative to that descriptor, so a link swapped in for the folder or
 * for a file is not followed. discover keeps the entries whose pid still runs with the recorded
 * start time and picks one by folder. housekeep deletes dead entries, first checking by device and
 * inode that the file it deletes is the one it read.
 */
#include "orrery/mcp/registry.hpp"

#include "orrery/app/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <fmt/core.h>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"
#include "orrery/app/process.hpp"

namespace orrery::mcp::listen {

namespace fs = std::filesystem;
using kelp::Value;

namespace {

// An entry is a few short fields; a bigger file is not one of ours.
constexpr size_t MAX_ENTRY_BYTES = 64 * 1024;
// 32 bytes make the 64 hex digits of make_token.
constexpr size_t TOKEN_BYTES = 32;
// A parsed token needs at least this many hex digits; a shorter one rejects the whole entry.
constexpr size_t MIN_TOKEN_HEX = 32;  // 128 bits

// The errno text as the portable generic message.
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

Value kw(std::string_view name) { return kelp::keyword(name); }

// Closes a descriptor at the end of a scope.
// Fills buf with random bytes: getrandom where the system has it, else /dev/urandom. Throws a sentence when
// neither gives them.
void random_bytes(unsigned char* buf, size_t size) {
#if defined(__linux__)
  // getrandom can return fewer bytes than asked, so the loop adds them up and retries on EINTR.
  // Any other failure falls through to /dev/urandom, which fills the whole buffer again from the
  // start.
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::getrandom(buf + got, size - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (got == size) return;
#endif
  // A failed open leaves get() negative, so the loop never runs and the check below throws.
  app::Fd urandom(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  size_t read_bytes = 0;
  while (urandom.get() >= 0 && read_bytes < size) {
    ssize_t n = ::read(urandom.get(), buf + read_bytes, size - read_bytes);
    if (n > 0) {
      read_bytes += static_cast<size_t>(n);
    } else if (!(n < 0 && errno == EINTR)) {
      break;
    }
  }
  // A short read counts as no randomness at all.
  if (read_bytes != size) throw std::runtime_error("The system gave no random bytes for the agent listener's secret.");
}

// Gives the first reason as a sentence, checking kind, then owner, then the group and other write
// bits; an empty string means none. Mode 0755 passes, while 0775 fails on S_IWGRP.
std::string stat_distrust(const fs::path& dir, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return dir.string() + " is not a folder, so its entries are not trusted.";
  if (st.st_uid != ::geteuid()) return dir.string() + " belongs to another user, so its entries are not trusted.";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return dir.string() + " can be written by other users, so its entries are not trusted.";
  return {};
}

// Opens the folder itself (never through a symbolic link) for reading. The descriptor, -1 with ENOENT when it does
// not exist, or a failure sentence.
struct OpenedDir {
  int fd = -1;
  bool missing = false;
  std::optional<std::string> failure;
};

OpenedDir open_trusted_dir(const fs::path& dir) {
  // O_NOFOLLOW makes a link fail with ELOOP and O_DIRECTORY makes a file fail with ENOTDIR; both
  // are reported as not a folder. A missing folder sets missing with no failure.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return {-1, true, std::nullopt};
    if (err == ELOOP || err == ENOTDIR)
      return {-1, false, dir.string() + " is not a folder of its own (it is a link or a file), so its entries are "
                                        "not trusted."};
    return {-1, false, dir.string() + " cannot be opened: " + errno_text(err) + "."};
  }
  // The status comes from the open descriptor, not the path, so the folder that was checked is the
  // one that is held.
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return {-1, false, dir.string() + " cannot be opened: " + errno_text(err) + "."};
  }
  std::string why = stat_distrust(dir, st);
  if (!why.empty()) {
    ::close(fd);
    return {-1, false, why};
  }
  return {fd, false, std::nullopt};
}

// The pid a file name "<pid>.edn" names, else none.
std::optional<int64_t> entry_file_pid(std::string_view name) {
  constexpr std::string_view suffix = ".edn";
  // The name must be longer than ".edn", so ".edn" alone names nothing.
  if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - suffix.size());
  // A leading zero is refused, so each pid has a single file name ("012.edn" is not 12's). A sign,
  // an overflow, trailing text or a pid of zero or less also give none.
  if (digits.front() == '0') return std::nullopt;
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

// A regular file's text, read through a descriptor opened without following links; none when it is not one or
// is too big. st receives the file's status.
std::optional<std::string> read_entry_file(int dir_fd, const char* name, struct stat& st) {
  // O_NONBLOCK keeps the open from waiting on a FIFO planted under an entry's name; S_ISREG then
  // rejects it.
  app::Fd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<size_t>(st.st_size) > MAX_ENTRY_BYTES) return std::nullopt;
  // The buffer is one byte bigger than the limit and is read to end of file, so a file that grew
  // after fstat is still caught by the got check.
  std::string text(MAX_ENTRY_BYTES + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  if (got > MAX_ENTRY_BYTES) return std::nullopt;
  text.resize(got);
  return text;
}

// The device and inode come from the fstat of the file that was read, so housekeep can later tell
// whether the name still points at that file.
struct Found {
  Entry entry;
  dev_t dev;
  ino_t ino;
};

// Every entry of a trusted, opened folder, sorted by pid.
std::vector<Found> entries_in(int dir_fd, const fs::path& dir) {
  std::vector<Found> found;
  // fdopendir takes over its descriptor and closedir closes it, so the listing uses a dup and
  // dir_fd stays open for openat. If fdopendir fails, the dup is closed here.
  int list_fd = ::dup(dir_fd);
  if (list_fd < 0) return found;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(list_fd), ::closedir);
  if (!listing) {
    ::close(list_fd);
    return found;
  }
  while (dirent* d = ::readdir(listing.get())) {
    std::optional<int64_t> pid = entry_file_pid(d->d_name);
    if (!pid) continue;
    struct stat st{};
    std::optional<std::string> text = read_entry_file(dir_fd, d->d_name, st);
    if (!text) continue;
    std::optional<Entry> entry = parse_entry(*text);
    // An entry whose :pid differs from its file's name is skipped, so an entry counts only under
    // its own pid's name.
    if (!entry || entry->pid != *pid) continue;
    entry->path = dir / d->d_name;
    std::error_code ec;
    // On an error, last_write_time gives the minimum time, so such an entry loses to any other in
    // pick_entry.
    entry->file_mtime = fs::last_write_time(entry->path, ec);
    found.push_back({std::move(*entry), st.st_dev, st.st_ino});
  }
  // Sorting by pid makes the order independent of readdir's order.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.entry.pid < b.entry.pid; });
  return found;
}

bool is_hex(std::string_view s) {
  // Only lowercase digits pass: "3F" fails. Length is checked separately.
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A value that is not an integer counts as absent.
const Value* int_field(const Value& m, std::string_view key) {
  const Value* v = kelp::get(m, kw(key));
  return v && v->is_int() ? v : nullptr;
}

// weakly_canonical resolves links in the part of the path that exists. On an error the path is
// only normalized lexically, e.g. "/a/./b/../c" becomes "/a/c".
fs::path canonical_or_normal(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

// E.g. "/w/a (port 4100), (no folder) (port 4101)".
std::string window_list(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} (port {})", e.dir ? e.dir->string() : "(no folder)", e.port);
  }
  return out;
}

}  // namespace

fs::path registry_dir(const fs::path& settings_path) { return settings_path.parent_path() / "mcp"; }

// Each byte becomes two digits, high nibble first: 0x3f gives "3f".
std::string make_token() {
  unsigned char bytes[TOKEN_BYTES];
  random_bytes(bytes, sizeof bytes);
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += DIGITS[b >> 4];
    hex += DIGITS[b & 15];
  }
  return hex;
}

// Parents are made with the default permissions. Only the registry folder itself is made 0700, and
// an existing one (EEXIST) is accepted and then verified through a descriptor opened without
// following links.
void ensure_registry_dir(const fs::path& dir) {
  const std::string shown = dir.string();
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) throw std::runtime_error("The agent registry folder " + shown + " couldn't be made: " + ec.message() + ".");
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("The agent registry folder " + shown + " couldn't be made: " + errno_text(errno) + ".");
  app::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR)
      throw std::runtime_error("The agent registry folder " + shown +
                               " is a link or a file, not a folder, so agents cannot be let in safely.");
    throw std::runtime_error("The agent registry folder " + shown + " cannot be opened: " + errno_text(err) + ".");
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0)
    throw std::runtime_error("The agent registry folder " + shown + " cannot be opened: " + errno_text(errno) + ".");
  if (st.st_uid != ::geteuid())
    throw std::runtime_error("The agent registry folder " + shown +
                             " belongs to another user, so agents cannot be let in safely.");
  // Only the permission bits are compared. fchmod acts on the opened folder, so 0755 becomes 0700
  // on the very folder that was checked.
  if ((st.st_mode & 0777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
    throw std::runtime_error("The agent registry folder " + shown + " lets other users in and couldn't be made " +
                             "private: " + errno_text(errno) + ".");
}

std::optional<std::string> registry_dir_distrust(const fs::path& dir) {
  // Opens only to check; a missing folder gives none.
  OpenedDir opened = open_trusted_dir(dir);
  if (opened.fd >= 0) ::close(opened.fd);
  return opened.failure;
}

std::string entry_text(const Entry& e) {
  // Keys and values alternate and are printed in this fixed order, with nil for a window without a
  // folder, e.g. {:dir "/w/a" :port 4100 :pid 812 :start-time 5 :token "…"}.
  const Value fields[] = {kw("dir"), e.dir ? kelp::make_string(e.dir->string()) : Value(),  //
                          kw("port"), Value::integer(e.port),                                //
                          kw("pid"), Value::integer(e.pid),                                  //
                          kw("start-time"), Value::integer(e.start_time),                    //
                          kw("token"), kelp::make_string(e.token)};
  std::string text = "{";
  for (size_t i = 0; i < std::size(fields); i += 2) {
    if (i > 0) text += ' ';
    text += kelp::print_edn(fields[i]) + " " + kelp::print_edn(fields[i + 1]);
  }
  return text + "}\n";
}

std::optional<Entry> parse_entry(std::string_view text) {
  // Nesting is capped at 8, and the size at the same limit as the files.
  kelp::EdnLimits limits;
  limits.max_depth = 8;
  limits.max_bytes = MAX_ENTRY_BYTES;
  kelp::Result<Value> read = kelp::read_edn(text, limits);
  if (!read || !kelp::is_map(*read)) return std::nullopt;
  const Value& m = *read;
  const Value* port = int_field(m, "port");
  const Value* pid = int_field(m, "pid");
  const Value* start = int_field(m, "start-time");
  const Value* token = kelp::get(m, kw("token"));
  const Value* dir = kelp::get(m, kw("dir"));
  // The port must be 1 to 65535 and the pid positive; a start time of 0 is allowed.
  if (!port || port->as_int() <= 0 || port->as_int() > 65535) return std::nullopt;
  if (!pid || pid->as_int() <= 0 || !start || start->as_int() < 0) return std::nullopt;
  if (!token || !token->is(kelp::Kind::String)) return std::nullopt;
  std::string_view hex = kelp::str_view(*token);
  if (hex.size() < MIN_TOKEN_HEX || !is_hex(hex)) return std::nullopt;
  Entry e;
  // A nil :dir is the same as none, but a non-string or relative :dir rejects the whole entry.
  if (dir && !dir->is_nil()) {
    if (!dir->is(kelp::Kind::String)) return std::nullopt;
    fs::path folder(std::string(kelp::str_view(*dir)));
    if (!folder.is_absolute()) return std::nullopt;
    e.dir = folder;
  }
  e.port = static_cast<int>(port->as_int());
  e.pid = pid->as_int();
  e.start_time = start->as_int();
  e.token = std::string(hex);
  return e;
}

fs::path entry_path(const fs::path& dir, int64_t pid) { return dir / (std::to_string(pid) + ".edn"); }

void write_entry(const fs::path& dir, const Entry& entry) {
  const fs::path target = entry_path(dir, entry.pid);
  const std::string text = entry_text(entry);
  // The temporary name starts with a dot and does not end in ".edn", so entry_file_pid never takes
  // it. It sits in the same folder, so rename replaces the entry in a single step.
  std::string temp = (dir / ("." + std::to_string(entry.pid) + ".edn.XXXXXX")).string();
  // Every failure after mkstemp removes the temporary file before throwing.
  auto fail = [&](const std::string& step, int err) {
    ::unlink(temp.c_str());
    throw std::runtime_error("The agent registry entry " + target.string() + " couldn't be " + step + ": " +
                             errno_text(err) + ".");
  };
  int fd = ::mkstemp(temp.data());  // 0600, O_EXCL
  if (fd < 0)
    throw std::runtime_error("The agent registry entry " + target.string() + " couldn't be written: " +
                             errno_text(errno) + ".");
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // write can be partial; a zero return is treated as EIO so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      fail("written", err);
    }
    done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so the new name never points at an unwritten file.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    fail("written", err);
  }
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) fail("written", errno);
  // The folder is synced so that the rename itself persists; a failure here is ignored.
  app::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
}

bool is_alive(const Entry& entry) {
  // The pid must fit pid_t. A matching start time proves the process is the writer, not a later
  // one that got the same pid.
  if (entry.pid <= 0 || entry.pid > INT32_MAX) return false;
  std::optional<int64_t> start = app::process::process_start_time(static_cast<pid_t>(entry.pid));
  return start && *start == entry.start_time;
}

Read read_entries(const fs::path& dir) {
  OpenedDir opened = open_trusted_dir(dir);
  // An untrusted folder gives only the failure; a missing one gives no entries and no failure.
  if (opened.failure) return {{}, opened.failure};
  if (opened.missing) return {};
  app::Fd fd(opened.fd);
  Read read;
  for (Found& f : entries_in(fd.get(), dir)) read.entries.push_back(std::move(f.entry));
  return read;
}

std::vector<Entry> live_entries(const fs::path& dir) {
  // An unreadable or untrusted folder just gives no entries here.
  std::vector<Entry> live;
  for (Entry& e : read_entries(dir).entries) {
    if (is_alive(e)) live.push_back(std::move(e));
  }
  return live;
}

void housekeep(const fs::path& dir) {
  OpenedDir opened = open_trusted_dir(dir);
  // A missing or untrusted folder is left untouched.
  if (opened.fd < 0) return;
  app::Fd fd(opened.fd);
  for (const Found& f : entries_in(fd.get(), dir)) {
    if (is_alive(f.entry)) continue;
    // The file may have been replaced since it was read (a new process that got the same pid writes its own):
    // only the very file that was read goes.
    struct stat now{};
    const std::string name = f.entry.path.filename().string();
    // A name that is gone is skipped; AT_SYMLINK_NOFOLLOW reads a link's own status, so its device
    // and inode cannot match.
    if (::fstatat(fd.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (now.st_dev != f.dev || now.st_ino != f.ino) continue;
    ::unlinkat(fd.get(), name.c_str(), 0);
  }
}

// With dir, paths are compared in canonical form, and entries without a folder never match. The
// newest file wins, and on equal times the first one wins, which is the lowest pid when the
// entries come sorted.
Pick pick_entry(const std::vector<Entry>& entries, const std::optional<fs::path>& dir) {
  if (entries.empty())
    return {std::nullopt, "no Orrery window is listening. Open one with :mcp-listen? true in settings.edn."};
  if (!dir) {
    if (entries.size() == 1) return {entries.front(), {}};
    return {std::nullopt, "several Orrery windows are listening, so name a directory: " + window_list(entries)};
  }
  const fs::path wanted = canonical_or_normal(*dir);
  const Entry* best = nullptr;
  for (const Entry& e : entries) {
    if (!e.dir || canonical_or_normal(*e.dir) != wanted) continue;
    if (!best || e.file_mtime > best->file_mtime) best = &e;
  }
  if (best) return {*best, {}};
  return {std::nullopt, "no Orrery window has " + dir->string() + " open. Open windows: " + window_list(entries)};
}

// Unlike live_entries, an unreadable or untrusted folder is reported as a sentence.
Pick discover(const fs::path& settings_path, const std::optional<fs::path>& dir) {
  Read read = read_entries(registry_dir(settings_path));
  if (read.failure) return {std::nullopt, "cannot read the window registry: " + *read.failure};
  std::vector<Entry> live;
  for (Entry& e : read.entries) {
    if (is_alive(e)) live.push_back(std::move(e));
  }
  return pick_entry(live, dir);
}

}  // namespace orrery::mcp::listen
