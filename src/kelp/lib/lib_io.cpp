// java.io.File, the file readers, writers and byte streams clojure.java.io opens, and the natives behind
// clojure.java.io and clojure.java.shell.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/lib/def.hpp"
#include "kelp/lib/lib_install.hpp"
#include "kelp/lib/ns_common.hpp"
#include "kelp/lib/str_util.hpp"
#include "kelp/rt/core_vars.hpp"
#include "kelp/rt/host.hpp"
#include "kelp/rt/io.hpp"
#include "kelp/rt/lazy.hpp"
#include "kelp/rt/loader.hpp"
#include "kelp/rt/thread.hpp"
#include "kelp/rt/throwable.hpp"

// The process environment. The forked child in run_process replaces it when sh is given :env, so
// execvp runs the program under exactly that environment.
extern char** environ;

namespace kelp::lib {

namespace {

using namespace ns_detail;
using rt::Args;
using strs::string_arg;
using strs::to_str;

// ---------------------------------------------------------------------------------------------------------------
// Paths, as java.io.File keeps them: repeated slashes made one, no trailing slash but on "/" itself.

std::string normalize(std::string_view p) {
  // Keeps a slash only when the last kept character is not a slash, so "a//b///c/" becomes
  // "a/b/c/" and then loses its trailing slash to give "a/b/c". Both "/" and "//" end as "/",
  // because a one-character result keeps its slash. An empty path stays empty.
  std::string out;
  for (char c : p) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Fills a PATH_MAX buffer through getcwd, then trims it to its C-string length. Answers "." when
// getcwd fails.
std::string current_dir() {
  std::string buf(PATH_MAX, '\0');
  if (!::getcwd(buf.data(), buf.size())) return ".";
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// Absolute paths come back unchanged. An empty path gives the working directory. A relative path
// is joined to the working directory and normalized, so "a/b" under "/home/u" gives "/home/u/a/b".
// "." and ".." are kept as they are.
std::string absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  std::string cwd = current_dir();
  return p.empty() ? cwd : normalize(cwd + "/" + p);
}

// Maps errno to a JVM-style exception. ENOENT, EACCES and EISDIR give
// java.io.FileNotFoundException with fixed wording; any other errno gives java.io.IOException with
// strerror's text. The message has the form "path (reason)".
[[noreturn]] void io_error(const std::string& path, int err) {
  rt::throw_error(err == ENOENT || err == EACCES || err == EISDIR ? "java.io.FileNotFoundException"
                                                                   : "java.io.IOException",
                  path + " (" +
                      (err == ENOENT   ? std::string("No such file or directory")
                       : err == EACCES ? std::string("Permission denied")
                       : err == EISDIR ? std::string("Is a directory")
                                       : std::string(std::strerror(err))) +
                      ")");
}

// Repeats write until every byte is out, dropping the written prefix after each short write. EINTR
// is retried, and any other error raises java.io.IOException.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) rt::throw_error("java.io.IOException", std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Creates the file with mode 0644 if it is missing, and truncates it unless append is set.
// O_CLOEXEC keeps the descriptor out of programs that sh runs. Open failures go through io_error.
int open_for_writing(const std::string& path, bool append) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) io_error(path, errno);
  return fd;
}

// ---------------------------------------------------------------------------------------------------------------
// java.io.File

class File final : public Object {
 public:
  // The path is normalized once here, so "a//b/" and "a/b" make equal Files with equal hashes.
  explicit File(std::string path) : Object(Kind::Host, 0), path_(normalize(path)) {}
  const std::string& path() const { return path_; }
  std::string_view type_name() const override { return "java.io.File"; }
  // Mixes the path's std::hash with a constant. Equal paths always give equal hashes, which
  // matches equiv_same_category.
  int32_t compute_hash() const override { return static_cast<int32_t>(std::hash<std::string>()(path_) ^ 1234321); }
  // A File equals only another File with the identical normalized path.
  bool equiv_same_category(const Object& other) const override {
    const auto* f = dynamic_cast<const File*>(&other);
    return f && f->path_ == path_;
  }

 private:
  std::string path_;
};

// A resource found on the source roots (java.net.URL): a file: URL.
class Url final : public Object {
 public:
  // Keeps the path exactly as given, without normalizing it. Both callers in this file pass an
  // absolute path.
  explicit Url(std::string path) : Object(Kind::Host, 0), path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  std::string_view type_name() const override { return "java.net.URL"; }
  bool equiv_same_category(const Object& other) const override {
    const auto* u = dynamic_cast<const Url*>(&other);
    return u && u->path_ == path_;
  }

 private:
  std::string path_;
};

// Serves as the type test throughout this file: nullptr for non-host values and for host objects
// of other classes.
const File* as_file(const Value& v) { return v.is(Kind::Host) ? dynamic_cast<const File*>(v.obj()) : nullptr; }
const Url* as_url(const Value& v) { return v.is(Kind::Host) ? dynamic_cast<const Url*>(v.obj()) : nullptr; }

// The new File is adopted by the returned Value, which owns it from then on.
Value make_file(std::string path) { return Value::adopt(new File(std::move(path))); }

// The text after the last slash, or the whole path when there is none. "/a/b.txt" gives "b.txt",
// and "/" gives "".
std::string name_of(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Nil when the path has no slash or is "/". A slash at index 0 gives "/". So "/a" gives "/", "a/b"
// gives "a", and "b" gives nil.
Value parent_of(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos || p == "/") return {};
  return make_string(slash == 0 ? "/" : p.substr(0, slash));
}

// An empty path is never passed to stat, so File("") neither exists nor is a directory.
bool stat_path(const std::string& p, struct stat* st) { return !p.empty() && ::stat(p.c_str(), st) == 0; }

// Answers false when p already exists. Otherwise it creates missing ancestors first and answers
// whether the final mkdir of p succeeded; the ancestors' own results are not checked. With only
// "a" present, "a/b/c" recurses to create "a/b", then makes "a/b/c" and answers true.
bool make_dirs(const std::string& p) {
  struct stat st {};
  if (stat_path(p, &st)) return false;
  Value parent = parent_of(p);
  if (!parent.is_nil()) {
    std::string up(str_view(parent));
    if (!stat_path(up, &st)) make_dirs(up);
  }
  return ::mkdir(p.c_str(), 0777) == 0;
}

// An empty path lists ".". *ok reports whether opendir succeeded. "." and ".." are skipped. Names
// come in readdir's order, unsorted.
std::vector<std::string> list_dir(const std::string& p, bool* ok) {
  std::vector<std::string> names;
  DIR* d = ::opendir(p.empty() ? "." : p.c_str());
  *ok = d != nullptr;
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// Matches (File. s) with a string, or (File. parent child) with a string child and a nil, string
// or File parent. A nil parent gives the child alone, and an empty parent gives "/child". Any
// other argument shape answers false and leaves *out unset.
bool file_construct(Args a, Value* out) {
  auto text = [](const Value& v) -> std::optional<std::string> {
    if (v.is(Kind::String)) return std::string(str_view(v));
    if (const File* f = as_file(v)) return f->path();
    return std::nullopt;
  };
  if (a.size() == 1 && a[0].is(Kind::String)) {
    *out = make_file(std::string(str_view(a[0])));
    return true;
  }
  if (a.size() == 2 && a[1].is(Kind::String) && (a[0].is_nil() || text(a[0]))) {
    std::string child(str_view(a[1]));
    if (a[0].is_nil()) {
      *out = make_file(child);
    } else {
      std::string parent = *text(a[0]);
      *out = make_file(parent.empty() ? "/" + child : parent + "/" + child);
    }
    return true;
  }
  // A lone nil argument raises the NullPointerException text JVM's File constructor gives.
  if (a.size() == 1 && a[0].is_nil()) rt::throw_null_pointer("Cannot invoke \"String.length()\" because \"pathname\" is null");
  return false;
}

// Dispatches on the method name and argument count. Each branch assigns *out and answers true
// through the comma operator. Answers false when the target is not a File or no branch matches.
bool file_call(const Value& target, std::string_view m, Args a, Value* out) {
  if (!as_file(target)) return false;
  const std::string& p = as_file(target)->path();
  struct stat st {};
  if (a.empty()) {
    if (m == "getName") return *out = make_string(name_of(p)), true;
    if (m == "getPath" || m == "toString") return *out = make_string(p), true;
    if (m == "getParent") return *out = parent_of(p), true;
    if (m == "getParentFile") {
      Value parent = parent_of(p);
      *out = parent.is_nil() ? Value() : make_file(std::string(str_view(parent)));
      return true;
    }
    // stat follows symbolic links, so these checks describe the link's target.
    if (m == "exists") return *out = Value::boolean(stat_path(p, &st)), true;
    if (m == "isDirectory") return *out = Value::boolean(stat_path(p, &st) && S_ISDIR(st.st_mode)), true;
    if (m == "isFile") return *out = Value::boolean(stat_path(p, &st) && S_ISREG(st.st_mode)), true;
    if (m == "isAbsolute") return *out = Value::boolean(!p.empty() && p[0] == '/'), true;
    if (m == "isHidden") return *out = Value::boolean(name_of(p).starts_with(".")), true;
    if (m == "canRead") return *out = Value::boolean(!p.empty() && ::access(p.c_str(), R_OK) == 0), true;
    if (m == "canWrite") return *out = Value::boolean(!p.empty() && ::access(p.c_str(), W_OK) == 0), true;
    // Answers 0 for directories and for paths that stat cannot reach.
    if (m == "length")
      return *out = Value::integer(stat_path(p, &st) && !S_ISDIR(st.st_mode) ? st.st_size : 0), true;
    // Milliseconds since the epoch from st_mtim: 1.5 s gives 1000 + 500000000/1000000 = 1500.
    // Answers 0 when stat fails.
    if (m == "lastModified")
      return *out = Value::integer(stat_path(p, &st) ? int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000
                                                     : 0),
             true;
    if (m == "getAbsolutePath") return *out = make_string(absolute(p)), true;
    if (m == "getAbsoluteFile") return *out = make_file(absolute(p)), true;
    // realpath resolves symbolic links and "..". When it fails, for example on a missing file, the
    // absolute path is used as is.
    if (m == "getCanonicalPath" || m == "getCanonicalFile") {
      std::string abs = absolute(p);
      char buf[PATH_MAX];
      std::string canon = ::realpath(abs.c_str(), buf) ? std::string(buf) : abs;
      *out = m == "getCanonicalPath" ? make_string(canon) : make_file(canon);
      return true;
    }
    if (m == "mkdir") return *out = Value::boolean(!p.empty() && ::mkdir(p.c_str(), 0777) == 0), true;
    // Goes through make_dirs, so an existing directory answers false.
    if (m == "mkdirs") return *out = Value::boolean(!p.empty() && make_dirs(p)), true;
    // Directories go to rmdir and everything else to unlink. A path that stat cannot reach is
    // unlinked.
    if (m == "delete") {
      bool dir = stat_path(p, &st) && S_ISDIR(st.st_mode);
      return *out = Value::boolean(!p.empty() && (dir ? ::rmdir(p.c_str()) : ::unlink(p.c_str())) == 0), true;
    }
    if (m == "createNewFile") {
      // O_EXCL makes check-and-create one step. An existing file answers false, and any other
      // failure throws through io_error.
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 && errno != EEXIST) io_error(p, errno);
      if (fd >= 0) ::close(fd);
      return *out = Value::boolean(fd >= 0), true;
    }
    if (m == "list" || m == "listFiles") {
      bool ok = false;
      std::vector<std::string> names = list_dir(p, &ok);
      // Answers nil unless opendir succeeded and the path stats as a directory. Otherwise gives a
      // vector of names for list, or of Files under p for listFiles.
      if (!ok || !(stat_path(p, &st) && S_ISDIR(st.st_mode))) return *out = Value(), true;
      std::vector<Value> items;
      for (const std::string& n : names) items.push_back(m == "list" ? make_string(n) : make_file(p + "/" + n));
      *out = make_vector(items);
      return true;
    }
    // toURI and toURL both give the same file: Url of the absolute path.
    if (m == "toURI" || m == "toURL") return *out = Value::adopt(new Url(absolute(p))), true;
    if (m == "hashCode") return *out = Value::integer(target.obj()->compute_hash()), true;
  }
  // The argument must be a File, or a ClassCastException-style error is raised. The answer is
  // rename(2)'s success.
  if (a.size() == 1 && m == "renameTo") {
    const File* to = as_file(a[0]);
    if (!to) throw_cannot_cast(a[0], "java.io.File");
    return *out = Value::boolean(::rename(p.c_str(), to->path().c_str()) == 0), true;
  }
  if (a.size() == 1 && m == "equals") return *out = Value::boolean(target == a[0]), true;
  return false;
}

// The string form of a File is its normalized path.
bool file_to_string(const Value& v, std::string& out) {
  if (!as_file(v)) return false;
  out += as_file(v)->path();
  return true;
}

// Answers only zero-argument methods. getPath gives the bare path, while toString and
// toExternalForm prefix "file:", as in "file:/tmp/x".
bool url_call(const Value& target, std::string_view m, Args a, Value* out) {
  if (!as_url(target)) return false;
  const std::string& p = as_url(target)->path();
  if (!a.empty()) return false;
  if (m == "getPath" || m == "getFile") return *out = make_string(p), true;
  if (m == "getProtocol") return *out = make_string("file"), true;
  if (m == "toString" || m == "toExternalForm") return *out = make_string("file:" + p), true;
  return false;
}

bool url_to_string(const Value& v, std::string& out) {
  if (!as_url(v)) return false;
  out += "file:" + as_url(v)->path();
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Readers and writers over files

// A whole file's text, read when opened (java.io.BufferedReader).
class TextInput final : public rt::InputReader {
 public:
  // Holds the whole decoded file. Reading only walks pos_ forward.
  explicit TextInput(std::string text) : text_(std::move(text)) {}
  int32_t read_char() override {
    std::lock_guard lock(mutex_);
    // -2 means the pushback slot is empty. -1 cannot serve, because it is the end-of-input value
    // read_char returns.
    if (pushed_ != -2) {
      int32_t c = pushed_;
      pushed_ = -2;
      return c;
    }
    if (pos_ >= text_.size()) return -1;
    unsigned char b = text_[pos_];
    // Takes the sequence length from the lead byte: below 0x80 is 1, 110xxxxx is 2, 1110xxxx is 3
    // and 11110xxx is 4. Any other byte is taken alone as its own value.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // 0x7f >> len keeps the lead byte's payload bits. For "é" (C3 A9), len is 2, the lead gives
    // 0x03, and the loop then gives (0x03 << 6) | 0x29 = 0xE9.
    char32_t c = len == 1 ? b : b & (0x7f >> len);
    // A sequence cut off by the end of the text stops taking bytes early, but pos_ still advances
    // by the full len.
    for (int i = 1; i < len && pos_ + i < text_.size(); ++i) c = (c << 6) | (text_[pos_ + i] & 0x3f);
    pos_ += len;
    return static_cast<int32_t>(c);
  }
  // One slot only: a second unread before a read replaces the first.
  void unread(int32_t c) override {
    std::lock_guard lock(mutex_);
    pushed_ = c;
  }
  std::string_view type_name() const override { return "java.io.BufferedReader"; }

 private:
  // Guards pos_ and pushed_, so concurrent reads take distinct characters.
  std::mutex mutex_;
  std::string text_;
  size_t pos_ = 0;
  int32_t pushed_ = -2;
};

// A file opened for writing (java.io.BufferedWriter): buffered, flushed on flush and close, closed on close.
class FileOutput final : public rt::Writer {
 public:
  // Takes ownership of fd. close or the destructor releases it.
  explicit FileOutput(int fd) : fd_(fd) {}
  // Closes on destruction, swallowing any error from the final flush.
  ~FileOutput() override {
    try {
      close();
    } catch (...) {
    }
  }
  // Adds to the buffer and writes it out once it reaches 64 KiB. After close, every write raises
  // "Stream closed".
  void write(std::string_view utf8) override {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) rt::throw_error("java.io.IOException", "Stream closed");
    buf_ += utf8;
    if (buf_.size() >= 65536) flush_locked();
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    flush_locked();
  }
  // Flushes, then closes the descriptor. A second call returns at once because fd_ is -1.
  void close() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    flush_locked();
    ::close(fd_);
    fd_ = -1;
  }
  std::string_view type_name() const override { return bytes_ ? "java.io.BufferedOutputStream" : "java.io.BufferedWriter"; }
  // Set by output-stream to mark a byte stream. It changes the class name and enables write of a
  // single int.
  bool bytes_ = false;

 private:
  // Runs with mutex_ already held. Nothing happens once closed or when the buffer is empty.
  void flush_locked() {
    if (fd_ < 0 || buf_.empty()) return;
    std::string out = std::move(buf_);
    buf_.clear();
    write_all(fd_, out);
  }
  int fd_;
  std::mutex mutex_;
  std::string buf_;
};

// A file's bytes, read when opened (java.io.BufferedInputStream).
class ByteInput final : public Object {
 public:
  explicit ByteInput(std::string bytes) : Object(Kind::Host, 0), bytes_(std::move(bytes)) {}
  // The next byte as 0–255, or -1 at the end.
  int read() {
    std::lock_guard lock(mutex_);
    return pos_ < bytes_.size() ? static_cast<unsigned char>(bytes_[pos_++]) : -1;
  }
  // Hands over every byte not yet read and moves pos_ to the end, so a later read gives -1.
  std::string rest() {
    std::lock_guard lock(mutex_);
    std::string out = bytes_.substr(std::min(pos_, bytes_.size()));
    pos_ = bytes_.size();
    return out;
  }
  int64_t available() {
    std::lock_guard lock(mutex_);
    return static_cast<int64_t>(bytes_.size() - std::min(pos_, bytes_.size()));
  }
  std::string_view type_name() const override { return "java.io.BufferedInputStream"; }

 private:
  std::mutex mutex_;
  std::string bytes_;
  size_t pos_ = 0;
};

// Values hand out const objects. The const_cast lets the stream calls change the writer's buffer
// and the input's position.
FileOutput* as_file_output(const Value& v) {
  return v.is(Kind::Host) ? dynamic_cast<FileOutput*>(const_cast<Object*>(v.obj())) : nullptr;
}
ByteInput* as_byte_input(const Value& v) {
  return v.is(Kind::Host) ? dynamic_cast<ByteInput*>(const_cast<Object*>(v.obj())) : nullptr;
}

// Serves any input reader, but only zero-argument methods. close does nothing, because the whole
// text is already in memory.
bool reader_call(const Value& target, std::string_view m, Args a, Value* out) {
  if (!rt::is_input(target) || !a.empty()) return false;
  rt::InputReader& in = rt::as_input(target);
  if (m == "readLine") {
    std::optional<std::string> line = in.read_line();
    return *out = line ? make_string(*line) : Value(), true;
  }
  if (m == "read") return *out = Value::integer(in.read_char()), true;
  if (m == "close") return *out = Value(), true;
  // Peeks by reading one character and unreading it, which uses the reader's pushback. Answers
  // false only at the end of input.
  if (m == "ready") {
    int32_t c = in.read_char();
    if (c >= 0) in.unread(c);
    return *out = Value::boolean(c >= 0), true;
  }
  return false;
}

// (BufferedReader. rdr): kelp's readers already read lines.
bool wrap_reader(Args a, Value* out) {
  // Accepts one or two arguments and answers the same reader; a second argument is not used.
  if (a.empty() || !rt::is_input(a[0]) || a.size() > 2) return false;
  *out = a[0];
  return true;
}

// (PushbackReader. rdr): the reader itself under its own class, which counts no lines, so that read and
// clojure.edn/read report what goes wrong in it as they do for a plain java.io.PushbackReader.
class PushbackInput final : public rt::InputReader {
 public:
  // Forwards every read, unread and line read to the inner reader. Only the class name differs.
  explicit PushbackInput(Value inner) : inner_(std::move(inner)) {}
  int32_t read_char() override { return rt::as_input(inner_).read_char(); }
  void unread(int32_t c) override { rt::as_input(inner_).unread(c); }
  std::optional<std::string> read_line() override { return rt::as_input(inner_).read_line(); }
  std::string_view type_name() const override { return "java.io.PushbackReader"; }

 private:
  Value inner_;
};

bool pushback_reader(Args a, Value* out) {
  if (a.empty() || !rt::is_input(a[0]) || a.size() > 2) return false;
  *out = Value::adopt(new PushbackInput(a[0]));
  return true;
}

bool output_call(const Value& target, std::string_view m, Args a, Value* out) {
  FileOutput* w = as_file_output(target);
  if (!w) return false;
  // newLine writes "\n" through the buffer, whatever the platform.
  if (m == "close" && a.empty()) return w->close(), *out = Value(), true;
  if (m == "newLine" && a.empty()) return w->write("\n"), *out = Value(), true;
  // Only byte streams take (.write n), and they keep its low 8 bits: 321 & 0xff = 65, which writes
  // "A".
  if (w->bytes_ && m == "write" && a.size() == 1 && a[0].is_int()) {
    char b = static_cast<char>(a[0].as_int() & 0xff);
    w->write(std::string_view(&b, 1));
    return *out = Value(), true;
  }
  return false;
}

// Answers only zero-argument methods. close does nothing, because the bytes are already in memory.
bool byte_input_call(const Value& target, std::string_view m, Args a, Value* out) {
  ByteInput* in = as_byte_input(target);
  if (!in || !a.empty()) return false;
  if (m == "read") return *out = Value::integer(in->read()), true;
  if (m == "available") return *out = Value::integer(in->available()), true;
  if (m == "close") return *out = Value(), true;
  return false;
}

// ---------------------------------------------------------------------------------------------------------------
// clojure.java.io's natives

// The path a file-like argument names: a string, a File or a file: URL.
std::optional<std::string> path_of(const Value& x) {
  if (x.is(Kind::String)) {
    std::string_view s = str_view(x);
    // One "file:" prefix is stripped, so "file:/tmp/x" names "/tmp/x". Other strings are taken as
    // paths as they stand.
    if (s.starts_with("file:")) s.remove_prefix(5);
    return std::string(s);
  }
  if (const File* f = as_file(x)) return f->path();
  if (const Url* u = as_url(x)) return u->path();
  return std::nullopt;
}

// Raises IllegalArgumentException naming <nil> or the printed value when x names no path.
std::string need_path(const Value& x, std::string_view what) {
  if (auto p = path_of(x)) return *p;
  if (x.is_nil()) rt::throw_illegal_argument("Cannot open <nil> as " + std::string(what) + ".");
  rt::throw_illegal_argument("Cannot open <" + pr_str(x) + "> as " + std::string(what) + ".");
}

// Scans the trailing options as key/value pairs and answers the truthiness of the first value
// under key. An absent key, or a key with no value after it, answers false.
bool option(Args opts, std::string_view key) {
  for (size_t i = 0; i + 1 < opts.size(); i += 2)
    if (opts[i] == keyword(key)) return opts[i + 1].truthy();
  return false;
}

// (as-file x): nil, a File itself, or the File a string or file: URL names.
Value as_file_fn(Args a) {
  // Nil and Files come back as they are. Urls and strings become Files, and anything else raises
  // the protocol error clojure.java.io gives.
  if (a[0].is_nil() || as_file(a[0])) return a[0];
  if (const Url* u = as_url(a[0])) return make_file(u->path());
  if (a[0].is(Kind::String)) return make_file(std::string(str_view(a[0])));
  rt::throw_illegal_argument("No implementation of method: :as-file of protocol: #'clojure.java.io/Coercions "
                             "found for class: " + rt::host::to_string(rt::host::class_of(a[0])).substr(6));
}

// (file-child parent child): child must be relative, as JVM's clojure.java.io/file insists.
Value file_child(Args a) {
  // The child is converted and checked before the parent, so an absolute child fails whatever the
  // parent is. A nil parent gives the child alone, and an empty parent path joins as "/child".
  Value child = as_file_fn(a.subspan(1, 1));
  const std::string& c = as_file(child)->path();
  if (!c.empty() && c[0] == '/') rt::throw_illegal_argument(c + " is not a relative path");
  Value parent = as_file_fn(a.subspan(0, 1));
  if (parent.is_nil()) return child;
  const std::string& p = as_file(parent)->path();
  return make_file(p.empty() ? "/" + c : p + "/" + c);
}

// Readers come back as they are. A byte stream becomes a text reader over its remaining bytes,
// which consumes them. Anything else must name a file, which is read whole at once; options are
// not used.
Value reader_fn(Args a) {
  if (rt::is_input(a[0])) return a[0];
  if (ByteInput* in = as_byte_input(a[0])) return Value::adopt(new TextInput(in->rest()));
  return Value::adopt(new TextInput(read_file(need_path(a[0], "a Reader"))));
}

// An existing writer comes back as it is. Otherwise the named file is opened, truncating it unless
// :append is truthy.
Value writer_fn(Args a) {
  if (rt::is_writer(a[0])) return a[0];
  std::string path = need_path(a[0], "a Writer");
  return Value::adopt(new FileOutput(open_for_writing(path, option(a.subspan(1), "append"))));
}

// An existing byte input comes back as it is. Otherwise the whole file is read into memory now.
Value input_stream_fn(Args a) {
  if (as_byte_input(a[0])) return a[0];
  return Value::adopt(new ByteInput(read_file(need_path(a[0], "an InputStream"))));
}

Value output_stream_fn(Args a) {
  // Only a byte-mode FileOutput is reused. Any other value, a text writer included, must name a
  // path through need_path.
  if (FileOutput* w = as_file_output(a[0]); w && w->bytes_) return a[0];
  std::string path = need_path(a[0], "an OutputStream");
  auto* out = new FileOutput(open_for_writing(path, option(a.subspan(1), "append")));
  out->bytes_ = true;
  return Value::adopt(out);
}

// Everything left in a source copy reads: a string's text, a file's bytes, what a reader or stream has left.
std::string drain(const Value& in) {
  // Checks in this order: string, byte input, reader, File. A reader is read to its end and
  // re-encoded as UTF-8.
  if (in.is(Kind::String)) return std::string(str_view(in));
  if (ByteInput* b = as_byte_input(in)) return b->rest();
  if (rt::is_input(in)) {
    rt::InputReader& r = rt::as_input(in);
    std::string out;
    for (int32_t c; (c = r.read_char()) >= 0;) append_utf8(out, static_cast<char32_t>(c));
    return out;
  }
  if (const File* f = as_file(in)) return read_file(f->path());
  rt::throw_illegal_argument("No method in multimethod 'do-copy' for dispatch value: [" +
                             rt::host::to_string(rt::host::class_of(in)).substr(6) + " ...]");
}

// Reads the whole input into memory before writing. A writer target is flushed after the write. A
// File target is truncated, and its descriptor is closed even when the write throws. Answers nil.
Value copy_fn(Args a) {
  std::string bytes = drain(a[0]);
  const Value& out = a[1];
  if (rt::is_writer(out)) {
    rt::as_writer(out).write(bytes);
    rt::as_writer(out).flush();
  } else if (const File* f = as_file(out)) {
    int fd = open_for_writing(f->path(), false);
    try {
      write_all(fd, bytes);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
  } else {
    rt::throw_illegal_argument("No method in multimethod 'do-copy' for dispatch value: [... " +
                               rt::host::to_string(rt::host::class_of(out)).substr(6) + "]");
  }
  return {};
}

// (resource name): the file of that name under the first source root holding one, as a file: URL; else nil.
Value resource_fn(Args a) {
  // Leading slashes are stripped, so "/a.clj" and "a.clj" find the same resource. The first source
  // root, in order, where the path stats (file or directory) wins.
  std::string name(string_arg(a[0]));
  while (name.starts_with("/")) name.erase(0, 1);
  for (const std::string& root : rt::loader::source_roots()) {
    std::string p = normalize(root + "/" + name);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return Value::adopt(new Url(absolute(p)));
  }
  return {};
}

// Answers false when the path has no parent, as with "x", or when the parent already exists
// (make_dirs). Otherwise answers whether creating it succeeded.
Value make_parents_fn(Args a) {
  Value parent = parent_of(need_path(a[0], "a File"));
  if (parent.is_nil()) return Value::boolean(false);
  return Value::boolean(make_dirs(std::string(str_view(parent))));
}

Value delete_file_fn(Args a) {
  std::string p = need_path(a[0], "a File");
  struct stat st {};
  bool dir = stat_path(p, &st) && S_ISDIR(st.st_mode);
  // A directory is removed with rmdir and anything else with unlink.
  if (!p.empty() && (dir ? ::rmdir(p.c_str()) : ::unlink(p.c_str())) == 0) return Value::boolean(true);
  // On failure, a truthy second argument is answered instead of throwing: (delete-file f :quiet)
  // gives :quiet.
  if (a.size() > 1 && a[1].truthy()) return a[1];
  rt::throw_error("java.io.IOException", "Couldn't delete " + p);
}

// (line-seq rdr): the lines of a reader, read as the sequence is walked.
Value line_seq_from(Value rdr) {
  // Reads one line now and defers the rest to a lazy seq that captures the reader. At the end of
  // input, answers nil.
  std::optional<std::string> line = rt::as_input(rdr).read_line();
  if (!line) return {};
  Value text = make_string(*line);
  return rt::cons(text, rt::make_lazy_seq([rdr]() { return line_seq_from(rdr); }));
}

Value line_seq(Args a) {
  if (!rt::is_input(a[0])) throw_cannot_cast(a[0], "java.io.BufferedReader");
  return line_seq_from(a[0]);
}

// ---------------------------------------------------------------------------------------------------------------
// clojure.java.shell

struct Child {
  // Stays -1 until run_process sets it after the child is reaped.
  int exit = -1;
  std::string out, err;
};

// Runs argv with the given input on its standard input, in dir (when not empty), with env (the whole environment,
// when given); collects its output until it exits.
Child run_process(const std::vector<std::string>& argv, const std::string& input, const std::string& dir,
                  const std::optional<std::vector<std::string>>& env) {
  // exec_pipe carries exec failures. Its write end is close-on-exec, so a successful exec closes
  // it and the parent's read sees 0 bytes, while a failed chdir or exec sends errno through it.
  int in_pipe[2], out_pipe[2], err_pipe[2], exec_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC) ||
      ::pipe2(exec_pipe, O_CLOEXEC))
    rt::throw_error("java.io.IOException", std::string("Cannot run program: ") + std::strerror(errno));
  // argv and envp pointer arrays are built before fork, so the child only points at memory that
  // already exists.
  std::vector<char*> args;
  for (const std::string& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const std::string& s : *env) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // Clears the inherited signal mask so the program starts with no blocked signals.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int e = 0;
    // A failed chdir skips exec and is reported through exec_pipe just like an exec failure.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) e = errno;
    if (!e) {
      if (env) environ = envp.data();
      ::execvp(args[0], args.data());
      e = errno;
    }
    // _exit skips atexit handlers and destructors in the forked copy. 127 is the status when exec
    // did not happen.
    ssize_t ignored = ::write(exec_pipe[1], &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(exec_pipe[1]);
  // Fork failed: every pipe end still open is closed before throwing.
  if (pid < 0) {
    int e = errno;
    ::close(in_pipe[1]), ::close(out_pipe[0]), ::close(err_pipe[0]), ::close(exec_pipe[0]);
    rt::throw_error("java.io.IOException", "Cannot run program \"" + argv[0] + "\": " + std::strerror(e));
  }
  // Blocks until the child either execs (0 bytes) or reports an errno (a full int).
  int exec_errno = 0;
  ssize_t got;
  do got = ::read(exec_pipe[0], &exec_errno, sizeof exec_errno);
  while (got < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  // A full int means the program never started. The child is reaped and IOException names the
  // program, the directory if one was given, and the errno.
  if (got == sizeof exec_errno) {
    ::close(in_pipe[1]), ::close(out_pipe[0]), ::close(err_pipe[0]);
    int status;
    ::waitpid(pid, &status, 0);
    std::string where = dir.empty() ? "" : " (in directory \"" + dir + "\")";
    rt::throw_error("java.io.IOException", "Cannot run program \"" + argv[0] + "\"" + where + ": error=" +
                                               std::to_string(exec_errno) + ", " + std::strerror(exec_errno));
  }
  Child c;
  ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  // Counts how many bytes of input have reached the child's stdin so far.
  size_t written = 0;
  int in_fd = in_pipe[1];
  // Empty input closes stdin at once, so the child sees end of input immediately.
  if (input.empty()) ::close(in_fd), in_fd = -1;
  // Each slot becomes -1 once its stream reaches end or fails. The loop runs until both stdout and
  // stderr are closed.
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&c.out, &c.err};
  try {
    while (fds[0] >= 0 || fds[1] >= 0) {
      pollfd p[3];
      int n = 0;
      // poll ignores negative descriptors, so closed slots stay in the array without effect.
      for (int i = 0; i < 2; ++i) p[n++] = {fds[i], POLLIN, 0};
      p[n++] = {in_fd, POLLOUT, 0};
      // The 100 ms timeout makes safe_point run regularly even while the child is silent. An
      // exception from safe_point lands in the catch below.
      int r = ::poll(p, n, 100);
      rt::safe_point();
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        ssize_t k = ::read(fds[i], buf, sizeof buf);
        if (k > 0) sinks[i]->append(buf, static_cast<size_t>(k));
        else if (k == 0 || errno != EINTR) ::close(fds[i]), fds[i] = -1;
      }
      if (in_fd >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t k = ::write(in_fd, input.data() + written, input.size() - written);
        if (k > 0) written += static_cast<size_t>(k);
        // stdin is closed once all input is written or on a hard error such as EPIPE after the
        // child exits. EAGAIN and EINTR just wait for the next poll.
        if ((k < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) ::close(in_fd), in_fd = -1;
      }
    }
  } catch (...) {
    // Interrupted: the child goes too, and is reaped.
    ::kill(pid, SIGKILL);
    // Closes whatever pipes are still open, then reaps the killed child before rethrowing.
    for (int fd : {fds[0], fds[1], in_fd})
      if (fd >= 0) ::close(fd);
    int status;
    ::waitpid(pid, &status, 0);
    throw;
  }
  if (in_fd >= 0) ::close(in_fd);
  int status = 0;
  // Retries waitpid across EINTR.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal death maps to 128 plus the signal number, so SIGKILL (9) gives 137.
  c.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return c;
}

// (sh* args opts): args the command and its arguments as strings, opts a map of :in :dir :env.
Value sh_fn(Args a) {
  std::vector<std::string> argv;
  // Each item of the command is turned into a string with to_str. An empty command raises
  // IllegalArgumentException.
  each_item(a[0], [&](const Value& s) { argv.push_back(to_str(s)); });
  if (argv.empty()) rt::throw_illegal_argument("sh needs a command");
  const Value& opts = a[1];
  auto opt = [&](std::string_view k) -> Value {
    const Value* v = opts.is_nil() ? nullptr : get(opts, keyword(k));
    return v ? *v : Value();
  };
  Value in = opt("in");
  // :in accepts anything drain reads: a string, byte input, reader or File.
  std::string input = in.is_nil() ? std::string() : drain(in);
  Value dir = opt("dir");
  std::string d = dir.is_nil() ? std::string() : need_path(dir, "a File");
  std::optional<std::vector<std::string>> env;
  // A map :env gives "k=v" pairs, with keyword keys taken by name without the colon; any other
  // collection gives its items as "K=V" strings. Either way it replaces the whole environment
  // rather than adding to it.
  if (Value e = opt("env"); !e.is_nil()) {
    env.emplace();
    if (e.has(MAP)) {
      e.obj()->each_entry([&](const Value& k, const Value& v) {
        env->push_back((is_keyword(k) ? std::string(k.as<Keyword>().name()) : to_str(k)) + "=" + to_str(v));
        return true;
      });
    } else {
      each_item(e, [&](const Value& s) { env->push_back(to_str(s)); });
    }
  }
  Child c = run_process(argv, input, d, env);
  return make_map({keyword("exit"), Value::integer(c.exit), keyword("out"), make_string(c.out), keyword("err"),
                   make_string(c.err)});
}

}  // namespace

// Reads the whole file in 64 KiB chunks, calling safe_point after each chunk. A directory raises
// FileNotFoundException with "Is a directory". The descriptor is closed before any error is
// raised.
std::string read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) io_error(path, errno);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    io_error(path, EISDIR);
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      io_error(path, e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    rt::safe_point();
  }
  ::close(fd);
  return text;
}

void install_lib_io(rt::Namespace* ns) {
  using rt::host::ClassExtension;
  // Each entry gives the class name, its parent class, a constructor hook, a method hook, a
  // nullptr, and a string hook last; nullptr marks a hook a class does not have.
  rt::host::add_class({"java.io.File", "java.lang.Object", file_construct, file_call, nullptr, file_to_string});
  rt::host::add_class({"java.net.URL", "java.lang.Object", nullptr, url_call, nullptr, url_to_string});
  rt::host::add_class({"java.io.BufferedReader", "java.io.Reader", wrap_reader, reader_call, nullptr, nullptr});
  rt::host::add_class({"java.io.PushbackReader", "java.io.Reader", pushback_reader, reader_call, nullptr, nullptr});
  rt::host::add_class({"clojure.lang.LineNumberingPushbackReader", "java.io.PushbackReader", nullptr, reader_call,
                       nullptr, nullptr});
  rt::host::add_class({"java.io.BufferedWriter", "java.io.Writer", nullptr, output_call, nullptr, nullptr});
  rt::host::add_class({"java.io.OutputStream", "java.lang.Object", nullptr, nullptr, nullptr, nullptr});
  rt::host::add_class({"java.io.BufferedOutputStream", "java.io.OutputStream", nullptr, output_call, nullptr, nullptr});
  rt::host::add_class({"java.io.InputStream", "java.lang.Object", nullptr, nullptr, nullptr, nullptr});
  rt::host::add_class({"java.io.BufferedInputStream", "java.io.InputStream", nullptr, byte_input_call, nullptr,
                       nullptr});

  defn(ns, "as-file", 1, 1, as_file_fn, {"([x])", "The java.io.File x names."});
  defn(ns, "file-child", 2, 2, file_child, {"([parent child])", "The file child (relative) under parent."});
  defn(ns, "reader", 1, -1, reader_fn, {"([x & opts])", "A reader over x."});
  defn(ns, "writer", 1, -1, writer_fn, {"([x & opts])", "A writer to x; :append true adds to its end."});
  defn(ns, "input-stream", 1, -1, input_stream_fn, {"([x & opts])", "A byte stream over x."});
  defn(ns, "output-stream", 1, -1, output_stream_fn, {"([x & opts])", "A byte stream to x."});
  defn(ns, "copy", 2, -1, copy_fn, {"([input output & opts])", "Copies input to output."});
  defn(ns, "resource", 1, 1, resource_fn, {"([name])", "The URL of a resource on the source roots, or nil."});
  defn(ns, "make-parents", 1, 1, make_parents_fn, {"([f])", "Creates the parent folders of f."});
  defn(ns, "delete-file", 1, 2, delete_file_fn, {"([f] [f silently])", "Deletes f."});
  defn(ns, "sh", 2, 2, sh_fn, {"([args opts])", "Runs a process, answering {:exit :out :err}."});
  // line-seq is defined in clojure.core only when nothing of that name is interned there yet.
  if (rt::core_vars().core->find_interned(symbol("line-seq")).is_nil())
    defn(rt::core_vars().core, "line-seq", 1, 1, line_seq,
         {"([rdr])", "Returns the lines of text from rdr as a lazy sequence of strings.\n  rdr must implement "
                     "java.io.BufferedReader."});
}

}  // namespace kelp::lib
