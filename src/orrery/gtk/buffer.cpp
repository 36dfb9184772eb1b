/*
 * Wraps a GtkTextBuffer in the editor's text::Offset units, which are GTK character offsets.
 * Reading and writing go through UTF-8 or UTF-32 strings, and every position passes through
 * iter_at, so offsets outside the buffer are clamped to its ends. snapshot combines the text, the
 * caret and the selection into one text::Snapshot.
 */
#include "orrery/gtk/buffer.hpp"

#include <algorithm>

#include "kelp/data/string.hpp"

namespace orrery::gtk {

GtkTextIter iter_at(GtkTextBuffer* buf, text::Offset offset) {
  GtkTextIter it;
  // Clamping to 0..char_count sends a negative or too-large offset to the buffer's start or end,
  // where GTK would otherwise warn.
  gtk_text_buffer_get_iter_at_offset(buf, &it, static_cast<gint>(std::clamp<text::Offset>(offset, 0, char_count(buf))));
  return it;
}

text::Offset offset_of(const GtkTextIter& it) { return gtk_text_iter_get_offset(&it); }

text::Offset char_count(GtkTextBuffer* buf) { return gtk_text_buffer_get_char_count(buf); }

text::Offset mark_offset(GtkTextBuffer* buf, GtkTextMark* mark) {
  GtkTextIter it;
  gtk_text_buffer_get_iter_at_mark(buf, &it, mark);
  return offset_of(it);
}

std::string text_utf8(GtkTextBuffer* buf, text::Offset start, text::Offset end) {
  GtkTextIter a = iter_at(buf, start);
  GtkTextIter b = iter_at(buf, end);
  // Hidden characters are included, so the slice's length matches the character offsets used
  // elsewhere.
  char* s = gtk_text_buffer_get_slice(buf, &a, &b, TRUE);
  // The string is copied before the GTK-allocated slice is freed.
  std::string out(s);
  g_free(s);
  return out;
}

std::string text_utf8(GtkTextBuffer* buf) { return text_utf8(buf, 0, char_count(buf)); }

std::u32string text_u32(GtkTextBuffer* buf, text::Offset start, text::Offset end) {
  return kelp::to_u32(text_utf8(buf, start, end));
}

std::u32string text_u32(GtkTextBuffer* buf) { return text_u32(buf, 0, char_count(buf)); }

void insert_utf8(GtkTextBuffer* buf, text::Offset at, std::string_view text) {
  GtkTextIter it = iter_at(buf, at);
  // The length is given in bytes, so the text needs no terminating null.
  gtk_text_buffer_insert(buf, &it, text.data(), static_cast<gint>(text.size()));
}

void insert(GtkTextBuffer* buf, text::Offset at, std::u32string_view text) {
  insert_utf8(buf, at, kelp::to_utf8(text));
}

void erase(GtkTextBuffer* buf, text::Offset start, text::Offset end) {
  // An empty or reversed range deletes nothing.
  if (end <= start) return;
  GtkTextIter a = iter_at(buf, start);
  GtkTextIter b = iter_at(buf, end);
  gtk_text_buffer_delete(buf, &a, &b);
}

text::Offset caret(GtkTextBuffer* buf) { return mark_offset(buf, gtk_text_buffer_get_insert(buf)); }

text::Span selection_marks(GtkTextBuffer* buf) {
  // The caret comes first and the selection bound second, so start may be greater than end.
  return {caret(buf), mark_offset(buf, gtk_text_buffer_get_selection_bound(buf))};
}

text::Snapshot snapshot(GtkTextBuffer* buf) {
  text::Span m = selection_marks(buf);
  // After the text and the caret come the selection's smaller and larger ends, so a backward
  // selection still gives an ordered range.
  return {text_u32(buf), m.start, std::min(m.start, m.end), std::max(m.start, m.end)};
}

void place_caret(GtkTextBuffer* buf, text::Offset at) {
  GtkTextIter it = iter_at(buf, at);
  gtk_text_buffer_place_cursor(buf, &it);
}

// ins becomes the caret and bound the other end of the selection, in either order.
void select(GtkTextBuffer* buf, text::Offset ins, text::Offset bound) {
  GtkTextIter a = iter_at(buf, ins);
  GtkTextIter b = iter_at(buf, bound);
  gtk_text_buffer_select_range(buf, &a, &b);
}

}  // namespace orrery::gtk
