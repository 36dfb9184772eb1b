/*
 * Builds the Reader panel's widgets and keeps a history of pages, redrawing the text buffer each
 * time the position in that history moves. show() trims the history and appends a page, while
 * back() and forward() move at_; all three go through draw(), which rebuilds the buffer, records
 * each link's character range in links_ and enables or disables the buttons. Clicks, Return and
 * open_link() look a link up in links_ and pass its url to the open callback. show_note() replaces
 * the text without touching history_, so back() and forward() step from the page that showed
 * before the note.
 */
#include "orrery/gtk/parts/reader.hpp"

#include <algorithm>

#include "orrery/gtk/callbacks.hpp"

namespace orrery::gtk {

namespace {

namespace dp = ui::doc_pages;

// Maps a block kind to the name of a tag created in make(); Paragraph, and any kind not listed,
// gets the property-less "text" tag.
const char* tag_of(dp::Block::Kind kind) {
  switch (kind) {
    case dp::Block::Kind::Heading: return "heading";
    case dp::Block::Kind::Code: return "code";
    case dp::Block::Kind::Note: return "note";
    case dp::Block::Kind::Paragraph: break;
  }
  return "text";
}

// Text buffer offsets count characters, not bytes, so link ranges are measured with g_utf8_strlen:
// "café" is 5 bytes but 4 characters.
int char_count(const std::string& s) { return static_cast<int>(g_utf8_strlen(s.c_str(), -1)); }

}  // namespace

std::shared_ptr<ReaderPanel> ReaderPanel::make(ReaderOptions options) {
  auto p = std::make_shared<ReaderPanel>();
  p->opts_ = std::move(options);
  p->root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget* head = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  gtk_widget_set_margin_start(head, 8);
  gtk_widget_set_margin_end(head, 8);
  p->back_ = gtk_button_new_from_icon_name("go-previous-symbolic");
  gtk_widget_set_tooltip_text(p->back_, "Back (Alt+Left)");
  p->forward_ = gtk_button_new_from_icon_name("go-next-symbolic");
  gtk_widget_set_tooltip_text(p->forward_, "Forward (Alt+Right)");
  // Without focus the buttons never take the keyboard from the text view, whose key controller
  // carries Alt+Left and Alt+Right.
  for (GtkWidget* b : {p->back_, p->forward_}) {
    gtk_button_set_has_frame(GTK_BUTTON(b), FALSE);
    gtk_widget_set_focusable(b, FALSE);
  }
  p->title_ = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(p->title_), 0);
  gtk_label_set_ellipsize(GTK_LABEL(p->title_), PANGO_ELLIPSIZE_MIDDLE);
  gtk_widget_set_hexpand(p->title_, TRUE);
  gtk_widget_add_css_class(p->title_, "monospace");
  gtk_box_append(GTK_BOX(head), p->back_);
  gtk_box_append(GTK_BOX(head), p->forward_);
  gtk_box_append(GTK_BOX(head), p->title_);

  p->view_ = gtk_text_view_new();
  GtkTextView* tv = GTK_TEXT_VIEW(p->view_);
  gtk_text_view_set_editable(tv, FALSE);
  gtk_text_view_set_cursor_visible(tv, TRUE);  // Return follows the link at the caret
  gtk_text_view_set_wrap_mode(tv, GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_left_margin(tv, 8);
  gtk_text_view_set_right_margin(tv, 8);
  gtk_text_view_set_top_margin(tv, 4);
  gtk_text_view_set_bottom_margin(tv, 8);
  p->buffer_ = gtk_text_view_get_buffer(tv);
  // Tags that space lines would space every line of a block: blocks are kept apart by a short empty line instead.
  gtk_text_buffer_create_tag(p->buffer_, "heading", "weight", PANGO_WEIGHT_BOLD, "scale", 1.3, nullptr);
  gtk_text_buffer_create_tag(p->buffer_, "code", "family", "monospace", "left-margin", 16, "wrap-mode", GTK_WRAP_CHAR,
                             nullptr);
  // Has no properties, but it must exist because draw() inserts paragraph spans by this tag name.
  gtk_text_buffer_create_tag(p->buffer_, "text", nullptr);
  gtk_text_buffer_create_tag(p->buffer_, "note", "style", PANGO_STYLE_ITALIC, "foreground", "#888888", nullptr);
  gtk_text_buffer_create_tag(p->buffer_, "link", "underline", PANGO_UNDERLINE_SINGLE, "foreground", "#3a7bd5",
                             nullptr);
  // The half-scale tag applies to the two newlines between blocks, so the empty line they leave is
  // about half as tall as a text line.
  gtk_text_buffer_create_tag(p->buffer_, "gap", "scale", 0.5, nullptr);
  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_vexpand(scroll, TRUE);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), p->view_);
  gtk_box_append(GTK_BOX(p->root_), head);
  gtk_box_append(GTK_BOX(p->root_), scroll);

  // The widgets hold these closures and the panel holds the widgets, so each closure captures a
  // weak pointer and does nothing once the panel is gone.
  std::weak_ptr<ReaderPanel> weak = p;
  connect<void(GtkButton*)>(p->back_, "clicked", [weak](GtkButton*) {
    if (auto self = weak.lock()) self->back();
  });
  connect<void(GtkButton*)>(p->forward_, "clicked", [weak](GtkButton*) {
    if (auto self = weak.lock()) self->forward();
  });
  GtkEventController* keys = gtk_event_controller_key_new();
  connect<gboolean(GtkEventControllerKey*, guint, guint, GdkModifierType)>(
      keys, "key-pressed", [weak](GtkEventControllerKey*, guint keyval, guint, GdkModifierType state) -> gboolean {
        auto self = weak.lock();
        if (!self) return FALSE;
        // The default modifier mask drops lock keys such as Caps Lock and Num Lock, so Alt+Left
        // still matches with Num Lock on.
        const GdkModifierType mods = static_cast<GdkModifierType>(state & gtk_accelerator_get_default_mod_mask());
        if (mods == GDK_ALT_MASK && (keyval == GDK_KEY_Left || keyval == GDK_KEY_KP_Left)) return self->back(), TRUE;
        if (mods == GDK_ALT_MASK && (keyval == GDK_KEY_Right || keyval == GDK_KEY_KP_Right))
          return self->forward(), TRUE;
        if (mods != 0) return FALSE;
        // Passes on open_at_caret's result, so Return off a link returns FALSE and the key goes on
        // to other handlers.
        if (keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter) return self->open_at_caret();
        if (keyval == GDK_KEY_Escape && self->opts_.leave) {
          self->opts_.leave();
          return TRUE;
        }
        return FALSE;
      });
  gtk_widget_add_controller(p->view_, keys);
  // A plain click (not a drag that selects) on a link follows it.
  GtkGesture* click = gtk_gesture_click_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), GDK_BUTTON_PRIMARY);
  connect<void(GtkGestureClick*, int, double, double)>(
      click, "released", [weak](GtkGestureClick*, int presses, double x, double y) {
        auto self = weak.lock();
        // A double or triple click selects a word or a line rather than following a link.
        if (!self || presses != 1) return;
        GtkTextIter start, end;
        // A drag that selected text also ends in a release; a non-empty selection means it was not
        // a plain click.
        if (gtk_text_buffer_get_selection_bounds(self->buffer_, &start, &end)) return;
        int bx = 0, by = 0;
        // The click arrives in widget coordinates; the conversion adds the scroll position so the
        // iter matches the text under the pointer.
        gtk_text_view_window_to_buffer_coords(GTK_TEXT_VIEW(self->view_), GTK_TEXT_WINDOW_WIDGET,
                                              static_cast<int>(x), static_cast<int>(y), &bx, &by);
        GtkTextIter at;
        // False when the point lies outside any text, such as below the last line.
        if (!gtk_text_view_get_iter_at_location(GTK_TEXT_VIEW(self->view_), &at, bx, by)) return;
        if (const Link* link = self->link_at(gtk_text_iter_get_offset(&at))) self->follow(*link);
      });
  gtk_widget_add_controller(p->view_, GTK_EVENT_CONTROLLER(click));
  p->set_title("");
  p->refresh_buttons();
  return p;
}

void ReaderPanel::show(ui::doc_pages::Page page) {
  // Drops the pages Forward would reach: with history [A, B, C] and at_ 0, showing D leaves [A, D]
  // with at_ 1.
  if (!history_.empty()) history_.resize(at_ + 1);
  // The same page again (a link to itself, Show twice) replaces the newest rather than piling up.
  if (!history_.empty() && history_.back().url == page.url) history_.pop_back();
  history_.push_back(std::move(page));
  at_ = history_.size() - 1;
  draw(history_[at_]);
}

void ReaderPanel::show_note(const std::string& title, const std::string& text) {
  links_.clear();
  gtk_text_buffer_set_text(buffer_, "", 0);
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer_, &end);
  gtk_text_buffer_insert_with_tags_by_name(buffer_, &end, text.c_str(), -1, "note", nullptr);
  set_title(title);
}

bool ReaderPanel::back() {
  if (history_.empty() || at_ == 0) return false;
  // at_ is decremented before indexing, so from at_ 2 this draws history_[1].
  draw(history_[--at_]);
  return true;
}

bool ReaderPanel::forward() {
  // With an empty history at_ is 0, so 0 + 1 >= 0 returns false.
  if (at_ + 1 >= history_.size()) return false;
  draw(history_[++at_]);
  return true;
}

const ui::doc_pages::Page* ReaderPanel::current() const { return history_.empty() ? nullptr : &history_[at_]; }

bool ReaderPanel::open_at_caret() {
  GtkTextIter at;
  // The insert mark is the caret, which draw() puts at the top and the arrow keys move, since the
  // cursor is kept visible.
  gtk_text_buffer_get_iter_at_mark(buffer_, &at, gtk_text_buffer_get_insert(buffer_));
  const Link* link = link_at(gtk_text_iter_get_offset(&at));
  if (!link) return false;
  follow(*link);
  return true;
}

bool ReaderPanel::open_link(const std::string& text) {
  // Looks only at the links of the page drawn last; after show_note() links_ is empty and this
  // returns false.
  for (const Link& link : links_) {
    if (link.text == text) {
      follow(link);
      return true;
    }
  }
  return false;
}

void ReaderPanel::focus() { gtk_widget_grab_focus(view_); }

std::vector<std::string> ReaderPanel::lines() const {
  std::vector<std::string> out{gtk_label_get_text(GTK_LABEL(title_))};
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer_, &start, &end);
  char* text = gtk_text_buffer_get_text(buffer_, &start, &end, FALSE);
  std::string all = text;
  g_free(text);
  size_t i = 0;
  // Uses <= so the text after the last newline is kept; an empty buffer yields one empty string.
  // For "ab\ncd" this pushes "ab" and then "cd".
  while (i <= all.size()) {
    size_t nl = all.find('\n', i);
    if (nl == std::string::npos) nl = all.size();
    out.push_back(all.substr(i, nl - i));
    i = nl + 1;
  }
  // The empty lines between blocks are spacing, not text.
  out.erase(std::remove(out.begin() + 1, out.end(), std::string()), out.end());
  return out;
}

void ReaderPanel::draw(const ui::doc_pages::Page& page) {
  links_.clear();
  gtk_text_buffer_set_text(buffer_, "", 0);
  GtkTextIter end;
  bool first = true;
  for (const dp::Block& block : page.blocks) {
    gtk_text_buffer_get_end_iter(buffer_, &end);
    // Two newlines end the previous block and leave one empty gap line; the first block gets none,
    // so the buffer never starts with spacing.
    if (!first) gtk_text_buffer_insert_with_tags_by_name(buffer_, &end, "\n\n", 2, "gap", nullptr);
    first = false;
    const char* tag = tag_of(block.kind);
    for (const dp::Span& span : block.spans) {
      gtk_text_buffer_get_end_iter(buffer_, &end);
      // The span's start offset is read before inserting, since end moves to the span's end.
      const int start = gtk_text_iter_get_offset(&end);
      if (span.url.empty()) {
        gtk_text_buffer_insert_with_tags_by_name(buffer_, &end, span.text.c_str(), -1, tag, nullptr);
      } else {
        gtk_text_buffer_insert_with_tags_by_name(buffer_, &end, span.text.c_str(), -1, tag, "link", nullptr);
        // For a link "map" starting at offset 10 this records the range 10 to 13.
        links_.push_back({start, start + char_count(span.text), span.url, span.text});
      }
    }
  }
  GtkTextIter top;
  gtk_text_buffer_get_start_iter(buffer_, &top);
  // Resets the caret to the top so Return cannot follow a link by the caret position from the
  // previous page.
  gtk_text_buffer_place_cursor(buffer_, &top);
  gtk_text_view_scroll_to_iter(GTK_TEXT_VIEW(view_), &top, 0, FALSE, 0, 0);
  set_title(page.title);
  refresh_buttons();
}

void ReaderPanel::set_title(const std::string& title) { gtk_label_set_text(GTK_LABEL(title_), title.c_str()); }

void ReaderPanel::refresh_buttons() {
  // An empty history leaves at_ at 0, which disables Back; Forward needs a page after at_.
  gtk_widget_set_sensitive(back_, !history_.empty() && at_ > 0);
  gtk_widget_set_sensitive(forward_, at_ + 1 < history_.size());
}

void ReaderPanel::follow(const Link& link) {
  // Copied: opening may redraw the page, and with it links_.
  const std::string url = link.url;
  if (opts_.open) opts_.open(url);
}

const ReaderPanel::Link* ReaderPanel::link_at(int offset) const {
  for (const Link& link : links_)
    if (offset >= link.start && offset <= link.end && link.end > link.start) return &link;
  return nullptr;
}

}  // namespace orrery::gtk
