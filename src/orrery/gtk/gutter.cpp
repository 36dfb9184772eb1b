/*
 * Draws a column to the left of a text view with optional line numbers, optional count labels, a
 * dot per breakpoint and an arrow on the paused line, and turns a click into a 1-based line for
 * the caller's handler. attach builds the drawing area, installs the draw function and connects
 * buffer, caret and scroll signals. Those signals only resize the area or queue a redraw, through
 * the shared object held weakly. Breakpoints live as text marks, so lines() works out their line
 * numbers on each call instead of storing them. resize() sets the width as numbers column plus
 * counts room plus dot column, and draw_numbers caches shaped numbers and a painted copy of the
 * whole column.
 */
#include "orrery/gtk/gutter.hpp"

#include <algorithm>

#include "orrery/gtk/callbacks.hpp"

namespace orrery::gtk {

namespace {

// The dot-and-arrow column; also the whole width while numbers are off and there are no counts.
constexpr int GUTTER_WIDTH = 16;
// Half of this lies right of the numbers, since they end at numbers_px_ - NUMBER_PAD / 2.
constexpr int NUMBER_PAD = 12;  // the space around the numbers column
// Once the layout cache holds more than this, draw_numbers empties it, so scrolling a long file
// keeps memory bounded.
constexpr size_t MAX_CACHED_NUMBERS = 2000;
// With counts on and a numbers column of 36 px, resize() asks for 36 + 16 + 36 = 88 px.
constexpr int COUNTS_WIDTH = 36;  // room for a count label: "1.9k", "999", "1.2M"

GtkTextBuffer* buffer_of(GtkTextView* view) { return gtk_text_view_get_buffer(view); }

// GTK lines are 0-based; the gutter's API speaks in 1-based lines, hence the + 1.
int line_of_mark(GtkTextBuffer* buf, GtkTextMark* m) {
  GtkTextIter it;
  gtk_text_buffer_get_iter_at_mark(buf, &it, m);
  return gtk_text_iter_get_line(&it) + 1;
}

}  // namespace

// The caller must keep the returned pointer: signal handlers hold only a weak pointer and the draw
// function a raw one that the destructor unsets. The width starts at GUTTER_WIDTH; numbers and
// counts widen it later through resize().
std::shared_ptr<BreakpointGutter> BreakpointGutter::attach(GtkTextView* view, std::function<void(int)> on_click) {
  auto g = std::make_shared<BreakpointGutter>();
  g->view_ = view;
  g->on_click_ = std::move(on_click);
  g->area_ = gtk_drawing_area_new();
  gtk_widget_set_size_request(g->area_, GUTTER_WIDTH, -1);
  gtk_widget_set_tooltip_text(g->area_, "Click to set or remove a breakpoint (F9)");
  // Every signal handler captures this, so one that fires after the gutter is destroyed fails to
  // lock and returns.
  std::weak_ptr<BreakpointGutter> weak = g;
  gtk_drawing_area_set_draw_func(
      GTK_DRAWING_AREA(g->area_),
      [](GtkDrawingArea*, cairo_t* cr, int width, int, gpointer data) {
        // A raw pointer suffices because the destructor clears this draw function before the
        // object goes.
        auto* self = static_cast<BreakpointGutter*>(data);
        GtkTextBuffer* buf = buffer_of(self->view_);
        // Gives a 1-based line's top and height in the left window's coordinates: buffer y from
        // the line's range, then converted, the x being ignored.
        auto y_of = [&](int line, int& y, int& h) {
          GtkTextIter it;
          gtk_text_buffer_get_iter_at_line(buf, &it, line - 1);
          gtk_text_view_get_line_yrange(self->view_, &it, &y, &h);
          int wx = 0;
          gtk_text_view_buffer_to_window_coords(self->view_, GTK_TEXT_WINDOW_LEFT, 0, y, &wx, &y);
        };
        // The dots and the arrow keep the right-hand column; line counts take the room to its left, and line
        // numbers the room left of those.
        const int dots = std::min(width, GUTTER_WIDTH);
        // Left edge of the dot column: at width 88, x0 is 72; a widget narrower than 16 px shrinks
        // the column and x0 is 0.
        const int x0 = width - dots;
        // Numbers first, so counts, dots and arrow paint over them.
        if (self->numbers_) self->draw_numbers(cr);
        for (const auto& [line, label] : self->counts_) {
          int y = 0, h = 0;
          y_of(line, y, h);
          cairo_set_source_rgb(cr, 0.45, 0.5, 0.55);
          // The label scales with the line: a 20 px line gives 12 pt, never under 8.
          cairo_set_font_size(cr, std::max(8.0, h * 0.6));
          cairo_text_extents_t ext;
          cairo_text_extents(cr, label.c_str(), &ext);
          // Right-aligned 3 px left of the dots: x0 72 and an advance of 20 give x 49; the
          // baseline sits at three quarters of the line.
          cairo_move_to(cr, x0 - 3 - ext.x_advance, y + h * 0.75);
          cairo_show_text(cr, label.c_str());
        }
        // lines() is deduplicated, so two marks on one line paint one dot.
        for (int line : self->lines()) {
          int y = 0, h = 0;
          y_of(line, y, h);
          // With dots 16 and h 20 the radius is 4.8.
          const double r = std::min(dots, h) * 0.3;
          cairo_set_source_rgb(cr, 0.86, 0.2, 0.18);
          cairo_arc(cr, x0 + dots / 2.0, y + h / 2.0, r, 0, 6.2832);
          cairo_fill(cr);
        }
        if (self->arrow_) {
          int y = 0, h = 0;
          y_of(*self->arrow_, y, h);
          cairo_set_source_rgb(cr, 0.95, 0.65, 0.1);
          // A right-pointing triangle from x0 + 2 to width - 2, spanning 20% to 80% of the line's
          // height.
          cairo_move_to(cr, x0 + 2, y + h * 0.2);
          cairo_line_to(cr, width - 2, y + h / 2.0);
          cairo_line_to(cr, x0 + 2, y + h * 0.8);
          cairo_close_path(cr);
          cairo_fill(cr);
        }
      },
      g.get(), nullptr);
  gtk_text_view_set_gutter(view, GTK_TEXT_WINDOW_LEFT, g->area_);
  // The widgets may go before this object does (a closed window's tabs): the pointers go with them.
  g_object_add_weak_pointer(G_OBJECT(g->area_), reinterpret_cast<gpointer*>(&g->area_));
  // GTK nulls area_ and view_ when those widgets are finalized; every method checks them before
  // use.
  g_object_add_weak_pointer(G_OBJECT(g->view_), reinterpret_cast<gpointer*>(&g->view_));
  GtkGesture* click = gtk_gesture_click_new();
  connect<void(GtkGestureClick*, int, double, double)>(click, "pressed", [weak](GtkGestureClick*, int, double, double y) {
    auto self = weak.lock();
    if (!self || !self->on_click_) return;
    int bx = 0, by = 0;
    // The click's y is in gutter-window coordinates and must become buffer y before finding the
    // line; the 0-based line gets + 1 for on_click_.
    gtk_text_view_window_to_buffer_coords(self->view_, GTK_TEXT_WINDOW_LEFT, 0, static_cast<int>(y), &bx, &by);
    GtkTextIter it;
    gtk_text_view_get_line_at_y(self->view_, &it, by, nullptr);
    self->on_click_(gtk_text_iter_get_line(&it) + 1);
  });
  gtk_widget_add_controller(g->area_, GTK_EVENT_CONTROLLER(click));
  // The dots follow the text: redraw as it scrolls or changes.
  auto redraw = [weak] {
    if (auto self = weak.lock()) self->redraw();
  };
  // An edit within one line moves nothing the gutter shows, so typing repaints it only when it holds marks of its
  // own; a line added or removed moves the numbers, and the column widens when the count gains a digit.
  connect<void(GtkTextBuffer*)>(buffer_of(view), "changed", [weak](GtkTextBuffer* buf) {
    auto self = weak.lock();
    if (!self) return;
    // A change in line count is the only sign a line was added or removed; line_count_ starts at
    // 0, so the first change always counts as moved.
    const int lines = gtk_text_buffer_get_line_count(buf);
    const bool moved = lines != self->line_count_;
    self->line_count_ = lines;
    if (self->numbers_ && moved) {
      // Going from 99 to 100 lines gives 3 digits against 2, so resize() widens the column.
      const int digits = static_cast<int>(std::to_string(lines).size());
      if (digits != self->digits_) {
        self->digits_ = digits;
        self->resize();
      }
    }
    // Typing within a line with no dots, arrow or counts skips the repaint.
    if (moved || !self->marks_.empty() || self->arrow_ || !self->counts_.empty()) self->redraw();
  });
  // The caret's line number stands out: redraw when the caret moves to another line.
  connect<void(GtkTextBuffer*, const GtkTextIter*, GtkTextMark*)>(
      buffer_of(view), "mark-set", [weak, redraw](GtkTextBuffer* buf, const GtkTextIter* at, GtkTextMark* mark) {
        auto self = weak.lock();
        // Only the insert mark matters, and only while numbers are shown, since the caret's line
        // changes nothing else.
        if (!self || !self->numbers_ || mark != gtk_text_buffer_get_insert(buf)) return;
        // Kept 0-based, as NumbersKey::caret_line is.
        const int line = gtk_text_iter_get_line(at);
        if (line != self->caret_line_) {
          self->caret_line_ = line;
          redraw();
        }
      });
  // Scrolling moves every line; a line that grows taller (a larger glyph) changes the text's height.
  if (GtkAdjustment* adj = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view))) {
    // value-changed fires on scroll; changed fires when the adjustment's range or page size
    // changes.
    connect<void(GtkAdjustment*)>(adj, "value-changed", [redraw](GtkAdjustment*) { redraw(); });
    connect<void(GtkAdjustment*)>(adj, "changed", [redraw](GtkAdjustment*) { redraw(); });
  }
  return g;
}

// Frees the cached surface, unsets the draw function so its raw pointer is never used again,
// deletes this gutter's marks from a live buffer and drops both weak pointers so GTK no longer
// writes into this object.
BreakpointGutter::~BreakpointGutter() {
  if (numbers_surface_) cairo_surface_destroy(numbers_surface_);
  if (area_) {
    gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(area_), nullptr, nullptr, nullptr);
    g_object_remove_weak_pointer(G_OBJECT(area_), reinterpret_cast<gpointer*>(&area_));
  }
  if (view_) {
    GtkTextBuffer* buf = buffer_of(view_);
    for (GtkTextMark* m : marks_)
      if (!gtk_text_mark_get_deleted(m)) gtk_text_buffer_delete_mark(buf, m);
    g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  }
}

std::vector<int> BreakpointGutter::lines() const {
  std::vector<int> out;
  if (!view_) return out;
  GtkTextBuffer* buf = buffer_of(view_);
  for (GtkTextMark* m : marks_) out.push_back(line_of_mark(buf, m));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Each call costs a full lines() pass.
bool BreakpointGutter::has(int line) const {
  const auto ls = lines();
  return std::find(ls.begin(), ls.end(), line) != ls.end();
}

void BreakpointGutter::add(int line) {
  if (!view_) return;
  GtkTextBuffer* buf = buffer_of(view_);
  // With 10 lines only 1 to 10 are accepted, and a line that already has a dot is left alone.
  if (line < 1 || line > gtk_text_buffer_get_line_count(buf) || has(line)) return;
  GtkTextIter it;
  gtk_text_buffer_get_iter_at_line(buf, &it, line - 1);
  // Left gravity keeps the mark before text typed at the line's start, so the dot stays on that
  // line.
  marks_.push_back(gtk_text_buffer_create_mark(buf, nullptr, &it, TRUE));
  redraw();
}

void BreakpointGutter::remove(int line) {
  if (!view_) return;
  GtkTextBuffer* buf = buffer_of(view_);
  // Deletes every mark on the line, including ones that edits brought together.
  std::erase_if(marks_, [&](GtkTextMark* m) {
    if (line_of_mark(buf, m) != line) return false;
    gtk_text_buffer_delete_mark(buf, m);
    return true;
  });
  redraw();
}

void BreakpointGutter::clear() {
  if (!view_) return;
  GtkTextBuffer* buf = buffer_of(view_);
  for (GtkTextMark* m : marks_) gtk_text_buffer_delete_mark(buf, m);
  marks_.clear();
  redraw();
}

void BreakpointGutter::set_arrow(std::optional<int> line) {
  arrow_ = line;
  redraw();
}

void BreakpointGutter::set_counts(std::map<int, std::string> labels) {
  counts_ = std::move(labels);
  // Whether counts_ is empty changes the width, so the size is asked again.
  resize();
  redraw();
}

int BreakpointGutter::numbers_width() const {
  if (!numbers_ || !view_) return 0;
  // Measures digits_ zeros, at least two: a 9-line and a 10-line file get the same width.
  PangoLayout* layout = gtk_widget_create_pango_layout(GTK_WIDGET(view_), std::string(std::max(digits_, 2), '0').c_str());
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  g_object_unref(layout);
  return w + NUMBER_PAD;
}

void BreakpointGutter::resize() {
  if (!area_) return;
  numbers_px_ = numbers_width();
  // Numbers column 30 with no counts gives 30 + 16 = 46 px.
  const int width = numbers_px_ + (counts_.empty() ? GUTTER_WIDTH : GUTTER_WIDTH + COUNTS_WIDTH);
  gtk_widget_set_size_request(area_, width, -1);
}

void BreakpointGutter::set_line_numbers(bool on) {
  if (numbers_ == on) return;
  numbers_ = on;
  // The changed handler tracks digits only while numbers are on, so they are counted afresh here.
  digits_ = view_ ? static_cast<int>(std::to_string(gtk_text_buffer_get_line_count(buffer_of(view_))).size()) : 1;
  resize();
  redraw();
}

// The numbers of the lines on screen, right-aligned in the numbers column, in the editor's own font. Each number's
// layout is kept once shaped, and the column itself once drawn: while the lines on screen start where they did, the
// caret stays on its line and the colour holds, a frame paints the last column again. A change of font (zoom, theme)
// starts both caches again.
void BreakpointGutter::draw_numbers(cairo_t* cr) {
  GtkTextBuffer* buf = buffer_of(view_);
  const PangoFontDescription* font = pango_context_get_font_description(gtk_widget_get_pango_context(GTK_WIDGET(view_)));
  // The hash compares fonts cheaply; 0 stands for no font description.
  const guint font_hash = font ? pango_font_description_hash(font) : 0;
  // A new font changes the column's width and every shaped number, so it resizes and drops both
  // caches; an oversized layout cache is dropped too, and the reset key forces a repaint.
  if (font_hash != font_hash_ || number_layouts_.size() > MAX_CACHED_NUMBERS) {
    if (font_hash != font_hash_) {
      font_hash_ = font_hash;
      resize();
    }
    number_layouts_.clear();
    numbers_key_ = {};
  }
  GdkRectangle seen;
  gtk_text_view_get_visible_rect(view_, &seen);
  GtkTextIter it, caret;
  // Walks from the first visible line until a line's top passes the visible rect's bottom.
  gtk_text_view_get_line_at_y(view_, &it, seen.y, nullptr);
  gtk_text_buffer_get_iter_at_mark(buf, &caret, gtk_text_buffer_get_insert(buf));
  NumbersKey key;
  key.caret_line = gtk_text_iter_get_line(&caret);
  // The colour is part of the key, so a theme change repaints the column.
  key.fg = {0.5f, 0.5f, 0.5f, 1.0f};
  gtk_style_context_get_color(gtk_widget_get_style_context(GTK_WIDGET(view_)), &key.fg);
  for (;;) {
    int y = 0, h = 0;
    gtk_text_view_get_line_yrange(view_, &it, &y, &h);
    if (y > seen.y + seen.height) break;
    int wx = 0, wy = 0;
    gtk_text_view_buffer_to_window_coords(view_, GTK_TEXT_WINDOW_LEFT, 0, y, &wx, &wy);
    // Each row's window y changes on scroll, so scrolling always misses the column cache.
    key.rows.emplace_back(gtk_text_iter_get_line(&it), wy);
    if (!gtk_text_iter_forward_line(&it)) break;
  }
  const int width = std::max(numbers_px_, 1);
  const int height = std::max(seen.height, 1);
  // The painted column is reused only when rows, caret line, colour and size all match.
  if (!numbers_surface_ || !(key == numbers_key_) || width != numbers_surface_w_ || height != numbers_surface_h_) {
    if (numbers_surface_) cairo_surface_destroy(numbers_surface_);
    numbers_surface_ = cairo_surface_create_similar(cairo_get_target(cr), CAIRO_CONTENT_COLOR_ALPHA, width, height);
    numbers_surface_w_ = width;
    numbers_surface_h_ = height;
    cairo_t* sc = cairo_create(numbers_surface_);
    // The numbers' right edge: a 36 px column puts it at 30.
    const int column = numbers_px_ - NUMBER_PAD / 2;
    for (const auto& [line, wy] : key.rows) {
      // Keyed by the 1-based number shown, so a layout serves whichever line carries that number.
      auto [at, made] = number_layouts_.try_emplace(line + 1);
      if (made) {
        at->second.layout = Ref<PangoLayout>::adopt(
            gtk_widget_create_pango_layout(GTK_WIDGET(view_), std::to_string(line + 1).c_str()));
        int lh = 0;
        pango_layout_get_pixel_size(at->second.layout.get(), &at->second.width, &lh);
      }
      // The caret's line at 0.9 alpha, the rest at 0.4.
      cairo_set_source_rgba(sc, key.fg.red, key.fg.green, key.fg.blue, line == key.caret_line ? 0.9 : 0.4);
      cairo_move_to(sc, column - at->second.width, wy);
      pango_cairo_show_layout(sc, at->second.layout.get());
    }
    cairo_destroy(sc);
    numbers_key_ = std::move(key);
  }
  cairo_set_source_surface(cr, numbers_surface_, 0, 0);
  cairo_paint(cr);
}

// Only queues a draw, so several changes in one frame paint once.
void BreakpointGutter::redraw() {
  if (area_) gtk_widget_queue_draw(area_);
}

}  // namespace orrery::gtk
