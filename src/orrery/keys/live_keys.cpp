/*
 * Loads the key set named in the settings and the user's keys.edn into live layers that every
 * later call reads, and rebuilds a scope's bindings from those layers each time `bindings` is
 * called. A mutex guards only the previous report, which decides whether an unforced reload prints
 * anything.
 */
#include "orrery/keys/live_keys.hpp"

#include <memory>
#include <mutex>

#include "kelp/data/map.hpp"
#include "kelp/data/symbol.hpp"
#include "orrery/keys/key_sets.hpp"
#include "orrery/keys/user_keys.hpp"
#include "orrery/ui/settings.hpp"

namespace orrery::keys::live_keys {

namespace {

std::mutex last_mutex;
std::vector<std::string> last_lines;  // the previous load's report, so a quiet reload stays quiet

}  // namespace

Report load(const std::filesystem::path& settings_path, bool forced) {
  const ui::settings::Loaded s = ui::settings::load_settings(settings_path);
  // A missing or non-keyword :key-set falls back to the default set id.
  std::string set_id(keys::key_sets::default_id);
  if (const kelp::Value* v = kelp::get(s.settings, kelp::keyword("key-set")); v && kelp::is_keyword(*v))
    set_id = std::string(v->as<kelp::Keyword>().name());
  keys::key_sets::set_live(set_id);

  const auto path = keys::user_keys::keys_path(settings_path);
  keys::user_keys::Loaded loaded = keys::user_keys::load_keys(path, keys::user_keys::registered());
  Report r;
  r.lines = keys::user_keys::report_lines(path, loaded);
  // When forced and there is no keys.edn, the report is just the missing-file line, and that line
  // is what gets remembered below.
  if (forced && loaded.status == keys::user_keys::Status::absent) r.lines = {keys::user_keys::missing_line(path)};
  keys::user_keys::set_live(std::make_shared<const keys::user_keys::UserKeys>(std::move(loaded.keys)));
  {
    std::lock_guard g(last_mutex);
    r.changed = r.lines != last_lines;
    last_lines = r.lines;
  }
  // An unforced load whose report equals the last one returns no lines, though its keys were still
  // made live above.
  if (!forced && !r.changed) r.lines.clear();
  return r;
}

keys::command_registry::Layers layers(std::string_view scope) {
  keys::command_registry::Layers l;
  const auto mine = keys::user_keys::live();
  const auto set = keys::key_sets::live_layer();
  l.user = mine->scope(scope);
  l.key_set = set->scope(scope);
  l.shipped = keys::command_registry::shipped_bindings(scope);
  l.remove = mine->remove;
  l.key_set_remove = set->remove;
  return l;
}

std::vector<keys::keymap::Binding> bindings(std::string_view scope) {
  // Any scope other than "editor" resolves against the window's command table.
  const auto& table =
      scope == "editor" ? keys::command_registry::editor_commands() : keys::command_registry::window_commands();
  return keys::command_registry::live_bindings(layers(scope), table, nullptr);
}

}  // namespace orrery::keys::live_keys
