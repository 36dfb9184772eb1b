/*
 * Builds the Locations panel and keeps its places in step with a GtkStringList that backs a list
 * view. show replaces the list and append adds to its end, both capped at MAX_ROWS, and each hands
 * the new tail to add_rows, which formats it and splices it into the model in one call. places_,
 * rows_ and the model share indexes, so a row position from the view's activate signal or from
 * step reads straight from places_. current_ is the place last opened, and step moves from it.
 */
#include "orrery/gtk/parts/locations.hpp"

#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/parts/widgets.hpp"

namespace orrery::gtk {

namespace {

// Strips spaces, tabs and carriage returns from both ends, and an empty or all-blank string gives
// "". For "\t  x = 1\r", a is 3 and b is 7, leaving "x = 1".
std::string trimmed(std::string s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// With root /w, /w/src/a.cpp shows as src/a.cpp, while /etc/x gives a relative path starting with
// .. and so shows in full. An empty relative path, as when one path is absolute and the other is
// not, also shows in full.
std::string shown_path(const std::filesystem::path& p, const std::optional<std::filesystem::path>& root) {
  if (root) {
    const std::filesystem::path rel = p.lexically_relative(*root);
    if (!rel.empty() && *rel.begin() != "..") return rel.generic_string();
  }
  return p.string();
}

}  // namespace

std::shared_ptr<LocationsPanel> LocationsPanel::make(std::function<void(const Place&)> open) {
  auto p = std::make_shared<LocationsPanel>();
  p->open_ = std::move(open);
  p->root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  p->title_ = dim_note("No places yet: List Usages, a Compare command or a test run fills this list.");
  GtkWidget* scroll = list_scroll(nullptr);
  // Only the rows on screen are widgets: a search may list thousands of places.
  p->rows_model_ = gtk_string_list_new(nullptr);
  // Autoselect is off, so a new list starts with no row selected rather than its first.
  p->selection_ = gtk_single_selection_new(G_LIST_MODEL(p->rows_model_));
  gtk_single_selection_set_autoselect(p->selection_, FALSE);
  gtk_single_selection_set_can_unselect(p->selection_, TRUE);
  GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
  // setup runs once per row widget the view makes. bind runs whenever that widget is handed a
  // model item, so the label and its tooltip always match the item it now shows, and the tooltip
  // gives the full text that the label may ellipsize.
  connect<void(GtkSignalListItemFactory*, GtkListItem*)>(factory, "setup", [](GtkSignalListItemFactory*, GtkListItem* item) {
    GtkWidget* label = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_widget_add_css_class(label, "monospace");
    gtk_widget_set_margin_start(label, 8);
    gtk_list_item_set_child(item, label);
  });
  connect<void(GtkSignalListItemFactory*, GtkListItem*)>(factory, "bind", [](GtkSignalListItemFactory*, GtkListItem* item) {
    const char* text = gtk_string_object_get_string(GTK_STRING_OBJECT(gtk_list_item_get_item(item)));
    GtkWidget* label = gtk_list_item_get_child(item);
    gtk_label_set_text(GTK_LABEL(label), text);
    gtk_widget_set_tooltip_text(label, text);
  });
  p->list_ = gtk_list_view_new(GTK_SELECTION_MODEL(p->selection_), factory);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), p->list_);
  GtkWidget* hint = gtk_label_new("Return opens a place; F8 and Shift+F8 step through them from anywhere.");
  gtk_label_set_xalign(GTK_LABEL(hint), 0);
  gtk_label_set_wrap(GTK_LABEL(hint), TRUE);
  gtk_widget_add_css_class(hint, "dim-label");
  gtk_widget_set_margin_start(hint, 8);
  gtk_widget_set_margin_bottom(hint, 4);
  GtkWidget* head = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  gtk_widget_set_hexpand(p->title_, TRUE);
  p->stop_button_ = gtk_button_new_with_label("Stop");
  gtk_widget_set_tooltip_text(p->stop_button_, "Stop the search (Escape in the list)");
  gtk_widget_set_visible(p->stop_button_, FALSE);
  gtk_widget_set_margin_end(p->stop_button_, 8);
  gtk_box_append(GTK_BOX(head), p->title_);
  gtk_box_append(GTK_BOX(head), p->stop_button_);
  gtk_box_append(GTK_BOX(p->root_), head);
  gtk_box_append(GTK_BOX(p->root_), scroll);
  gtk_box_append(GTK_BOX(p->root_), hint);
  std::weak_ptr<LocationsPanel> weak = p;
  connect<void(GtkButton*)>(p->stop_button_, "clicked", [weak](GtkButton*) {
    if (auto self = weak.lock(); self && self->stop_) self->stop_();
  });
  GtkEventController* keys = gtk_event_controller_key_new();
  // Escape calls stop and consumes the key only while a stop is set. Otherwise FALSE lets the key
  // go on to other handlers.
  connect<gboolean(GtkEventControllerKey*, guint, guint, GdkModifierType)>(
      keys, "key-pressed", [weak](GtkEventControllerKey*, guint keyval, guint, GdkModifierType) -> gboolean {
        auto self = weak.lock();
        if (!self || keyval != GDK_KEY_Escape || !self->stop_) return FALSE;
        self->stop_();
        return TRUE;
      });
  gtk_widget_add_controller(p->list_, keys);
  connect<void(GtkListView*, guint)>(p->list_, "activate", [weak](GtkListView*, guint pos) {
    if (auto self = weak.lock()) self->open_row(static_cast<int>(pos));
  });
  return p;
}

// Resets before adding: the model is emptied in one splice, current_ goes back to -1 and the stop
// callback is cleared, which hides Stop, so a streaming caller sets its stop after show. The note
// replaces the title only when the list is empty and the note is not.
void LocationsPanel::show(const std::string& title, std::vector<Place> places,
                          const std::optional<std::filesystem::path>& root, const std::string& note) {
  places_ = std::move(places);
  if (places_.size() > MAX_ROWS) places_.resize(MAX_ROWS);
  gtk_string_list_splice(rows_model_, 0, g_list_model_get_n_items(G_LIST_MODEL(rows_model_)), nullptr);
  rows_.clear();
  current_ = -1;
  set_stop(nullptr);
  gtk_label_set_text(GTK_LABEL(title_), (places_.empty() && !note.empty() ? note : title).c_str());
  add_rows(0, root);
}

// room is what still fits under MAX_ROWS, never below 0. With 4990 shown and 20 arriving, room is
// 10, the last 10 are dropped and false returns. An empty batch returns true even on a full list.
bool LocationsPanel::append(std::vector<Place> places, const std::optional<std::filesystem::path>& root) {
  const size_t from = places_.size();
  const size_t room = MAX_ROWS > from ? MAX_ROWS - from : 0;
  const bool fits = places.size() <= room;
  if (!fits) places.resize(room);
  places_.insert(places_.end(), std::make_move_iterator(places.begin()), std::make_move_iterator(places.end()));
  add_rows(from, root);
  return fits;
}

void LocationsPanel::set_title(const std::string& title) { gtk_label_set_text(GTK_LABEL(title_), title.c_str()); }

void LocationsPanel::set_stop(std::function<void()> stop) {
  stop_ = std::move(stop);
  gtk_widget_set_visible(stop_button_, static_cast<bool>(stop_));
}

// Relies on rows_ holding exactly from strings on entry, which show and append keep. added is the
// nullptr-terminated array gtk_string_list_splice takes, inserted at from with nothing removed.
void LocationsPanel::add_rows(size_t from, const std::optional<std::filesystem::path>& root) {
  std::vector<const char*> added;
  for (size_t i = from; i < places_.size(); ++i) {
    const Place& place = places_[i];
    rows_.push_back(shown_path(place.path, root) + ":" + std::to_string(place.line) + ": " + trimmed(place.text));
  }
  for (size_t i = from; i < rows_.size(); ++i) added.push_back(rows_[i].c_str());
  added.push_back(nullptr);
  gtk_string_list_splice(rows_model_, static_cast<guint>(from), 0, added.data());
}

void LocationsPanel::open_row(int i) {
  if (i < 0 || static_cast<size_t>(i) >= places_.size()) return;
  current_ = i;
  if (open_) open_(places_[static_cast<size_t>(i)]);
}

bool LocationsPanel::step(int delta) {
  if (places_.empty()) return false;
  const int n = static_cast<int>(places_.size());
  // With no current place, a step forward starts at the first row and a step back at the last.
  // Otherwise the sum wraps into 0..n-1, and the + n covers C++'s negative remainder. With n = 5,
  // current_ 0 and delta -1, this gives ((-1 % 5) + 5) % 5 = 4.
  const int at = current_ < 0 ? (delta > 0 ? 0 : n - 1) : ((current_ + delta) % n + n) % n;
  gtk_single_selection_set_selected(selection_, static_cast<guint>(at));
  gtk_widget_activate_action(list_, "list.scroll-to-item", "u", static_cast<guint>(at));
  open_row(at);
  return true;
}

void LocationsPanel::focus() { gtk_widget_grab_focus(list_); }

std::vector<std::string> LocationsPanel::lines() const {
  std::vector<std::string> out{gtk_label_get_text(GTK_LABEL(title_))};
  out.insert(out.end(), rows_.begin(), rows_.end());
  return out;
}

}  // namespace orrery::gtk
