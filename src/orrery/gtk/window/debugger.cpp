// The debugger in the window: Break on Error, a pause shown in the Frames panel (its title, frames and locals, and an
// entry that evaluates on the paused thread), the arrow in the gutter at a breakpoint's line, Continue, and Step,
// Step Over and Step Out while a breakpoint's pause shows. A Run sends its tab's breakpoints while the hook is armed.
#include "orrery/gtk/window/shell.hpp"

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/gtk/gutter.hpp"
#include "orrery/gtk/parts/frames.hpp"
#include "orrery/text/breakpoints.hpp"
#include "kelp/rt/line_counts.hpp"

namespace orrery::gtk {

// The handlers hear a pause on the paused worker; the window shows it on its own thread. An evaluator that is no
// longer the window's says nothing.
void WindowImpl::attach_debugger() {
  // capability() yields null when the evaluator has no Break support; then no handlers are
  // installed, and this window never hears of a pause from that runtime.
  auto* brk = eval::evaluator::capability<eval::evaluator::Break>(rt_.ev);
  if (!brk) return;
  // The handlers hold weak pointers, so a pause that arrives after the window is gone, or after
  // rt_.ev has been replaced by another evaluator, finds an empty or different lock and is
  // dropped.
  std::weak_ptr<WindowImpl> weak = weak_from_this();
  std::weak_ptr<eval::evaluator::Evaluator> from = rt_.ev;
  eval::evaluator::Break::Handlers h;
  h.on_pause = [weak, from](const kelp::Value& data) {
    // The pause data is copied into the closure, since the body runs later on the window's thread.
    on_gui([weak, from, data] {
      auto self = weak.lock();
      if (!self || self->closed_ || self->rt_.ev != from.lock()) return;
      self->pause_.data = data;
      const kelp::Value* line = kelp::get(data, kelp::keyword("breakpoint"));
      // A pause counts as a breakpoint's only when its data carries an integer :breakpoint (the
      // line); any other pause takes the break-on-error branch below.
      self->pause_.breakpoint = line && line->is_int();
      self->panels_.frames->show(data);
      self->panels_.frames->set_paused(true);
      self->show_panel("debugger");
      const std::string title = text_of(data, "title");
      if (self->pause_.breakpoint) {
        // A step's pause shows in the panel and the gutter; only a breakpoint's own says so in the console.
        const kelp::Value* step = kelp::get(data, kelp::keyword("step?"));
        // A missing or falsy :step? marks the breakpoint's own pause, the only kind announced in
        // the console.
        if (!step || !step->truthy())
          self->say(eval::console::Kind::System,
                    "; Paused: " + title + ". F7 steps, F10 steps over, Shift+F7 steps out, Continue runs on.");
        // The arrow goes on the line in the tab the code was sent from, while that tab still holds the same text.
        const std::string tab = text_of(data, "tab");
        // The :tab text is parsed with atoi; an empty value, or an id that no longer names a tab,
        // falls back to the active tab.
        TabRec* t = nullptr;
        if (!tab.empty())
          if (auto i = self->index_of(std::atoi(tab.c_str()))) t = &self->tabs_.all[*i];
        if (!t) t = self->active();
        if (t && t->gutter) {
          namespace bp = text::breakpoints;
          // arrow_line gets the :breakpoint line, the text recorded when the breakpoints were
          // sent, and the editor's current text; when it gives no line, there is no arrow, no tab
          // switch and no scroll.
          if (auto at = bp::arrow_line(line->as_int(), t->breakpoints_sent, kelp::to_u32(t->editor->text()))) {
            t->gutter->set_arrow(static_cast<int>(*at));
            // The arrow's tab is remembered so that on_resume clears it there, even if another tab
            // is active by then.
            self->pause_.arrow_tab = t->id;
            if (t->id != self->tabs_.active_id) self->activate_tab(t->id);
            GtkTextIter it;
            gtk_text_buffer_get_iter_at_line(t->editor->buffer(), &it, static_cast<int>(*at) - 1);
            // A within-margin of 0.1 with use_align FALSE scrolls only as far as needed to bring
            // the line into view.
            if (GtkTextView* view = t->editor->view()) gtk_text_view_scroll_to_iter(view, &it, 0.1, FALSE, 0, 0);
          }
        }
      } else {
        self->say(eval::console::Kind::System,
                  "; Paused where it threw: " + title +
                      ". Nothing has unwound yet: evaluate in a frame, then Continue lets the error go on, Stop ends it.");
      }
      self->set_status("Paused");
    });
  };
  // continued is false when the pause ended by Stop rather than by Continue.
  h.on_resume = [weak, from](bool continued) {
    on_gui([weak, from, continued] {
      auto self = weak.lock();
      if (!self || self->closed_ || self->rt_.ev != from.lock()) return;
      // Read before the reset below, because the message depends on whether the pause was a
      // breakpoint's.
      const bool was_breakpoint = self->pause_.breakpoint;
      self->pause_.data.reset();
      self->pause_.breakpoint = false;
      // The arrow is cleared only if its tab still exists and has a gutter; arrow_tab is zeroed
      // either way.
      if (auto i = self->index_of(self->pause_.arrow_tab); i && self->tabs_.all[*i].gutter)
        self->tabs_.all[*i].gutter->set_arrow(std::nullopt);
      self->pause_.arrow_tab = 0;
      self->panels_.frames->set_paused(false);
      if (!continued) self->say(eval::console::Kind::System, "; Stopped while paused.");
      else if (!was_breakpoint) self->say(eval::console::Kind::System, "; Continued: the error goes on.");
      // After a resume the evaluation may still be running, so the status follows is_evaluating
      // rather than going straight to Ready.
      self->set_status(self->rt_.ev && self->rt_.ev->is_evaluating() ? "Running\u2026" : "Ready");
    });
  };
  brk->set_break_handlers(std::move(h));
}

void WindowImpl::toggle_break_on_error() {
  auto* brk = eval::evaluator::capability<eval::evaluator::Break>(rt_.ev);
  if (!brk) {
    say(eval::console::Kind::Error, "; Break on error isn't available for this runtime.");
    return;
  }
  // The runtime answers with a map; a missing or falsy :on? gives the "off" message.
  brk->toggle_break(on_answer([](WindowImpl& w, const kelp::Value& answer) {
    const kelp::Value* on = kelp::get(answer, kelp::keyword("on?"));
    w.say(eval::console::Kind::System,
          on && on->truthy()
              ? "; Break on error is on: an evaluation that throws pauses where it throws, before anything "
                "unwinds. Turn on debug mode (Keep Locals) to see every local."
              : "; Break on error is off: errors unwind as they happen.");
  }));
}

void WindowImpl::continue_pause() {
  auto* brk = eval::evaluator::capability<eval::evaluator::Break>(rt_.ev);
  // A missing capability and a continue_break that reports false give the same status.
  if (!brk || !brk->continue_break()) set_status("Nothing is paused.");
}

void WindowImpl::step_pause(eval::evaluator::Breakpoints::StepMode mode) {
  // Stepping uses the Breakpoints capability, a different one from the Break capability that
  // Continue uses.
  auto* bps = eval::evaluator::capability<eval::evaluator::Breakpoints>(rt_.ev);
  if (!bps) {
    set_status("Stepping isn't available for this runtime.");
    return;
  }
  // The runtime reports whether a step happened; false means no breakpoint pause was showing. A
  // window that is gone or closed says nothing.
  bps->step_break(mode, [weak = weak_from_this()](bool stepped) {
    on_gui([weak, stepped] {
      auto self = weak.lock();
      if (self && !self->closed_ && !stepped)
        self->set_status("Steps start at a breakpoint's pause: set one with F9, then Run.");
    });
  });
}

// With the hook armed, the tab's dots go into the text (the lines that cannot hold one now are named and left out);
// otherwise the text goes as it is.
std::u32string WindowImpl::run_text(TabRec& t, const std::u32string& text) {
  namespace bp = text::breakpoints;
  auto* bps = eval::evaluator::capability<eval::evaluator::Breakpoints>(rt_.ev);
  const bool dots = t.gutter && !t.gutter->lines().empty();
  // The text goes out unchanged unless all three hold: the runtime has Breakpoints, the tab has
  // dots or is instrumented, and breakpoints are on. A tab with no dots that isn't instrumented is
  // sent as it is even while breakpoints are on.
  if (!bps || !(dots || t.instrumented) || !bps->breakpoints_on()) return text;
  // The gutter's int lines are widened to the int64_t the instrumenter takes.
  std::vector<int64_t> lines;
  if (t.gutter)
    for (int l : t.gutter->lines()) lines.push_back(l);
  bp::InstrumentOptions opts;
  // An instrumented tab gets step points in all its forms, not only at its dots.
  opts.step_all = t.instrumented;
  // Spots come from the heads cache that refresh_heads fills, checked against this text.
  opts.spots = bp::cached_heads(t.heads, text);
  // The tab id travels as text inside the instrumented code and comes back as the pause's "tab",
  // which on_pause parses with atoi.
  opts.tab = std::to_string(t.id);
  // dropped_message gives nothing when no line was dropped, so the console stays quiet then.
  if (auto dropped = bp::dropped_message(bp::dropped_lines(text, lines, opts.spots)))
    say(eval::console::Kind::System, *dropped);
  bp::Instrumented sent = bp::instrument(text, lines, opts);
  // The text as it was before instrumenting is kept; on_pause hands it to arrow_line together with
  // the editor's text at pause time.
  t.breakpoints_sent = text;
  return sent.text;
}

void WindowImpl::instrument_tab(bool on) {
  namespace bp = text::breakpoints;
  TabRec* t = active();
  if (!t) return;
  auto* bps = eval::evaluator::capability<eval::evaluator::Breakpoints>(rt_.ev);
  if (!bps) {
    say(eval::console::Kind::System, "; Stepping needs Kelp: this runtime can't pause.");
    return;
  }
  // Turning off only clears the flag; code already run keeps its step points until it is run
  // again.
  if (!on) {
    t->instrumented = false;
    say(eval::console::Kind::System,
        "; This tab isn't instrumented now; its forms lose their step points when you next run them.");
    return;
  }
  // With no defining forms the tab is not marked as instrumented.
  if (bp::defining_forms(kelp::to_u32(t->editor->text())).empty()) {
    say(eval::console::Kind::System, "; This tab defines no functions to instrument.");
    return;
  }
  t->instrumented = true;
  const std::string said =
      "; This tab is instrumented for stepping; its forms get step points when you next run them.";
  // Breakpoints already on: nothing more to ask the runtime.
  if (bps->breakpoints_on()) {
    say(eval::console::Kind::System, said);
    return;
  }
  // Otherwise the runtime turns breakpoints on first, and the message says when :debug-turned-on?
  // reports that this also turned on debug mode.
  bps->set_breakpoints(true, on_answer([said](WindowImpl& w, const kelp::Value& answer) {
    const kelp::Value* on = kelp::get(answer, kelp::keyword("debug-turned-on?"));
    w.say(eval::console::Kind::System,
          said + (on && on->truthy() ? " Debug mode is on now, so frames keep their locals." : ""));
  }));
}

void WindowImpl::toggle_line_counts() {
  auto* lc = eval::evaluator::capability<eval::evaluator::LineCounts>(rt_.ev);
  if (!lc) {
    say(eval::console::Kind::System, "; Line counts need Kelp: this runtime can't count lines.");
    return;
  }
  lc->toggle_line_counts(on_answer([](WindowImpl& w, const kelp::Value& answer) {
    const kelp::Value* on = kelp::get(answer, kelp::keyword("on?"));
    const kelp::Value* was_debug = kelp::get(answer, kelp::keyword("was-debug?"));
    std::string said = on && on->truthy()
                           ? "; Line counts are on: Run your saved file, and the gutter shows how often each line ran."
                           : "; Line counts are off: code you run from now on isn't counted.";
    // :was-debug? means turning counts on turned debug mode off, and the message adds that.
    if (was_debug && was_debug->truthy()) said += " Debug mode is off now: one of them at a time.";
    w.say(eval::console::Kind::System, said);
  }));
}

void WindowImpl::clear_line_counts() {
  auto* lc = eval::evaluator::capability<eval::evaluator::LineCounts>(rt_.ev);
  if (!lc) return;
  // Every tab's labels are cleared at once, before the runtime answers.
  for (TabRec& t : tabs_.all)
    if (t.gutter) t.gutter->set_counts({});
  lc->clear_line_counts([weak = weak_from_this()](const kelp::Value& answer) {
    on_gui([weak, answer] {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      const std::string error = text_of(answer, "error");
      // A non-empty :error text in the answer replaces the success status.
      self->set_status(error.empty() ? "Line counts cleared." : error);
    });
  });
}

// The counts of the tab's saved file, as the gutter labels them; nothing while counting is off and nothing counted.
void WindowImpl::show_line_counts(int tab_id) {
  auto* lc = eval::evaluator::capability<eval::evaluator::LineCounts>(rt_.ev);
  auto i = index_of(tab_id);
  // Counts are asked for by file path, so a tab without a saved path gets none.
  if (!lc || !i || !tabs_.all[*i].path) return;
  // The tab id is captured rather than the index, and looked up again when the answer comes, so a
  // tab closed in the meantime is skipped.
  lc->line_counts(tabs_.all[*i].path->string(), [weak = weak_from_this(), tab_id](const kelp::Value& answer) {
    on_gui([weak, tab_id, answer] {
      auto self = weak.lock();
      auto i = self && !self->closed_ ? self->index_of(tab_id) : std::nullopt;
      if (!i || !self->tabs_.all[*i].gutter) return;
      std::map<int, std::string> labels;
      // Only a map under :counts is read; entries whose line or hit count is not an integer are
      // skipped.
      if (const kelp::Value* counts = kelp::get(answer, kelp::keyword("counts")); counts && kelp::is_map(*counts))
        counts->obj()->each_entry([&](const kelp::Value& line, const kelp::Value& hits) {
          if (line.is_int() && hits.is_int())
            labels[static_cast<int>(line.as_int())] = kelp::rt::line_counts::label(hits.as_int());
          // Returning true keeps the walk going over the remaining entries.
          return true;
        });
      // The labels replace the gutter's set, so an answer without counts leaves it empty.
      self->tabs_.all[*i].gutter->set_counts(std::move(labels));
    });
  });
}

std::map<int, std::string> WindowImpl::line_count_labels() {
  TabRec* t = active();
  // No active tab, or one without a gutter, gives an empty map.
  return t && t->gutter ? t->gutter->counts() : std::map<int, std::string>{};
}

bool WindowImpl::tab_has_breakpoints(int tab_id) {
  auto i = index_of(tab_id);
  return i && tabs_.all[*i].gutter && !tabs_.all[*i].gutter->lines().empty();
}

// Asks the runtime what the tab's list heads name (macros hold no breakpoints inside), for the next placement.
void WindowImpl::refresh_heads(int tab_id) {
  auto* bps = eval::evaluator::capability<eval::evaluator::Breakpoints>(rt_.ev);
  auto i = index_of(tab_id);
  if (!bps || !i) return;
  const std::u32string text = kelp::to_u32(tabs_.all[*i].editor->text());
  namespace bp = text::breakpoints;
  // The ns form's text is stored with the answer in the cache, alongside the heads.
  const std::optional<std::u32string> ns_form = bp::ns_form_text(text);
  // With no ns form the heads are looked up in "user".
  const std::string ns = eval::evaluator::ns_form_name(kelp::to_utf8(text)).value_or("user");
  bps->macro_heads(ns, bp::head_symbols(text), [weak = weak_from_this(), tab_id, ns_form](const kelp::Value& answer) {
    on_gui([weak, tab_id, ns_form, answer] {
      auto self = weak.lock();
      auto i = self ? self->index_of(tab_id) : std::nullopt;
      const kelp::Value* heads = kelp::get(answer, kelp::keyword("heads"));
      // An answer whose :heads is missing or not a map leaves the tab's old cache in place.
      if (!i || !heads || !kelp::is_map(*heads)) return;
      bp::HeadsCache cache;
      cache.ns_form = ns_form;
      const kelp::Value* found = kelp::get(answer, kelp::keyword("ns-found?"));
      // A missing :ns-found? counts as found; only an explicit falsy value marks the namespace as
      // not found.
      cache.ns_found = !found || found->truthy();
      heads->obj()->each_entry([&](const kelp::Value& k, const kelp::Value& v) {
        // Non-string keys are skipped, but the walk goes on.
        if (!k.is(kelp::Kind::String)) return true;
        std::optional<bp::HeadInfo> info;
        // A head whose value is not a map is still recorded, with no info; a map gives its :var
        // and whether :macro is truthy.
        if (kelp::is_map(v)) {
          info = bp::HeadInfo{text_of(v, "var"), false};
          if (const kelp::Value* m = kelp::get(v, kelp::keyword("macro")); m && m->truthy()) info->macro = true;
        }
        cache.heads[std::string(kelp::str_view(k))] = info;
        return true;
      });
      // The new cache replaces the old one whole, not entry by entry.
      self->tabs_.all[*i].heads = std::move(cache);
    });
  });
}

}  // namespace orrery::gtk
