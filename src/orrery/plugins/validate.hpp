// The plugin validator: a plugin's recorded definitions checked against a plain-data description of Orrery (its
// commands, conditions and keymap), answering every problem and warning as one sentence naming the item. Pure: no
// runtime, window or registry is reached, so the same request can be printed as EDN and checked in another process.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/data/value.hpp"
#include "orrery/keys/keymap.hpp"

namespace orrery::plugins::validate {

// The longest served tool name: headroom under the 64 characters some clients allow, less their own prefix.
inline constexpr size_t MCP_NAME_MAX = 50;

// The effect and hook point names, without the colon.
const std::vector<std::string>& effects();  // buffer console eval fs proc net
const std::vector<std::string>& hooks();    // before-run after-run after-save on-error

// A lower-case letter followed by lower-case letters, digits and "-".
bool is_plugin_id(std::string_view s);
// "plugin_" + file id + "_" + tool name.
std::string served_tool_name(std::string_view file_id, std::string_view tool_name);

// Problems refuse the plugin; warnings are printed and the plugin loads.
struct Answer {
  bool ok = true;
  std::vector<std::string> problems, warnings;
};

// The request is a map with keyword keys:
//  :definitions  a vector of what defplugin recorded (maps holding functions, or any value given it)
//  :file-id      the file's name without ".clj"
//  :registered   command id keyword to {:scope :window|:editor|:console :passes? bool}, plus :plugin "id" for a
//                plugin's command
//  :conditions   a set of condition keywords, or {:window #{...} :editor #{...}}
//  :keymap       {:window [...] :editor [...]}: the earlier plugins' bindings, each tagged :plugin/source "id",
//                ahead of the shipped ones
//  :os           the OS name, for chords in messages ("Linux", "Mac OS X")
// Never throws: a malformed request is a problem too.
Answer validate(const kelp::Value& request);

// A plugin that loads ahead of the one being checked: its id and the definition that went live.
struct EarlierPlugin {
  std::string id;
  kelp::Value definition;
};
// The request's data part (all but :definitions and :file-id) for a plugin that loads after `earlier`: every
// scope's built-in commands and the earlier plugins' commands, the window's and the editor's conditions, the
// earlier plugins' bindings tagged with their plugin (in the given order, each in the scope of its command) ahead
// of each scope's shipped bindings, and the OS. Plain data, so it prints as EDN and reads back equal.
kelp::Value request_for(const std::vector<EarlierPlugin>& earlier, std::string_view os);

// --- Shared by the definition checks and the binding rules.
namespace detail {

struct KnownCommand {
  kelp::Value scope;  // as given: :window, :editor, :console or anything else
  bool passes = false;
  bool own = false;  // one of the checked plugin's own commands
};

// A binding of the request's keymap; `plugin` is empty for a built-in one.
struct Other {
  keys::keymap::Binding binding;
  std::string plugin;
};

struct BindingContext {
  std::map<std::string, KnownCommand, std::less<>> commands;  // ids without the colon
  std::set<std::string> window_conditions, editor_conditions, all_conditions;
  std::vector<Other> window, editor;
  std::string os;
};

// The binding rules for a definition's :bindings value (present), adding to answer.
void check_bindings(const kelp::Value& bindings, const BindingContext& ctx, Answer& answer);

// The value as a message shows it: printed readably, bounded so that a huge or endless value cannot stall a check.
std::string printed(const kelp::Value& v);

}  // namespace detail

}  // namespace orrery::plugins::validate
