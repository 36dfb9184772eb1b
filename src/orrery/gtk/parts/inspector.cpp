/*
 * Drives the Inspector panel from an inspect::PaneState. open seeds that state from a first reply,
 * press runs a key through inspect::key_step, and reply folds the runtime's answer in through
 * inspect::on_reply. Each of these three ends in draw, which rebuilds every label and row from the
 * state's view map. The one thing written back from the widgets is the selected row index, which
 * the list signals store in state_.selected. Keys are caught by a capture-phase controller on the
 * root and turned into inspect keys, except d, which opens the name entry; Return in that entry
 * sends a Def.
 */
#include "orrery/gtk/parts/inspector.hpp"

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "orrery/gtk/callbacks.hpp"

namespace orrery::gtk {

namespace {

using inspect::Key;

// Returns "" when m is not a map, has no such keyword, or holds something other than a string
// there, so draw can hide the widgets whose text is empty.
std::string text_at(const kelp::Value& m, const char* key) {
  const kelp::Value* v = kelp::is_map(m) ? kelp::get(m, kelp::keyword(key)) : nullptr;
  return v && v->is(kelp::Kind::String) ? std::string(kelp::str_view(*v)) : std::string();
}

// A left-aligned label that wraps even inside words, with 8-pixel side margins and an optional CSS
// class.
GtkWidget* line_label(const char* css) {
  GtkWidget* l = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  gtk_label_set_wrap(GTK_LABEL(l), TRUE);
  gtk_label_set_wrap_mode(GTK_LABEL(l), PANGO_WRAP_WORD_CHAR);
  gtk_widget_set_margin_start(l, 8);
  gtk_widget_set_margin_end(l, 8);
  if (css) gtk_widget_add_css_class(l, css);
  return l;
}

// Roughly how wide and tall one character of the monospace font is here.
std::pair<int, int> char_size(GtkWidget* w) {
  // Ten characters are measured and the width is divided by 10 to average out rounding. The max(…,
  // 1) keeps a zero from reaching the divisions in size().
  PangoLayout* layout = gtk_widget_create_pango_layout(w, "0000000000");
  PangoFontDescription* mono = pango_font_description_from_string("Monospace");
  pango_layout_set_font_description(layout, mono);
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  pango_font_description_free(mono);
  g_object_unref(layout);
  return {std::max(width / 10, 1), std::max(height, 1)};
}

}  // namespace

std::shared_ptr<InspectorPanel> InspectorPanel::make(Send send) {
  auto p = std::make_shared<InspectorPanel>();
  p->send_ = std::move(send);
  p->root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  p->path_ = line_label("heading");
  gtk_label_set_text(GTK_LABEL(p->path_), "Nothing is open. Inspect Last Result (Ctrl+I) opens the last value.");
  p->info_ = line_label("dim-label");
  p->header_ = line_label("monospace");
  gtk_label_set_wrap(GTK_LABEL(p->header_), FALSE);
  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_vexpand(scroll, TRUE);
  GtkWidget* body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  p->list_ = gtk_list_box_new();
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(p->list_), GTK_SELECTION_SINGLE);
  p->leaf_ = line_label("monospace");
  gtk_label_set_selectable(GTK_LABEL(p->leaf_), TRUE);
  gtk_label_set_yalign(GTK_LABEL(p->leaf_), 0);
  gtk_box_append(GTK_BOX(body), p->list_);
  gtk_box_append(GTK_BOX(body), p->leaf_);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), body);
  p->note_ = line_label("dim-label");
  p->name_ = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(p->name_), "Name of the var to define, then Return");
  gtk_widget_set_margin_start(p->name_, 8);
  gtk_widget_set_margin_end(p->name_, 8);
  gtk_widget_set_visible(p->name_, FALSE);
  p->footer_ = line_label("dim-label");
  // The order in which widgets are appended is the top-to-bottom order of the panel. The header
  // and note start hidden until draw finds text for them.
  for (GtkWidget* w : {p->path_, p->info_, p->header_, scroll, p->note_, p->name_, p->footer_})
    gtk_box_append(GTK_BOX(p->root_), w);
  gtk_widget_set_visible(p->header_, FALSE);
  gtk_widget_set_visible(p->note_, FALSE);

  std::weak_ptr<InspectorPanel> weak = p;
  GtkEventController* keys = gtk_event_controller_key_new();
  // The capture phase sees keys before the list box does, so Up, Down and Return move the
  // inspector's state rather than only the list's focus.
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  connect<gboolean(GtkEventControllerKey*, guint, guint, GdkModifierType)>(
      keys, "key-pressed", [weak](GtkEventControllerKey*, guint keyval, guint, GdkModifierType state) -> gboolean {
        auto self = weak.lock();
        // Keys held with Control, Alt or Super go on unhandled, so the window's shortcuts still
        // work inside the panel.
        if (!self || (state & (GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SUPER_MASK))) return FALSE;
        if (gtk_widget_has_focus(self->name_) || gtk_widget_is_ancestor(gtk_root_get_focus(gtk_widget_get_root(self->root_)), self->name_))
          return FALSE;  // typing a name
        std::optional<Key> key;
        switch (keyval) {
          case GDK_KEY_Down: key = Key::Down; break;
          case GDK_KEY_Up: key = Key::Up; break;
          case GDK_KEY_Page_Down: key = Key::PageDown; break;
          case GDK_KEY_Page_Up: key = Key::PageUp; break;
          case GDK_KEY_Return:
          case GDK_KEY_KP_Enter: key = Key::Return; break;
          case GDK_KEY_Left: key = Key::Left; break;
          case GDK_KEY_m: key = Key::Meta; break;
          case GDK_KEY_v: key = Key::Table; break;
          case GDK_KEY_bracketleft: key = Key::Earlier; break;
          case GDK_KEY_bracketright: key = Key::Later; break;
          case GDK_KEY_d:
            // d shows the name entry and moves focus into it; the Def is sent only when Return is
            // pressed there.
            gtk_widget_set_visible(self->name_, TRUE);
            gtk_widget_grab_focus(self->name_);
            return TRUE;
          default: return FALSE;
        }
        self->press(*key);
        return TRUE;
      });
  gtk_widget_add_controller(p->root_, keys);
  connect<void(GtkEntry*)>(p->name_, "activate", [weak](GtkEntry* e) {
    auto self = weak.lock();
    if (!self) return;
    const std::string name = gtk_editable_get_text(GTK_EDITABLE(e));
    // The entry is emptied and hidden before the press, then focus returns to the rows so the
    // letter keys act on the inspector again.
    gtk_editable_set_text(GTK_EDITABLE(e), "");
    gtk_widget_set_visible(self->name_, FALSE);
    self->press(inspect::KeyPress(Key::Def, name));
    self->focus();
  });
  connect<void(GtkListBox*, GtkListBoxRow*)>(p->list_, "row-selected", [weak](GtkListBox*, GtkListBoxRow* row) {
    auto self = weak.lock();
    // A null row, which comes when rows are removed during draw, leaves the selection index as it
    // was, so draw can select the same index again after rebuilding.
    if (self && row) self->state_.selected = gtk_list_box_row_get_index(row);
  });
  connect<void(GtkListBox*, GtkListBoxRow*)>(p->list_, "row-activated", [weak](GtkListBox*, GtkListBoxRow* row) {
    auto self = weak.lock();
    if (!self || !row) return;
    // The activated row becomes the selection before Return, so a double click goes into the row
    // that was clicked.
    self->state_.selected = gtk_list_box_row_get_index(row);
    self->press(Key::Return);
  });
  return p;
}

std::pair<int64_t, int64_t> InspectorPanel::size() const {
  const auto [cw, ch] = char_size(root_);
  const int width = gtk_widget_get_width(root_), height = gtk_widget_get_height(root_);
  // Before the widget has a size, the defaults are 20 rows by 60 columns. For example, 600×400
  // pixels with 8×16-pixel characters gives 600/8−2 = 73 columns and (400−96)/22 = 13 rows, with
  // floors of 20 columns and 5 rows.
  const int64_t cols = width > 0 ? std::max(20, width / cw - 2) : 60;
  const int64_t rows = height > 0 ? std::max(5, (height - 6 * ch) / (ch + 6)) : 20;
  return {rows, cols};
}

void InspectorPanel::open(const kelp::Value& reply) {
  state_ = inspect::open(reply);
  opened_ = true;
  draw();
}

void InspectorPanel::press(const inspect::KeyPress& key) {
  // Keys are ignored until open has given the panel a value.
  if (!opened_) return;
  inspect::Step step = inspect::key_step(state_, key);
  state_ = step.state;
  // The local step is drawn before any request goes out, so a move shows at once and the runtime's
  // reply redraws the view when it arrives.
  draw();
  if (!step.request || !send_) return;
  std::weak_ptr<InspectorPanel> weak = weak_from_this();
  // The weak pointer drops a reply that arrives after the panel is gone.
  send_(*step.request, [weak](const kelp::Value& r) {
    if (auto self = weak.lock()) self->reply(r);
  });
}

void InspectorPanel::reply(const kelp::Value& r) {
  state_ = inspect::on_reply(state_, r);
  draw();
}

void InspectorPanel::draw() {
  const kelp::Value& v = state_.view;
  gtk_label_set_text(GTK_LABEL(path_), text_at(v, "path").c_str());
  gtk_label_set_text(GTK_LABEL(info_), text_at(v, "info").c_str());
  const std::string header = text_at(v, "header");
  gtk_label_set_text(GTK_LABEL(header_), header.c_str());
  gtk_widget_set_visible(header_, !header.empty());
  // The rows are rebuilt from the view's :entries each time. An entry that is not a string shows
  // as an empty row, which keeps row indexes matching entry positions.
  while (GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list_), 0))
    gtk_list_box_remove(GTK_LIST_BOX(list_), GTK_WIDGET(row));
  rows_.clear();
  if (const kelp::Value* entries = kelp::is_map(v) ? kelp::get(v, kelp::keyword("entries")) : nullptr;
      entries && entries->is_obj()) {
    entries->obj()->each([&](const kelp::Value& e) {
      const std::string text = e.is(kelp::Kind::String) ? std::string(kelp::str_view(e)) : std::string();
      GtkWidget* label = gtk_label_new(text.c_str());
      gtk_label_set_xalign(GTK_LABEL(label), 0);
      gtk_widget_add_css_class(label, "monospace");
      gtk_widget_set_margin_start(label, 8);
      gtk_list_box_append(GTK_LIST_BOX(list_), label);
      rows_.push_back(text);
      return true;
    });
  }
  // The selection is restored from state_.selected; when that index has no row, nothing is
  // selected.
  if (GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list_), static_cast<int>(state_.selected)))
    gtk_list_box_select_row(GTK_LIST_BOX(list_), row);
  const std::string leaf = text_at(v, "leaf");
  gtk_label_set_text(GTK_LABEL(leaf_), leaf.c_str());
  gtk_widget_set_visible(leaf_, !leaf.empty());
  std::string note = text_at(v, "note");
  // A :defd name replaces any :note, so a definition that succeeded shows as "Defined name.".
  if (const std::string defd = text_at(v, "defd"); !defd.empty()) note = "Defined " + defd + ".";
  gtk_label_set_text(GTK_LABEL(note_), note.c_str());
  gtk_widget_set_visible(note_, !note.empty());
  gtk_label_set_text(GTK_LABEL(footer_), inspect::footer(state_).c_str());
}

void InspectorPanel::focus() {
  // Focuses the selected row, or the root when there is none, so the capture-phase key controller
  // still receives keys.
  if (GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list_), static_cast<int>(state_.selected)))
    gtk_widget_grab_focus(GTK_WIDGET(row));
  else
    gtk_widget_grab_focus(root_);
}

bool InspectorPanel::has_focus() const {
  GtkRoot* r = gtk_widget_get_root(root_);
  GtkWidget* f = r ? gtk_root_get_focus(r) : nullptr;
  // True when the focus is the root itself or any widget inside it, which includes the name entry.
  return f && (f == root_ || gtk_widget_is_ancestor(f, root_));
}

std::vector<std::string> InspectorPanel::lines() const {
  std::vector<std::string> out{gtk_label_get_text(GTK_LABEL(path_)), gtk_label_get_text(GTK_LABEL(info_))};
  if (gtk_widget_get_visible(header_)) out.push_back(gtk_label_get_text(GTK_LABEL(header_)));
  for (size_t i = 0; i < rows_.size(); ++i)
    out.push_back((static_cast<int64_t>(i) == state_.selected ? "> " : "  ") + rows_[i]);
  if (gtk_widget_get_visible(leaf_)) out.push_back(gtk_label_get_text(GTK_LABEL(leaf_)));
  if (gtk_widget_get_visible(note_)) out.push_back(gtk_label_get_text(GTK_LABEL(note_)));
  out.push_back(gtk_label_get_text(GTK_LABEL(footer_)));
  return out;
}

}  // namespace orrery::gtk
