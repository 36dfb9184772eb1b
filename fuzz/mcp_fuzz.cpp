// Feeds one line to the agent server as a client would send it, through both the message handling and a whole
// session, and checks that everything the server writes is a well-formed JSON-RPC 2.0 answer: one JSON object per
// line with "jsonrpc" "2.0", an id that is a string, a number or null, and exactly one of "result" and "error", an
// error having an integer code and a string message. The tools are the real table's definitions; the bracket check
// and the project report run for real, and the evaluating tools check their arguments as the real ones do and then
// answer without running anything.
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kelp/kelp.hpp"
#include "orrery/mcp/json.hpp"
#include "orrery/mcp/mcp.hpp"
#include "orrery/mcp/result.hpp"
#include "orrery/mcp/tools.hpp"

namespace {

using orrery::mcp::Cancellation;
using orrery::mcp::Json;
using orrery::mcp::ToolResult;
using orrery::mcp::ToolTable;

ToolTable fuzz_tools() {
  orrery::mcp::ToolsOptions opts;
  opts.dir = "/tmp";
  ToolTable real = orrery::mcp::make_tools(opts);
  ToolTable t = real;
  t.call = [real](const std::string& name, const Json& args, Cancellation& cancel) -> ToolResult {
    if (name == "orrery_check_brackets" || name == "orrery_project") return real.call(name, args, cancel);
    if (name == "orrery_eval") orrery::mcp::required_string(args, "code");
    orrery::mcp::timeout_of(args);
    orrery::mcp::max_output_of(args);
    return {"ran nothing", false, {}};
  };
  return t;
}

void check_answer(const std::string& line) {
  if (line.find('\n') != std::string::npos) abort();
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) abort();
  if (j.value("jsonrpc", "") != "2.0") abort();
  if (j.contains("method")) return;  // a notification of ours: no id, no result
  if (!j.contains("id")) abort();
  const auto& id = j["id"];
  if (!(id.is_string() || id.is_number() || id.is_null())) abort();
  if (j.contains("result") == j.contains("error")) abort();
  if (j.contains("error")) {
    const auto& e = j["error"];
    if (!e.is_object() || !e.contains("code") || !e["code"].is_number_integer() || !e.contains("message") ||
        !e["message"].is_string())
      abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool booted = (kelp::boot(), true);
  static const ToolTable tools = fuzz_tools();
  (void)booted;
  std::string line(reinterpret_cast<const char*>(data), size);

  Json resp = orrery::mcp::respond(tools, line).resp;
  if (!resp.is_nil()) check_answer(orrery::mcp::encode(resp));

  // The same line in a session, where tool calls run on the session's worker and the end of input follows.
  std::mutex mutex;
  std::vector<std::string> written;
  bool read = false;
  orrery::mcp::ServeOptions opts;
  opts.tools = [] { return tools; };
  opts.read_line = [&]() -> std::optional<std::string> {
    if (read) return std::nullopt;
    read = true;
    return line;
  };
  opts.write_line = [&](std::string_view l) {
    std::lock_guard lock(mutex);
    written.emplace_back(l);
  };
  orrery::mcp::serve(opts);
  for (const std::string& l : written) check_answer(l);
  return 0;
}
