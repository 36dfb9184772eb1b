// Settings, themes and preferences: the settings file, the theme and font size, layouts, your keys file and the
// Preferences window.
#include "orrery/gtk/window/shell.hpp"

#include "orrery/gtk/gutter.hpp"

#include <algorithm>

#include "kelp/data/map.hpp"
#include "kelp/data/symbol.hpp"
#include "orrery/app/text_file.hpp"
#include "orrery/eval/console.hpp"
#include "orrery/eval/dialect.hpp"
#include "orrery/gtk/appearance.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/gtk/prefs_window.hpp"
#include "orrery/keys/key_sets.hpp"
#include "orrery/keys/live_keys.hpp"
#include "orrery/keys/user_keys.hpp"
#include "orrery/ui/layouts.hpp"
#include "orrery/ui/settings.hpp"
#include "orrery/ui/theme.hpp"

namespace fs = std::filesystem;

namespace orrery::gtk {

// --- Settings and your keys ---------------------------------------------------------------------------------------

const fs::path& WindowImpl::settings_file() const {
  if (!options_.settings_path) throw std::runtime_error("This window was opened without a settings file.");
  return *options_.settings_path;
}

// The file is written first and the held map is changed only after that write succeeds. If the
// write fails, prefs_.settings stays as it was and the problem shows on the console as an error
// line.
void WindowImpl::save_setting(const char* key, kelp::Value value) {
  const kelp::Value change = kelp::make_map({kelp::keyword(key), value});
  if (auto problem = ui::settings::save_settings(settings_file(), change)) {
    say(eval::console::Kind::Error, "; " + *problem);
    return;
  }
  // When the held settings aren't a map, for example because none could be loaded, the one-key
  // change becomes the whole held map.
  prefs_.settings = kelp::is_map(prefs_.settings) ? kelp::assoc(prefs_.settings, kelp::keyword(key), value) : change;
}

// Only the paned divider's position is saved, under :split. A divider at 420 px saves {:split
// 420}.
void WindowImpl::save_layout() {
  const kelp::Value layout =
      kelp::make_map({kelp::keyword("split"), kelp::Value::integer(gtk_paned_get_position(GTK_PANED(paned_)))});
  if (auto problem = ui::layouts::save_layout(settings_file(), layout)) throw std::runtime_error(*problem);
  // After the save, the held map is read again from the file as a whole, so it matches what was
  // written.
  prefs_.settings = ui::settings::load_settings(settings_file()).settings;
  set_status("Saved the layout " + ui::layouts::layout_name(layout));
}

// The loader's lines are printed on the console. Both key layers are then taken again from the
// live keys, so the window and its editors use what was just loaded.
void WindowImpl::reload_keys(bool forced) {
  print_lines(keys::live_keys::load(settings_file(), forced).lines);
  set_key_layers(keys::live_keys::layers("window"), keys::live_keys::layers("editor"));
}

// The keys file's path is derived from the settings file's path. If that file doesn't exist yet,
// it is written from the template, with its parent directories, before it opens like any other
// file.
void WindowImpl::open_keys_file() {
  const fs::path path = keys::user_keys::keys_path(settings_file());
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    fs::create_directories(path.parent_path(), ec);
    if (auto problem = app::text_file::save(path, std::string(keys::user_keys::template_text())))
      throw std::runtime_error("Your key bindings file couldn't be made: " + *problem);
  }
  if (auto problem = open_file(path)) throw std::runtime_error(*problem);
}

void WindowImpl::open_prefs() {
  PrefsDeps deps;
  deps.settings_path = settings_file();
  // The callbacks keep only a weak pointer, so the Preferences window can outlive this window.
  // After this window is gone they do nothing, except that key_set_changed still sets the live key
  // set.
  std::weak_ptr<WindowImpl> weak = weak_from_this();
  deps.reload_keys = [weak] {
    if (auto self = weak.lock()) self->reload_keys(false);
  };
  deps.key_set_changed = [weak](const std::string& id) {
    keys::key_sets::set_live(id);
    if (auto self = weak.lock())
      self->set_key_layers(keys::live_keys::layers("window"), keys::live_keys::layers("editor"));
  };
  deps.report = [weak](const std::string& line) {
    if (auto self = weak.lock()) self->say(eval::console::Kind::Error, line);
  };
  open_prefs_window(window_, std::move(deps));
}

// A name that isn't a known choice falls back to AUTO. The choice and the system's dark preference
// then resolve to one concrete theme, which goes to the CSS (with the current font size), the
// console, every tab's editor and the terminals.
void WindowImpl::set_theme(const std::string& choice) {
  prefs_.theme_choice = ui::theme::is_choice(choice) ? choice : std::string(ui::theme::AUTO);
  const ui::theme::Theme& t = ui::theme::theme(ui::theme::resolve_choice(prefs_.theme_choice, system_prefers_dark()));
  install_theme_css(t, prefs_.font_px);
  if (console_) console_->apply_theme(t);
  for (auto& tab : tabs_.all) tab.editor->apply_theme(t);
  restyle_terminals(t);
}

// The settings file's map, and the theme and Parinfer mode it chooses.
void WindowImpl::load_prefs() {
  // Without a settings path, prefs_ keeps its defaults.
  if (options_.settings_path) {
    try {
      auto loaded = ui::settings::load_settings(*options_.settings_path);
      prefs_.settings = loaded.settings;
      prefs_.settings_warning = loaded.warning;
      // A key is taken only when it has the right type and a known value; otherwise the default
      // stays. For example, :parinfer is kept only when parinfer_modes lists its name.
      if (const kelp::Value* t = kelp::get(prefs_.settings, kelp::keyword("theme")); t && kelp::is_keyword(*t))
        if (std::string name(t->as<kelp::Keyword>().name()); ui::theme::is_choice(name)) prefs_.theme_choice = name;
      if (const kelp::Value* p = kelp::get(prefs_.settings, kelp::keyword("parinfer")); p && kelp::is_keyword(*p)) {
        std::string mode(p->as<kelp::Keyword>().name());
        const auto& modes = eval::dialect::parinfer_modes();
        if (std::find(modes.begin(), modes.end(), mode) != modes.end()) prefs_.parinfer_global = mode;
      }
      if (const kelp::Value* n = kelp::get(prefs_.settings, kelp::keyword("line-numbers?")); n && n->is_bool())
        prefs_.line_numbers = n->as_bool();
    } catch (const std::exception& e) {
      // A failure part way through keeps any choices already read and leaves this warning for the
      // console.
      prefs_.settings_warning = std::string("couldn't read the settings: ") + e.what();
    }
  }
}

void WindowImpl::cycle_theme() {
  set_theme(ui::theme::next_theme(prefs_.theme_choice));
  // The value saved is the choice set_theme stored, which is AUTO when next_theme gave a name that
  // isn't a choice.
  if (options_.settings_path) save_setting("theme", kelp::keyword(prefs_.theme_choice));
}

void WindowImpl::toggle_line_numbers() {
  prefs_.line_numbers = !prefs_.line_numbers;
  // The flag applies to every open tab's gutter at once, and is saved only when the window has a
  // settings file.
  for (auto& tab : tabs_.all) tab.gutter->set_line_numbers(prefs_.line_numbers);
  set_status(prefs_.line_numbers ? "Line numbers on" : "Line numbers off");
  if (options_.settings_path) save_setting("line-numbers?", kelp::Value::boolean(prefs_.line_numbers));
}

// This reports what the active tab's gutter shows, not the flag in prefs_. With no active tab it
// returns false.
bool WindowImpl::line_numbers_shown() {
  TabRec* t = active();
  return t && t->gutter->line_numbers();
}

// The current theme is applied again so the new size reaches the CSS. The font size is not written
// to the settings file.
void WindowImpl::zoom_to(int px) {
  prefs_.font_px = px;
  set_theme(prefs_.theme_choice);
  set_status("Font size " + std::to_string(px) + " px");
}

}  // namespace orrery::gtk
