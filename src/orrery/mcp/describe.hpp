// The Messages panel's record of what agents do in a window: a row per tool call saying who did what, and why it
// failed when it did, over the call's detail.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "orrery/mcp/mcp.hpp"

namespace orrery::mcp::window {

// A row of the Messages panel.
struct MessageEntry {
  std::string kind;     // "call", "attach", "leave"
  std::string what;     // the summary
  std::string detail;   // capped to 20 lines and 2,000 characters
  std::string target;   // a path the row opens, or ""
};

// The connected client's name, shared by a session's Messages rows.
struct Session {
  std::mutex mutex;
  std::string client;  // empty until the client names itself
  std::string name();  // the client's name, or "Agent"
};

// table with every call logged through log (a function that may fail: its failure is printed on standard error and
// never breaks the call).
ToolTable with_messages(ToolTable table, std::function<void(const MessageEntry&)> log,
                        std::shared_ptr<Session> session);

// The Messages row for a call: what it did, and ", which failed: " and the reason when it failed.
MessageEntry describe_call(const std::string& client, const std::string& tool, const Json& args,
                           const ToolResult* result, const std::string* thrown);

// The detail text capped at 20 lines ("… N more lines") and 2,000 characters ("… cut at 2,000 characters").
std::string cap_detail(std::string_view text);

}  // namespace orrery::mcp::window
