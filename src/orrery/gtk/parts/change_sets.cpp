/*
 * Builds and drives the Change Sets panel: make lays out a wrapped summary label, a read-only
 * monospace text view in a scroll, a name entry beside Save Set, a row of action buttons and a
 * footer note. It wires every button and the entry to the one act callback, each with a fixed
 * action word plus the name entry's text. show then picks which controls the mode reveals and
 * clears the footer, focus lands on the first control that mode leaves visible, and text reads
 * back what is on screen.
 */
#include "orrery/gtk/parts/change_sets.hpp"

#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/parts/widgets.hpp"

namespace orrery::gtk {

std::shared_ptr<ChangeSetsPanel> ChangeSetsPanel::make(std::function<void(const std::string&, const std::string&)> act) {
  auto p = std::make_shared<ChangeSetsPanel>();
  p->act_ = std::move(act);
  p->root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  p->summary_ = gtk_label_new("");
  gtk_label_set_wrap(GTK_LABEL(p->summary_), TRUE);
  gtk_label_set_xalign(GTK_LABEL(p->summary_), 0);
  gtk_widget_add_css_class(p->summary_, "heading");
  gtk_widget_set_margin_start(p->summary_, 8);
  gtk_widget_set_margin_end(p->summary_, 8);
  gtk_widget_set_margin_top(p->summary_, 4);
  p->view_ = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(p->view_), FALSE);
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(p->view_), TRUE);
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(p->view_), 8);
  GtkWidget* scroll = list_scroll(nullptr);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), p->view_);
  GtkWidget* naming = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  gtk_widget_set_margin_start(naming, 8);
  gtk_widget_set_margin_end(naming, 8);
  p->name_ = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(p->name_), "Name for the change set");
  gtk_widget_set_hexpand(p->name_, TRUE);
  p->save_ = gtk_button_new_with_label("Save Set");
  gtk_box_append(GTK_BOX(naming), p->name_);
  gtk_box_append(GTK_BOX(naming), p->save_);
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  gtk_widget_set_margin_start(buttons, 8);
  p->apply_ = gtk_button_new_with_label("Apply to REPL");
  p->revert_ = gtk_button_new_with_label("Revert in Tabs");
  p->delete_ = gtk_button_new_with_label("Delete");
  GtkWidget* close = gtk_button_new_with_label("Close");
  for (GtkWidget* b : {p->apply_, p->revert_, p->delete_, close}) gtk_box_append(GTK_BOX(buttons), b);
  p->footer_ = dim_note("");
  gtk_widget_set_margin_bottom(p->footer_, 6);
  for (GtkWidget* w : {p->summary_, scroll, naming, buttons, p->footer_}) gtk_box_append(GTK_BOX(p->root_), w);
  // Handlers hold the panel only weakly, so a click after the panel is released calls nothing.
  std::weak_ptr<ChangeSetsPanel> weak = p;
  // on makes one click handler per action word; every handler passes the name entry's current
  // text, even for actions that ignore it.
  auto on = [weak](std::string act) {
    return [weak, act](GtkButton*) {
      auto self = weak.lock();
      if (self && self->act_) self->act_(act, gtk_editable_get_text(GTK_EDITABLE(self->name_)));
    };
  };
  connect<void(GtkButton*)>(p->save_, "clicked", on("save"));
  connect<void(GtkButton*)>(p->apply_, "clicked", on("apply"));
  connect<void(GtkButton*)>(p->revert_, "clicked", on("revert"));
  connect<void(GtkButton*)>(p->delete_, "clicked", on("delete"));
  connect<void(GtkButton*)>(close, "clicked", on("close"));
  // Return in the name entry does what Save Set does.
  connect<void(GtkEntry*)>(p->name_, "activate", [weak](GtkEntry*) {
    auto self = weak.lock();
    if (self && self->act_) self->act_("save", gtk_editable_get_text(GTK_EDITABLE(self->name_)));
  });
  return p;
}

void ChangeSetsPanel::show(const std::string& summary, const std::string& text, Mode mode) {
  mode_ = mode;
  summary_text_ = summary;
  body_ = text;
  gtk_label_set_text(GTK_LABEL(summary_), summary.c_str());
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view_)), text.c_str(), -1);
  // Per mode: draft shows the name row and Close; kept shows Apply, Revert, Delete and Close;
  // agent shows Apply, Delete and Close; broken shows only Delete and Close.
  const bool draft = mode == Mode::draft;
  gtk_widget_set_visible(gtk_widget_get_parent(name_), draft);
  // The name is cleared on each draft show, so a name typed for an earlier draft is never saved
  // under a new one.
  if (draft) gtk_editable_set_text(GTK_EDITABLE(name_), "");
  gtk_widget_set_visible(apply_, mode == Mode::kept || mode == Mode::agent);
  gtk_widget_set_visible(revert_, mode == Mode::kept);
  gtk_widget_set_visible(delete_, !draft);
  // Clearing the footer keeps the last step's message from standing under a different set.
  footer("");
}

void ChangeSetsPanel::footer(const std::string& text) { gtk_label_set_text(GTK_LABEL(footer_), text.c_str()); }

// Uses the mode from the last show (kept before any show); broken mode, where Apply is hidden,
// falls through to Delete.
void ChangeSetsPanel::focus() {
  if (mode_ == Mode::draft) gtk_widget_grab_focus(name_);
  else if (gtk_widget_get_visible(apply_)) gtk_widget_grab_focus(apply_);
  else gtk_widget_grab_focus(delete_);
}

// Parts are joined by newlines even when empty, so an empty footer still leaves a trailing
// newline.
std::string ChangeSetsPanel::text() const {
  return summary_text_ + "\n" + body_ + "\n" + gtk_label_get_text(GTK_LABEL(footer_));
}

}  // namespace orrery::gtk
