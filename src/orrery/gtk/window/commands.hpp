// The window's commands and keys as state: the live keymap and its layers, the command tables the keys, the
// palette and the menus run through, and what Describe Key and the key hints need.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "orrery/keys/command_registry.hpp"
#include "orrery/keys/describe.hpp"
#include "orrery/keys/keymap.hpp"

namespace orrery::gtk {

struct CommandState {
  // The live keymap in one place: each scope's layers and the bindings laid out from them ("window", "editor").
  keys::command_registry::Layers window_layers;
  keys::command_registry::Layers editor_layers;
  keys::keymap::Keymap live;
  std::string hint_for_symbol;  // the key hint of a symbol at the caret under the live keymap
  bool hints_on = false;

  // The commands this window runs: the registry's, with the ones the window builds, each recording that it ran.
  keys::command_registry::Table window_table;
  keys::command_registry::Table editor_table;
  keys::command_registry::Table all_table;
  // The same commands as the palette and the menus show them: one this window can't run yet has no run.
  keys::command_registry::Table catalog;
  // The live plugins' commands (their keys are in the layers' plugins).
  std::shared_ptr<const keys::command_registry::Table> plugin_table;
  std::string last_command;
  std::string key_command;  // the command that used the key being handled
  std::function<bool(std::string_view)> stub;

  std::vector<std::string> recent_panels;  // panel keys, most recently shown first
  bool describe_pending = false;
  keys::describe::Ring recent_keys;
  int seq_watch = 0;
};

}  // namespace orrery::gtk
