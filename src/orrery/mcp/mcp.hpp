// The agent protocol layer: JSON-RPC 2.0, one message per line, serving a table of tools. It is transport-free:
// serve reads and writes lines through the functions it is given and never touches standard input or output.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/data/value.hpp"

namespace orrery::mcp {

// JSON data is kelp data with string keys: objects are maps, arrays vectors, strings, numbers (integers when the
// JSON number is integral and fits, else doubles), true/false and nil for null.
using Json = kelp::Value;

// What a tool call answers.
struct ToolResult {
  std::string text;
  bool is_error = false;
  Json data;  // a map with string keys sent as "structuredContent" when non-empty; nil for none
};

// Whether a tool call is still wanted: the client may cancel it, and the end of the session cancels what runs.
// Safe from any thread.
class Cancellation {
 public:
  bool is_cancelled() const;
  // f runs once at cancellation (on the cancelling thread), or at once when already cancelled. One f is kept: a
  // later one replaces it, and an empty one forgets it.
  void on_cancel(std::function<void()> f);
  void cancel();

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::function<void()> on_cancel_;
};

// The tools a session serves.
struct ToolTable {
  std::vector<Json> defs;  // each {"name" "description" "inputSchema"}
  // Runs a tool; args is the call's "arguments" object (an empty map when absent). May throw: the exception's
  // message becomes an error result "Error: " + message. A tool that waits stops when cancel is cancelled; its
  // answer is then never sent.
  std::function<ToolResult(const std::string& name, const Json& args, Cancellation& cancel)> call;
  bool list_changed = false;
  std::function<void(const std::string& name)> on_unknown;  // optional
};

inline const std::vector<std::string> PROTOCOL_VERSIONS = {"2024-11-05", "2025-03-26", "2025-06-18"};

struct ServeOptions {
  // The next line without its newline; nullopt at the end of input.
  std::function<std::optional<std::string>()> read_line;
  // Writes one line (the function adds the newline and flushes). A throw ends the loop: nobody is listening.
  std::function<void(std::string_view)> write_line;
  // The tool table, asked once per incoming message (a window's tools can change between messages).
  std::function<ToolTable()> tools;
  // Optional: called once before the loop with notify (safe from any thread); answers the unsubscribe function,
  // run when the loop ends however it ends.
  std::function<std::function<void()>(std::function<void()> notify)> subscribe;
  // Optional: the initialize request's params.clientInfo (nil when absent), before the answer is written.
  std::function<void(const Json& client_info)> on_initialize;
  // Optional: makes a read_line in progress (and every later one) answer nullopt soon. Called when the session
  // ends while the reader waits, as when a tool call's answer finds the output broken.
  std::function<void()> stop_reading;
};

// At most this many tool calls wait behind the one that runs; a call past them is refused.
inline constexpr size_t MAX_WAITING_CALLS = 100;

// Runs the session until read_line answers nullopt or a write fails. The reading thread answers every request at
// once except tool calls, which run one at a time in arrival order on a worker of the session's own; a
// "notifications/cancelled" drops or interrupts the call it names, whose answer is then never sent. When the
// session ends, the running call is cancelled and the waiting ones dropped.
void serve(const ServeOptions& opts);

// One decoded message to its response, or nil when nothing is answered; a tool call runs here, on the calling thread.
Json handle_message(const ToolTable& tools, const Json& decoded);

struct Responded {
  Json msg;   // the decoded message (nil when it did not decode)
  Json resp;  // the response, or nil
};
Responded respond(const ToolTable& tools, std::string_view line);

// {"name" "orrery" "version" v}, v the program's version now.
Json server_info();

// {"content" [{"type" "text" "text" s}] "isError" b}, plus "structuredContent" when data is a non-empty map.
Json text_result(const std::string& text, bool is_error);
Json tool_result(const ToolResult& r);

}  // namespace orrery::mcp
