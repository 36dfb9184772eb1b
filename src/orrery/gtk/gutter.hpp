// The breakpoint gutter beside a Definitions editor: line numbers (when on), a dot on each line that holds a
// breakpoint, and an arrow on the line where a run is paused. Only the lines on screen are drawn. The dots are text marks, so they move with the text as it is edited; a click in the
// gutter toggles the line's dot.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <string>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "orrery/gtk/object.hpp"

namespace orrery::gtk {

class BreakpointGutter {
 public:
  // Attaches a gutter to the view's left side. on_click gets the 1-based line clicked.
  static std::shared_ptr<BreakpointGutter> attach(GtkTextView* view, std::function<void(int line)> on_click);
  ~BreakpointGutter();

  // The lines holding a dot, 1-based, ascending, each once (two dots that edits brought onto one line count once).
  std::vector<int> lines() const;
  bool has(int line) const;
  // Adds a dot at the start of line; removes it. Lines past the end are ignored.
  void add(int line);
  void remove(int line);
  void clear();
  // The paused line's arrow; nothing hides it.
  void set_arrow(std::optional<int> line);
  std::optional<int> arrow() const { return arrow_; }
  // How often each line ran, as labels ("12", "1.9k") to the left of the dots; an empty map hides them.
  void set_counts(std::map<int, std::string> labels);
  const std::map<int, std::string>& counts() const { return counts_; }
  // Line numbers at the gutter's left, the caret's line stronger than the rest.
  void set_line_numbers(bool on);
  bool line_numbers() const { return numbers_; }

 private:
  void redraw();
  void resize();
  int numbers_width() const;
  void draw_numbers(cairo_t* cr);
  GtkTextView* view_ = nullptr;
  GtkWidget* area_ = nullptr;
  std::vector<GtkTextMark*> marks_;
  std::optional<int> arrow_;
  std::map<int, std::string> counts_;
  std::function<void(int)> on_click_;
  bool numbers_ = false;
  int digits_ = 0;  // how many digits the numbers column has room for
  int caret_line_ = -1;
  int line_count_ = 0;
  int numbers_px_ = 0;  // the numbers column's width
  struct Shaped {
    Ref<PangoLayout> layout;
    int width = 0;
  };
  std::unordered_map<int, Shaped> number_layouts_;
  guint font_hash_ = 0;
  struct NumbersKey {
    std::vector<std::pair<int, int>> rows;  // each line on screen and where it starts
    int caret_line = -1;
    GdkRGBA fg{};
    bool operator==(const NumbersKey& o) const {
      return rows == o.rows && caret_line == o.caret_line && gdk_rgba_equal(&fg, &o.fg);
    }
  };
  NumbersKey numbers_key_;  // what the cached column shows
  cairo_surface_t* numbers_surface_ = nullptr;
  int numbers_surface_w_ = 0;
  int numbers_surface_h_ = 0;
};

}  // namespace orrery::gtk
