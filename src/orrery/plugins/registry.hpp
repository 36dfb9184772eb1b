// The live plugin set as one immutable value, swapped whole, and the tables the window derives from it: the plugins'
// commands, their bindings of each scope, the hooks of each point and the tools agents see. With no plugins every
// table is empty, so the window's own tables stand as they are.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/data/value.hpp"
#include "orrery/keys/command_registry.hpp"
#include "orrery/keys/keymap.hpp"
#include "orrery/plugins/validate.hpp"

namespace orrery::plugins::registry {

struct Entry {
  kelp::Value definition;
  std::string source;
  std::filesystem::path file;
  std::optional<int64_t> version;  // its live version in the history, when it could be recorded
};

struct Registry {
  std::map<std::string, Entry> plugins;  // by id, so every table comes out in id order
  // Plugins a re-check removed because a plugin they build on went: tried again when that one changes.
  std::set<std::string> removed_by_recheck;
};
using Ptr = std::shared_ptr<const Registry>;

Ptr empty_registry();
Ptr install(const Ptr& reg, const std::string& id, Entry entry);
Ptr remove_plugin(const Ptr& reg, const std::string& id);

// The one live value a window's readers take a copy of per use, and those who want to hear of each change.
class Live {
 public:
  using Watcher = std::function<void(const Ptr& before, const Ptr& after)>;
  Live() : reg_(empty_registry()) {}
  Ptr get() const { return reg_.load(); }
  // Swaps reg in, then tells every watcher (a throw from one is dropped).
  void set(Ptr reg);
  size_t watch(Watcher w);
  void unwatch(size_t id);

 private:
  std::atomic<Ptr> reg_;
  std::mutex mutex_;  // guards watchers_ and orders the swaps with what the watchers hear
  std::map<size_t, Watcher> watchers_;
  size_t next_ = 1;
};

// A declared effect's name without the colon.
std::set<std::string> effects_of(const kelp::Value& definition);
// The number of command rows.
size_t command_count(const kelp::Value& definition);

struct CommandRow {
  std::string id;  // without the colon: "wrap/parens"
  std::string doc;
  keys::command_registry::Scope scope = keys::command_registry::Scope::editor;
  std::string plugin;
  kelp::Value edit;  // the :edit function, or nil
  kelp::Value run;   // the :run function, or nil
  std::set<std::string> effects;
};
// Every installed plugin's :edit and :run commands, in plugin-id then row order.
std::vector<CommandRow> commands(const Registry& reg);

// The plugins' bindings of scope ("window" or "editor") in plugin-id then file order, each kept while its command
// is a live plugin command of that scope or one of builtins (the scope's own table).
std::vector<keys::keymap::Binding> bindings(const Registry& reg, std::string_view scope,
                                            const keys::command_registry::Table& builtins);

struct HookRow {
  std::string plugin;
  kelp::Value fn;
  std::set<std::string> effects;
};
// The hooks at a point ("after-save"), in plugin-id order.
std::vector<HookRow> hooks(const Registry& reg, std::string_view point);

struct ToolRow {
  std::string name;  // as served: "plugin_<id>_<name>"
  std::string plugin;
  kelp::Value def;   // the tool row
  kelp::Value run;
  std::set<std::string> effects;
};
std::vector<ToolRow> mcp_tools(const Registry& reg);

// The live plugins sorting before id, for a validate request.
std::vector<validate::EarlierPlugin> earlier(const Registry& reg, std::string_view id);

}  // namespace orrery::plugins::registry
