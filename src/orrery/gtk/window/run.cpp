// The Run commands: Run, Run Form, Run Selection, console entries and Stop, with the options every evaluation shares.
#include "orrery/gtk/window/shell.hpp"

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "orrery/eval/console.hpp"
#include "orrery/gtk/buffer.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/text/commands.hpp"
#include "orrery/ui/tabs.hpp"

namespace fs = std::filesystem;

namespace orrery::gtk {

namespace {

// Only Err goes to the console as an error; every other output kind shows as Out.
eval::console::Kind output_kind(eval::OutputKind k) {
  return k == eval::OutputKind::Err ? eval::console::Kind::Err : eval::console::Kind::Out;
}

}  // namespace

// Builds the callbacks every evaluation shares. They hold the window and console weakly, so one
// arriving after the window is gone does nothing. is_run marks a whole-tab Run. ran, when given,
// is recorded after an ok result and feeds the hooks, line counts and breakpoint heads. tap, when
// given, sees each output and the final result.
eval::evaluator::EvalOptions WindowImpl::eval_options(bool is_run, std::optional<RanRecord> ran,
                                                      std::shared_ptr<AgentTap> tap) {
  std::weak_ptr<WindowImpl> weak = weak_from_this();
  std::weak_ptr<ConsoleView> cv = console_;
  eval::evaluator::EvalOptions o;
  // Output goes straight to the console without on_gui. The tap hears it first.
  o.on_output = [cv, tap](eval::OutputKind kind, std::string_view s) {
    if (tap && tap->on_output) tap->on_output(kind, s);
    if (auto c = cv.lock()) c->append(output_kind(kind), std::string(s));
  };
  // Only Running and WaitingInput change the status here. Every other status is left for
  // on_complete to settle.
  o.on_status_change = [weak](eval::RunStatus status) {
    on_gui([weak, status] {
      auto self = weak.lock();
      if (!self) return;
      if (status == eval::RunStatus::Running) self->set_status("Running\u2026");
      else if (status == eval::RunStatus::WaitingInput) self->set_status("Waiting for input");
    });
  };
  // Runtimes out of process learn of a read from their replies rather than a status of their own.
  o.on_wait_input = [weak](bool waiting) {
    on_gui([weak, waiting] {
      auto self = weak.lock();
      // A notice arriving after the evaluation ended is dropped, so it can't overwrite the "Ready"
      // that on_complete set.
      if (!self || !self->rt_.ev || !self->rt_.ev->is_evaluating()) return;
      self->set_status(waiting ? "Waiting for input" : "Running\u2026");
    });
  };
  // The strings are taken out of result before the hop to the GUI thread, because the deferred
  // lambda keeps copies rather than the reference.
  o.on_complete = [weak, cv, is_run, ran = std::move(ran), tap](const eval::Result& result) {
    const bool stopped = result.status == eval::Status::Interrupted;
    const bool ok = result.status == eval::Status::Ok;
    const bool failed = result.status == eval::Status::Error;
    const std::string printed = ok ? result.printed : "";
    const std::string error = failed ? eval::console::error_text(result) : "";
    // Ok gives "ok", Error gives "error", Interrupted gives "stopped", and any other status gives
    // "notice".
    const char* status = ok ? "ok" : failed ? "error" : stopped ? "stopped" : "notice";
    on_gui([weak, stopped, ok, ran, failed, printed, error, status] {
      auto self = weak.lock();
      if (!self) return;
      self->fire_eval_hooks(ran, status, printed, failed ? std::optional<std::string>(error) : std::nullopt);
      self->set_status(stopped ? "Stopped" : "Ready");
      self->refresh_prompt();
      // Only an ok result moves the tab's run record forward. A failed Run leaves the last good
      // one in place.
      if (ok && ran) self->record_ran(*ran);
      if (ran && ran->kind == text::RunKind::Run) self->show_line_counts(ran->tab_id);
      if (self->panels_.shown == "trace" || !self->panels_.traced.empty()) self->refresh_trace();
      // What the Run defined changes what its calls name: the next breakpoint placement asks afresh.
      if (ok && ran && self->tab_has_breakpoints(ran->tab_id)) self->refresh_heads(ran->tab_id);
    });
    // The agent hears of the result after the console has it queued, so its next look at the console finds it.
    struct NotifyLast {
      // Its destructor runs on every way out of on_complete, including the early return when the
      // console is gone, so the tap always hears of the result last.
      const std::shared_ptr<AgentTap>& tap;
      const eval::Result& result;
      ~NotifyLast() {
        if (tap && tap->on_complete) tap->on_complete(result);
      }
    } notify_last{tap, result};
    auto c = cv.lock();
    if (!c) return;
    c->reset_busy_hint();
    eval::console::ResultLine line = eval::console::result_line(result);
    // A result carrying a ref becomes a result line the console's result verbs can act on.
    // Otherwise it is plain text.
    if (!result.ref.is_nil()) c->append_result(line.kind, line.text, result.ref);
    else c->append(line.kind, line.text);
    c->note_run_end();
    // A whole-tab Run that fails with "EOF while reading" is followed by a scan of the active
    // editor's text for an unclosed bracket, whose message goes to the console.
    if (is_run && result.status == eval::Status::Error &&
        eval::console::error_text(result).find("EOF while reading") != std::string::npos) {
      on_gui([weak] {
        auto self = weak.lock();
        if (!self || !self->active_editor()) return;
        if (auto msg = eval::console::unclosed_bracket_message(kelp::to_u32(self->active_editor()->text()))) {
          self->say(eval::console::Kind::Error, *msg);
        }
      });
    }
  };
  return o;
}

void WindowImpl::run() { run_tab(nullptr); }

RunOutcome WindowImpl::run_tab(std::shared_ptr<AgentTap> tap) {
  TabRec* t = active();
  if (!t) return {RunOutcome::Kind::None, "No active tab."};
  if (!rt_.ev) return {RunOutcome::Kind::None, "The window has no runtime."};
  // While busy, eval is called with empty code, and the refusal it returns is shown and passed
  // back. If it returns none, a fixed text stands in.
  if (rt_.ev->is_evaluating()) {
    auto busy = rt_.ev->eval("", eval_options(true));
    if (busy) say(eval::console::Kind::System, *busy);
    return {RunOutcome::Kind::Busy, busy.value_or("The runtime is busy.")};
  }
  if (!ui::tabs::is_runnable_here(rt_.sel, t->selection)) {
    std::string refusal = ui::tabs::refusal_message(tab_name(*t), *t->selection, rt_.sel, home_dir());
    console_->append(eval::console::Kind::Error, refusal);
    return {RunOutcome::Kind::Refused, refusal};
  }
  const std::u32string text = kelp::to_u32(t->editor->text());
  auto problem = text::pre_run_problem(text);
  // The entry mark and the banner come before the problem check, so a pre-run problem is listed
  // under the Run's banner.
  console_->mark_entry_start();
  console_->append(eval::console::Kind::System, ui::tabs::run_banner({t->path, t->editor->is_dirty()}));
  if (problem) {
    say(eval::console::Kind::Error, *problem);
    set_status("Ready");
    return {RunOutcome::Kind::Problem, *problem};
  }
  if (!before_run_allows(*t, "run", text)) {
    set_status("Ready");
    return {RunOutcome::Kind::Refused, "A plugin's :before-run hook stopped the Run."};
  }
  eval::evaluator::EvalOptions o = eval_options(true, RanRecord{t->id, text::RunKind::Run, text}, tap);
  o.run = true;
  // run_text may change what is sent. When it does, the unchanged buffer text goes along as
  // buffer_text.
  const std::u32string sent = run_text(*t, text);
  if (sent != text) o.buffer_text = kelp::to_utf8(text);
  o.owner = std::to_string(t->id);  // a Run resets only what this tab made
  if (t->path) o.path = t->path->string();
  // Whether the Run resets follows the window's reset check button at the moment of the Run.
  o.reset = gtk_check_button_get_active(GTK_CHECK_BUTTON(reset_check_));
  console_->note_run_start();
  // eval returns a message only when it refuses to start.
  if (auto busy = rt_.ev->eval(kelp::to_utf8(sent), std::move(o))) {
    say(eval::console::Kind::System, *busy);
    return {RunOutcome::Kind::Busy, *busy};
  }
  return {RunOutcome::Kind::Started, ""};
}

std::optional<std::string> WindowImpl::eval_entry(const std::string& code, const eval::evaluator::Owner& owner,
                                                  bool echo, std::optional<text::Offset> start,
                                                  std::optional<RanRecord> ran, std::shared_ptr<AgentTap> tap) {
  if (!rt_.ev) return "The window has no runtime.";
  const bool running = rt_.ev->is_evaluating();
  // The echo's second argument is true only when nothing is already running.
  if (echo) console_->echo_entry(code, !running);
  eval::evaluator::EvalOptions o = eval_options(false, std::move(ran), std::move(tap));
  o.owner = owner;
  if (owner != eval::evaluator::OWNER_REPL) {
    if (TabRec* t = active()) {
      o.ns_source = t->editor->text();
      if (t->path && start) {
        o.path = t->path->string();
        GtkTextIter at = iter_at(t->editor->buffer(), *start);
        o.line = gtk_text_iter_get_line(&at) + 1;
      }
    }
  }
  // The console's run start is noted only when the runtime was idle, so an entry refused as busy
  // doesn't mark a new run.
  if (!running) console_->note_run_start();
  auto busy = rt_.ev->eval(code, std::move(o));
  if (busy) say(eval::console::Kind::System, *busy);
  return busy;
}

void WindowImpl::run_selection() { run_selection_tab(nullptr); }

RunOutcome WindowImpl::run_selection_tab(std::shared_ptr<AgentTap> tap) {
  TabRec* t = active();
  if (!t) return {RunOutcome::Kind::None, "No active tab."};
  const text::Snapshot snap = t->editor->snapshot();
  auto code = text::run_selection_text(snap);
  if (!code) return {RunOutcome::Kind::None, "Nothing to run: the selection is blank."};
  if (!ui::tabs::is_runnable_here(rt_.sel, t->selection)) {
    std::string refusal = ui::tabs::refusal_message(tab_name(*t), *t->selection, rt_.sel, home_dir());
    console_->append(eval::console::Kind::Error, refusal);
    return {RunOutcome::Kind::Refused, refusal};
  }
  // With no selection, start is the beginning of the caret's line. For "ab\ncd" with the caret at
  // 4, rfind from 3 finds the newline at 2, giving start 3. With the caret at 0 or on the first
  // line, start is 0.
  text::Offset start = std::min(snap.sel_start, snap.sel_end);
  if (snap.sel_start == snap.sel_end) {
    size_t before = snap.caret > 0 ? snap.text.rfind(U'\n', static_cast<size_t>(snap.caret - 1)) : std::u32string::npos;
    start = before == std::u32string::npos ? 0 : static_cast<text::Offset>(before + 1);
  }
  if (!before_run_allows(*t, "selection", *code))
    return {RunOutcome::Kind::Refused, "A plugin's :before-run hook stopped the Run."};
  auto busy = eval_entry(kelp::to_utf8(*code), std::to_string(t->id), true, start,
                         RanRecord{t->id, text::RunKind::Selection, *code}, std::move(tap));
  if (busy) return {RunOutcome::Kind::Busy, *busy};
  return {RunOutcome::Kind::Started, ""};
}

void WindowImpl::run_form() {
  TabRec* t = active();
  if (!t) return;
  text::Snapshot snap = t->editor->snapshot();
  auto target = orrery::text::run_form(snap.text, snap.caret);
  if (!target) {
    set_status("No form at the caret.");
    return;
  }
  if (!before_run_allows(*t, "form", target->text)) return;
  // Flash the form: select it, then put the caret back unless the selection changed meanwhile.
  GtkTextBuffer* buf = t->editor->buffer();
  const text::Offset caret = snap.caret;
  gtk::select(buf, target->end, target->start);
  std::weak_ptr<Editor> ed = t->editor;
  const text::Span flashed{target->end, target->start};
  // After 250 ms the caret is put back only if the selection still equals the flashed span, so a
  // selection made in the meantime is kept.
  timeout_add(
      250,
      [ed, caret, flashed]() -> bool {
        auto e = ed.lock();
        if (!e) return false;
        text::Span now = selection_marks(e->buffer());
        if (now == flashed) place_caret(e->buffer(), caret);
        return false;
      },
      false);
  // The flash doesn't wait for the evaluation. The form is sent at once, echoed, with its start
  // for line numbers.
  eval_entry(kelp::to_utf8(target->text), std::to_string(t->id), true, target->start,
             RanRecord{t->id, text::RunKind::Form, target->text});
}

// Run Changed Forms: the forms edited since they last ran, sent as Run Selection sends code.
void WindowImpl::run_changed() {
  TabRec* t = active();
  if (!t) return;
  const std::u32string text = kelp::to_u32(t->editor->text());
  // The plan compares the text against the tab's ran record. Its note is said even when there is
  // nothing to send.
  text::RunChangedPlan plan = text::run_changed_plan(text, t->ran);
  say(eval::console::Kind::System, plan.note);
  if (!plan.code) return;
  if (!ui::tabs::is_runnable_here(rt_.sel, t->selection)) {
    console_->append(eval::console::Kind::Error,
                     ui::tabs::refusal_message(tab_name(*t), *t->selection, rt_.sel, home_dir()));
    return;
  }
  // Line numbers count from the first changed form's start, or from 0 when the plan lists no
  // forms.
  const text::Offset start = plan.forms.empty() ? 0 : plan.forms.front().start;
  eval_entry(kelp::to_utf8(*plan.code), std::to_string(t->id), false, start,
             RanRecord{t->id, text::RunKind::Selection, *plan.code});
}

// :after-run for a Run, a selection or a form that ended with a result; :on-error for any evaluation that ended in
// an error, with the line and column its error text gives.
void WindowImpl::fire_eval_hooks(const std::optional<RanRecord>& ran, const std::string& status,
                                 const std::string& printed, const std::optional<std::string>& error) {
  using kelp::Value;
  auto kw = [](std::string_view k) { return kelp::keyword(k); };
  // No ran means a console entry, reported as "repl". The remaining cases map Run to "run",
  // Selection to "selection" and anything else to "form".
  const char* kind = !ran ? "repl"
                     : ran->kind == text::RunKind::Run       ? "run"
                     : ran->kind == text::RunKind::Selection ? "selection"
                                                             : "form";
  // A console entry reports the active tab, and path stays nil when that tab has no file.
  const int tab = ran ? ran->tab_id : tabs_.active_id;
  Value path;
  if (auto i = index_of(tab); i && tabs_.all[*i].path) path = kelp::make_string(tabs_.all[*i].path->string());
  // :after-run is skipped for stopped evaluations and for console entries. :value is filled only
  // for "ok" and :error only when there was an error.
  if (ran && status != "stopped")
    fire_hooks("after-run",
               kelp::make_map({kw("kind"), kw(kind), kw("path"), path, kw("tab"), Value::integer(tab), kw("status"),
                               kw(status), kw("value"), status == "ok" ? kelp::make_string(printed) : Value(),
                               kw("error"), error ? kelp::make_string(*error) : Value()}),
               tab);
  if (error) {
    // :line and :column are nil when error_location finds nothing in the text. :column is also nil
    // when the location's second part is empty or zero.
    auto at = plugins::hooks::error_location(*error);
    fire_hooks("on-error",
               kelp::make_map({kw("source"), kw(kind), kw("path"), path, kw("tab"), Value::integer(tab), kw("error"),
                               kelp::make_string(*error), kw("line"), at ? Value::integer(at->first) : Value(),
                               kw("column"), at && at->second ? Value::integer(at->second) : Value()}),
               tab);
  }
}

void WindowImpl::record_ran(const RanRecord& r) {
  auto i = index_of(r.tab_id);
  if (!i) return;
  TabRec& t = tabs_.all[*i];
  // Both records are updated with the same kind and text, and last_run is always marked Ok because
  // only ok results reach here.
  t.last_run = text::last_run_after(std::move(t.last_run), r.kind, text::RunStatus::Ok, r.text);
  t.ran = text::record(t.ran, r.kind, r.text);
}

// Stop ends what runs: the evaluation, and a Find in Project still searching.
void WindowImpl::stop() {
  // Both happen independently: the interrupt only when a runtime exists, and the search's cancel
  // flag only when one is in progress.
  if (rt_.ev) rt_.ev->interrupt();
  if (find_cancel_) *find_cancel_ = true;
}

}  // namespace orrery::gtk
