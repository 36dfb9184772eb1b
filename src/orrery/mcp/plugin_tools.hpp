// The tools plugins give agents: each served as "plugin_<id>_<name>" with the tool's doc and its :args as the input
// schema; a call checks its arguments, runs the tool's :run on a worker with a ctx of the plugin's effects, and
// waits for its answer up to PLUGIN_TOOL_DEADLINE_MS. One call per tool at a time; a call never throws.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "orrery/mcp/json.hpp"
#include "orrery/mcp/mcp.hpp"
#include "orrery/plugins/registry.hpp"

namespace orrery::mcp::plugin_tools {

inline constexpr int64_t PLUGIN_TOOL_DEADLINE_MS = 30000;

// The definitions tools/list serves for the live plugins' tools.
std::vector<Json> definitions(const plugins::registry::Registry& reg);

// Why args don't suit the tool ("Missing required argument: path"), or nothing.
std::optional<std::string> argument_problem(const plugins::registry::ToolRow& row, const Json& args);

class Calls {
 public:
  // Runs row's :run with (ctx, args) and answers its text, or an error result saying why not.
  ToolResult call(const plugins::registry::ToolRow& row, const Json& args, const kelp::Value& ctx,
                  int64_t deadline_ms = PLUGIN_TOOL_DEADLINE_MS);

 private:
  // Shared with the workers: a run that outlives its session still finds it.
  struct Running {
    std::mutex mutex;
    std::set<std::string> names;
  };
  std::shared_ptr<Running> running_ = std::make_shared<Running>();
};

}  // namespace orrery::mcp::plugin_tools
