/*
 * Runs a candidate plugin in a separate check process and turns what that process prints into a
 * Result. check makes a fresh folder under the temp directory and writes the request and the
 * candidate into it with write_new. It starts the program with credential-like variables withheld
 * and collects both output pipes with read_output until they close or the deadline passes. On an
 * overrun or a stuck child, kill_tree ends the whole process tree. parse_result finds the last
 * marker pair in the output, and is_result checks its shape. A clean pass removes the folder; any
 * other outcome keeps it with a log, and prune_kept caps how many such folders remain.
 */
#include "orrery/plugins/isolated.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"
#include "kelp/rt/throwable.hpp"
#include "orrery/app/fd.hpp"
#include "orrery/app/process.hpp"
#include "orrery/plugins/checker.hpp"
#include "orrery/plugins/visible.hpp"
#include "orrery/plugins/data.hpp"

// The process environment, walked by check to find variables whose names look like credentials.
extern char** environ;

namespace orrery::plugins::isolated {

namespace fs = std::filesystem;
using kelp::Value;
using Clock = std::chrono::steady_clock;

using data::field;
using data::items;
using data::text_of;

namespace {

Value kw(std::string_view name) { return kelp::keyword(name); }
// Turns an errno value into its generic-category message, for use in problem sentences.
std::string reason_of(int err) { return std::error_code(err, std::generic_category()).message(); }

// A missing value counts as valid because problems and warnings are optional in a result; a
// present one must be a vector whose every element is a string.
bool is_string_vector(const Value* v) {
  if (!v) return true;
  if (!v->is(kelp::Kind::Vector)) return false;
  for (const Value& x : items(*v))
    if (!x.is(kelp::Kind::String)) return false;
  return true;
}

// A missing value is allowed; a present one must be a map whose every entry pairs a keyword key
// with an integer, the {command-id ms} shape kept in Result::timings.
bool is_timings(const Value* v) {
  if (!v) return true;
  if (!kelp::is_map(*v)) return false;
  for (const Value& e : items(*v)) {
    std::vector<Value> kv = items(e);
    if (!kelp::is_keyword(kv[0]) || !kv[1].is_int()) return false;
  }
  return true;
}

// A pass's plugin summary must be a map with all six listed keys; extra keys are not refused.
bool is_summary(const Value* v) {
  if (!v || !kelp::is_map(*v)) return false;
  for (std::string_view k : {"id", "doc", "effects", "commands", "bindings", "hooks"})
    if (!kelp::contains(*v, kw(k))) return false;
  return true;
}

// Checks the whole shape before check reads any field: ok? must be a boolean, the optional
// collections must be well typed, and ok? must agree with the rest. For example {:ok? true
// :problems ["x"] ...} is refused because a pass may carry no problems, and {:ok? false :plugin
// {...}} is refused because only a pass may carry a summary.
bool is_result(const Value& r) {
  if (!kelp::is_map(r)) return false;
  const Value* ok = kelp::get(r, kw("ok?"));
  if (!ok || !ok->is_bool()) return false;
  const Value* problems = kelp::get(r, kw("problems"));
  if (!is_string_vector(problems) || !is_string_vector(kelp::get(r, kw("warnings"))) ||
      !is_timings(kelp::get(r, kw("timings"))))
    return false;
  const Value* plugin = kelp::get(r, kw("plugin"));
  if (ok->as_bool()) return (!problems || kelp::count(*problems) == 0) && is_summary(plugin);
  return !plugin || plugin->is_nil();
}

// Passes each string through visible::shown before it can reach the user; a missing value gives an
// empty list.
std::vector<std::string> strings_of(const Value* v) {
  std::vector<std::string> out;
  if (v)
    for (const Value& x : items(*v)) out.push_back(visible::shown(kelp::str_view(x)));
  return out;
}

// The last few lines of the output, shown safely.
std::string last_lines(std::string_view output, size_t count = 6) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.remove_suffix(1);
  // Walks back from the end and counts newlines. With output "a\nb\nc" and count 2, start stops at
  // the first newline, and the tail is "b\nc".
  size_t start = output.size();
  for (size_t seen = 0; start > 0 && seen < count;) {
    --start;
    if (output[start] == '\n') ++seen;
  }
  // When the walk reached the beginning, the whole text is kept; otherwise the newline at start is
  // skipped.
  std::string_view tail = output.substr(start == 0 ? 0 : start + 1);
  // Caps the tail at its last 2000 bytes, so one very long line can't flood the problem sentence.
  if (tail.size() > 2000) tail = tail.substr(tail.size() - 2000);
  // Empty output, or output made only of line breaks, reads as (nothing).
  return tail.empty() ? std::string("(nothing)") : visible::shown(tail);
}

// Resolves the running executable through /proc/self/exe and looks for orrery-bin in the same
// folder. If the link can't be read, the empty path makes check report the candidate as unchecked.
fs::path default_program() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path() / "orrery-bin";
}

// Only an absolute TMPDIR is used; an unset, empty or relative one falls back to /tmp.
fs::path default_temp() {
  const char* t = std::getenv("TMPDIR");
  return t && *t == '/' ? fs::path(t) : fs::path("/tmp");
}

// Creates the file exclusively with mode 0600 and refuses an existing name or a symlink, so check
// writes only into files it just made. A short write is continued and EINTR is retried. Any other
// failure, or a write of zero bytes, returns false and leaves errno for the caller.
bool write_new(const fs::path& path, std::string_view text) {
  app::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return false;
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Keeps the newest KEPT_FOLDERS kept check folders of ours under temp.
void prune_kept(const fs::path& temp) {
  // Each entry pairs a modification time with a path, so sorting on .first puts the newest first.
  std::vector<std::pair<fs::file_time_type, fs::path>> kept;
  std::error_code ec;
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    struct stat st {};
    // lstat does not follow a symlink named like our folders, and only directories owned by the
    // current user count.
    if (!name.starts_with(FOLDER_PREFIX) || ::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::getuid())
      continue;
    std::error_code tec;
    // On error the error_code overload of last_write_time returns file_time_type::min(), so such a
    // folder sorts as the oldest and is removed first.
    kept.emplace_back(fs::last_write_time(it->path(), tec), it->path());
  }
  // With KEPT_FOLDERS at 20, finding 23 kept folders removes the 3 oldest; at or below the cap
  // nothing is touched.
  if (kept.size() <= KEPT_FOLDERS) return;
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Removal errors go into ec and are ignored, so pruning is best effort.
  for (size_t i = KEPT_FOLDERS; i < kept.size(); ++i) fs::remove_all(kept[i].second, ec);
}

// The child's output, both streams, until both end, the child has ended a moment ago, or the deadline: keeps the
// last OUTPUT_MAX_BYTES. Answers whether the deadline passed first.
bool read_output(app::process::Process& child, Clock::time_point deadline, std::string& tail) {
  // A negative descriptor means that stream wasn't piped, so it starts out closed.
  int fds[2] = {child.stdout_fd(), child.stderr_fd()};
  bool open[2] = {fds[0] >= 0, fds[1] >= 0};
  // Records when the child was first seen to have exited; after that the loop only drains for a
  // short grace period.
  std::optional<Clock::time_point> ended;
  char buf[65536];
  while (open[0] || open[1]) {
    const auto now = Clock::now();
    // The deadline is tested first, so it wins over a finished or draining child; on true the
    // caller kills the tree.
    if (now >= deadline) return true;
    if (!ended && child.exit_code()) ended = now;
    // A descendant that kept the pipes would hold them open for ever after the child's end.
    if (ended && now - *ended > std::chrono::milliseconds(300)) break;
    // Only streams still open are polled, packed to the front of p so that n counts them.
    pollfd p[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i)
      if (open[i]) p[n++] = {fds[i], POLLIN, 0};
    // Waits at most 50 ms so that exit and deadline are checked often. The +1 makes a remaining
    // 0.4 ms become a 1 ms wait instead of a zero-timeout spin.
    int wait = static_cast<int>(std::min<int64_t>(
        50, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
    int r = ::poll(p, n, wait);
    // On EINTR every revents is still 0 from initialisation, so the loop below reads nothing and
    // the outer loop polls again; any other poll error stops reading and reports no overrun.
    if (r < 0 && errno != EINTR) break;
    for (nfds_t k = 0; k < n; ++k) {
      // POLLHUP and POLLERR also lead to a read, so that end of file or an error closes the
      // stream.
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(p[k].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero bytes means end of file, and other read errors also close the stream. The index comes
      // from the descriptor because p is packed.
      if (got <= 0) {
        open[p[k].fd == fds[0] ? 0 : 1] = false;
        continue;
      }
      tail.append(buf, static_cast<size_t>(got));
      // Trimming only after the text doubles keeps erases rare: with the 1 MiB cap, once tail
      // passes 2 MiB its front is cut back to the newest 1 MiB.
      if (tail.size() > 2 * OUTPUT_MAX_BYTES) tail.erase(0, tail.size() - OUTPUT_MAX_BYTES);
    }
  }
  // A final trim, so the caller gets at most OUTPUT_MAX_BYTES of the newest bytes.
  if (tail.size() > OUTPUT_MAX_BYTES) tail.erase(0, tail.size() - OUTPUT_MAX_BYTES);
  return false;
}

// Stops the child so that nothing below it can move away, kills everything below it, then the child.
void kill_tree(app::process::Process& child) {
  child.signal(SIGSTOP);
  app::process::kill_descendants(child.pid());
  // Both the process group and the child receive SIGKILL; SIGKILL ends a process even while it is
  // stopped.
  child.signal_group(SIGKILL);
  child.signal(SIGKILL);
}

// A failed Result holding one sentence; ok stays false by default.
Result problem(std::string sentence) {
  Result r;
  r.problems.push_back(std::move(sentence));
  return r;
}

}  // namespace

// The name is upper-cased, so matching ignores case. It is then tested for any listed part
// anywhere in it, for KEY alone, and for the _KEY, _PASS and _PAT endings. API_TOKEN matches
// through TOKEN, and MY_KEY through _KEY, but MONKEY matches nothing.
bool is_credential_name(std::string_view name) {
  std::string up(name);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char* const parts[] = {"TOKEN",      "SECRET", "PASSWORD", "PASSWD",  "PASSPHRASE", "CREDENTIAL",
                                      "AUTH",       "COOKIE", "SESSION",  "APIKEY",  "ACCESS_KEY", "PRIVATE"};
  for (const char* p : parts)
    if (up.find(p) != std::string::npos) return true;
  return up == "KEY" || up.ends_with("_KEY") || up.ends_with("_PASS") || up.ends_with("_PAT");
}

// Finds the last start marker on a line of its own, then the first end marker after it, and reads
// the text between them as EDN.
std::variant<NoPair, NotAResult, Value> parse_result(std::string_view output) {
  const std::string start = "\n" + std::string(checker::MARKER_START) + "\n";
  const std::string end = "\n" + std::string(checker::MARKER_END);
  // The output may begin with the marker line itself.
  std::string padded = "\n" + std::string(output);
  // rfind takes the last start marker, so any earlier marker lines in the output are ignored.
  size_t at = padded.rfind(start);
  if (at == std::string::npos) return NoPair{};
  size_t body = at + start.size();
  // Searching from body - 1 lets the newline that ends the start marker line also open the end
  // marker, so an empty body still pairs. With "\nSTART\nEND", stop lands one before body and the
  // text is empty.
  size_t stop = padded.find(end, body - 1);
  if (stop == std::string::npos) return NoPair{};
  std::string_view text(padded.data() + body, stop < body ? 0 : stop - body);
  auto read = kelp::read_edn(text, {64, OUTPUT_MAX_BYTES});
  // Text that doesn't read, or reads as something other than a well-formed result, gives
  // NotAResult holding at most 600 bytes of it, passed through visible::shown.
  if (read && is_result(read.value())) return read.value();
  return NotAResult{visible::shown(text.substr(0, 600))};
}

// Works in order: find the program, make the folder, write the request and the candidate, spawn,
// collect output, kill if needed, wait, interpret. Every failure becomes a problem sentence, and
// the catch turns any exception into one, so the caller always gets a Result.
Result check(std::string_view source, std::string_view file_id, const Value& request, const Options& options) {
  try {
    const fs::path program = options.program.value_or(default_program());
    std::error_code ec;
    // A missing or non-executable program is not the candidate's fault, so unchecked is set and
    // the caller can tell the two cases apart.
    if (program.empty() || !fs::is_regular_file(program, ec) || ::access(program.c_str(), X_OK) != 0) {
      Result r = problem("there's no kelp to check it in, so it wasn't checked");
      r.unchecked = true;
      return r;
    }
    const fs::path temp = options.temp_dir.empty() ? default_temp() : options.temp_dir;
    // mkdtemp replaces the trailing XXXXXX in place, so afterwards pattern holds the created
    // folder's path.
    std::string pattern = (temp / (std::string(FOLDER_PREFIX) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return problem("the check's folder couldn't be made: " + reason_of(errno));
    // canonical resolves any symlinks in the temp path, so the child's working folder and every
    // file path share one real location.
    const fs::path dir = fs::canonical(pattern, ec);
    if (ec) return problem("the check's folder couldn't be made: " + ec.message());

    kelp::PrintOptions plain;
    // The map the child reads from REQUEST_FILE: the request, plus the file id and the load and
    // soak budgets.
    const std::string request_text = kelp::pr_str(
        kelp::make_map({kw("request"), request, kw("file-id"), kelp::make_string(file_id), kw("load-ms"),
                        Value::integer(options.load_ms), kw("soak-ms"), Value::integer(options.soak_ms)}),
        plain);
    // If either write fails, errno is captured before remove_all can change it.
    if (!write_new(dir / checker::REQUEST_FILE, request_text) || !write_new(dir / checker::CANDIDATE_FILE, source)) {
      std::string why = reason_of(errno);
      fs::remove_all(dir, ec);
      return problem("the check's folder couldn't be made: " + why);
    }

    app::process::Options po;
    po.cwd = dir;
    po.out = app::process::Output::pipe();
    po.err = app::process::Output::pipe();
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      std::string name(entry.substr(0, entry.find('=')));
      // Each credential-like name is entered with no value, so the child starts without that
      // variable.
      if (is_credential_name(name)) po.env[name] = std::nullopt;
    }
    auto spawned = app::process::spawn({program.string(), std::string(checker::MODE_ARG), dir.string()}, po);
    if (!spawned) {
      fs::remove_all(dir, ec);
      return problem("the isolated check couldn't run: " + spawned.failure().message);
    }
    app::process::Process& child = *spawned.value();
    std::string output;
    // The deadline counts from just after the spawn; read_output returns true only when the
    // deadline came first.
    const bool overran = read_output(child, Clock::now() + std::chrono::milliseconds(options.deadline_ms), output);
    if (overran) kill_tree(child);
    // After a kill the wait is one KILL_WAIT_MS; after a normal end it is five times that, giving
    // a child whose pipes closed time to exit. A child still running after that is killed and
    // waited on once more, and -1 stands for an exit code that never came.
    std::optional<int> code = child.wait_for(std::chrono::milliseconds(overran ? KILL_WAIT_MS : KILL_WAIT_MS * 5));
    if (!code) {
      kill_tree(child);
      code = child.wait_for(std::chrono::milliseconds(KILL_WAIT_MS));
    }
    const int exit = code.value_or(-1);

    Result r;
    // Starts true and is cleared only when a well-formed result came from a child that exited with
    // 0; every other path keeps the folder and the log.
    bool misbehaved = true;
    if (overran) {
      // Integer division: a 1500 ms deadline reads as 1 s.
      r.problems.push_back("the check didn't finish in " + std::to_string(options.deadline_ms / 1000) +
                           " s, so it was stopped");
    } else {
      auto parsed = parse_result(output);
      if (std::holds_alternative<NoPair>(parsed)) {
        r.problems.push_back("the check printed no result (exit " + std::to_string(exit) + "): " + last_lines(output));
      } else if (auto* bad = std::get_if<NotAResult>(&parsed)) {
        r.problems.push_back("the check printed a result that isn't one: " + bad->text);
      } else {
        const Value& v = std::get<Value>(parsed);
        // Dereferences without a check because is_result already required a boolean ok? and, when
        // ok? is true, a summary under plugin.
        r.ok = kelp::get(v, kw("ok?"))->as_bool();
        r.problems = strings_of(kelp::get(v, kw("problems")));
        r.warnings = strings_of(kelp::get(v, kw("warnings")));
        if (const Value* t = kelp::get(v, kw("timings"))) r.timings = *t;
        if (r.ok) r.plugin = *kelp::get(v, kw("plugin"));
        // A well-formed result followed by a non-zero exit still fails: the printed problems are
        // kept, but ok is cleared.
        misbehaved = exit != 0;
        if (misbehaved) {
          r.ok = false;
          r.problems.push_back("the check exited with " + std::to_string(exit) + " after printing its result");
        }
      }
    }
    // The summary is dropped so a failed Result never carries one. The folder stays, with the
    // captured output written to LOG_FILE and its path returned, and kept folders beyond the cap
    // are pruned.
    if (misbehaved) {
      r.ok = false;
      r.plugin = Value();
      write_new(dir / LOG_FILE, output);
      r.log = dir / LOG_FILE;
      prune_kept(temp);
    } else {
      // A clean pass leaves nothing behind in the temp directory.
      fs::remove_all(dir, ec);
    }
    return r;
  } catch (...) {
    return problem("the isolated check couldn't run: " + kelp::rt::current_exception_message());
  }
}

}  // namespace orrery::plugins::isolated
