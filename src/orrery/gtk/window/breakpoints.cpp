// Breakpoints in the window: each tab's dots in its gutter, set and removed by F9 at the caret's line or a click.
#include "orrery/gtk/window/shell.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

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
  if (toggle.added && !bps) {
    say(eval::console::Kind::System, "; Breakpoints need Kelp: this runtime can't pause at them.");
    return;
  }
  if (!toggle.added || !bps || bps->breakpoints_on()) {
    resend_for_toggle(tab_id, toggle);
    return;
  }
  bps->set_breakpoints(true, [weak = weak_from_this(), tab_id, toggle](const kelp::Value& answer) mutable {
    on_gui([weak, tab_id, toggle, answer]() mutable {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      if (const kelp::Value* e = kelp::get(answer, kelp::keyword("error")); e && e->is(kelp::Kind::String)) {
        self->say(eval::console::Kind::Error, "; " + std::string(kelp::str_view(*e)));
        return;
      }
      const kelp::Value* on = kelp::get(answer, kelp::keyword("debug-turned-on?"));
      toggle.debug_on = on && on->truthy();
      self->resend_for_toggle(tab_id, toggle);
    });
  });
}

namespace {

// The tab's file as it stands, for telling whether a form in a tab that never ran is the file's own.
text::breakpoints::EditedOptions edited_options(const TabRec& t) {
  text::breakpoints::EditedOptions o;
  o.unsaved = t.editor->is_dirty();
  if (!t.path) return o;
  std::error_code ec;
  const auto size = std::filesystem::file_size(*t.path, ec);
  if (ec) return o;
  if (size > (16u << 20)) {
    o.too_big = true;
    return o;
  }
  std::ifstream in(*t.path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (in || in.eof()) o.disk_text = kelp::to_u32(text.str());
  return o;
}

}  // namespace

// A toggle in a form that only defines code sends that form again with the tab's breakpoints in, so the change is
// live at once; unless something runs, the form has edits that haven't run, or it is no such form. The console
// line says which.
void WindowImpl::resend_for_toggle(int tab_id, text::breakpoints::Toggle toggle) {
  namespace bp = text::breakpoints;
  auto i = index_of(tab_id);
  auto* bps = eval::evaluator::capability<eval::evaluator::Breakpoints>(rt_.ev);
  if (!i || !bps || !bps->breakpoints_on()) {
    say(eval::console::Kind::System, bp::toggle_message(toggle));
    return;
  }
  TabRec& t = tabs_.all[*i];
  const std::u32string text = kelp::to_u32(t.editor->text());
  const std::optional<text::Span> range = bp::resend_range(text, toggle.line);
  if (!range) {
    say(eval::console::Kind::System, bp::toggle_message(toggle));
    return;
  }
  if (rt_.ev->is_evaluating()) {
    toggle.sent = bp::SendResult::Busy;
  } else if (bp::is_edited(text, *range, t.ran, edited_options(t))) {
    toggle.sent = bp::SendResult::Edited;
  }
  if (toggle.sent) {
    say(eval::console::Kind::System, bp::toggle_message(toggle));
    return;
  }
  std::vector<int64_t> lines;
  if (t.gutter)
    for (int l : t.gutter->lines()) lines.push_back(l);
  bp::InstrumentOptions opts;
  opts.spots = bp::cached_heads(t.heads, text);
  opts.tab = std::to_string(t.id);
  opts.step_all = t.instrumented;
  opts.range = *range;
  const std::u32string form = bp::instrument(text, lines, opts).text;
  auto tap = std::make_shared<AgentTap>();
  tap->on_complete = [weak = weak_from_this(), tab_id, toggle, text](const eval::Result& r) mutable {
    toggle.sent = r.status == eval::Status::Ok ? bp::SendResult::Ok : bp::SendResult::Failed;
    on_gui([weak, tab_id, toggle, text] {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      if (auto i = self->index_of(tab_id); i && toggle.sent == bp::SendResult::Ok) self->tabs_.all[*i].breakpoints_sent = text;
      self->say(eval::console::Kind::System, bp::toggle_message(toggle));
    });
  };
  if (auto busy = eval_entry(kelp::to_utf8(form), std::to_string(tab_id), false, range->start, std::nullopt, tap)) {
    toggle.sent = bp::SendResult::Busy;
    say(eval::console::Kind::System, bp::toggle_message(toggle));
  }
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
