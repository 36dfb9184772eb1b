/*
 * Checks a plugin file's recorded defplugin calls against a plain-data request and collects each
 * problem as a sentence. validate turns any exception into a problem and sets ok from an empty
 * problem list. run_validate needs exactly one map definition. check_definition runs the key,
 * effects, command, hook and tool checks in order, each appending through a shared Checker. The
 * effects check decides purity for the command check, which also gathers the plugin's own commands
 * for the binding context. request_for builds the request's data part from the command registry
 * and the earlier plugins.
 */
#include "orrery/plugins/validate.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <span>
#include <utility>

#include "kelp/data/map.hpp"
#include "kelp/data/set.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/fn.hpp"
#include "orrery/keys/command_registry.hpp"

namespace orrery::plugins::validate {

using detail::printed;
using kelp::Value;

namespace {

namespace cr = keys::command_registry;

// Keywords built once and compared with identical. K_LINE (:orrery.plugin/line) and K_SOURCE
// (:plugin/source) are namespaced, so they can't clash with the plain keys a plugin writes.
const Value K_DEFINITIONS = kelp::keyword("definitions"), K_FILE_ID = kelp::keyword("file-id"),
            K_REGISTERED = kelp::keyword("registered"), K_CONDITIONS = kelp::keyword("conditions"),
            K_KEYMAP = kelp::keyword("keymap"), K_OS = kelp::keyword("os"), K_SCOPE = kelp::keyword("scope"),
            K_PASSES = kelp::keyword("passes?"), K_PLUGIN = kelp::keyword("plugin"), K_WINDOW = kelp::keyword("window"),
            K_EDITOR = kelp::keyword("editor"), K_ID = kelp::keyword("id"), K_DOC = kelp::keyword("doc"),
            K_EFFECTS = kelp::keyword("effects"), K_COMMANDS = kelp::keyword("commands"),
            K_BINDINGS = kelp::keyword("bindings"), K_HOOKS = kelp::keyword("hooks"),
            K_MCP_TOOLS = kelp::keyword("mcp-tools"), K_LINE = kelp::keyword("orrery.plugin", "line"),
            K_EDIT = kelp::keyword("edit"), K_RUN = kelp::keyword("run"), K_NAME = kelp::keyword("name"),
            K_ARGS = kelp::keyword("args"), K_TYPE = kelp::keyword("type"), K_REQUIRED = kelp::keyword("required?"),
            K_COMMAND = kelp::keyword("command"), K_SOURCE = kelp::keyword("plugin", "source");

const std::vector<std::string> MCP_ARG_TYPES = {"boolean", "integer", "number", "string"};  // sorted

using kelp::is_map;
using kelp::is_set;
bool is_vector(const Value& v) { return v.is(kelp::Kind::Vector); }

// Only maps have fields; any other value, nil included, gives nullptr, so callers never test the
// kind first.
const Value* field(const Value& m, const Value& k) { return is_map(m) ? kelp::get(m, k) : nullptr; }
// A missing key reads as nil, which the checks then print and reject like any other wrong value.
Value field_or_nil(const Value& m, const Value& k) {
  const Value* v = field(m, k);
  return v ? *v : Value();
}

// The members of a vector or a set: collections that are always finite.
std::vector<Value> elements(const Value& coll) {
  std::vector<Value> out;
  // Any other kind, nil or a list included, yields no members rather than failing.
  if (is_vector(coll) || is_set(coll))
    coll.obj()->each([&](const Value& x) {
      out.push_back(x);
      return true;
    });
  return out;
}

std::vector<std::pair<Value, Value>> entries(const Value& m) {
  std::vector<std::pair<Value, Value>> out;
  if (is_map(m))
    m.obj()->each_entry([&](const Value& k, const Value& v) {
      out.emplace_back(k, v);
      return true;
    });
  return out;
}

// :run is plain; :run/run isn't.
bool is_plain_keyword(const Value& v) { return kelp::is_keyword(v) && !v.as<kelp::Keyword>().has_ns(); }

// A keyword's text without the colon ("run/run"); empty for anything else.
std::string keyword_text(const Value& v) {
  if (!kelp::is_keyword(v)) return {};
  const auto& k = v.as<kelp::Keyword>();
  return k.has_ns() ? std::string(k.ns()) + "/" + std::string(k.name()) : std::string(k.name());
}

std::optional<std::string> string_of(const Value* v) {
  if (!v || !v->is(kelp::Kind::String)) return std::nullopt;
  return std::string(kelp::str_view(*v));
}

// A string with at least one non-space character; "" and "  " fail.
bool is_sentence(const Value* v) {
  auto s = string_of(v);
  return s && std::any_of(s->begin(), s->end(), [](unsigned char c) { return !std::isspace(c); });
}

bool is_fn(const Value* v) { return v && kelp::rt::is_fn(*v); }

std::string vector_text(const std::vector<Value>& xs) { return printed(kelp::make_vector(std::span(xs))); }

std::string keywords_text(const std::vector<std::string>& names) {
  std::vector<Value> kws;
  for (const auto& n : names) kws.push_back(kelp::keyword(n));
  return vector_text(kws);
}

std::vector<std::string> sorted(std::vector<std::string> xs) {
  std::sort(xs.begin(), xs.end());
  return xs;
}

// Only plain keywords match: :fs is known, but :x/fs and "fs" aren't.
bool is_known_name(const Value& k, const std::vector<std::string>& names) {
  return is_plain_keyword(k) && std::find(names.begin(), names.end(), k.as<kelp::Keyword>().name()) != names.end();
}

// Uses ASCII ranges, not the locale: "x_1" passes, "1x" and "X" fail.
bool is_tool_name(std::string_view s) {
  if (s.empty() || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Argument names are strings, not keywords, 1 to 64 bytes long; isalnum follows the current C
// locale.
bool is_arg_name(const Value& k) {
  auto s = string_of(&k);
  if (!s || s->empty() || s->size() > 64) return false;
  return std::all_of(s->begin(), s->end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '.' || c == '-'; });
}

// Every check adds to the same answer through this, and none returns early for the rest, so one
// run reports all problems at once.
struct Checker {
  Answer& answer;
  void problem(std::string s) { answer.problems.push_back(std::move(s)); }
};

// --- The definition's own keys.

void check_keys(const Value& def, const Value& file_id_v, const std::optional<std::string>& file_id, Checker& c) {
  if (!file_id || !is_plugin_id(*file_id))
    c.problem("the file name " + printed(file_id_v) +
              " isn't a plugin id: lower-case letters, digits and -, starting with a letter");
  std::vector<Value> unknown;
  // K_LINE is allowed by identity because it is namespaced and is_known_name accepts only plain
  // keywords.
  for (const auto& [k, v] : entries(def))
    if (!k.identical(K_LINE) &&
        !is_known_name(k, {"id", "doc", "effects", "commands", "bindings", "hooks", "mcp-tools"}))
      unknown.push_back(k);
  if (!unknown.empty()) c.problem("defplugin has unknown keys " + vector_text(unknown));
  Value id = field_or_nil(def, K_ID);
  // A plain :id that differs from the file name fails here, e.g. :id :foo in file bar. With no
  // file id it fails too.
  if (!is_plain_keyword(id))
    c.problem(":id " + printed(id) + " isn't a plain keyword");
  else if (!file_id || id.as<kelp::Keyword>().name() != *file_id)
    c.problem(":id " + printed(id) + " doesn't match the file name " + printed(file_id_v));
  if (!is_sentence(field(def, K_DOC))) c.problem(":doc isn't a sentence; the palette and the plugin list show it");
}

// Answers whether the plugin is pure: its :effects the empty set.
bool check_effects(const Value& def, Checker& c) {
  const Value* effects_v = field(def, K_EFFECTS);
  if (!effects_v) {
    // A missing :effects is a problem, not an implied #{}, and the plugin counts as impure.
    c.problem("declares no :effects; write #{} for a pure plugin");
    return false;
  }
  if (!is_set(*effects_v)) {
    c.problem(":effects " + printed(*effects_v) + " isn't a set");
    return false;
  }
  std::vector<Value> unknown;
  for (const Value& e : elements(*effects_v))
    if (!is_known_name(e, effects())) unknown.push_back(e);
  if (!unknown.empty())
    c.problem(":effects names " + vector_text(unknown) + ", not one of " + keywords_text(sorted(effects())));
  // Purity depends only on emptiness, so #{:bogus} is reported above and still counts as impure.
  return kelp::count(*effects_v) == 0;
}

// Checks the command rows and gathers the well-formed ones (a map with a keyword id) into `own`.
void check_commands(const Value& def, const std::optional<std::string>& valid_id, bool pure, Checker& c,
                    std::map<std::string, detail::KnownCommand, std::less<>>& own) {
  const Value* commands = field(def, K_COMMANDS);
  if (!commands) return;
  if (!is_vector(*commands)) {
    c.problem(":commands isn't a vector");
    return;
  }
  std::vector<Value> seen;
  size_t i = 0;
  for (const Value& row : elements(*commands)) {
    // Rows are numbered from 0, counting rows that aren't maps, so the number is the row's
    // position.
    const std::string n = std::to_string(i++);
    if (!is_map(row)) {
      c.problem("command " + n + " isn't a map");
      continue;
    }
    const Value id = field_or_nil(row, K_ID);
    const Value scope = field_or_nil(row, K_SCOPE);
    const std::string label = "command " + n + " (" + printed(id) + ")";
    // Skipped when the file id is invalid, which check_keys already reported. For file git-tools,
    // ids must look like :git-tools/stage.
    if (valid_id &&
        !(kelp::is_keyword(id) && id.as<kelp::Keyword>().has_ns() && id.as<kelp::Keyword>().ns() == *valid_id))
      c.problem(label + ": its id isn't :" + *valid_id + "/<name>");
    if (kelp::is_keyword(id)) {
      // The first row with an id enters own. Later rows with an identical id are reported and
      // added to neither.
      if (std::any_of(seen.begin(), seen.end(), [&](const Value& s) { return s.identical(id); }))
        c.problem(label + ": its id is used twice");
      else
        own.emplace(keyword_text(id), detail::KnownCommand{scope, false, true});
      seen.push_back(id);
    }
    if (!is_sentence(field(row, K_DOC))) c.problem(label + ": :doc isn't a sentence");
    const bool scope_ok = scope.identical(K_WINDOW) || scope.identical(K_EDITOR);
    if (!scope_ok) c.problem(label + ": :scope " + printed(scope) + " isn't :window or :editor");
    const Value* edit = field(row, K_EDIT);
    const Value* run = field(row, K_RUN);
    if (edit && run) c.problem(label + ": has both :edit and :run");
    if (!edit && !run) c.problem(label + ": has neither :edit nor :run");
    if (edit && !is_fn(edit)) c.problem(label + ": :edit isn't a function");
    if (run && !is_fn(run)) c.problem(label + ": :run isn't a function");
    // Only fires for a valid scope, so a bad scope isn't reported twice. An :edit command with
    // :window scope gets this message.
    if (edit && !run && scope_ok && !scope.identical(K_EDITOR))
      c.problem(label + ": an :edit command acts on the editor, so its :scope is :editor");
    if (run && !edit && pure)
      c.problem(label + ": a pure plugin's commands are :edit commands; declare the :effects its :run uses");
  }
}

void check_hooks(const Value& def, Checker& c) {
  const Value* hooks_v = field(def, K_HOOKS);
  if (!hooks_v) return;
  if (!is_map(*hooks_v)) {
    c.problem(":hooks isn't a map of hook point to function");
    return;
  }
  // Two passes: every unknown point is reported first, then functions are checked only for known
  // points.
  const auto points = entries(*hooks_v);
  for (const auto& [point, f] : points)
    if (!is_known_name(point, hooks()))
      c.problem(":hooks names " + printed(point) + ", not one of " + keywords_text(sorted(hooks())));
  for (const auto& [point, f] : points)
    if (is_known_name(point, hooks()) && !kelp::rt::is_fn(f)) c.problem("hook " + printed(point) + " isn't a function");
}

void check_args(const Value& args, const std::string& label, Checker& c) {
  if (!is_map(args)) {
    c.problem(label + ": :args isn't a map of argument name to {:type :doc :required?}");
    return;
  }
  for (const auto& [k, arg] : entries(args)) {
    const std::string name = printed(k);
    // A bad name is reported, but its spec is still checked.
    if (!is_arg_name(k))
      c.problem(label + ": argument " + name + " isn't a string of letters, digits, _, . or -, 1 to 64 long");
    if (!is_map(arg)) {
      c.problem(label + ": argument " + name + " isn't a map of :type :doc :required?");
      continue;
    }
    const std::string arg_label = label + ": argument " + name;
    const Value type = field_or_nil(arg, K_TYPE);
    auto type_s = string_of(&type);
    // string_of accepts only strings, so the keyword :string fails just like "text".
    if (!type_s || std::find(MCP_ARG_TYPES.begin(), MCP_ARG_TYPES.end(), *type_s) == MCP_ARG_TYPES.end()) {
      std::vector<Value> types;
      for (const auto& t : MCP_ARG_TYPES) types.push_back(kelp::make_string(t));
      c.problem(arg_label + "'s :type " + printed(type) + " isn't one of " + vector_text(types));
    }
    std::vector<Value> unknown;
    for (const auto& [ak, av] : entries(arg))
      if (!is_known_name(ak, {"type", "doc", "required?"})) unknown.push_back(ak);
    if (!unknown.empty()) c.problem(arg_label + " has unknown keys " + vector_text(unknown));
    if (!is_sentence(field(arg, K_DOC))) c.problem(arg_label + "'s :doc isn't a sentence");
    // :required? may be left out; when present it must be a boolean.
    if (const Value* req = field(arg, K_REQUIRED); req && !req->is_bool())
      c.problem(arg_label + "'s :required? isn't true or false");
  }
}

void check_tools(const Value& def, const std::optional<std::string>& file_id, Checker& c) {
  const Value* tools = field(def, K_MCP_TOOLS);
  if (!tools) return;
  if (!is_vector(*tools)) {
    c.problem(":mcp-tools isn't a vector");
    return;
  }
  std::vector<std::string> seen;
  size_t i = 0;
  for (const Value& row : elements(*tools)) {
    const std::string n = std::to_string(i++);
    if (!is_map(row)) {
      c.problem("mcp tool " + n + " isn't a map");
      continue;
    }
    const Value name_v = field_or_nil(row, K_NAME);
    const std::string label = "mcp tool " + n + " (" + printed(name_v) + ")";
    auto name = string_of(&name_v);
    // A name that fails the pattern skips the duplicate and length checks.
    if (!name || !is_tool_name(*name)) {
      c.problem(label + ": :name isn't lower-case letters, digits and _, starting with a letter");
    } else {
      if (std::find(seen.begin(), seen.end(), *name) != seen.end()) c.problem(label + ": its name is used twice");
      seen.push_back(*name);
      const std::string served = served_tool_name(file_id.value_or(""), *name);
      // Length is counted in code points. File "git" and tool "stage" serve as "plugin_git_stage",
      // 16 characters, under MCP_NAME_MAX of 50. With no file id, the name is built from an empty
      // id.
      if (kelp::to_u32(served).size() > MCP_NAME_MAX)
        c.problem(label + ": its served name " + served + " is longer than " + std::to_string(MCP_NAME_MAX) +
                  " characters");
    }
    std::vector<Value> unknown;
    for (const auto& [k, v] : entries(row))
      if (!is_known_name(k, {"name", "doc", "args", "run"})) unknown.push_back(k);
    if (!unknown.empty()) c.problem(label + ": has unknown keys " + vector_text(unknown));
    if (!is_sentence(field(row, K_DOC))) c.problem(label + ": :doc isn't a sentence");
    if (const Value* args = field(row, K_ARGS)) check_args(*args, label, c);
    if (!is_fn(field(row, K_RUN))) c.problem(label + ": :run isn't a function");
  }
}

// --- What the binding rules read of the request.

std::set<std::string> condition_set(const Value& v) {
  std::set<std::string> out;
  // Members that aren't keywords are dropped without a problem. Namespaced ones keep "ns/name".
  for (const Value& x : elements(v))
    if (kelp::is_keyword(x)) out.insert(keyword_text(x));
  return out;
}

void read_conditions(const Value& request, detail::BindingContext& ctx, Checker& c) {
  const Value conditions = field_or_nil(request, K_CONDITIONS);
  if (is_set(conditions)) {
    // A plain set applies to both scopes, so all three sets are equal.
    ctx.all_conditions = ctx.window_conditions = ctx.editor_conditions = condition_set(conditions);
  } else if (is_map(conditions)) {
    ctx.window_conditions = condition_set(field_or_nil(conditions, K_WINDOW));
    ctx.editor_conditions = condition_set(field_or_nil(conditions, K_EDITOR));
    // all_conditions is the union of the window and editor sets.
    ctx.all_conditions = ctx.window_conditions;
    ctx.all_conditions.insert(ctx.editor_conditions.begin(), ctx.editor_conditions.end());
  } else if (!conditions.is_nil()) {
    c.problem("the request's :conditions isn't a set of condition ids or a map of :window and :editor to sets");
  }
}

void read_keymap(const Value& request, detail::BindingContext& ctx, Checker& c) {
  const Value keymap = field_or_nil(request, K_KEYMAP);
  // A nil keymap passes and reads as empty, because field_or_nil on nil gives nil and elements of
  // nil gives nothing.
  if (!keymap.is_nil() && !is_map(keymap)) {
    c.problem("the request's :keymap isn't a map of :window and :editor to binding vectors");
    return;
  }
  for (const auto& [scope_k, out] : {std::pair{K_WINDOW, &ctx.window}, std::pair{K_EDITOR, &ctx.editor}}) {
    size_t i = 0;
    for (const Value& m : elements(field_or_nil(keymap, scope_k))) {
      // The keymap knows no :plugin/source; the tag says whose binding it is.
      auto b = keys::keymap::to_binding(is_map(m) ? kelp::dissoc(m, K_SOURCE) : m);
      if (!b) {
        c.problem("the request's :keymap " + printed(scope_k) + " binding " + std::to_string(i) +
                  " isn't a valid binding");
      } else {
        // The tag is read from the original map, before dissoc. A binding without it gets "" and
        // counts as built-in.
        auto source = string_of(field(m, K_SOURCE));
        out->push_back({std::move(*b), source.value_or("")});
      }
      // Counts invalid entries too, so the number in a message is the entry's position in the
      // request.
      ++i;
    }
  }
}

detail::BindingContext binding_context(const Value& request,
                                       std::map<std::string, detail::KnownCommand, std::less<>> own, Checker& c) {
  detail::BindingContext ctx;
  // Own commands go in first, and emplace never replaces, so a registered id equal to one of the
  // plugin's own keeps the own entry.
  ctx.commands = std::move(own);
  const Value registered = field_or_nil(request, K_REGISTERED);
  if (!registered.is_nil() && !is_map(registered))
    c.problem("the request's :registered isn't a map of command id to {:scope :passes?}");
  // A :registered that isn't a map contributes nothing after its problem. passes? counts only when
  // identical to true.
  for (const auto& [id, entry] : entries(registered))
    if (kelp::is_keyword(id))
      ctx.commands.emplace(keyword_text(id),
                           detail::KnownCommand{field_or_nil(entry, K_SCOPE),
                                                field_or_nil(entry, K_PASSES).identical(kelp::TRUE_V()), false});
  read_conditions(request, ctx, c);
  read_keymap(request, ctx, c);
  ctx.os = string_of(field(request, K_OS)).value_or("");
  return ctx;
}

void check_definition(const Value& request, const Value& def, Checker& c) {
  const Value file_id_v = field_or_nil(request, K_FILE_ID);
  const auto file_id = string_of(&file_id_v);
  // The namespace rule for command ids needs a valid id, but check_tools still builds served names
  // from the raw file id.
  const auto valid_id = file_id && is_plugin_id(*file_id) ? file_id : std::nullopt;
  check_keys(def, file_id_v, file_id, c);
  const bool pure = check_effects(def, c);
  std::map<std::string, detail::KnownCommand, std::less<>> own;
  check_commands(def, valid_id, pure, c, own);
  check_hooks(def, c);
  check_tools(def, file_id, c);
  // The request's :registered, :conditions and :keymap are read, and their problems reported, only
  // when the plugin declares :bindings.
  if (const Value* bindings = field(def, K_BINDINGS)) {
    auto ctx = binding_context(request, std::move(own), c);
    detail::check_bindings(*bindings, ctx, c.answer);
  }
}

Answer run_validate(const Value& request) {
  Answer answer;
  Checker c{answer};
  if (!is_map(request)) {
    c.problem("the validate request isn't a map");
    return answer;
  }
  const Value* definitions = field(request, K_DEFINITIONS);
  if (definitions && !is_vector(*definitions)) {
    c.problem("the validate request's :definitions isn't a vector");
    return answer;
  }
  const auto defs = definitions ? elements(*definitions) : std::vector<Value>{};
  // Exactly one map definition reaches the detailed checks. Two calls give "defplugin was called 2
  // times; a plugin file calls it once".
  if (defs.empty())
    c.problem("defplugin wasn't called");
  else if (defs.size() > 1)
    c.problem("defplugin was called " + std::to_string(defs.size()) + " times; a plugin file calls it once");
  else if (!is_map(defs[0]))
    c.problem("defplugin's argument isn't a map");
  else
    check_definition(request, defs[0], c);
  return answer;
}

Value scope_keyword(cr::Scope s) { return kelp::keyword(cr::scope_name(s)); }

// Builds {:scope s :passes? b}, adding :plugin "id" only for a plugin's command, matching
// :registered's shape.
Value command_entry(const Value& scope, bool passes, const std::string* plugin) {
  std::vector<Value> kvs = {K_SCOPE, scope, K_PASSES, Value::boolean(passes)};
  if (plugin) kvs.insert(kvs.end(), {K_PLUGIN, kelp::make_string(*plugin)});
  return kelp::make_map(std::span<const Value>(kvs));
}

Value condition_keywords(const cr::Conditions& conditions) {
  std::vector<Value> out;
  for (const auto& id : cr::condition_ids(conditions)) out.push_back(kelp::keyword_from(id));
  return kelp::make_set(std::span<const Value>(out));
}

}  // namespace

namespace detail {

// At most 10 items per collection and 3 levels deep. Asking for 201 characters lets output over
// 200 code points be detected; it is then cut at 200 code points and "..." is appended, so
// multi-byte characters stay whole.
std::string printed(const Value& v) {
  kelp::PrintOptions opts;
  opts.length = 10;
  opts.depth = 3;
  opts.max_chars = 201;
  std::string out = kelp::pr_str(v, opts);
  // A value that ran past the budget shows where it stopped.
  if (kelp::to_u32(out).size() > 200)
    out = kelp::to_utf8(std::u32string_view(kelp::to_u32(out)).substr(0, 200)) + "...";
  return out;
}

}  // namespace detail

const std::vector<std::string>& effects() {
  // Unsorted; messages sort the names before listing them.
  static const std::vector<std::string> names = {"buffer", "console", "eval", "fs", "proc", "net"};
  return names;
}

const std::vector<std::string>& hooks() {
  static const std::vector<std::string> names = {"before-run", "after-run", "after-save", "on-error"};
  return names;
}

// ASCII ranges only: "git-tools" passes, "Git" and "-x" fail.
bool is_plugin_id(std::string_view s) {
  if (s.empty() || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::string served_tool_name(std::string_view file_id, std::string_view tool_name) {
  // ("git", "stage") gives "plugin_git_stage".
  return "plugin_" + std::string(file_id) + "_" + std::string(tool_name);
}

Answer validate(const Value& request) {
  Answer answer;
  try {
    answer = run_validate(request);
  } catch (const std::exception& e) {
    answer.problems.push_back(std::string("validating it failed: ") + e.what());
  } catch (...) {
    answer.problems.push_back("validating it failed");
  }
  // ok is set only here and only from problems, so warnings never refuse a plugin.
  answer.ok = answer.problems.empty();
  return answer;
}

Value request_for(const std::vector<EarlierPlugin>& earlier, std::string_view os) {
  kelp::TransientMap registered;
  std::map<std::string, Value, std::less<>> scopes;  // command id without the colon to its scope keyword
  // Built-ins of all three tables are registered with their own passes flag. Their scopes feed the
  // lookup that sorts earlier plugins' bindings.
  for (const cr::Table* table : {&cr::window_commands(), &cr::editor_commands(), &cr::console_commands()})
    for (const auto& command : table->all()) {
      Value scope = scope_keyword(command.scope);
      // emplace keeps the first scope recorded for an id. A later plugin command with the same id
      // keeps the built-in scope here, while its registered entry is assoc'd in place of the
      // built-in one.
      scopes.emplace(command.id, scope);
      registered.assoc(kelp::keyword_from(command.id), command_entry(scope, command.passes, nullptr));
    }
  for (const auto& plugin : earlier)
    for (const Value& row : elements(field_or_nil(plugin.definition, K_COMMANDS))) {
      const Value id = field_or_nil(row, K_ID);
      // Rows without a keyword id are skipped; the rest register with passes false and their
      // plugin's id.
      if (!kelp::is_keyword(id)) continue;
      const Value scope = field_or_nil(row, K_SCOPE);
      scopes.emplace(keyword_text(id), scope);
      registered.assoc(id, command_entry(scope, false, &plugin.id));
    }

  std::vector<Value> window, editor;
  for (const auto& plugin : earlier)
    for (const Value& m : elements(field_or_nil(plugin.definition, K_BINDINGS))) {
      auto it = scopes.find(keyword_text(field_or_nil(m, K_COMMAND)));
      // A binding is dropped when its command is unknown or its command's scope is neither :window
      // nor :editor, e.g. :console.
      if (it == scopes.end()) continue;
      Value tagged = kelp::assoc(m, K_SOURCE, kelp::make_string(plugin.id));
      if (it->second.identical(K_WINDOW)) window.push_back(std::move(tagged));
      if (it->second.identical(K_EDITOR)) editor.push_back(std::move(tagged));
    }
  // Shipped bindings come after every earlier plugin's bindings, in each scope.
  for (const auto& b : cr::shipped_bindings("window")) window.push_back(b.edn);
  for (const auto& b : cr::shipped_bindings("editor")) editor.push_back(b.edn);

  const Value conditions = kelp::make_map(
      {K_WINDOW, condition_keywords(cr::window_conditions()), K_EDITOR, condition_keywords(cr::editor_conditions())});
  const Value keymap = kelp::make_map({K_WINDOW, kelp::make_vector(std::span<const Value>(window)), K_EDITOR,
                                       kelp::make_vector(std::span<const Value>(editor))});
  return kelp::make_map(
      {K_REGISTERED, registered.persistent(), K_CONDITIONS, conditions, K_KEYMAP, keymap, K_OS, kelp::make_string(os)});
}

}  // namespace orrery::plugins::validate
