// Breakpoints in the window: each tab's dots in its gutter, set and removed by F9 at the caret's line or a click.
#include "orrery/gtk/window/shell.hpp"

#include "orrery/gtk/buffer.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/gtk/gutter.hpp"

namespace orrery::gtk {

void WindowImpl::toggle_breakpoint(int tab_id, int line) {
  auto i = index_of(tab_id);
  if (!i) return;
  TabRec& t = tabs_.all[*i];
  if (!t.gutter) return;
  if (t.gutter->has(line)) {
    t.gutter->remove(line);
    set_status("Breakpoint removed");
  } else {
    t.gutter->add(line);
    set_status("Breakpoint set at line " + std::to_string(line));
  }
}

std::vector<int> WindowImpl::breakpoint_lines() {
  TabRec* t = active();
  return t && t->gutter ? t->gutter->lines() : std::vector<int>{};
}

}  // namespace orrery::gtk
