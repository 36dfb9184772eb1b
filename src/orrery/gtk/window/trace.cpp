// Tracing in the window: Trace toggles the function named at the caret; the Trace panel asks for new calls while it
// shows (and once more when an evaluation ends), so a traced call shows within a fraction of a second.
#include "orrery/gtk/window/shell.hpp"

#include <algorithm>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "orrery/gtk/buffer.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/gtk/parts/trace.hpp"
#include "orrery/text/syntax.hpp"

namespace orrery::gtk {

namespace {

// Interval between polls while the Trace panel shows: each one-shot timer fires after this many
// milliseconds, so a new call reaches the panel within roughly that delay.
constexpr guint TRACE_POLL_MS = 300;


}  // namespace

// Sends "trace" with the symbol at the caret and the namespace named by the buffer's ns form,
// falling back to the prompt's namespace. An answer with :traced records and announces the name;
// one with :error reports it. Any other answer is taken to mean the function is traced already, so
// the same args go out again as "untrace".
void WindowImpl::toggle_trace() {
  auto* tr = eval::evaluator::capability<eval::evaluator::Trace>(rt_.ev);
  if (!tr) {
    say(eval::console::Kind::System, "; Trace needs Kelp: this runtime can't trace calls.");
    return;
  }
  TabRec* t = active();
  if (!t) return;
  const std::u32string text = kelp::to_u32(t->editor->text());
  const auto hit = text::symbol_at_pos(text, gtk::caret(t->editor->buffer()));
  if (!hit || hit->symbol.empty()) {
    set_status("Put the caret on a function's name to trace it.");
    return;
  }
  const std::string sym = kelp::to_utf8(hit->symbol);
  const std::string ns = eval::evaluator::ns_form_name(kelp::to_utf8(text)).value_or(rt_.ev->prompt_ns());
  const kelp::Value args = kelp::make_map({kelp::keyword("sym"), kelp::make_string(sym), kelp::keyword("ns"),
                                           kelp::make_string(ns)});
  // Answers arrive off the GTK thread and may come after the window is gone, so each callback
  // holds only a weak pointer and hops to the GUI thread through on_gui; closed_ stops it after
  // the window has closed.
  auto weak = weak_from_this();
  // tr_ev is captured by value, so the follow-up untrace asks the Trace capability of the
  // evaluator that answered the first request, not whatever rt_.ev holds when the answer lands.
  tr->trace_op("trace", args, [weak, tr_ev = rt_.ev, args](const kelp::Value& answer) {
    on_gui([weak, tr_ev, args, answer] {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      if (const std::string name = text_of(answer, "traced"); !name.empty()) {
        self->panels_.traced.insert(name);
        self->say(eval::console::Kind::System, "; Tracing " + name + ": its calls show in the Trace panel.");
        self->show_panel("trace");
        return;
      }
      if (const std::string error = text_of(answer, "error"); !error.empty()) {
        self->say(eval::console::Kind::Error, "; " + error);
        return;
      }
      // Traced already: the same command stops it.
      auto* tr = eval::evaluator::capability<eval::evaluator::Trace>(tr_ev);
      if (!tr) return;
      // An empty :untraced name is reported as an error using the answer's :error text. The panel
      // is refreshed either way, so its traced list follows the runtime.
      tr->trace_op("untrace", args, [weak](const kelp::Value& answer) {
        on_gui([weak, answer] {
          auto self = weak.lock();
          if (!self || self->closed_) return;
          const std::string name = text_of(answer, "untraced");
          self->panels_.traced.erase(name);
          self->say(name.empty() ? eval::console::Kind::Error : eval::console::Kind::System,
                    name.empty() ? "; " + text_of(answer, "error") : "; Stopped tracing " + name + ".");
          self->refresh_trace();
        });
      });
    });
  });
}

// "show" only opens the panel. Any other op goes to the runtime with no arguments, and its answer
// keeps the window in step: untrace-all empties the local traced set, clear empties the panel, and
// an integer :count is reported as the number of functions stopped.
void WindowImpl::trace_command(const std::string& op) {
  auto* tr = eval::evaluator::capability<eval::evaluator::Trace>(rt_.ev);
  if (!tr) {
    say(eval::console::Kind::System, "; Trace needs Kelp: this runtime can't trace calls.");
    return;
  }
  if (op == "show") {
    show_panel("trace");
    return;
  }
  tr->trace_op(op, kelp::make_map({}), on_answer([op](WindowImpl& w, const kelp::Value& answer) {
    if (op == "untrace-all") w.panels_.traced.clear();
    if (op == "clear") {
      w.panels_.trace->clear();
      w.set_status("Trace cleared.");
    } else if (const kelp::Value* n = kelp::get(answer, kelp::keyword("count")); n && n->is_int()) {
      // One function gives the singular line; a count of 3 gives "; Stopped tracing 3 functions."
      w.say(eval::console::Kind::System, n->as_int() == 1 ? "; Stopped tracing 1 function."
                                                          : "; Stopped tracing " + std::to_string(n->as_int()) +
                                                                " functions.");
    }
    w.refresh_trace();
  }));
}

// Asks for the calls since the panel's newest (or its oldest still running) and which functions are traced; asks
// again after TRACE_POLL_MS while the panel shows.
void WindowImpl::refresh_trace() {
  auto* tr = eval::evaluator::capability<eval::evaluator::Trace>(rt_.ev);
  // There is nothing to refresh without the Trace capability or before the panel exists.
  if (!tr || !panels_.trace) return;
  auto weak = weak_from_this();
  // The log request and the traced request go out independently, and each answer is applied on the
  // GUI thread on its own.
  tr->trace_op("log", kelp::make_map({kelp::keyword("since"), kelp::Value::integer(panels_.trace->since())}),
               [weak](const kelp::Value& log) {
                 on_gui([weak, log] {
                   auto self = weak.lock();
                   if (self && !self->closed_) self->panels_.trace->update(log);
                 });
               });
  tr->trace_op("traced", kelp::make_map({}), [weak](const kelp::Value& answer) {
    on_gui([weak, answer] {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      std::vector<std::string> names;
      if (const kelp::Value* v = kelp::get(answer, kelp::keyword("names")); v && v->is_obj())
        v->obj()->each([&](const kelp::Value& n) {
          if (n.is(kelp::Kind::String)) names.emplace_back(kelp::str_view(n));
          return true;
        });
      self->panels_.trace->set_traced(names);
      // A Run that defines a traced function again replaces the wrapper: that function isn't traced any more.
      for (auto it = self->panels_.traced.begin(); it != self->panels_.traced.end();) {
        if (std::find(names.begin(), names.end(), *it) != names.end()) {
          ++it;
          continue;
        }
        self->say(eval::console::Kind::System, "; " + *it + " was defined again, so it isn't traced any more.");
        it = self->panels_.traced.erase(it);
      }
    });
  });
  // At most one poll timer is pending, because trace_timer is nonzero while one waits. The tick
  // clears it and returns false (one-shot), then re-arms through refresh_trace only if the panel
  // still shows, so extra calls after an evaluation don't stack timers.
  if (panels_.trace_timer == 0 && panels_.shown == "trace") {
    panels_.trace_timer = timeout_add(TRACE_POLL_MS, [weak] {
      auto self = weak.lock();
      if (!self || self->closed_) return false;
      self->panels_.trace_timer = 0;
      if (self->panels_.shown == "trace") self->refresh_trace();
      return false;
    });
  }
}

// Both forwarders dereference panels_.trace, so the panel must already exist.
std::vector<std::string> WindowImpl::trace_lines() { return panels_.trace->lines(); }

void WindowImpl::trace_open(int row, const std::string& part) { panels_.trace->open_row(row, part); }

}  // namespace orrery::gtk
