// A window's agent listener for tests: the real listener serving the real protocol over a one-tool table, whose
// tool "touch" creates a marker file, so a test sees whether any client's call ever ran.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/core.h>

#include "orrery/mcp/json.hpp"
#include "orrery/mcp/listen.hpp"
#include "orrery/mcp/mcp.hpp"

namespace orrery::testing {

inline mcp::ToolTable touch_tools(const std::filesystem::path& marker) {
  mcp::ToolTable t;
  t.defs.push_back(mcp::decode(R"({"name":"touch","description":"d","inputSchema":{"type":"object"}})"));
  t.call = [marker](const std::string&, const mcp::Json&, mcp::Cancellation&) -> mcp::ToolResult {
    std::ofstream(marker) << "ran";
    return {"touched", false, {}};
  };
  return t;
}

// Runs the protocol over one connection until the client is done.
inline void serve_connection(mcp::listen::Connection& connection, const mcp::ToolTable& tools) {
  mcp::ServeOptions o;
  o.read_line = [&] { return connection.read_line(); };
  o.write_line = [&](std::string_view line) { connection.write_line(line); };
  o.stop_reading = [&] { connection.stop_reading(); };
  o.tools = [tools] { return tools; };
  mcp::serve(o);
}

inline std::shared_ptr<mcp::listen::Listener> start_touch_listener(const std::filesystem::path& settings_path,
                                                                   const std::filesystem::path& dir,
                                                                   const std::filesystem::path& marker) {
  mcp::listen::ListenerOptions o;
  o.dir = dir;
  o.settings_path = settings_path;
  o.serve = [tools = touch_tools(marker)](mcp::listen::Connection& c) { serve_connection(c, tools); };
  return mcp::listen::start_listener(std::move(o));
}

inline std::string ping_line(int id) { return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", id); }
inline std::string ping_answer(int id) { return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{}}}})", id); }
inline std::string touch_call(int id) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"touch","arguments":{{}}}}}})", id);
}
inline std::string touch_answer(int id) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"result":{{"content":[{{"type":"text","text":"touched"}}],"isError":false}}}})", id);
}

}  // namespace orrery::testing
