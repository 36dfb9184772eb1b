/*
 * Builds the Processes panel, which lists fibers from a kelp map and turns buttons and keys into
 * fiber actions. show reads the map's :fibers entries into matching vectors of ids and row texts.
 * ids_ and rows_ keep the same order as the list box rows, so selected maps the selected row to
 * its fiber id, with 0 meaning none. interrupt, kill and forget go to the callback given to make
 * with that id, and forget always goes with 0. An :error in the map replaces only the note and
 * leaves the list as it was.
 */
#include "orrery/gtk/parts/processes.hpp"

#include <cstdio>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/parts/widgets.hpp"

namespace orrery::gtk {

namespace {

// Formats milliseconds, rounding down: under a minute as seconds with one decimal, under an hour
// as whole minutes, else as whole hours. For example, 4500 gives "4.5 s", 150000 gives "2 min" and
// 7200000 gives "2 h".
std::string age_text(int64_t ms) {
  char buf[32];
  if (ms < 60'000) std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
  else if (ms < 3'600'000) std::snprintf(buf, sizeof buf, "%lld min", static_cast<long long>(ms / 60'000));
  else std::snprintf(buf, sizeof buf, "%lld h", static_cast<long long>(ms / 3'600'000));
  return buf;
}

// Reads key from map m as text: a string as it is, a keyword by its name, and "" when the key is
// missing or holds anything else.
std::string field(const kelp::Value& m, const char* key) {
  const kelp::Value* v = kelp::get(m, kelp::keyword(key));
  if (!v) return "";
  if (v->is(kelp::Kind::String)) return std::string(kelp::str_view(*v));
  if (kelp::is_keyword(*v)) return std::string(v->as<kelp::Keyword>().name());
  return "";
}

GtkWidget* button(const char* label, const char* tip) {
  GtkWidget* b = gtk_button_new_with_label(label);
  gtk_widget_set_tooltip_text(b, tip);
  return b;
}

}  // namespace

std::shared_ptr<ProcessesPanel> ProcessesPanel::make(std::function<void(const std::string&, int64_t)> act) {
  auto p = std::make_shared<ProcessesPanel>();
  p->act_ = std::move(act);
  p->root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  p->note_ = dim_note("Fibers your program spawns with kelp.fibers/spawn show here while the panel is open.");
  GtkWidget* scroll = list_scroll(&p->list_);
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  gtk_widget_set_margin_start(buttons, 8);
  gtk_widget_set_margin_bottom(buttons, 6);
  GtkWidget* interrupt = button("Interrupt", "Interrupt the selected fiber (i)");
  GtkWidget* kill = button("Kill", "Kill the selected fiber (Delete)");
  GtkWidget* forget = button("Forget Finished", "Drop the fibers that have ended");
  for (GtkWidget* b : {interrupt, kill, forget}) gtk_box_append(GTK_BOX(buttons), b);
  gtk_box_append(GTK_BOX(p->root_), p->note_);
  gtk_box_append(GTK_BOX(p->root_), scroll);
  gtk_box_append(GTK_BOX(p->root_), buttons);
  std::weak_ptr<ProcessesPanel> weak = p;
  auto on = [weak](const char* op) {
    return [weak, op](GtkButton*) {
      auto self = weak.lock();
      if (!self || !self->act_) return;
      // forget needs no fiber and always passes id 0. The other actions take the selected id, and
      // when that is 0 they only set the note.
      const int64_t id = std::string(op) == "forget" ? 0 : self->selected();
      if (id == 0 && std::string(op) != "forget") return self->say("Select a fiber first.");
      self->act_(op, id);
    };
  };
  connect<void(GtkButton*)>(interrupt, "clicked", on("interrupt"));
  connect<void(GtkButton*)>(kill, "clicked", on("kill"));
  connect<void(GtkButton*)>(forget, "clicked", on("forget"));
  GtkEventController* keys = gtk_event_controller_key_new();
  connect<gboolean(GtkEventControllerKey*, guint, guint, GdkModifierType)>(
      keys, "key-pressed", [weak](GtkEventControllerKey*, guint keyval, guint, GdkModifierType state) -> gboolean {
        auto self = weak.lock();
        // With any modifier held or no fiber selected, the key goes on to other handlers. Delete
        // kills and plain i interrupts the selected fiber, and other keys pass on.
        if (!self || (state & gtk_accelerator_get_default_mod_mask()) || !self->selected()) return FALSE;
        if (keyval == GDK_KEY_Delete) self->act_("kill", self->selected());
        else if (keyval == GDK_KEY_i) self->act_("interrupt", self->selected());
        else return FALSE;
        return TRUE;
      });
  gtk_widget_add_controller(p->list_, keys);
  return p;
}

// Rows are updated in place while the same fibers show in the same order (each second, as their ages change), so a
// person's focus and selection stay on their row; a changed list is rebuilt, the selection and focus going back to
// the fiber they were on.
void ProcessesPanel::show(const kelp::Value& list) {
  if (const std::string error = field(list, "error"); !error.empty()) return say(error);
  std::vector<int64_t> ids;
  std::vector<std::string> texts;
  const kelp::Value* fibers = kelp::get(list, kelp::keyword("fibers"));
  if (fibers && fibers->is_obj()) {
    fibers->obj()->each([&](const kelp::Value& f) {
      const kelp::Value* id = kelp::get(f, kelp::keyword("id"));
      const kelp::Value* age = kelp::get(f, kelp::keyword("age-ms"));
      // Entries without an integer :id are skipped, so ids and texts stay in step. A missing or
      // non-integer :age-ms shows as 0.0 s.
      if (!id || !id->is_int()) return true;
      ids.push_back(id->as_int());
      // For example, id 7, :state :running, :label "poll" and age 4500 give "#7  running  poll
      // 4.5 s".
      texts.push_back("#" + std::to_string(id->as_int()) + "  " + field(f, "state") + "  " + field(f, "label") + "  " +
                      age_text(age && age->is_int() ? age->as_int() : 0));
      return true;
    });
  }
  if (ids == ids_) {
    for (size_t i = 0; i < ids.size(); ++i) {
      // Equal id lists make texts and rows_ the same length, so indexing rows_[i] stays in range.
      if (texts[i] == rows_[i]) continue;
      GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list_), static_cast<int>(i));
      if (row) gtk_label_set_text(GTK_LABEL(gtk_list_box_row_get_child(row)), texts[i].c_str());
    }
    rows_ = std::move(texts);
    return;
  }
  // The selected id and whether focus was in the list are recorded first, because removing the
  // rows loses both.
  const int64_t keep = selected();
  GtkRoot* root = gtk_widget_get_root(list_);
  GtkWidget* focus = root ? gtk_root_get_focus(root) : nullptr;
  const bool had_focus = focus && (focus == list_ || gtk_widget_is_ancestor(focus, list_));
  while (GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list_), 0))
    gtk_list_box_remove(GTK_LIST_BOX(list_), GTK_WIDGET(row));
  GtkListBoxRow* again = nullptr;
  for (size_t i = 0; i < ids.size(); ++i) {
    GtkWidget* label = gtk_label_new(texts[i].c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_add_css_class(label, "monospace");
    gtk_widget_set_margin_start(label, 8);
    gtk_list_box_append(GTK_LIST_BOX(list_), label);
    // Rows are appended in order, so row i here is the one just added for ids[i].
    if (ids[i] == keep) again = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list_), static_cast<int>(i));
  }
  ids_ = std::move(ids);
  rows_ = std::move(texts);
  if (again) gtk_list_box_select_row(GTK_LIST_BOX(list_), again);
  // Focus is restored only if the list had it: to the kept fiber's row, else to the first row,
  // else to the list box when it is empty.
  if (had_focus) {
    if (!again) again = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list_), 0);
    gtk_widget_grab_focus(again ? GTK_WIDGET(again) : list_);
  }
}

void ProcessesPanel::say(const std::string& note) { gtk_label_set_text(GTK_LABEL(note_), note.c_str()); }

// The selected fiber's row takes the keys, else the newest's (selected, so i and Delete act on it at once).
void ProcessesPanel::focus() {
  GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(list_));
  if (!row && (row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list_), 0)))
    gtk_list_box_select_row(GTK_LIST_BOX(list_), row);
  gtk_widget_grab_focus(row ? GTK_WIDGET(row) : list_);
}

std::vector<std::string> ProcessesPanel::lines() const { return rows_; }

// The selected row's fiber id, read through ids_, or 0 when nothing valid is selected.
int64_t ProcessesPanel::selected() const {
  GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(list_));
  const int i = row ? gtk_list_box_row_get_index(row) : -1;
  return i >= 0 && static_cast<size_t>(i) < ids_.size() ? ids_[static_cast<size_t>(i)] : 0;
}

}  // namespace orrery::gtk
