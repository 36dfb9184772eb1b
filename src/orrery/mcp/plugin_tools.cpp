/*
 * Publishes the registry's plugin tools to agents and runs them. Each tool's :args map becomes
 * both the input schema that definitions serves and the rules that argument_problem checks. Calls
 * keeps one set of tool names that are running, shared with the worker threads: call adds a name
 * before it starts a worker, and the worker removes it when its run ends. A run that times out
 * keeps its name in the set until it finishes, so that tool turns new calls away until then. Every
 * outcome other than a text answer becomes an error result.
 */
#include "orrery/mcp/plugin_tools.hpp"

#include <chrono>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/fn.hpp"
#include "orrery/eval/eval.hpp"
#include "orrery/mcp/tools.hpp"
#include "orrery/plugins/bounded.hpp"
#include "orrery/plugins/data.hpp"

namespace orrery::mcp::plugin_tools {

using kelp::Value;

using plugins::data::field;
using plugins::data::text_of;

namespace {

// Wraps text as a kelp string, the form that Json keys and values take here.
Json str(std::string_view s) { return kelp::make_string(s); }

// One argument as a tool's :args map describes it; type is free text that only has_type
// interprets.
struct Arg {
  std::string name, type, doc;
  bool required = false;
};

// Walks row's :args map: each entry yields its key (the argument's name) and then its value (a map
// with type, doc and required?). A missing or non-map :args gives no arguments.
std::vector<Arg> args_of(const Value& row) {
  std::vector<Arg> out;
  const Value* args = field(row, "args");
  if (!args || !kelp::is_map(*args)) return out;
  args->obj()->each([&](const Value& entry) {
    std::vector<Value> kv;
    entry.obj()->each([&](const Value& x) {
      kv.push_back(x);
      return true;
    });
    Arg a;
    a.name = text_of(&kv[0]);
    a.type = text_of(field(kv[1], "type"));
    a.doc = text_of(field(kv[1], "doc"));
    const Value* req = field(kv[1], "required?");
    // required? counts only when it is present and truthy, so a missing flag leaves the argument
    // optional.
    a.required = req && req->truthy();
    out.push_back(std::move(a));
    return true;
  });
  return out;
}

// An unknown or empty type name accepts any value, and "number" accepts integers as well, so 3
// passes as a number while 3.5 fails as an integer.
bool has_type(const Value& v, const std::string& type) {
  if (type == "string") return v.is(kelp::Kind::String);
  if (type == "integer") return v.is_int();
  if (type == "number") return v.is_int() || v.is_double();
  if (type == "boolean") return v.is_bool();
  return true;
}

// An error result: the text, the error flag set, and nothing else.
ToolResult error(std::string text) { return {std::move(text), true, {}}; }

}  // namespace

// Each tool becomes {name, description, inputSchema}, where the schema is an object whose
// properties come from args_of and whose required list holds only the names flagged required?.
std::vector<Json> definitions(const plugins::registry::Registry& reg) {
  std::vector<Json> out;
  for (const auto& row : plugins::registry::mcp_tools(reg)) {
    std::vector<Json> props;
    std::vector<Json> required;
    for (const Arg& a : args_of(row.def)) {
      props.push_back(str(a.name));
      props.push_back(property(a.type, a.doc));
      if (a.required) required.push_back(str(a.name));
    }
    Json schema = kelp::make_map({str("type"), str("object"), str("properties"), kelp::make_map(props), str("required"),
                                  kelp::make_vector(required)});
    out.push_back(kelp::make_map({str("name"), str(row.name), str("description"), str(text_of(field(row.def, "doc"))),
                                  str("inputSchema"), schema}));
  }
  return out;
}

std::optional<std::string> argument_problem(const plugins::registry::ToolRow& row, const Json& args) {
  for (const Arg& a : args_of(row.def)) {
    // Args that are not a map count as holding nothing, so every required argument is then
    // missing. A nil value counts as absent too.
    const Value* v = kelp::is_map(args) ? kelp::get(args, str(a.name)) : nullptr;
    if (!v || v->is_nil()) {
      if (a.required) return "Missing required argument: " + a.name;
      continue;
    }
    if (!has_type(*v, a.type))
      return "Argument " + a.name + " must be " + (a.type == "integer" ? "an " : "a ") + a.type;
  }
  return std::nullopt;
}

ToolResult Calls::call(const plugins::registry::ToolRow& row, const Json& args, const Value& ctx, int64_t deadline_ms) {
  try {
    // Arguments are checked before the tool is marked running, so a bad call never blocks the next
    // one.
    if (auto why = argument_problem(row, args)) return error(*why);
    {
      // The check and the insert happen under one lock, so two concurrent calls of the same tool
      // cannot both start.
      std::lock_guard lock(running_->mutex);
      if (running_->names.contains(row.name))
        return error(row.name + " is still running its last call; try again later.");
      running_->names.insert(row.name);
    }
    plugins::Bounded b = plugins::run_bounded(
        [run = row.run, ctx, args, running = running_, name = row.name]() -> Value {
          // Done's destructor frees the tool's name whether the run returns or throws.
          struct Done {
            std::shared_ptr<Running> running;
            std::string name;
            ~Done() {
              std::lock_guard lock(running->mutex);
              running->names.erase(name);
            }
          } done{running, name};
          return kelp::rt::call(run, {ctx, args});
        },
        std::chrono::milliseconds(deadline_ms));
    switch (b.kind) {
      case plugins::Bounded::Kind::timed_out:
        // The deadline is shown in whole seconds (30000 ms gives "30 s"). The name stays in the
        // set, because the worker clears it only when the run ends.
        return error(row.name + " didn't answer in " + std::to_string(deadline_ms / 1000) + " s; it may still be running");
      case plugins::Bounded::Kind::no_worker: {
        // No worker ran, so no Done exists to clear the name, and call clears it here.
        std::lock_guard lock(running_->mutex);
        running_->names.erase(row.name);
        return error(row.name + " couldn't start: the system refused a new thread");
      }
      case plugins::Bounded::Kind::threw: {
        Value root = eval::find_root_cause(b.error);
        // The formatted root cause is cut to its first 2000 bytes.
        return error(row.name + " failed: " + eval::format_error(root).substr(0, 2000));
      }
      case plugins::Bounded::Kind::value:
        break;
    }
    // A success is either a string or a map whose :text is a string.
    if (b.value.is(kelp::Kind::String)) return {std::string(kelp::str_view(b.value)), false, {}};
    if (const Value* t = field(b.value, "text"); t && t->is(kelp::Kind::String))
      return {std::string(kelp::str_view(*t)), false, {}};
    // Any other answer is printed in short form (length 10, depth 3, at most 300 characters)
    // inside the error.
    kelp::PrintOptions o;
    o.length = 10;
    o.depth = 3;
    o.max_chars = 300;
    return error(row.name + " answered " + kelp::pr_str(b.value, o) + ", not text");
  } catch (const std::exception& e) {
    return error(row.name + " failed: " + e.what());
  }
}

}  // namespace orrery::mcp::plugin_tools
