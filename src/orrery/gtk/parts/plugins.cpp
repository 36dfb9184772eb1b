/*
 * Builds three panels that share helpers for buttons, button rows and list boxes of wrapped
 * labels. Each panel turns a button press into a string action for the callback given to make,
 * together with the selected id or version where one applies, and keeps only the rows it was last
 * shown. PluginListPanel and PluginHistoryPanel keep a vector whose indexes match their list box
 * rows, so a selected row's index finds its id or version. PluginReviewPanel shows a title, a
 * block of lines and a diff, and keeps the same content as one string for text().
 */
#include "orrery/gtk/parts/plugins.hpp"

#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/parts/widgets.hpp"

namespace orrery::gtk {

namespace {

GtkWidget* button(const char* label, const char* tip) {
  GtkWidget* b = gtk_button_new_with_label(label);
  gtk_widget_set_tooltip_text(b, tip);
  return b;
}

GtkWidget* button_row() {
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  gtk_widget_set_margin_start(row, 8);
  gtk_widget_set_margin_end(row, 8);
  gtk_widget_set_margin_bottom(row, 6);
  return row;
}

// Empties the list box by removing row 0 until none is left, then adds one wrapped label per text.
// GtkListBox wraps each label in a row, so row i shows texts[i].
void fill(GtkWidget* list, const std::vector<std::string>& texts) {
  while (GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list), 0))
    gtk_list_box_remove(GTK_LIST_BOX(list), GTK_WIDGET(row));
  for (const auto& t : texts) {
    GtkWidget* label = gtk_label_new(t.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_widget_set_margin_start(label, 8);
    gtk_widget_set_margin_end(label, 8);
    gtk_list_box_append(GTK_LIST_BOX(list), label);
  }
}

int selected_index(GtkWidget* list) {
  GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(list));
  return row ? gtk_list_box_row_get_index(row) : -1;
}

// With no selection, the first row becomes selected so keys act on it at once. With no rows at
// all, focus goes to the list box.
void focus_list(GtkWidget* list) {
  GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(list));
  if (!row && (row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list), 0)))
    gtk_list_box_select_row(GTK_LIST_BOX(list), row);
  gtk_widget_grab_focus(row ? GTK_WIDGET(row) : list);
}

}  // namespace

// --- Plugins ---------------------------------------------------------------------------------------------------------

std::shared_ptr<PluginListPanel> PluginListPanel::make(std::function<void(const std::string&, const std::string&)> act) {
  auto p = std::make_shared<PluginListPanel>();
  p->act_ = std::move(act);
  p->root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  p->note_ = dim_note("");
  GtkWidget* scroll = list_scroll(&p->list_);
  GtkWidget* buttons = button_row();
  GtkWidget* open = button("Open", "Open the selected plugin's file");
  GtkWidget* toggle = button("Enable/Disable", "Turn the selected plugin on or off (settings.edn :plugins :disabled)");
  GtkWidget* history = button("History", "The selected plugin's versions, to revert to one (Return)");
  GtkWidget* reload = button("Reload", "Reload the plugin files that changed");
  for (GtkWidget* b : {open, toggle, history, reload}) gtk_box_append(GTK_BOX(buttons), b);
  gtk_box_append(GTK_BOX(p->root_), p->note_);
  gtk_box_append(GTK_BOX(p->root_), scroll);
  gtk_box_append(GTK_BOX(p->root_), buttons);
  std::weak_ptr<PluginListPanel> weak = p;
  // on makes one handler per action name. Every action but reload needs a selection: without one
  // the note asks for it and nothing is called. reload always passes an empty id.
  auto on = [weak](std::string act) {
    return [weak, act](GtkButton*) {
      auto self = weak.lock();
      if (!self || !self->act_) return;
      const std::string id = self->selected();
      if (act != "reload" && id.empty()) return gtk_label_set_text(GTK_LABEL(self->note_), "Select a plugin first.");
      self->act_(act, act == "reload" ? "" : id);
    };
  };
  connect<void(GtkButton*)>(open, "clicked", on("open"));
  connect<void(GtkButton*)>(toggle, "clicked", on("toggle"));
  connect<void(GtkButton*)>(history, "clicked", on("history"));
  connect<void(GtkButton*)>(reload, "clicked", on("reload"));
  // The id comes from the current selection rather than from the activated row, and nothing
  // happens when nothing is selected.
  connect<void(GtkListBox*, GtkListBoxRow*)>(p->list_, "row-activated", [weak](GtkListBox*, GtkListBoxRow*) {
    auto self = weak.lock();
    if (self && self->act_ && !self->selected().empty()) self->act_("history", self->selected());
  });
  return p;
}

// Replaces the rows and the note, which also clears any earlier prompt, and rebuilds the list. It
// then reselects by id the plugin that was selected before, so a refresh keeps the selection on
// the same plugin even if its position moved. An id no longer shown leaves nothing selected.
void PluginListPanel::show(const std::vector<Row>& rows, const std::string& note) {
  const std::string keep = selected();
  rows_ = rows;
  gtk_label_set_text(GTK_LABEL(note_), note.c_str());
  fill(list_, lines());
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].id == keep)
      gtk_list_box_select_row(GTK_LIST_BOX(list_), gtk_list_box_get_row_at_index(GTK_LIST_BOX(list_), int(i)));
}

void PluginListPanel::focus() { focus_list(list_); }

std::vector<std::string> PluginListPanel::lines() const {
  std::vector<std::string> out;
  for (const auto& r : rows_) out.push_back(r.line);
  return out;
}

// The selected row's id, or "" when nothing is selected or the row's index is past rows_.
std::string PluginListPanel::selected() const {
  int i = selected_index(list_);
  return i >= 0 && i < int(rows_.size()) ? rows_[size_t(i)].id : "";
}

// --- Plugin Review -----------------------------------------------------------------------------------------------

std::shared_ptr<PluginReviewPanel> PluginReviewPanel::make(std::function<void(const std::string&)> act) {
  auto p = std::make_shared<PluginReviewPanel>();
  p->act_ = std::move(act);
  p->root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  p->title_ = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(p->title_), 0);
  gtk_widget_add_css_class(p->title_, "heading");
  gtk_widget_set_margin_start(p->title_, 8);
  gtk_widget_set_margin_top(p->title_, 4);
  p->lines_ = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(p->lines_), 0);
  gtk_label_set_wrap(GTK_LABEL(p->lines_), TRUE);
  gtk_label_set_selectable(GTK_LABEL(p->lines_), TRUE);
  gtk_widget_set_margin_start(p->lines_, 8);
  gtk_widget_set_margin_end(p->lines_, 8);
  p->diff_ = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(p->diff_), FALSE);
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(p->diff_), TRUE);
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(p->diff_), 8);
  GtkWidget* scroll = list_scroll(nullptr);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), p->diff_);
  GtkWidget* buttons = button_row();
  p->accept_ = button("Accept", "Check it again here and make it live");
  p->reject_ = button("Reject", "Keep it out; the agent learns it was rejected");
  p->next_ = button("Next", "The next proposal waiting for review");
  for (GtkWidget* b : {p->accept_, p->reject_, p->next_}) gtk_box_append(GTK_BOX(buttons), b);
  for (GtkWidget* w : {p->title_, p->lines_, scroll, buttons}) gtk_box_append(GTK_BOX(p->root_), w);
  std::weak_ptr<PluginReviewPanel> weak = p;
  auto on = [weak](std::string act) {
    return [weak, act](GtkButton*) {
      if (auto self = weak.lock(); self && self->act_) self->act_(act);
    };
  };
  connect<void(GtkButton*)>(p->accept_, "clicked", on("accept"));
  connect<void(GtkButton*)>(p->reject_, "clicked", on("reject"));
  connect<void(GtkButton*)>(p->next_, "clicked", on("next"));
  return p;
}

// Fills the title, the lines label and the diff buffer, and shows the diff, Accept and Reject
// again after show_none may have hidden the buttons. Accept shows but stays insensitive when
// acceptable is false, and Next shows only when more is true. text_ keeps the title, the lines and
// the diff, separated by one newline and then a blank line.
void PluginReviewPanel::show(const std::string& title, const std::vector<std::string>& lines, const std::string& diff,
                             bool acceptable, bool more) {
  std::string joined;
  // No newline goes before the first line. For example, {"a", "b"} joins to "a\nb".
  for (const auto& l : lines) joined += (joined.empty() ? "" : "\n") + l;
  gtk_label_set_text(GTK_LABEL(title_), title.c_str());
  gtk_label_set_text(GTK_LABEL(lines_), joined.c_str());
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(diff_)), diff.c_str(), -1);
  gtk_widget_set_visible(diff_, TRUE);
  gtk_widget_set_visible(accept_, TRUE);
  gtk_widget_set_sensitive(accept_, acceptable);
  gtk_widget_set_visible(reject_, TRUE);
  gtk_widget_set_visible(next_, more);
  text_ = title + "\n" + joined + "\n\n" + diff;
}

// Clears the title and the diff and hides all three buttons. The diff view itself stays visible
// and empty.
void PluginReviewPanel::show_none(const std::string& sentence) {
  gtk_label_set_text(GTK_LABEL(title_), "");
  gtk_label_set_text(GTK_LABEL(lines_), sentence.c_str());
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(diff_)), "", -1);
  for (GtkWidget* w : {accept_, reject_, next_}) gtk_widget_set_visible(w, FALSE);
  text_ = sentence;
}

// The keys go to Accept while there is one to press (Tab reaches Reject and the diff), else to the sentence.
void PluginReviewPanel::focus() {
  // Accept takes focus only when it is both visible and sensitive, so a proposal that cannot be
  // accepted puts focus on Reject.
  if (gtk_widget_get_visible(accept_) && gtk_widget_get_sensitive(accept_)) gtk_widget_grab_focus(accept_);
  else if (gtk_widget_get_visible(reject_)) gtk_widget_grab_focus(reject_);
  else {
    gtk_widget_grab_focus(lines_);
    gtk_label_select_region(GTK_LABEL(lines_), 0, 0);  // a focused label selects all of itself otherwise
  }
}

std::string PluginReviewPanel::text() const { return text_; }

// --- Plugin History ----------------------------------------------------------------------------------------------

std::shared_ptr<PluginHistoryPanel> PluginHistoryPanel::make(std::function<void(const std::string&, int64_t)> act) {
  auto p = std::make_shared<PluginHistoryPanel>();
  p->act_ = std::move(act);
  p->root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  p->title_ = dim_note("");
  GtkWidget* scroll = list_scroll(&p->list_);
  GtkWidget* buttons = button_row();
  GtkWidget* revert = button("Revert to This Version", "Check the selected version again and make it live");
  gtk_box_append(GTK_BOX(buttons), revert);
  for (GtkWidget* w : {p->title_, scroll, buttons}) gtk_box_append(GTK_BOX(p->root_), w);
  std::weak_ptr<PluginHistoryPanel> weak = p;
  // Reverts to the version number held at the selected row's index. With no valid selection, the
  // title is overwritten by a prompt until the next show.
  connect<void(GtkButton*)>(revert, "clicked", [weak](GtkButton*) {
    auto self = weak.lock();
    if (!self || !self->act_) return;
    int i = selected_index(self->list_);
    if (i < 0 || i >= int(self->rows_.size())) return gtk_label_set_text(GTK_LABEL(self->title_), "Select a version first.");
    self->act_("revert", self->rows_[size_t(i)].first);
  });
  return p;
}

// Replaces the versions and rebuilds the list. Unlike the plugin list, no selection is carried
// over.
void PluginHistoryPanel::show(const std::string& title, const std::vector<std::pair<int64_t, std::string>>& rows) {
  rows_ = rows;
  gtk_label_set_text(GTK_LABEL(title_), title.c_str());
  fill(list_, lines());
}

void PluginHistoryPanel::focus() { focus_list(list_); }

std::vector<std::string> PluginHistoryPanel::lines() const {
  std::vector<std::string> out;
  for (const auto& r : rows_) out.push_back(r.second);
  return out;
}

}  // namespace orrery::gtk
