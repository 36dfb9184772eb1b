// The headless tool table: seven tools that evaluate, check and look up through one evaluator per project
// selection, with no window. Evaluations block the calling thread, bounded by their deadline plus a grace.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orrery/eval/dialect.hpp"
#include "orrery/eval/evaluator.hpp"
#include "orrery/mcp/mcp.hpp"
#include "orrery/mcp/result.hpp"

namespace orrery::mcp {

// Evaluators by their selection's key; shared between tables in tests.
struct EvaluatorCache {
  std::mutex mutex;
  std::map<std::string, eval::evaluator::EvaluatorPtr> by_key;  // key: the printed selection key
};

struct ToolsOptions {
  std::filesystem::path dir;                           // the server's default directory, absolute
  std::optional<std::filesystem::path> settings_path;  // the settings file that may name a default dialect
  std::shared_ptr<EvaluatorCache> cache;               // none: a cache of the table's own
  int64_t grace_ms = INTERRUPT_GRACE_MS;               // the wait after an interrupt before a stop
};

ToolTable make_tools(const ToolsOptions& opts);

// The selection for path (resolved against dir; none means dir): a directory selects its project folder, a file
// through the dialect rules. Never throws: a project that cannot be read adds "couldn't read the project: " and
// the message to the warnings.
eval::dialect::Selection selection_for(const ToolsOptions& opts, const std::optional<std::string>& path);
// The cache key of a selection.
std::string cache_key(const eval::dialect::Selection& s);

// "Dialect: ...", "Runtime: ...", "Project directory: ...", "Chosen by: ..." and one "Warning: " line per warning.
std::string project_report(const eval::dialect::Selection& s);

// Tool definitions: a property of the input schema and a whole definition.
struct Prop {
  std::string_view name;
  std::string_view type;
  std::string_view description;
};
inline constexpr Prop TIMEOUT{"timeout_ms", "integer", "Deadline in milliseconds. Default 30000."};
inline constexpr Prop MAX_OUTPUT{
    "max_output_chars", "integer",
    "Keep at most this many characters of printed output, the last ones. Default 100000, at most 1000000."};
Json property(std::string_view type, std::string_view description);
Json tool_def(std::string_view name, std::string_view description, std::vector<Prop> props,
              std::vector<std::string_view> required);

// args' string at k, blank or not; nothing when absent or null. Throws "Argument " k " must be a string." for any
// other value: a call that means something else is never read as one that gives nothing.
std::optional<std::string> optional_string(const Json& args, std::string_view k);

// The files the tools read (a file to run, to check, a test file) are refused past this size.
inline constexpr size_t MAX_FILE_BYTES = 16u << 20;

struct Limits {
  eval::evaluator::EvalOptions opts;  // the callbacks are filled in by run_eval
  int64_t timeout_ms = DEFAULT_TIMEOUT_MS;
  int64_t max_output = DEFAULT_MAX_OUTPUT_CHARS;
  int64_t max_value = -1;             // characters of the printed value kept; -1: all of it
  Cancellation* cancel = nullptr;     // the call's: cancelling it interrupts the evaluation
  int64_t grace_ms = INTERRUPT_GRACE_MS;
  std::function<void()> evict;  // removes the evaluator from its cache when it is stuck
};

// Evaluates code on e and waits for the answer, the deadline or the call's cancellation, then (past the deadline
// or cancelled) the grace after an interrupt.
ToolResult run_eval(const eval::evaluator::EvaluatorPtr& e, std::string code, const Limits& limits);

// A finished evaluation's answer: the dropped line, the output, then the result line. A printed value longer than
// max_value characters (-1: no bound) keeps its head and says it was cut.
ToolResult done_result(const eval::Result& r, const Collected& out, int64_t ms, int64_t max_value = -1);

// "timeout_ms" when a positive number, else DEFAULT_TIMEOUT_MS; throws as number_arg for a value that is not one.
int64_t timeout_of(const Json& args);
// args' non-blank string at k; throws "Missing required argument: " + k when absent, null or blank, and
// "Argument " k " must be a string." for a value of another type.
std::string required_string(const Json& args, std::string_view k);

// The answer of the bracket check for text: "ok", or a sentence naming the first problem in text order.
std::string bracket_report(std::string_view text);

// The documentation text for name from a runtime's lookup map (nil when the runtime does not know it), falling back
// to the definition in buffer, the text of the file the call names.
std::string doc_text(const Json& doc, std::string_view name, const std::optional<std::string>& buffer);
// The first MAX_COMPLETIONS names starting with prefix: the runtime's candidates, then the buffer's definitions.
std::vector<std::string> completion_names(const Json& candidates, std::string_view prefix,
                                          const std::optional<std::string>& buffer);

}  // namespace orrery::mcp
