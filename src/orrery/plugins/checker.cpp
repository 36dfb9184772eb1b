/*
 * Runs inside the checker process. It reads a request and a candidate source from a folder, runs
 * protocol::run_protocol on them, and writes the result as EDN between MARKER_START and MARKER_END
 * on standard output. It then kills the process's descendants and exits. Errors inside
 * check_folder become a map with :ok? false and one problem, so a failed check still prints a
 * marked result.
 */
#include "orrery/plugins/checker.hpp"

#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cstdio>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"
#include "kelp/rt/io.hpp"
#include "kelp/rt/throwable.hpp"
#include "orrery/app/process.hpp"
#include "orrery/app/text_file.hpp"
#include "orrery/plugins/protocol.hpp"

namespace orrery::plugins::checker {

namespace fs = std::filesystem;
using kelp::Value;

namespace {

// Caps both input files at 4 MiB (4194304 bytes) and also bounds the EDN reader.
constexpr size_t MAX_INPUT_BYTES = size_t(4) << 20;

Value kw(std::string_view name) { return kelp::keyword(name); }

Value strings(const std::vector<std::string>& xs) {
  std::vector<Value> out;
  for (const auto& x : xs) out.push_back(kelp::make_string(x));
  return kelp::make_vector(out);
}

// Matches the shape of a real result: :ok? false, one problem starting "the checker couldn't run:
// ", and no warnings.
Value failure(const std::string& why) {
  return kelp::make_map({kw("ok?"), Value::boolean(false), kw("problems"),
                         strings({"the checker couldn't run: " + why}), kw("warnings"), kelp::make_vector({})});
}

// A read failure throws with the file name and the system error message; check_folder's catch
// turns that into a failure map.
std::string read_input(const fs::path& path) {
  app::text_file::Bytes b = app::text_file::read_regular(path, MAX_INPUT_BYTES);
  if (!b.text)
    throw std::runtime_error(path.filename().string() + " couldn't be read: " +
                             std::error_code(b.error, std::generic_category()).message());
  return std::move(*b.text);
}

// Only a positive integer is used. A missing value, a non-integer, 0 or a negative number gives
// fallback, so :soak-ms 0 means protocol::SOAK_MS.
int64_t number_or(const Value& m, std::string_view k, int64_t fallback) {
  const Value* v = kelp::get(m, kw(k));
  return v && v->is_int() && v->as_int() > 0 ? v->as_int() : fallback;
}

}  // namespace

Value check_folder(const fs::path& dir) {
  try {
    auto request = kelp::read_edn(read_input(dir / REQUEST_FILE), {64, MAX_INPUT_BYTES});
    if (!request) return failure(std::string(REQUEST_FILE) + " isn't EDN: " + request.failure().message);
    const Value& r = request.value();
    // The request must be a map with a string :file-id, while :request is optional and passes nil
    // when absent.
    const Value* file_id = kelp::is_map(r) ? kelp::get(r, kw("file-id")) : nullptr;
    if (!file_id || !file_id->is(kelp::Kind::String)) return failure(std::string(REQUEST_FILE) + " names no :file-id");
    const Value* data = kelp::get(r, kw("request"));
    const std::string source = read_input(dir / CANDIDATE_FILE);
    protocol::Outcome o = protocol::run_protocol(source, kelp::str_view(*file_id), data ? *data : Value(),
                                                 number_or(r, "soak-ms", protocol::SOAK_MS),
                                                 number_or(r, "load-ms", protocol::LOAD_MS),
                                                 "orrery/plugins/" + std::string(kelp::str_view(*file_id)) + ".clj");
    std::vector<Value> timings;
    for (const auto& t : o.timings) {
      // Timings become a map keyed by command keyword, with a leading colon dropped first, so
      // ":wrap" gives :wrap.
      timings.push_back(kelp::keyword_from(t.command.starts_with(":") ? t.command.substr(1) : t.command));
      timings.push_back(Value::integer(t.ms));
    }
    Value out = kelp::make_map({kw("ok?"), Value::boolean(o.ok), kw("problems"), strings(o.problems), kw("warnings"),
                                strings(o.warnings), kw("timings"), kelp::make_map(timings)});
    // The :plugin summary is added only to a passing result.
    if (o.ok) out = kelp::assoc(out, kw("plugin"), protocol::summary(o.definition));
    return out;
  } catch (...) {
    return failure(kelp::rt::current_exception_message());
  }
}

// If printing the result throws, a failure map about the printing is printed instead. The leading
// newline puts MARKER_START on its own line even after stray output.
std::string result_text(const Value& result) {
  kelp::PrintOptions opts;
  opts.namespace_maps = false;
  std::string printed;
  try {
    printed = kelp::pr_str(result, opts);
  } catch (...) {
    printed = kelp::pr_str(failure("its result couldn't be printed: " + kelp::rt::current_exception_message()), opts);
  }
  return "\n" + std::string(MARKER_START) + "\n" + printed + "\n" + std::string(MARKER_END) + "\n";
}

void run(const fs::path& dir) {
#ifdef __linux__
  // Whatever the candidate starts stays below this process, even past a setsid and a double fork, so it can be found
  // and killed before the end.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
  // Kelp's and the C library's buffers are flushed after the check and before the result is
  // written, so no earlier output can land inside or after the marked block.
  std::string text = result_text(check_folder(dir));
  try {
    kelp::rt::out_flush();
  } catch (...) {
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Writes straight to the descriptor, looping over partial writes, and gives up on the first
  // error or zero-length write.
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Descendants are killed before _exit, which skips destructors and atexit handlers. The exit
  // status is 0 whatever the check found; the outcome is carried in the printed map.
  app::process::kill_descendants(::getpid());
  ::_exit(0);
}

}  // namespace orrery::plugins::checker
