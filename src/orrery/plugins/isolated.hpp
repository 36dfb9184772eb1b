// The window's side of checking an agent's proposed plugin in a throwaway process: a fresh owner-only folder with
// the request and the candidate, `orrery-bin --plugin-check` started there with standard input from /dev/null and
// without the environment's credentials, a deadline after which it and everything it started are killed, and the
// result read back from between the last marker pair of its output. The result is advisory (the candidate runs in
// the same process as the checker and could forge one); what counts is the check in the window at Accept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelp/data/value.hpp"
#include "orrery/plugins/protocol.hpp"

namespace orrery::plugins::isolated {

inline constexpr int64_t CHECK_DEADLINE_MS = 30000;
inline constexpr int64_t KILL_WAIT_MS = 1000;
inline constexpr size_t OUTPUT_MAX_BYTES = size_t(1) << 20;
inline constexpr size_t KEPT_FOLDERS = 20;
inline constexpr std::string_view FOLDER_PREFIX = "orrery-plugin-check-";
inline constexpr std::string_view LOG_FILE = "check.log";

struct Options {
  std::optional<std::filesystem::path> program;  // the orrery-bin to run; default: the one beside this program
  int64_t deadline_ms = CHECK_DEADLINE_MS;
  int64_t load_ms = protocol::LOAD_MS;
  int64_t soak_ms = protocol::SOAK_MS;
  std::filesystem::path temp_dir;  // default: $TMPDIR, else /tmp
};

struct Result {
  bool ok = false;
  bool unchecked = false;  // there was no program to check it in
  std::vector<std::string> problems;
  std::vector<std::string> warnings;
  kelp::Value timings;  // {command-id ms}, or nil
  kelp::Value plugin;   // the definition's summary, on a pass
  std::optional<std::filesystem::path> log;  // the kept log, when the child misbehaved
};

// Checks source as plugin file_id against request (the data part of a validate request). Blocks up to the deadline
// and the kill wait: run it off the GTK thread and off the plugin worker. Never throws.
Result check(std::string_view source, std::string_view file_id, const kelp::Value& request,
             const Options& options = {});

// Whether an environment variable's name looks like it holds a credential, so the check's child doesn't get it.
bool is_credential_name(std::string_view name);

// What the output's last marker pair holds: nothing without a pair, the text between them when it isn't a
// well-formed result, or the result.
struct NoPair {};
struct NotAResult {
  std::string text;
};
std::variant<NoPair, NotAResult, kelp::Value> parse_result(std::string_view output);

}  // namespace orrery::plugins::isolated
