// The palette's entries and what running one does, the palette's popover, and the console's `!` line.
#include "orrery/gtk/window/shell.hpp"

#include <algorithm>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "orrery/eval/console.hpp"
#include "orrery/gtk/buffer.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/gtk/palette_view.hpp"
#include "orrery/keys/key_seq.hpp"
#include "orrery/keys/palette.hpp"
#include "orrery/ui/layouts.hpp"
#include "orrery/ui/theme.hpp"

namespace fs = std::filesystem;

namespace orrery::gtk {

// What the palette offers: the other tabs (most recently used first), the panels a switch can bring back, the
// registry's commands and the saved layouts.
std::vector<keys::palette::Entry> WindowImpl::palette_entries() {
  std::vector<keys::palette::Entry> out;
  std::vector<keys::palette::Tab> recent;
  const auto labels = tab_labels();
  for (int id : tabs_.mru) {
    if (auto i = index_of(id)) recent.push_back({kelp::Value::integer(id), labels[*i]});
  }
  for (auto& e : keys::palette::tab_entries(recent, kelp::Value::integer(tabs_.active_id))) out.push_back(std::move(e));
  for (auto& e : keys::palette::panel_entries(
           cmds_.recent_panels,
           panels_.shown.empty() ? std::nullopt : std::optional<std::string>(panels_.shown),
           keys::palette::shipped_panel_labels()))
    out.push_back(std::move(e));
  for (auto& e : keys::palette::entries(cmds_.catalog, cmds_.live, keys::key_seq::os_name()))
    out.push_back(std::move(e));
  if (cmds_.plugin_table)
    for (auto& e : keys::palette::entries(*cmds_.plugin_table, cmds_.live, keys::key_seq::os_name()))
      out.push_back(std::move(e));
  for (const auto& t : ui::theme::palette_entries()) {
    kelp::Value id = kelp::make_vector({kelp::keyword("theme", "use"), kelp::make_string(t.id.second)});
    out.push_back(keys::palette::make_entry(std::move(id), t.doc, {}, t.source));
  }
  if (!prefs_.settings.is_nil()) {
    if (const kelp::Value* saved = kelp::get(prefs_.settings, kelp::keyword("layouts"))) {
      for (const auto& l : ui::layouts::entries(*saved)) {
        kelp::Value id = kelp::make_vector({kelp::keyword("layout", "use"), kelp::make_string(l.id.second)});
        out.push_back(keys::palette::make_entry(std::move(id), l.doc, {}, l.source));
      }
    }
  }
  return out;
}

namespace {

// A command keyword's id without the colon ("run/run").
std::string command_id_of(const kelp::Value& keyword) {
  std::string s = kelp::pr_str(keyword);
  return s.starts_with(':') ? s.substr(1) : s;
}

std::vector<kelp::Value> items_of(const kelp::Value& v) {
  std::vector<kelp::Value> out;
  if (v.is_obj()) {
    v.obj()->each([&](const kelp::Value& x) {
      out.push_back(x);
      return true;
    });
  }
  return out;
}

}  // namespace

// Runs a palette entry's id: a command keyword through the registry, or one of the window's own entries.
void WindowImpl::run_entry_id(const kelp::Value& id) {
  if (kelp::is_keyword(id)) return run_command(command_id_of(id));
  const auto parts = items_of(id);
  if (parts.size() != 2 || !kelp::is_keyword(parts[0])) throw std::runtime_error("This palette entry does nothing.");
  const std::string what = command_id_of(parts[0]);
  cmds_.last_command = what;
  if (what == "tab/switch") {
    if (!parts[1].is_int()) return;
    if (auto i = index_of(static_cast<int>(parts[1].as_int()))) return activate_tab(tabs_.all[*i].id);
    throw std::runtime_error("That tab is closed.");
  }
  if (what == "panel/switch") {
    const kelp::Value args[] = {parts[1]};
    window_ctx().call("panel-focus-fn", args);
    return;
  }
  if (what == "theme/use") {
    const std::string choice(kelp::str_view(parts[1]));
    set_theme(choice);
    if (options_.settings_path) save_setting("theme", kelp::keyword(prefs_.theme_choice));
    return;
  }
  if (what == ui::layouts::USE_COMMAND) {
    // This window has the editor over the console and nothing around them, so a layout brings back the split.
    const kelp::Value* saved = kelp::get(prefs_.settings, kelp::keyword("layouts"));
    const kelp::Value* layout = saved ? kelp::get(*saved, parts[1]) : nullptr;
    if (!layout || !ui::layouts::is_valid(*layout)) throw std::runtime_error("That layout is no longer saved.");
    if (const kelp::Value* split = kelp::get(*layout, kelp::keyword("split")); split && split->is_int())
      gtk_paned_set_position(GTK_PANED(paned_), static_cast<int>(split->as_int()));
    set_status("Layout " + std::string(kelp::str_view(parts[1])));
    return;
  }
  throw std::runtime_error("This palette entry does nothing.");
}

// The palette opens below the active editor's caret (kept inside the editor when the caret is scrolled away). The
// popover hangs on the window's column, whose box layout passes it over; a text view would take it for a child of
// its own.
void WindowImpl::open_palette() {
  auto ed = active_editor();
  if (!ed || !ed->view()) return;
  GtkTextView* view = ed->view();
  GtkTextBuffer* buf = ed->buffer();
  GtkTextIter it = iter_at(buf, gtk::caret(buf));
  GdkRectangle r;
  gtk_text_view_get_iter_location(view, &it, &r);
  int x = 0, y = 0;
  gtk_text_view_buffer_to_window_coords(view, GTK_TEXT_WINDOW_WIDGET, r.x, r.y, &x, &y);
  const int w = gtk_widget_get_width(GTK_WIDGET(view));
  const int h = gtk_widget_get_height(GTK_WIDGET(view));
  x = std::clamp(x, 0, std::max(0, w - 1));
  y = std::clamp(y, 0, std::max(0, h - r.height));
  GtkWidget* column = gtk_window_get_child(window_);
  double cx = x, cy = y;
  gtk_widget_translate_coordinates(GTK_WIDGET(view), column, x, y, &cx, &cy);
  palette_->open(column, GdkRectangle{static_cast<int>(cx), static_cast<int>(cy), 1, std::max(1, r.height)});
}

// A `!` line from the console: a command picked by name, as the palette would run it.
void WindowImpl::run_bang(const std::string& text) {
  try {
    const keys::palette::BangPick pick = keys::palette::bang_pick(palette_entries(), text);
    if (pick.kind != keys::palette::BangPick::Kind::run) return print_lines(keys::palette::bang_lines(pick));
    try {
      run_entry_id(pick.id);
    } catch (const std::exception& e) {
      say(eval::console::Kind::Error, keys::palette::bang_failed_line(e.what()));
    }
  } catch (const std::exception& e) {
    say(eval::console::Kind::Error, keys::palette::bang_failed_line(e.what()));
  }
}

}  // namespace orrery::gtk
