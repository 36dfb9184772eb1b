// The inspector in the window: what opens a value in the Inspector panel (Inspect Last Result, Inspect Form, a
// console result's Inspect, a traced call) and the keys of the panel.
#include "orrery/gtk/window/shell.hpp"

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "orrery/gtk/buffer.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/gtk/parts/inspector.hpp"
#include "orrery/text/commands.hpp"

namespace orrery::gtk {

void WindowImpl::inspect_start(const std::string& op, kelp::Value args) {
  auto* ins = eval::evaluator::capability<eval::evaluator::Inspector>(rt_.ev);
  if (!ins) {
    say(eval::console::Kind::System, "; " + std::string(inspect::UNAVAILABLE_MESSAGE));
    return;
  }
  panel_page("inspector", "Inspector");  // made now, so it has its size when the view comes
  const auto [rows, cols] = panels_.inspector->size();
  args = kelp::assoc(kelp::is_map(args) ? args : kelp::make_map({}), kelp::keyword("rows"), kelp::Value::integer(rows));
  args = kelp::assoc(args, kelp::keyword("cols"), kelp::Value::integer(cols));
  ins->inspect(op, args, [weak = weak_from_this()](const kelp::Value& view) {
    on_gui([weak, view] {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      self->panels_.inspector->open(view);
      self->show_panel("inspector");
    });
  });
}

// The form at the caret runs as a REPL entry of the tab; its value opens in the inspector.
void WindowImpl::inspect_form() {
  TabRec* t = active();
  if (!t) return;
  const text::Snapshot snap = t->editor->snapshot();
  const auto form = text::run_form(snap.text, snap.caret);
  if (!form) {
    set_status("Put the caret in a form to inspect its value.");
    return;
  }
  auto tap = std::make_shared<AgentTap>();
  tap->on_complete = [weak = weak_from_this()](const eval::Result& r) {
    if (r.status != eval::Status::Ok) return;
    on_gui([weak] {
      if (auto self = weak.lock(); self && !self->closed_) self->inspect_start("start", kelp::Value());
    });
  };
  eval_entry(kelp::to_utf8(form->text), std::to_string(t->id), true, form->start, std::nullopt, tap);
}

bool WindowImpl::inspector_focused() { return panels_.shown == "inspector" && panels_.inspector->has_focus(); }

std::vector<std::string> WindowImpl::inspector_lines() { return panels_.inspector->lines(); }

void WindowImpl::inspector_key(const inspect::KeyPress& key) { panels_.inspector->press(key); }

}  // namespace orrery::gtk
