/*
 * Builds and reads the immutable plugin registry. install and remove_plugin copy the registry,
 * change one entry and return the new one, so a reader holding the old pointer sees no change.
 * Live swaps the pointer atomically and tells its watchers. The query functions walk plugins in id
 * order, the std::map's key order, turning each definition's :commands, :bindings, :hooks and
 * :mcp-tools into rows for the window and skipping rows that lack what they need.
 */
#include "orrery/plugins/registry.hpp"

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/fn.hpp"
#include "orrery/plugins/data.hpp"

namespace orrery::plugins::registry {

using kelp::Value;
namespace cr = keys::command_registry;

using data::field;
using data::items;
using data::text_of;

namespace {

// A keyword's text without the colon; empty for anything else.
std::string keyword_text(const Value* v) {
  // A printed keyword starts with ':', so :wrap/parens becomes "wrap/parens".
  if (!v || !kelp::is_keyword(*v)) return {};
  return kelp::pr_str(*v).substr(1);
}

std::string string_of(const Value* v) { return v && v->is(kelp::Kind::String) ? std::string(kelp::str_view(*v)) : ""; }

}  // namespace

Ptr empty_registry() { return std::make_shared<const Registry>(); }

// The lock covers both the swap and the notifications, so two calls to set cannot interleave and
// watchers hear changes in swap order. Because the mutex is not recursive, a watcher must not call
// set, watch or unwatch. get reads the atomic without the lock.
void Live::set(Ptr reg) {
  std::lock_guard lock(mutex_);
  Ptr before = reg_.exchange(reg);
  for (auto& [id, w] : watchers_) {
    // A throwing watcher is skipped, so the rest are still told.
    try {
      w(before, reg);
    } catch (...) {
    }
  }
}

// Ids start at 1 and only increase, so a removed id is never handed out again.
size_t Live::watch(Watcher w) {
  std::lock_guard lock(mutex_);
  watchers_[next_] = std::move(w);
  return next_++;
}

void Live::unwatch(size_t id) {
  std::lock_guard lock(mutex_);
  watchers_.erase(id);
}

Ptr install(const Ptr& reg, const std::string& id, Entry entry) {
  // A null registry is treated as an empty one; the same holds in remove_plugin.
  auto next = std::make_shared<Registry>(reg ? *reg : Registry{});
  next->plugins[id] = std::move(entry);
  // The plugin is live again, so it leaves the set of plugins awaiting a retry. remove_plugin does
  // not touch that set.
  next->removed_by_recheck.erase(id);
  return next;
}

Ptr remove_plugin(const Ptr& reg, const std::string& id) {
  auto next = std::make_shared<Registry>(reg ? *reg : Registry{});
  next->plugins.erase(id);
  return next;
}

std::set<std::string> effects_of(const Value& definition) {
  std::set<std::string> out;
  // A non-keyword effect adds an empty string.
  for (const Value& e : items(field(definition, "effects"))) out.insert(keyword_text(&e));
  return out;
}

size_t command_count(const Value& definition) { return items(field(definition, "commands")).size(); }

std::vector<CommandRow> commands(const Registry& reg) {
  std::vector<CommandRow> out;
  for (const auto& [id, entry] : reg.plugins) {
    const auto effects = effects_of(entry.definition);
    for (const Value& row : items(field(entry.definition, "commands"))) {
      CommandRow c;
      c.id = keyword_text(field(row, "id"));
      c.doc = string_of(field(row, "doc"));
      // Any scope other than :window, including a missing one, counts as editor.
      c.scope = keyword_text(field(row, "scope")) == "window" ? cr::Scope::window : cr::Scope::editor;
      c.plugin = id;
      if (const Value* f = field(row, "edit"); f && kelp::rt::is_fn(*f)) c.edit = *f;
      if (const Value* f = field(row, "run"); f && kelp::rt::is_fn(*f)) c.run = *f;
      c.effects = effects;
      // A row is kept only with a keyword id and at least one of :edit or :run as a function.
      if (!c.id.empty() && (!c.edit.is_nil() || !c.run.is_nil())) out.push_back(std::move(c));
    }
  }
  return out;
}

std::vector<keys::keymap::Binding> bindings(const Registry& reg, std::string_view scope, const cr::Table& builtins) {
  std::map<std::string, cr::Scope> plugin_scopes;
  // When two plugins use the same command id, the scope from the later plugin in id order wins.
  for (const CommandRow& c : commands(reg)) plugin_scopes[c.id] = c.scope;
  const cr::Scope wanted = scope == "window" ? cr::Scope::window : cr::Scope::editor;
  std::vector<keys::keymap::Binding> out;
  for (const auto& [id, entry] : reg.plugins)
    for (const Value& m : items(field(entry.definition, "bindings"))) {
      auto b = keys::keymap::to_binding(m);
      if (!b || b->command.empty()) continue;
      auto own = plugin_scopes.find(b->command);
      // A plugin command is matched by its scope alone, so it shadows a builtin of the same name.
      // Any other command must appear in builtins.
      const bool live = own != plugin_scopes.end() ? own->second == wanted : builtins.find(b->command) != nullptr;
      if (live) out.push_back(std::move(*b));
    }
  return out;
}

std::vector<HookRow> hooks(const Registry& reg, std::string_view point) {
  std::vector<HookRow> out;
  for (const auto& [id, entry] : reg.plugins) {
    const Value* hs = field(entry.definition, "hooks");
    // The point is looked up as a keyword: "after-save" reads :after-save.
    const Value* f = hs && kelp::is_map(*hs) ? kelp::get(*hs, kelp::keyword(point)) : nullptr;
    if (f && kelp::rt::is_fn(*f)) out.push_back({id, *f, effects_of(entry.definition)});
  }
  return out;
}

std::vector<ToolRow> mcp_tools(const Registry& reg) {
  std::vector<ToolRow> out;
  for (const auto& [id, entry] : reg.plugins)
    for (const Value& row : items(field(entry.definition, "mcp-tools"))) {
      const Value* run = field(row, "run");
      std::string name = string_of(field(row, "name"));
      // A row needs a string :name and a :run; :run is not checked to be a function.
      if (name.empty() || !run) continue;
      out.push_back({validate::served_tool_name(id, name), id, row, *run, effects_of(entry.definition)});
    }
  return out;
}

std::vector<validate::EarlierPlugin> earlier(const Registry& reg, std::string_view id) {
  std::vector<validate::EarlierPlugin> out;
  for (const auto& [pid, entry] : reg.plugins)
    if (pid < id) out.push_back({pid, entry.definition});
  return out;
}

}  // namespace orrery::plugins::registry
