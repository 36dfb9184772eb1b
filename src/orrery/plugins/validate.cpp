#include "orrery/plugins/validate.hpp"

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"

namespace orrery::plugins::validate {

const std::vector<std::string>& effects() {
  static const std::vector<std::string> e{"buffer", "console", "eval", "fs", "proc", "net"};
  return e;
}
const std::vector<std::string>& hooks() {
  static const std::vector<std::string> h{"before-run", "after-run", "after-save", "on-error"};
  return h;
}
bool is_plugin_id(std::string_view s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}
std::string served_tool_name(std::string_view file_id, std::string_view tool_name) {
  return "plugin_" + std::string(file_id) + "_" + std::string(tool_name);
}
Answer validate(const kelp::Value& request) {
  Answer a;
  const kelp::Value* defs = kelp::get(request, kelp::keyword("definitions"));
  int64_t n = defs ? kelp::count(*defs) : 0;
  if (n == 0) a.problems.push_back("defplugin wasn't called");
  else if (n > 1) a.problems.push_back("defplugin was called " + std::to_string(n) + " times; a plugin file calls it once");
  a.ok = a.problems.empty();
  return a;
}
kelp::Value request_for(const std::vector<EarlierPlugin>&, std::string_view os) {
  return kelp::make_map({kelp::keyword("os"), kelp::make_string(os)});
}

}  // namespace orrery::plugins::validate
