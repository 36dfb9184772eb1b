// Breakpoints in the window: each tab's dots in its gutter, set and removed by F9 at the caret's line or a click.
#include "orrery/gtk/window/shell.hpp"

#include "orrery/gtk/buffer.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/symbol.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/gtk/gutter.hpp"
#include "orrery/text/breakpoints.hpp"
#include "kelp/data/string.hpp"
#include "orrery/gtk/console_view.hpp"

namespace orrery::gtk {

// A dot on the line goes; otherwise one is set where something on the line, or the next line that can, pauses. The
// first dot arms the runtime's breakpoint hook (debug mode comes on with it); the dot takes effect at the next Run.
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
    const std::u32string text = kelp::to_u32(t.editor->text());
    const bp::Placement placed = bp::place(text, line, bp::cached_heads(t.heads, text));
    if (placed.error) {
      set_status(*placed.error);
      return;
    }
    t.gutter->add(static_cast<int>(placed.line));
    toggle.added = true;
    toggle.line = placed.line;
    toggle.moved = placed.moved;
  }
  refresh_heads(tab_id);
  auto* bps = eval::evaluator::capability<eval::evaluator::Breakpoints>(rt_.ev);
  if (!toggle.added || !bps || bps->breakpoints_on()) {
    if (toggle.added && !bps) {
      say(eval::console::Kind::System, "; Breakpoints need Kelp: this runtime can't pause at them.");
      return;
    }
    say(eval::console::Kind::System, bp::toggle_message(toggle));
    return;
  }
  bps->set_breakpoints(true, [weak = weak_from_this(), toggle](const kelp::Value& answer) mutable {
    on_gui([weak, toggle, answer]() mutable {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      if (const kelp::Value* e = kelp::get(answer, kelp::keyword("error")); e && e->is(kelp::Kind::String)) {
        self->say(eval::console::Kind::Error, "; " + std::string(kelp::str_view(*e)));
        return;
      }
      const kelp::Value* on = kelp::get(answer, kelp::keyword("debug-turned-on?"));
      toggle.debug_on = on && on->truthy();
      self->say(eval::console::Kind::System, bp::toggle_message(toggle));
    });
  });
}

std::optional<int> WindowImpl::breakpoint_arrow() {
  TabRec* t = active();
  return t && t->gutter ? t->gutter->arrow() : std::nullopt;
}

std::vector<int> WindowImpl::breakpoint_lines() {
  TabRec* t = active();
  return t && t->gutter ? t->gutter->lines() : std::vector<int>{};
}

}  // namespace orrery::gtk
