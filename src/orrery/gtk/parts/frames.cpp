#include "orrery/gtk/parts/frames.hpp"

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/rt/debugger.hpp"

namespace orrery::gtk {

std::shared_ptr<FramesPanel> FramesPanel::make() {
  auto p = std::make_shared<FramesPanel>();
  p->root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  p->title_ = gtk_label_new("No error yet. Show Frames after an error to see where it threw.");
  gtk_label_set_wrap(GTK_LABEL(p->title_), TRUE);
  gtk_label_set_wrap_mode(GTK_LABEL(p->title_), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_xalign(GTK_LABEL(p->title_), 0);
  gtk_label_set_selectable(GTK_LABEL(p->title_), TRUE);
  gtk_widget_set_margin_start(p->title_, 8);
  gtk_widget_set_margin_end(p->title_, 8);
  gtk_widget_set_margin_top(p->title_, 4);
  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_vexpand(scroll, TRUE);
  p->list_ = gtk_list_box_new();
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(p->list_), GTK_SELECTION_SINGLE);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), p->list_);
  gtk_box_append(GTK_BOX(p->root_), p->title_);
  gtk_box_append(GTK_BOX(p->root_), scroll);
  return p;
}

void FramesPanel::show(const kelp::Value& data) {
  while (GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list_), 0))
    gtk_list_box_remove(GTK_LIST_BOX(list_), GTK_WIDGET(row));
  rows_.clear();
  const kelp::Value* error = kelp::is_map(data) ? kelp::get(data, kelp::keyword("error")) : nullptr;
  const kelp::Value* title = kelp::is_map(data) ? kelp::get(data, kelp::keyword("title")) : nullptr;
  std::string heading = error && error->is(kelp::Kind::String) ? std::string(kelp::str_view(*error))
                        : title && title->is(kelp::Kind::String) ? std::string(kelp::str_view(*title))
                                                                 : "";
  // Data with nothing to title ({:note "No error yet."}) says its note in the title's place.
  const kelp::Value* note = kelp::is_map(data) ? kelp::get(data, kelp::keyword("note")) : nullptr;
  const bool note_only = !error && !title && note && note->is(kelp::Kind::String);
  if (note_only) heading = std::string(kelp::str_view(*note));
  gtk_label_set_text(GTK_LABEL(title_), heading.c_str());
  if (error || note_only) return;
  for (const auto& r : kelp::rt::debugger::rows(data)) {
    GtkWidget* label = gtk_label_new(r.text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_widget_set_margin_start(label, 8);
    gtk_widget_set_margin_end(label, 8);
    if (r.kind == kelp::rt::debugger::Row::Kind::Local) gtk_widget_add_css_class(label, "monospace");
    if (r.kind == kelp::rt::debugger::Row::Kind::Frame) gtk_widget_add_css_class(label, "heading");
    if (r.kind == kelp::rt::debugger::Row::Kind::Note) {
      gtk_label_set_wrap(GTK_LABEL(label), TRUE);
      gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_NONE);
      gtk_widget_add_css_class(label, "dim-label");
    }
    gtk_list_box_append(GTK_LIST_BOX(list_), label);
    rows_.push_back(r.text);
  }
}

void FramesPanel::focus() {
  if (GtkListBoxRow* first = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list_), 0))
    gtk_widget_grab_focus(GTK_WIDGET(first));
  else
    gtk_widget_grab_focus(list_);
}

std::vector<std::string> FramesPanel::lines() const {
  std::vector<std::string> out{gtk_label_get_text(GTK_LABEL(title_))};
  out.insert(out.end(), rows_.begin(), rows_.end());
  return out;
}

}  // namespace orrery::gtk
