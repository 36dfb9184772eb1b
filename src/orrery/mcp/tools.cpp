/*
 * Builds the tool table served to clients: definitions() gives each tool's name, description and
 * input schema, and make_tools wraps one shared Tools object whose call dispatches by tool name.
 * The evaluating tools pick a dialect and project for a path with selection_for, fetch or create a
 * cached accumulating evaluator for that selection's key, and run code through run_eval. run_eval
 * waits on a Pending shared with the evaluator's callbacks until a result, a cancellation or the
 * timeout arrives. An evaluator that ignores an interrupt past the grace is stopped, unregistered
 * and evicted from the cache. The remaining tools read files under a size limit and answer bracket
 * checks, documentation, completions and the project report, using the file's own definitions
 * alongside the runtime's.
 */
#include "orrery/mcp/tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "kelp/data/map.hpp"
#include "kelp/data/seq.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"
#include "kelp/read/reader.hpp"
#include "orrery/app/text_file.hpp"
#include "orrery/eval/console.hpp"
#include "orrery/eval/runtime_registry.hpp"
#include "orrery/eval/test_run.hpp"
#include "orrery/text/syntax.hpp"
#include "orrery/text/syntax_defs.hpp"

namespace orrery::mcp {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Wraps text as a Json string value, the form every map key and string field here takes.
Json str(std::string_view s) { return kelp::make_string(s); }

// A null pointer when args is not a map, so arguments that are not an object read as no arguments
// at all; callers also take a null pointer as an absent key.
const Json* arg(const Json& args, std::string_view k) {
  return kelp::is_map(args) ? kelp::get(args, str(k)) : nullptr;
}

// "" for an absent or non-string field, so a missing "status" never compares equal to "ok".
std::string text_at(const Json& map, std::string_view k) {
  const Json* v = arg(map, k);
  return v && v->is(kelp::Kind::String) ? std::string(kelp::str_view(*v)) : "";
}

// 0 unless the field holds an integer; a number stored as a floating-point value also gives 0.
int64_t int_at(const Json& map, std::string_view k) {
  const Json* v = arg(map, k);
  return v && v->is_int() ? v->as_int() : 0;
}

using eval::evaluator::ns_form_name;

}  // namespace

// args' string at k, blank or not; nothing when absent or null. Throws "Argument " k " must be a string." for any
// other value: a call that means something else is never read as one that gives nothing.
std::optional<std::string> optional_string(const Json& args, std::string_view k) {
  const Json* v = arg(args, k);
  // An explicit null counts as absent, so {"path": null} selects exactly as a call with no path.
  if (!v || v->is_nil()) return std::nullopt;
  if (!v->is(kelp::Kind::String)) throw std::runtime_error("Argument " + std::string(k) + " must be a string.");
  return std::string(kelp::str_view(*v));
}

namespace {

// True for the empty string too, since all_of holds on an empty range; required_string so rejects
// "". The unsigned char parameter keeps UTF-8 bytes above 127 from reaching isspace as negative
// values.
bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

// One property entry of a tool's input schema: its type and a description.
Json property(std::string_view type, std::string_view description) {
  return kelp::make_map({str("type"), str(type), str("description"), str(description)});
}

// The description of one tool with an object schema; required names the arguments a call must
// give, and an empty list leaves every argument optional, as for orrery_test, where ns may come
// from the file at path.
Json tool_def(std::string_view name, std::string_view description, std::vector<Prop> props,
              std::vector<std::string_view> required) {
  std::vector<Json> kvs;
  for (const Prop& p : props) {
    kvs.push_back(str(p.name));
    kvs.push_back(property(p.type, p.description));
  }
  std::vector<Json> req;
  for (std::string_view r : required) req.push_back(str(r));
  Json schema = kelp::make_map({str("type"), str("object"), str("properties"), kelp::make_map(kvs), str("required"),
                                kelp::make_vector(req)});
  return kelp::make_map({str("name"), str(name), str("description"), str(description), str("inputSchema"), schema});
}

namespace {

// The description shared by the tools whose path only selects the project.
inline constexpr std::string_view SELECTING_PATH = "A file or directory selecting the project.";

// Each description promises what the code enforces, for example the 50 completions that
// MAX_COMPLETIONS caps in completion_names.
std::vector<Json> definitions() {
  return {
      tool_def("orrery_eval",
               "Evaluate code as a REPL line in the project at path, in that project's dialect. Definitions persist "
               "between calls.",
               {{"code", "string", "The code to evaluate."},
                {"path", "string", "A file or directory selecting the project. Default: the server's directory."},
                TIMEOUT,
                MAX_OUTPUT},
               {"code"}),
      tool_def("orrery_run_file", "Run a file's text the way the Run button does, in the file's project.",
               {{"path", "string", "The file to run."}, TIMEOUT, MAX_OUTPUT}, {"path"}),
      tool_def("orrery_test",
               "Run a namespace's clojure.test tests, or one test, in the project's runtime. Reloads the test "
               "namespace from disk first. Answers counts and each failure's test, file, line, expected and actual. "
               "Kelp and JVM Clojure.",
               {{"ns", "string", "The test namespace. Optional when path is a test file."},
                {"test", "string", "One test's name in that namespace. Default: every test."},
                {"path", "string",
                 "A file or directory selecting the project. A test file here also names the namespace when ns is "
                 "absent."},
                TIMEOUT,
                MAX_OUTPUT},
               {}),
      tool_def("orrery_check_brackets",
               "Check brackets in text or in a file. Answers ok, or names the first unclosed or unmatched bracket "
               "and its line.",
               {{"text", "string", "The text to check."}, {"path", "string", "A file to check instead of text."}}, {}),
      tool_def("orrery_doc", "Documentation for a symbol in the project's runtime.",
               {{"symbol", "string", "The symbol to look up."}, {"path", "string", SELECTING_PATH}}, {"symbol"}),
      tool_def("orrery_complete", "Completion candidates for a symbol prefix, one per line, at most 50.",
               {{"prefix", "string", "The symbol prefix."}, {"path", "string", SELECTING_PATH}}, {"prefix"}),
      tool_def("orrery_project",
               "The dialect, runtime and project directory the other tools would use for path. Starts nothing.",
               {{"path", "string", "A file or directory. Default: the server's directory."}}, {}),
  };
}

// ---------------------------------------------------------------------------------------------------------------
// Selection

fs::path resolved(const fs::path& dir, const std::optional<std::string>& path) {
  // No path gives dir itself; a relative path is joined onto dir and an absolute one stands, so
  // dir /w and "src/a.clj" give /w/src/a.clj.
  if (!path) return dir;
  fs::path p(*path);
  return p.is_absolute() ? p : dir / p;
}

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// True for anything that exists and is not a directory, FIFOs and devices included; read_file is
// what refuses those.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

// The text of a regular file of at most MAX_FILE_BYTES: a FIFO, a device such as /dev/zero or a file that grows
// without end is refused instead of read.
std::string read_file(const fs::path& p) {
  // read_regular stops at MAX_FILE_BYTES and reports an errno value when it gives no text.
  app::text_file::Bytes read = app::text_file::read_regular(p, MAX_FILE_BYTES);
  if (read.text) return std::move(*read.text);
  // These two errno values are reported as a file that is not regular.
  if (read.error == EINVAL || read.error == EISDIR)
    throw std::runtime_error("The file " + p.string() + " is not a regular file, so it was not read.");
  // The shift gives whole megabytes, rounded down: a limit of 3,145,729 bytes shows as 3 MB, so
  // the exact byte count follows it.
  if (read.error == EFBIG)
    throw std::runtime_error(fmt::format("The file {} is over the limit of {} MB ({} bytes), so it was not read.",
                                         p.string(), MAX_FILE_BYTES >> 20, MAX_FILE_BYTES));
  // Any other errno is described by strerror.
  throw std::runtime_error("The file " + p.string() + " could not be read: " + std::strerror(read.error) + ".");
}

// The settings file's default dialect (:default-dialect, a keyword), when it names one.
std::optional<std::string> default_dialect(const std::optional<fs::path>& settings_path) {
  // No path or no file gives nothing, but an unreadable settings file throws from read_file;
  // selection_for catches that and selects without settings.
  if (!settings_path || !is_file(*settings_path)) return std::nullopt;
  auto settings = kelp::read_edn(read_file(*settings_path));
  // Text that does not parse, or parses to something other than a map, is ignored rather than
  // reported.
  if (!settings || !kelp::is_map(settings.value())) return std::nullopt;
  const Json* d = kelp::get(settings.value(), kelp::keyword("default-dialect"));
  if (!d || !kelp::is_keyword(*d)) return std::nullopt;
  // Only a keyword value counts; a string such as "kelp" for :default-dialect was already refused
  // above.
  return std::string(d->as<kelp::Keyword>().name());
}

// The word project_report shows after "Chosen by:" for how the dialect was picked.
std::string_view source_name(eval::dialect::Source s) {
  switch (s) {
    case eval::dialect::Source::Config: return "config";
    case eval::dialect::Source::Marker: return "marker";
    case eval::dialect::Source::Extension: return "extension";
    case eval::dialect::Source::Settings: return "settings";
    case eval::dialect::Source::Fallback: return "fallback";
  }
  // Reached only for a value outside the enumerators.
  return "fallback";
}

// The profile's own name for the runtime when it has one, else the generic runtime name.
std::string runtime_display(const eval::dialect::Selection& s) {
  if (s.profile)
    if (auto named = s.profile->runtime_display_name(s.runtime)) return *named;
  return eval::dialect::runtime_name(s.runtime);
}

// ---------------------------------------------------------------------------------------------------------------
// Evaluation

// What the evaluator's worker fills in and the waiting call reads.
struct Pending {
  // Guards out, result and cancelled. The struct is held by shared_ptr in every callback, so the
  // evaluator's worker can still write to it after the waiting call has returned.
  std::mutex mutex;
  std::condition_variable done;
  Output out;
  std::optional<eval::Result> result;
  bool cancelled = false;  // the client gave up on the call
};

// Whole milliseconds on the steady clock, so a change of wall-clock time does not skew it.
int64_t elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The dropped-characters line, then the output, a newline when the output does not end with one,
// then tail: no drops, output "hi" and tail "=> 1" give "hi\n=> 1".
std::string joined_with_output(const Collected& out, std::string_view tail) {
  std::string text = dropped_line(out.dropped) + out.output;
  if (!out.output.empty() && out.output.back() != '\n') text += '\n';
  return text + std::string(tail);
}

// Interrupts the evaluation and waits up to the grace for it to end; a runtime that ignores the interrupt is
// stopped and evicted, so the next call starts a fresh one. Answers whether it ended by itself.
bool interrupted(const eval::evaluator::EvaluatorPtr& e, const std::shared_ptr<Pending>& pending,
                 const Limits& limits) {
  // Asks the evaluation to stop; only a result arriving within the grace counts as stopping by
  // itself.
  e->interrupt();
  bool finished;
  {
    std::unique_lock lock(pending->mutex);
    // The predicate is checked again after every wake; a negative grace is clamped to zero, so the
    // result is checked once without waiting.
    finished = pending->done.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(limits.grace_ms, 0)),
                                      [&] { return pending->result.has_value(); });
  }
  // Evicting first means a call arriving meanwhile creates a fresh evaluator for the key instead
  // of finding this one as it is stopped and unregistered.
  if (!finished) {
    if (limits.evict) limits.evict();
    e->stop();
    eval::runtime_registry().unregister(e);
  }
  return finished;
}

ToolResult timed_out_result(const eval::evaluator::EvaluatorPtr& e, const std::shared_ptr<Pending>& pending,
                            Clock::time_point start, const Limits& limits) {
  // With limits.timeout_ms 30000 this starts "Timed out after 30000 ms; interrupted", ended by a
  // full stop or by the notice that the runtime was stopped.
  std::string sentence = "Timed out after " + std::to_string(limits.timeout_ms) + " ms; interrupted";
  if (interrupted(e, pending, limits)) {
    sentence += ".";
  } else {
    sentence +=
        ", but the evaluation has not stopped. The runtime was stopped; a fresh one will be started on the next "
        "call.";
  }
  Collected out;
  {
    // The worker may still be appending output when the interrupt failed, so the output is copied
    // under the lock.
    std::lock_guard lock(pending->mutex);
    out = output_of(pending->out, limits.max_output);
  }
  return {joined_with_output(out, sentence), true, eval_data("timeout", out, elapsed_ms(start), nullptr)};
}

// ---------------------------------------------------------------------------------------------------------------
// Documentation and completion

std::string field_text(const Json& doc, std::string_view key) {
  // Keys are keywords here; absent or nil gives "", a string gives its text, and any other value
  // its printed form.
  const Json* v = kelp::is_map(doc) ? kelp::get(doc, kelp::keyword(key)) : nullptr;
  if (!v || v->is_nil()) return "";
  if (v->is(kelp::Kind::String)) return std::string(kelp::str_view(*v));
  return kelp::pr_str(*v);
}


// The buffer's own definition of name, when the text defines it.
std::optional<text::DocMap> buffer_doc(std::u32string_view text, std::u32string_view name) {
  // A DocMap of status BufferDef with the definition's line and kind; doc and arglists are filled
  // only when the definition's metadata could be extracted.
  std::optional<text::DefinitionHit> hit = text::find_definition(text, name);
  if (!hit) return std::nullopt;
  text::DocMap d;
  d.status = text::DocStatus::BufferDef;
  d.symbol = kelp::to_utf8(name);
  d.line = hit->line;
  d.kind = hit->kind;
  if (std::optional<text::BufferDefMeta> meta = text::extract_buffer_def_meta(text, *hit)) {
    if (meta->doc) d.doc = kelp::to_utf8(*meta->doc);
    if (meta->arglists) d.arglists = kelp::to_utf8(*meta->arglists);
  }
  return d;
}

// ---------------------------------------------------------------------------------------------------------------
// The table

class Tools {
 public:
  // Every Tools has a cache, so evaluator_for can always lock one; options that share a cache
  // share its evaluators.
  explicit Tools(ToolsOptions opts) : opts_(std::move(opts)) {
    if (!opts_.cache) opts_.cache = std::make_shared<EvaluatorCache>();
  }

  // Only the three evaluating tools take the cancellation; the others answer without waiting on a
  // runtime.
  ToolResult call(const std::string& name, const Json& args, Cancellation& cancel) {
    if (name == "orrery_eval") return eval_tool(args, cancel);
    if (name == "orrery_run_file") return run_file(args, cancel);
    if (name == "orrery_test") return test(args, cancel);
    if (name == "orrery_check_brackets") return check_brackets(args);
    if (name == "orrery_doc") return doc(args);
    if (name == "orrery_complete") return complete(args);
    if (name == "orrery_project") return project(args);
    throw std::runtime_error("Unknown tool: " + name);
  }

 private:
  // The cached evaluator for a selection, or a new one: registered so that shutdown stops it, and accumulating,
  // so a Run through these tools never resets the session.
  eval::evaluator::EvaluatorPtr evaluator_for(const eval::dialect::Selection& s) {
    // Lookup and creation both happen under the cache lock, so two concurrent calls for one
    // selection get the same evaluator. The mode is set before the evaluator is cached, so no
    // caller sees it otherwise.
    std::string key = cache_key(s);
    std::lock_guard lock(opts_.cache->mutex);
    auto found = opts_.cache->by_key.find(key);
    if (found != opts_.cache->by_key.end()) return found->second;
    eval::evaluator::EvaluatorPtr e = eval::evaluator::make(s);
    eval::runtime_registry().register_evaluator(e);
    e->set_mode(eval::evaluator::Mode::Accumulate);
    opts_.cache->by_key.emplace(key, e);
    return e;
  }

  // value_capped: the printed value keeps at most the output cap (a test run's value is bounded by its snippet, and
  // must stay whole to be read back).
  ToolResult run_in(const eval::dialect::Selection& s, std::string code, eval::evaluator::EvalOptions eval_opts,
                    const Json& args, Cancellation& cancel, bool value_capped = true) {
    // Timeout and output cap come from the call's own arguments; the grace comes from the tool
    // options.
    Limits limits;
    limits.timeout_ms = timeout_of(args);
    limits.max_output = max_output_of(args);
    // -1 leaves the printed value uncapped; run_eval and done_result then skip every value check.
    limits.max_value = value_capped ? limits.max_output : -1;
    limits.cancel = &cancel;
    eval::evaluator::EvaluatorPtr e = evaluator_for(s);
    limits.opts = std::move(eval_opts);
    limits.grace_ms = opts_.grace_ms;
    // Erases the entry only while it still holds this evaluator, so one already replaced by a
    // fresh evaluator under the same key is left in place.
    limits.evict = [cache = opts_.cache, key = cache_key(s), e] {
      std::lock_guard lock(cache->mutex);
      auto found = cache->by_key.find(key);
      if (found != cache->by_key.end() && found->second == e) cache->by_key.erase(found);
    };
    return run_eval(e, std::move(code), limits);
  }

  // A missing or blank code throws; a missing path selects by the server's directory.
  ToolResult eval_tool(const Json& args, Cancellation& cancel) {
    std::string code = required_string(args, "code");
    std::optional<std::string> path = optional_string(args, "path");
    eval::evaluator::EvalOptions eval_opts;
    eval_opts.owner = eval::evaluator::OWNER_REPL;
    return run_in(selection_for(opts_, path), std::move(code), std::move(eval_opts), args, cancel);
  }

  // A directory or a missing path is answered as an error result rather than thrown; directories
  // are tested first to give the more specific message.
  ToolResult run_file(const Json& args, Cancellation& cancel) {
    fs::path file = resolved(opts_.dir, required_string(args, "path"));
    if (is_folder(file)) return {"Not a file, a directory: " + file.string(), true, {}};
    if (!is_file(file)) return {"No such file: " + file.string(), true, {}};
    eval::evaluator::EvalOptions eval_opts;
    eval_opts.run = true;
    eval_opts.owner = eval::evaluator::OWNER_RUN;
    // The accumulating session is kept: running a file adds its definitions to what earlier calls
    // left.
    eval_opts.reset = false;
    eval_opts.path = file.string();
    std::string text = read_file(file);
    // The file's own path selects the project, so a file in another project runs in that project's
    // runtime.
    return run_in(selection_for(opts_, file.string()), std::move(text), std::move(eval_opts), args, cancel);
  }

  // The namespace to test: "ns", else the ns form's name of the file at "path".
  std::string test_namespace(const Json& args, const std::optional<std::string>& path) {
    // A blank ns counts as absent, so the file at path names the namespace.
    if (std::optional<std::string> ns = optional_string(args, "ns"); ns && !is_blank(*ns)) return *ns;
    std::optional<std::string> text = buffer_at(path);
    // Reached with no path, a path that names no file, or one that is a directory.
    if (!text) throw std::runtime_error("Give ns, or the path of a test file.");
    std::optional<std::string> named = ns_form_name(*text);
    if (!named) throw std::runtime_error("No ns form in " + resolved(opts_.dir, path).string());
    return *named;
  }

  // Unsupported dialects answer status "unsupported" before any evaluator is created.
  ToolResult test(const Json& args, Cancellation& cancel) {
    std::optional<std::string> path = optional_string(args, "path");
    std::string ns = test_namespace(args, path);
    std::optional<std::string> one = optional_string(args, "test");
    // A blank test name means every test in the namespace.
    if (one && is_blank(*one)) one.reset();
    eval::dialect::Selection s = selection_for(opts_, path);
    if (!s.profile || !eval::test_run::is_supported(s.profile->id))
      return {"orrery_test runs Kelp and JVM Clojure tests for now. This project is " + eval::dialect::label(s), true,
              kelp::make_map({str("status"), str("unsupported")})};
    kelp::Result<std::string> code = eval::test_run::snippet({ns, one, false});
    if (!code) throw std::runtime_error(code.failure().message);
    eval::evaluator::EvalOptions eval_opts;
    eval_opts.owner = eval::evaluator::OWNER_REPL;
    // The REPL's history and *1 stay as they were where the runtime can leave them so.
    eval_opts.quiet = eval::evaluator::capability<eval::evaluator::QuietEval>(evaluator_for(s)) != nullptr;
    // value_capped is false: the report is read back from the printed value, which a cut would
    // make unreadable.
    ToolResult ran = run_in(s, std::move(code.value()), std::move(eval_opts), args, cancel, false);
    // Any other status (error, timeout, refused, interrupted) is answered as the run itself
    // answered it.
    if (text_at(ran.data, "status") != "ok") return ran;
    std::optional<kelp::Value> value = eval::test_run::read_value(text_at(ran.data, "value"));
    if (!value) return {"The test run returned something unreadable.", true, ran.data};
    eval::test_run::Report report = eval::test_run::report(*value, ns, one, s.project_dir);
    // int_at gives 0 for a field the run's data lacks.
    eval::test_run::RunInfo info{text_at(ran.data, "output"), text_at(ran.data, "err"),
                                 int_at(ran.data, "dropped_chars"), int_at(ran.data, "ms")};
    // Only a report of status "error" marks the answer an error; failing tests are in its text and
    // data.
    return {eval::test_run::text(report), report.status == "error", eval::test_run::data(report, info)};
  }

  // text wins when both are given, and an empty text counts as given. The answer is never marked
  // an error, even for unbalanced brackets.
  ToolResult check_brackets(const Json& args) {
    std::string text;
    std::optional<std::string> given = optional_string(args, "text");
    std::optional<std::string> path = optional_string(args, "path");
    if (given) {
      text = *given;
    } else if (path) {
      fs::path file = resolved(opts_.dir, *path);
      if (!is_file(file)) return {"No such file: " + file.string(), true, {}};
      text = read_file(file);
    } else {
      throw std::runtime_error("Give text or path.");
    }
    return {bracket_report(text), false, {}};
  }

  // The text of the file at path, when path names one: its definitions count even before it is evaluated.
  std::optional<std::string> buffer_at(const std::optional<std::string>& path) {
    // Nothing when there is no path or it names no file; read_file still throws for a non-regular
    // or oversized one.
    if (!path) return std::nullopt;
    fs::path file = resolved(opts_.dir, *path);
    if (!is_file(file)) return std::nullopt;
    return read_file(file);
  }

  // The runtime is asked first; the file's own definition is used only when the runtime has no
  // entry for the symbol.
  ToolResult doc(const Json& args) {
    std::string sym = required_string(args, "symbol");
    std::optional<std::string> path = optional_string(args, "path");
    eval::evaluator::EvaluatorPtr e = evaluator_for(selection_for(opts_, path));
    return {doc_text(e->lookup(sym, 0), sym, buffer_at(path)), false, {}};
  }

  // The runtime's candidates come first, then the file's definitions, all filtered by prefix and
  // capped in completion_names.
  ToolResult complete(const Json& args) {
    std::string prefix = required_string(args, "prefix");
    std::optional<std::string> path = optional_string(args, "path");
    eval::evaluator::EvaluatorPtr e = evaluator_for(selection_for(opts_, path));
    eval::evaluator::CompleteRequest req;
    req.prefix = prefix;
    std::vector<std::string> names = completion_names(e->complete(req), prefix, buffer_at(path));
    if (names.empty()) return {"No completions for " + prefix, false, {}};
    std::string text;
    // One name per line, with no leading or trailing newline.
    for (const std::string& n : names) text += (text.empty() ? "" : "\n") + n;
    return {text, false, {}};
  }

  ToolResult project(const Json& args) {
    return {project_report(selection_for(opts_, optional_string(args, "path"))), false, {}};
  }

  ToolsOptions opts_;
};

}  // namespace

eval::dialect::Selection selection_for(const ToolsOptions& opts, const std::optional<std::string>& path) {
  fs::path p = resolved(opts.dir, path);
  // A folder is checked before selecting because it selects differently from a file below.
  bool folder = is_folder(p);
  const eval::dialect::Profiles& ps = eval::dialect::profiles();
  try {
    // find_project searches from the folder holding its path, so a folder is given as a name inside it; a folder
    // selects as the file tree does, with no file of its own.
    auto project = eval::dialect::find_project(ps, folder ? p / ".orrery-folder" : p);
    // A folder passes an empty path, so no file extension takes part in choosing the dialect.
    return eval::dialect::select(ps, project, folder ? fs::path() : p, default_dialect(opts.settings_path));
  } catch (const std::exception& ex) {
    // Any failure, in finding the project or in reading the settings file, falls back to a
    // selection with neither, and the warning says why.
    eval::dialect::Selection s = eval::dialect::select(ps, std::nullopt, folder ? fs::path() : p, std::nullopt);
    s.warnings.push_back("couldn't read the project: " + std::string(ex.what()));
    return s;
  }
}

// Four labelled lines, then one "Warning:" line per warning; a selection with no project shows
// "none".
std::string project_report(const eval::dialect::Selection& s) {
  std::string text = "Dialect: " + eval::dialect::label(s) + "\nRuntime: " + runtime_display(s) +
                     "\nProject directory: " + (s.project_dir ? s.project_dir->string() : "none") +
                     "\nChosen by: " + std::string(source_name(s.source));
  for (const std::string& w : s.warnings) text += "\nWarning: " + w;
  return text;
}

// Selections that print the same key share one evaluator and its session.
std::string cache_key(const eval::dialect::Selection& s) { return kelp::pr_str(eval::dialect::selection_key(s)); }

// Sends code to the evaluator and waits for its result, a cancellation or the timeout, answering
// the matching ToolResult.
ToolResult run_eval(const eval::evaluator::EvaluatorPtr& e, std::string code, const Limits& limits) {
  Clock::time_point start = Clock::now();
  auto pending = std::make_shared<Pending>();
  eval::evaluator::EvalOptions opts = limits.opts;
  const int64_t cap = limits.max_output;
  // Every chunk is appended under the lock with the cap, so what the waiting call reads is
  // consistent and bounded.
  opts.on_output = [pending, cap](eval::OutputKind kind, std::string_view s) {
    std::lock_guard lock(pending->mutex);
    add_output(pending->out, cap, kind, s);
  };
  // A headless evaluation has no console to type into: a read of standard input sees its end at once.
  std::weak_ptr<eval::evaluator::Evaluator> weak = e;
  // A weak pointer: the callback travels inside the evaluator's options, and a strong one would
  // keep the evaluator alive through itself.
  opts.on_wait_input = [weak](bool waiting) {
    if (!waiting) return;
    if (auto ev = weak.lock()) ev->send_eof();
  };
  // Notifies after releasing the lock, so the woken waiter can take it at once.
  opts.on_complete = [pending](const eval::Result& r) {
    {
      std::lock_guard lock(pending->mutex);
      pending->result = r;
    }
    pending->done.notify_all();
  };
  // One more character than is kept, so that a value that goes on is known to.
  if (limits.max_value >= 0) opts.print_max_chars = limits.max_value + 1;
  // A cancellation wakes the waiter at once instead of leaving it to sleep until the timeout.
  if (limits.cancel) {
    limits.cancel->on_cancel([pending] {
      {
        std::lock_guard lock(pending->mutex);
        pending->cancelled = true;
      }
      pending->done.notify_all();
    });
  }
  // Clears the cancel handler on every way out of this function, a throw from eval included.
  struct Forget {
    Cancellation* cancel;
    ~Forget() {
      if (cancel) cancel->on_cancel(nullptr);
    }
  } forget{limits.cancel};
  // An answered message means the evaluator refused the code, for example while busy; nothing ran,
  // so the answer has no output.
  if (std::optional<std::string> busy = e->eval(std::move(code), std::move(opts)))
    return {*busy, true, eval_data("refused", {}, elapsed_ms(start), nullptr)};

  std::unique_lock lock(pending->mutex);
  // A negative timeout is clamped to zero, so only an already arrived result or cancellation
  // counts.
  bool finished = pending->done.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(limits.timeout_ms, 0)),
                                         [&] { return pending->result.has_value() || pending->cancelled; });
  // A result wins even when a cancellation came in too; the output is read while the lock is still
  // held.
  if (pending->result) return done_result(*pending->result, output_of(pending->out, cap), elapsed_ms(start),
                                          limits.max_value);
  // interrupted and timed_out_result take the mutex themselves, and a std::mutex cannot be locked
  // twice by one thread.
  lock.unlock();
  // Woken without a result means cancelled.
  if (finished) {
    // Cancelled: the answer is never sent, but the runtime must be free for the next call.
    interrupted(e, pending, limits);
    return {"Cancelled.", true, eval_data("interrupted", {}, elapsed_ms(start), nullptr)};
  }
  // Neither result nor cancellation within the timeout.
  return timed_out_result(e, pending, start, limits);
}

ToolResult done_result(const eval::Result& r, const Collected& out, int64_t ms, int64_t max_value) {
  eval::Result shown = r;
  // Only a successful value can be cut; an error's text is never shortened here.
  bool cut = max_value >= 0 && r.status == eval::Status::Ok && char_count(r.printed) > max_value;
  // With max_value 5 and printed "123456", the shown value is "12345".
  if (cut) shown.printed = head_of(r.printed, max_value);
  std::string line = eval::console::result_line(shown).text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  if (cut) line += "\n" + value_cut_line(max_value);
  bool ok = r.status == eval::Status::Ok;
  // The structured data carries the cut value, matching the text.
  Json data = eval_data(status_name(r.status), out, ms, &shown);
  if (cut) data = kelp::assoc(data, str("value_cut"), Json::boolean(true));
  return {joined_with_output(out, line), !ok, data};
}

// The call's timeout in whole milliseconds, or the default.
int64_t timeout_of(const Json& args) {
  // Far beyond any real deadline, and far from overflowing the clock's arithmetic.
  constexpr int64_t LONGEST = int64_t{1} << 40;
  std::optional<double> n = number_arg(args, "timeout_ms");
  // The negated comparison also catches NaN: 0, negatives, 0.5 and NaN all give the default, 2.7
  // gives 2, and 1e20 gives 2^40.
  if (!n || !(*n >= 1)) return DEFAULT_TIMEOUT_MS;
  return static_cast<int64_t>(std::min(std::floor(*n), double(LONGEST)));
}

// Absent and blank both throw this message; a non-string value throws optional_string's instead.
std::string required_string(const Json& args, std::string_view k) {
  std::optional<std::string> v = optional_string(args, k);
  if (!v || is_blank(*v)) throw std::runtime_error("Missing required argument: " + std::string(k));
  return *v;
}

std::string bracket_report(std::string_view text) {
  // Only what the answer needs is kept: the kinds of the open brackets, the first of them still open (the one at
  // the bottom of the stack, set whenever the stack was empty), and the first closer without its opener. A huge
  // text so costs its characters and one byte per open bracket, never a structure per token.
  struct Place {
    char32_t c = 0;
    text::Offset at = 0;
    int64_t line = 0;
  };
  // Decoded to code points, so token offsets index characters and a bracket's character can be
  // read directly.
  std::u32string u = kelp::to_u32(text);
  std::vector<char> open;
  Place bottom, stray;
  // Lines are counted only between the previous bracket and this one, so the text is scanned for
  // newlines once in all.
  int64_t line = 1;
  text::Offset counted = 0;
  text::scan_tokens(u, [&](const text::Token& t) {
    if (t.type != text::TokenType::Bracket) return;
    line += std::count(u.begin() + counted, u.begin() + t.start, U'\n');
    counted = t.start;
    // A bracket token's first character is the bracket itself.
    char32_t c = u[static_cast<size_t>(t.start)];
    if (text::is_opener(c)) {
      if (open.empty()) bottom = {c, t.start, line};
      open.push_back(static_cast<char>(c));
    } else if (!open.empty() && text::closer_of(open.back()) == c) {
      open.pop_back();
    } else if (stray.c == 0) {
      // A closer of the wrong kind does not pop: in `(]` the `(` stays open.
      stray = {c, t.start, line};
    }
  });
  // The first problem in text order: an opener still open at the end came before every closer after it.
  bool opener_first = !open.empty() && (stray.c == 0 || bottom.at < stray.at);
  // Balanced text: nothing open and no stray closer.
  if (open.empty() && stray.c == 0) return "ok";
  Place at = opener_first ? bottom : stray;
  std::string sentence = "The ";
  // The bracket is encoded back to UTF-8 for the sentence.
  kelp::append_utf8(sentence, at.c);
  sentence += " on line " + std::to_string(at.line);
  return sentence + (opener_first ? " is never closed." : " has no matching opener.");
}

// The buffer is consulted only when the runtime gave no doc map or one of status NotFound; the
// format step receives the symbol either way.
std::string doc_text(const Json& doc, std::string_view name, const std::optional<std::string>& buffer) {
  std::optional<text::DocMap> found = text::doc_map_of(doc);
  if ((!found || found->status == text::DocStatus::NotFound) && buffer)
    if (auto defined = buffer_doc(kelp::to_u32(*buffer), kelp::to_u32(name))) found = defined;
  text::DocFormatOptions opts;
  opts.symbol = std::string(name);
  return text::format_autocomplete_doc(found, opts);
}

// Names come in the order seen, runtime candidates before the file's definitions, capped at
// MAX_COMPLETIONS.
std::vector<std::string> completion_names(const Json& candidates, std::string_view prefix,
                                          const std::optional<std::string>& buffer) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  auto add = [&](std::string name) {
    // Names past the cap or not starting with the prefix are skipped; seen drops duplicates, so a
    // name both evaluated and defined in the file appears once.
    if (static_cast<int64_t>(names.size()) >= MAX_COMPLETIONS || !name.starts_with(prefix)) return;
    if (seen.insert(name).second) names.push_back(std::move(name));
  };
  // Candidates that are neither a map nor a string become "", which required_string's non-blank
  // prefix never matches.
  if (candidates.has(kelp::COLL))
    candidates.obj()->each([&](const Json& c) {
      add(kelp::is_map(c) ? field_text(c, "candidate") : c.is(kelp::Kind::String) ? std::string(kelp::str_view(c)) : "");
      // Returning true keeps the iteration going over every candidate.
      return true;
    });
  // The runtime knows what has been evaluated; the file also defines what has not been yet.
  if (buffer)
    for (const std::u32string& def : text::find_buffer_definitions(kelp::to_u32(*buffer))) add(kelp::to_utf8(def));
  return names;
}

// The Tools object lives as long as the table's call function holds it; list_changed is false
// because the tool set is fixed.
ToolTable make_tools(const ToolsOptions& opts) {
  auto tools = std::make_shared<Tools>(opts);
  ToolTable table;
  table.defs = definitions();
  table.call = [tools](const std::string& name, const Json& args, Cancellation& cancel) {
    return tools->call(name, args, cancel);
  };
  table.list_changed = false;
  return table;
}

}  // namespace orrery::mcp
