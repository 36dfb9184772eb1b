// An agent's orrery_eval through the tool table, as the agent server answers it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "orrery/mcp/tools.hpp"
#include "support/settle.hpp"

namespace orrery::testing {

// orrery_eval of code in the project folder dir, as if typed in file: the tool's text. Every evaluator it made is
// stopped, and settled, before the answer comes back.
inline std::string agent_eval(const std::filesystem::path& dir, const std::filesystem::path& file,
                              const std::string& code) {
  mcp::ToolsOptions opts;
  opts.dir = dir;
  opts.cache = std::make_shared<mcp::EvaluatorCache>();
  mcp::ToolTable table = mcp::make_tools(opts);
  mcp::Cancellation cancel;
  mcp::ToolResult r = table.call("orrery_eval",
                                 kelp::make_map({kelp::make_string("code"), kelp::make_string(code),
                                                 kelp::make_string("path"), kelp::make_string(file.string())}),
                                 cancel);
  for (auto& [key, ev] : opts.cache->by_key) stop_and_settle(ev);
  return r.text;
}

}  // namespace orrery::testing
