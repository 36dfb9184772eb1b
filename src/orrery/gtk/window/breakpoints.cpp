// Breakpoints in the window: each tab's dots in its gutter, set and removed by F9 at the caret's line or a click.
#include "orrery/gtk/window/shell.hpp"

#include "orrery/gtk/buffer.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/gtk/gutter.hpp"
#include "orrery/text/breakpoints.hpp"
#include "kelp/data/string.hpp"
#include "orrery/gtk/console_view.hpp"

namespace orrery::gtk {

// A dot on the line goes; otherwise one is set where something on the line, or the next line that can, pauses.
void WindowImpl::toggle_breakpoint(int tab_id, int line) {
  auto i = index_of(tab_id);
  if (!i) return;
  TabRec& t = tabs_.all[*i];
  if (!t.gutter) return;
  namespace bp = text::breakpoints;
  bp::Toggle toggle;
  toggle.line = line;
  if (t.gutter->has(line)) {
    t.gutter->remove(line);
  } else {
    const bp::Placement placed = bp::place(kelp::to_u32(t.editor->text()), line);
    if (placed.error) {
      set_status(*placed.error);
      return;
    }
    t.gutter->add(static_cast<int>(placed.line));
    toggle.added = true;
    toggle.line = placed.line;
    toggle.moved = placed.moved;
  }
  say(eval::console::Kind::System, bp::toggle_message(toggle));
}

std::vector<int> WindowImpl::breakpoint_lines() {
  TabRec* t = active();
  return t && t->gutter ? t->gutter->lines() : std::vector<int>{};
}

}  // namespace orrery::gtk
