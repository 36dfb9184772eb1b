/*
 * Shows the calls of traced functions, one list row per log entry, indented by call depth with the
 * result, the thrown error or an ellipsis. update() merges a log into rows_, keyed by entry id:
 * known ids get their text and pending flag refreshed, new ones are appended, and the list holds
 * at most MAX_ROWS rows, dropping rows_'s first entry to make room. since() turns the pending
 * flags and the highest id seen into a single id, and opening a row hands its id and "ret" or
 * "args" to the on_open callback.
 */
#include "orrery/gtk/parts/trace.hpp"

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/parts/widgets.hpp"
#include "orrery/gtk/object.hpp"

namespace orrery::gtk {

namespace {

constexpr const char* NOTHING_TRACED =
    "Nothing is traced. Put the caret on a function's name and choose Trace (the palette's \"trace\"): its calls "
    "show here with their arguments and results.";

// Empty when the key is missing or its value is not a string.
std::string text_at(const kelp::Value& m, const char* key) {
  const kelp::Value* v = kelp::get(m, kelp::keyword(key));
  return v && v->is(kelp::Kind::String) ? std::string(kelp::str_view(*v)) : std::string();
}

std::string row_text(const kelp::Value& e) {
  const kelp::Value* depth = kelp::get(e, kelp::keyword("depth"));
  // Two spaces per depth level, capped at 40 levels: depth 3 gives six spaces, depth 50 gives 80.
  std::string s(depth && depth->is_int() ? static_cast<size_t>(std::min<int64_t>(depth->as_int(), 40)) * 2 : 0, ' ');
  s += text_at(e, "args");
  // A thrown error takes precedence over a result; an entry with neither ends in an ellipsis, for
  // instance "  (f 1) …".
  if (const kelp::Value* t = kelp::get(e, kelp::keyword("threw")); t && t->is(kelp::Kind::String))
    s += " threw " + std::string(kelp::str_view(*t));
  else if (const kelp::Value* r = kelp::get(e, kelp::keyword("ret")); r && r->is(kelp::Kind::String))
    s += " => " + std::string(kelp::str_view(*r));
  else
    s += " \u2026";
  return s;
}

}  // namespace

std::shared_ptr<TracePanel> TracePanel::make(std::function<void(int64_t, const std::string&)> on_open) {
  auto p = std::make_shared<TracePanel>();
  p->on_open_ = std::move(on_open);
  p->root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  p->header_ = dim_note(NOTHING_TRACED);
  gtk_widget_set_margin_top(p->header_, 4);
  GtkWidget* scroll = list_scroll(&p->list_);
  GtkWidget* hint = gtk_label_new("Return opens a call's result in the inspector, a its arguments.");
  gtk_label_set_xalign(GTK_LABEL(hint), 0);
  gtk_widget_add_css_class(hint, "dim-label");
  gtk_widget_set_margin_start(hint, 8);
  gtk_widget_set_margin_bottom(hint, 4);
  gtk_box_append(GTK_BOX(p->root_), p->header_);
  gtk_box_append(GTK_BOX(p->root_), scroll);
  gtk_box_append(GTK_BOX(p->root_), hint);
  std::weak_ptr<TracePanel> weak = p;
  connect<void(GtkListBox*, GtkListBoxRow*)>(p->list_, "row-activated", [weak](GtkListBox*, GtkListBoxRow* row) {
    // Activation by Return or a click opens the call's result.
    if (auto self = weak.lock(); self && row) self->open_row(gtk_list_box_row_get_index(row), "ret");
  });
  GtkEventController* keys = gtk_event_controller_key_new();
  connect<gboolean(GtkEventControllerKey*, guint, guint, GdkModifierType)>(
      keys, "key-pressed", [weak](GtkEventControllerKey*, guint keyval, guint, GdkModifierType state) -> gboolean {
        auto self = weak.lock();
        // Only a bare "a" opens the arguments; with any modifier held, or no row selected, the key
        // is left to the list.
        if (!self || (state & gtk_accelerator_get_default_mod_mask()) || keyval != GDK_KEY_a) return FALSE;
        GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(self->list_));
        if (!row) return FALSE;
        self->open_row(gtk_list_box_row_get_index(row), "args");
        return TRUE;
      });
  gtk_widget_add_controller(p->list_, keys);
  return p;
}

void TracePanel::set_traced(const std::vector<std::string>& names) {
  if (names.empty()) {
    gtk_label_set_text(GTK_LABEL(header_), NOTHING_TRACED);
    return;
  }
  std::string s = "Tracing ";
  // For names f and g the header reads "Tracing f, g.".
  for (size_t i = 0; i < names.size(); ++i) s += (i ? ", " : "") + names[i];
  gtk_label_set_text(GTK_LABEL(header_), (s + ".").c_str());
}

void TracePanel::update(const kelp::Value& log) {
  const kelp::Value* entries = kelp::get(log, kelp::keyword("entries"));
  if (!entries || !entries->is_obj()) return;
  bool added = false;
  entries->obj()->each([&](const kelp::Value& e) {
    const kelp::Value* id = kelp::get(e, kelp::keyword("id"));
    // Entries without an integer id are skipped; returning true continues the iteration.
    if (!id || !id->is_int()) return true;
    const std::string text = row_text(e);
    const kelp::Value* pending = kelp::get(e, kelp::keyword("pending"));
    const bool running = pending && pending->truthy();
    // last_ keeps the highest id seen, even from entries that are later dropped.
    last_ = std::max(last_, id->as_int());
    if (auto it = rows_.find(id->as_int()); it != rows_.end()) {
      // A label is only set when its text changed, so unchanged rows are not laid out again.
      if (it->second.text != text) gtk_label_set_text(GTK_LABEL(it->second.label), text.c_str());
      it->second.text = text;
      it->second.pending = running;
      return true;
    }
    // An id below the first kept row belongs to a row already dropped, so it is not added back.
    if (!rows_.empty() && id->as_int() < rows_.begin()->first) return true;  // older than what shows: gone
    if (rows_.size() >= MAX_ROWS) {
      // The label's parent is the GtkListBoxRow that gtk_list_box_append wrapped it in, so the
      // whole row leaves the list.
      gtk_list_box_remove(GTK_LIST_BOX(list_), gtk_widget_get_parent(rows_.begin()->second.label));
      rows_.erase(rows_.begin());
    }
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_label_set_selectable(GTK_LABEL(label), FALSE);
    gtk_widget_add_css_class(label, "monospace");
    gtk_widget_set_margin_start(label, 8);
    gtk_widget_set_margin_end(label, 8);
    gtk_widget_set_tooltip_text(label, text.c_str());
    gtk_list_box_append(GTK_LIST_BOX(list_), label);
    rows_.emplace(id->as_int(), Row{label, text, running});
    added = true;
    return true;
  });
  // Only new rows move the view; updates in place leave the scroll position alone.
  if (!added) return;
  if (GtkWidget* scroll = gtk_widget_get_ancestor(list_, GTK_TYPE_SCROLLED_WINDOW)) {
    GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll));
    // Deferred to idle because the adjustment's upper bound only grows once the new rows are laid
    // out; the Ref keeps the adjustment alive until then.
    idle_add([adj = Ref<GtkAdjustment>::share(adj)] {
      gtk_adjustment_set_value(adj.get(), gtk_adjustment_get_upper(adj.get()));
      return false;
    });
  }
}

void TracePanel::clear() {
  while (GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list_), 0))
    gtk_list_box_remove(GTK_LIST_BOX(list_), GTK_WIDGET(row));
  // last_ is not reset, so since() keeps reporting the highest id seen before clearing.
  rows_.clear();
}

int64_t TracePanel::since() const {
  for (const auto& [id, row] : rows_)
    if (row.pending) return id - 1;
  return last_;
}

void TracePanel::focus() {
  // With no rows the index is -1, no row is found and the list itself takes the focus.
  if (GtkListBoxRow* last = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list_), static_cast<int>(rows_.size()) - 1))
    gtk_widget_grab_focus(GTK_WIDGET(last));
  else
    gtk_widget_grab_focus(list_);
}

void TracePanel::open_row(int i, const std::string& part) {
  if (!on_open_ || i < 0) return;
  for (const auto& [id, r] : rows_)
    if (i-- == 0) return on_open_(id, part);
}

std::vector<std::string> TracePanel::lines() const {
  std::vector<std::string> out;
  // One line per row, in rows_ order, as the rows read without their tooltips.
  for (const auto& [id, row] : rows_) out.push_back(row.text);
  return out;
}

}  // namespace orrery::gtk
