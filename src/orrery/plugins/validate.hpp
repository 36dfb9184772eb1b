// Placeholder until the validator lands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kelp/data/value.hpp"

namespace orrery::plugins::validate {

inline constexpr size_t MCP_NAME_MAX = 50;
const std::vector<std::string>& effects();
const std::vector<std::string>& hooks();
bool is_plugin_id(std::string_view s);
std::string served_tool_name(std::string_view file_id, std::string_view tool_name);
struct Answer {
  bool ok = true;
  std::vector<std::string> problems, warnings;
};
Answer validate(const kelp::Value& request);
struct EarlierPlugin {
  std::string id;
  kelp::Value definition;
};
kelp::Value request_for(const std::vector<EarlierPlugin>& earlier, std::string_view os);

}  // namespace orrery::plugins::validate
