// A GtkTextBuffer seen in code points, as the pure modules count: iterators from offsets, ranges read as u32 text,
// and inserts and deletes at offsets. GTK's UTF-8 is converted only here.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>

#include "orrery/text/text.hpp"

namespace orrery::gtk {

GtkTextIter iter_at(GtkTextBuffer* buf, text::Offset offset);
text::Offset offset_of(const GtkTextIter& it);
text::Offset char_count(GtkTextBuffer* buf);
text::Offset mark_offset(GtkTextBuffer* buf, GtkTextMark* mark);

// The characters in [start, end) (clamped to the buffer), hidden and invisible text included.
std::u32string text_u32(GtkTextBuffer* buf, text::Offset start, text::Offset end);
std::u32string text_u32(GtkTextBuffer* buf);
std::string text_utf8(GtkTextBuffer* buf, text::Offset start, text::Offset end);
std::string text_utf8(GtkTextBuffer* buf);

void insert(GtkTextBuffer* buf, text::Offset at, std::u32string_view text);
void insert_utf8(GtkTextBuffer* buf, text::Offset at, std::string_view text);
void erase(GtkTextBuffer* buf, text::Offset start, text::Offset end);

text::Offset caret(GtkTextBuffer* buf);
// The selection's ends as {insert, bound}: equal when nothing is selected.
text::Span selection_marks(GtkTextBuffer* buf);
text::Snapshot snapshot(GtkTextBuffer* buf);
void place_caret(GtkTextBuffer* buf, text::Offset at);
// Selects [a, b) with the caret (insert mark) at `ins` and the bound at the other end.
void select(GtkTextBuffer* buf, text::Offset ins, text::Offset bound);

}  // namespace orrery::gtk
