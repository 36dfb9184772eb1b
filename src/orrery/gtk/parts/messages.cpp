/*
 * Builds the Messages panel as a GtkListBox with one widget per message, and rows_ holds each
 * message's data at the same index as its list box row. add appends to both, dropping the oldest
 * pair once MAX_ROWS is reached so the two stay aligned, then scrolls to the bottom on idle.
 * Activating a row looks up its target by index and passes it to open_target when it is not empty.
 */
#include "orrery/gtk/parts/messages.hpp"

#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/parts/widgets.hpp"
#include "orrery/gtk/object.hpp"

namespace orrery::gtk {

std::shared_ptr<MessagesPanel> MessagesPanel::make(std::function<void(const std::string&)> open_target) {
  auto p = std::make_shared<MessagesPanel>();
  p->open_target_ = std::move(open_target);
  p->root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  p->empty_ = dim_note("Nothing has happened here yet. When an agent works in this window, each of its calls "
                            "is listed here.");
  gtk_widget_set_margin_top(p->empty_, 8);
  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_vexpand(scroll, TRUE);
  p->list_ = gtk_list_box_new();
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(p->list_), GTK_SELECTION_SINGLE);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), p->list_);
  gtk_box_append(GTK_BOX(p->root_), p->empty_);
  gtk_box_append(GTK_BOX(p->root_), scroll);
  std::weak_ptr<MessagesPanel> weak = p;
  // The row's index in the list box is its index in rows_, and the bounds check skips any row the
  // vector does not hold.
  connect<void(GtkListBox*, GtkListBoxRow*)>(p->list_, "row-activated", [weak](GtkListBox*, GtkListBoxRow* row) {
    auto self = weak.lock();
    if (!self) return;
    const int i = gtk_list_box_row_get_index(row);
    if (i < 0 || static_cast<std::size_t>(i) >= self->rows_.size()) return;
    const std::string target = self->rows_[static_cast<std::size_t>(i)].target;
    if (!target.empty() && self->open_target_) self->open_target_(target);
  });
  return p;
}

void MessagesPanel::add(const MessageRow& row) {
  // At 500 rows the oldest entry leaves both rows_ and the list box, so index i keeps naming the
  // same message in each.
  if (rows_.size() >= MAX_ROWS) {
    rows_.erase(rows_.begin());
    if (GtkListBoxRow* first = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list_), 0))
      gtk_list_box_remove(GTK_LIST_BOX(list_), GTK_WIDGET(first));
  }
  rows_.push_back(row);
  // The empty note hides with the first row, and nothing here shows it again.
  gtk_widget_set_visible(empty_, FALSE);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_margin_start(box, 8);
  gtk_widget_set_margin_end(box, 8);
  gtk_widget_set_margin_top(box, 4);
  gtk_widget_set_margin_bottom(box, 4);
  GtkWidget* what = gtk_label_new(row.what.c_str());
  gtk_label_set_wrap(GTK_LABEL(what), TRUE);
  gtk_label_set_wrap_mode(GTK_LABEL(what), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_xalign(GTK_LABEL(what), 0);
  gtk_widget_add_css_class(what, "heading");
  gtk_box_append(GTK_BOX(box), what);
  if (!row.detail.empty()) {
    GtkWidget* detail = gtk_label_new(row.detail.c_str());
    gtk_label_set_wrap(GTK_LABEL(detail), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(detail), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_xalign(GTK_LABEL(detail), 0);
    gtk_label_set_selectable(GTK_LABEL(detail), TRUE);
    gtk_widget_add_css_class(detail, "monospace");
    gtk_widget_add_css_class(detail, "dim-label");
    gtk_box_append(GTK_BOX(box), detail);
  }
  gtk_list_box_append(GTK_LIST_BOX(list_), box);
  // The newest row stays in view once the list has its new height.
  if (GtkWidget* scroll = gtk_widget_get_ancestor(list_, GTK_TYPE_SCROLLED_WINDOW)) {
    GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll));
    idle_add([adj = Ref<GtkAdjustment>::share(adj)] {
      // Setting the value to upper scrolls to the bottom, since the adjustment clamps it to upper
      // minus the page size.
      gtk_adjustment_set_value(adj.get(), gtk_adjustment_get_upper(adj.get()));
      return false;
    });
  }
}

void MessagesPanel::focus() {
  const int n = static_cast<int>(rows_.size());
  // Focuses the newest row, or the list itself when there are no rows.
  if (GtkListBoxRow* last = n ? gtk_list_box_get_row_at_index(GTK_LIST_BOX(list_), n - 1) : nullptr) {
    gtk_widget_grab_focus(GTK_WIDGET(last));
  } else {
    gtk_widget_grab_focus(list_);
  }
}

std::vector<std::string> MessagesPanel::summaries() const {
  std::vector<std::string> out;
  for (const auto& r : rows_) out.push_back(r.what);
  return out;
}

}  // namespace orrery::gtk
