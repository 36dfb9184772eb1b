// Small pieces the side panels are built from alike.
#pragma once

#include <gtk/gtk.h>

namespace orrery::gtk {

// A panel's note or title: dim, wrapped, left-aligned, inset from the panel's edges.
inline GtkWidget* dim_note(const char* text) {
  GtkWidget* l = gtk_label_new(text);
  gtk_label_set_wrap(GTK_LABEL(l), TRUE);
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  gtk_widget_add_css_class(l, "dim-label");
  gtk_widget_set_margin_start(l, 8);
  gtk_widget_set_margin_end(l, 8);
  return l;
}

// A scrolled area that takes the panel's spare height, around a single-selection list of rows.
inline GtkWidget* list_scroll(GtkWidget** list) {
  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_vexpand(scroll, TRUE);
  if (list) {
    *list = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(*list), GTK_SELECTION_SINGLE);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), *list);
  }
  return scroll;
}

}  // namespace orrery::gtk
