/*
 * Turns each MCP tool call into a Messages row, and wraps a tool table so that every call, failed
 * call and unknown tool name is logged. with_messages replaces the table's call with one that runs
 * the original and then hands the outcome to describe_call. describe_call picks a phrase for the
 * tool name, adds the failure reason from a thrown message or an error result, and caps the detail
 * with cap_detail. The client's name is read from the shared Session under its mutex when the row
 * is logged, so a name the client gave during the call is already used.
 */
#include "orrery/mcp/describe.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <fmt/core.h>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/print/printer.hpp"
#include "orrery/mcp/result.hpp"

namespace orrery::mcp::window {

namespace {

Json str(std::string_view s) { return kelp::make_string(s); }

// Answers nullptr when args is not a map, so a tool called with nil or array arguments reads every
// field as absent.
const Json* arg(const Json& args, std::string_view k) {
  return kelp::is_map(args) ? kelp::get(args, str(k)) : nullptr;
}

}  // namespace

std::string Session::name() {
  std::lock_guard lock(mutex);
  return client.empty() ? "Agent" : client;
}

std::string cap_detail(std::string_view text) {
  constexpr std::size_t MAX_LINES = 20;
  constexpr int64_t MAX_CHARS = 2000;
  std::vector<std::string_view> lines;
  // Splits at each newline, so text with no newline gives one line, and empty text gives one empty
  // line and an empty result.
  for (std::size_t pos = 0;;) {
    std::size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();  // a last newline ends a line, it adds none
  std::string out;
  // For 25 lines the first 20 are kept, and "\n… 5 more lines" follows them.
  for (std::size_t i = 0; i < std::min(lines.size(), MAX_LINES); ++i) out += (i ? "\n" : "") + std::string(lines[i]);
  if (lines.size() > MAX_LINES) out += fmt::format("\n\u2026 {} more lines", lines.size() - MAX_LINES);
  // The character cap runs after the line note is added, so a long enough text can lose that note
  // as well.
  if (char_count(out) > MAX_CHARS) out = head_of(out, MAX_CHARS) + "\n\u2026 cut at 2,000 characters";
  return out;
}

namespace {

std::string arg_text(const Json& args, std::string_view k) {
  const Json* v = arg(args, k);
  // Missing and nil arguments both read as empty, and callers use that to choose their default
  // wording; non-string values are written in their printed form.
  if (!v || v->is_nil()) return "";
  return v->is(kelp::Kind::String) ? std::string(kelp::str_view(*v)) : kelp::pr_str(*v);
}

std::string first_line(std::string_view s) {
  std::size_t nl = s.find('\n');
  // With no newline, nl is npos and the whole string is taken.
  return std::string(s.substr(0, nl));
}

// The answer's text after the warning lines an evaluation answer starts with.
std::string without_warnings(const ToolResult& r) {
  const Json* ws = kelp::is_map(r.data) ? kelp::get(r.data, str("warnings")) : nullptr;
  // With two warnings and text "w1\nw2\nboom", two lines are dropped and "boom" is left; the loop
  // stops early once no newline remains, which keeps the last line.
  std::size_t skip = ws && ws->is_obj() ? static_cast<std::size_t>(ws->obj()->count()) : 0;
  std::string_view text = r.text;
  while (skip-- > 0 && text.find('\n') != std::string_view::npos) text.remove_prefix(text.find('\n') + 1);
  return std::string(text);
}

}  // namespace

MessageEntry describe_call(const std::string& client, const std::string& tool, const Json& args,
                           const ToolResult* result, const std::string* thrown) {
  MessageEntry e;
  e.kind = "call";
  std::string what;
  if (tool == "orrery_eval") {
    what = "evaluated " + first_line(arg_text(args, "code"));
  } else if (tool == "orrery_run") {
    what = "ran the active tab";
  } else if (tool == "orrery_run_selection") {
    what = "ran characters " + arg_text(args, "start") + " to " + arg_text(args, "end") + " of the active tab";
  } else if (tool == "orrery_stop") {
    what = "stopped the evaluation";
  } else if (tool == "orrery_tabs") {
    what = "listed the tabs";
  } else if (tool == "orrery_open") {
    what = "opened " + arg_text(args, "path");
    e.target = arg_text(args, "path");
  } else if (tool == "orrery_select_tab") {
    what = "selected tab " + arg_text(args, "id");
  } else if (tool == "orrery_read_tab") {
    // Nil arguments or an empty id both mean the active tab.
    what = args.is_nil() || arg_text(args, "id").empty() ? "read the active tab" : "read tab " + arg_text(args, "id");
  } else if (tool == "orrery_replace_text") {
    what = "replaced the text of tab " + arg_text(args, "id");
    e.detail = arg_text(args, "text");
  } else if (tool == "orrery_save") {
    what = arg_text(args, "path").empty() ? "saved the active tab" : "saved the active tab to " + arg_text(args, "path");
  } else if (tool == "orrery_console") {
    what = "read the console";
  } else if (tool == "orrery_doc") {
    what = "looked up " + arg_text(args, "symbol");
  } else if (tool == "orrery_complete") {
    what = "asked for completions of " + arg_text(args, "prefix");
  } else if (tool == "orrery_check_brackets") {
    what = "checked brackets";
  } else if (tool == "orrery_project") {
    what = "asked about the project";
  } else if (tool == "orrery_test") {
    what = "ran the tests of " + (arg_text(args, "ns").empty() ? std::string("the active tab") : arg_text(args, "ns"));
  } else {
    what = "called " + tool;
  }
  std::string summary = client + " " + what;
  // A thrown message is checked first. For an error result, only the first line after its warning
  // lines is quoted, as in ", which failed: boom".
  if (thrown) {
    summary += ", which failed: " + *thrown;
  } else if (result && result->is_error) {
    summary += ", which failed: " + first_line(without_warnings(*result));
  }
  e.what = summary;
  // A detail taken from the arguments, such as replace_text's new text, is kept over the result's
  // text; a thrown call has no result, so its detail is that argument text or empty.
  if (result && e.detail.empty()) e.detail = result->text;
  e.detail = cap_detail(e.detail);
  return e;
}

ToolTable with_messages(ToolTable table, std::function<void(const MessageEntry&)> log,
                        std::shared_ptr<Session> session) {
  // Only std::exception failures of log are caught and printed on standard error, so for those the
  // logging never changes the call's outcome.
  auto safe_log = [log](const MessageEntry& e) {
    try {
      log(e);
    } catch (const std::exception& ex) {
      std::string line = std::string("orrery: couldn't log an MCP call: ") + ex.what() + "\n";
      std::fputs(line.c_str(), stderr);
    }
  };
  // Copied out before table.call is replaced, so the wrapper calls the original and not itself.
  auto call = table.call;
  table.call = [call, safe_log, session](const std::string& name, const Json& args, Cancellation& cancel) {
    try {
      // The call runs first and its row is logged after it returns, so the row can carry the
      // result.
      ToolResult r = call(name, args, cancel);
      safe_log(describe_call(session->name(), name, args, &r, nullptr));
      return r;
    } catch (const std::exception& e) {
      std::string msg = e.what();
      safe_log(describe_call(session->name(), name, args, nullptr, &msg));
      // The original exception is rethrown unchanged once its message has been logged.
      throw;
    }
  };
  table.on_unknown = [safe_log, session](const std::string& name) {
    MessageEntry e;
    e.kind = "call";
    e.what = session->name() + " called " + name + ", which failed: there is no such tool";
    safe_log(e);
  };
  return table;
}

}  // namespace orrery::mcp::window
