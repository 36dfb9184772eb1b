// Test runs in the window: Run the tab, then its clojure.test tests (or the one at the caret) in its namespace,
// a line per test on the console as it starts, the summary line, and each failure as a place in Locations.
#include "orrery/gtk/window/shell.hpp"

#include "kelp/data/string.hpp"
#include "orrery/eval/evaluator.hpp"
#include "orrery/eval/test_run.hpp"
#include "orrery/gtk/buffer.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/gtk/parts/locations.hpp"

namespace fs = std::filesystem;

namespace orrery::gtk {

namespace {

// How long the tests wait for the Run's completion to settle before they start: at most this many tries, 20 ms
// apart.
constexpr int SETTLE_TRIES = 250;
constexpr unsigned SETTLE_MS = 20;

}  // namespace

std::optional<std::string> WindowImpl::eval_for_value(int tab_id, const std::string& code,
                                                      std::optional<text::Offset> start, const std::string& running,
                                                      std::function<void(WindowImpl&, const std::string&)> on_value) {
  if (!rt_.ev) return "The window has no runtime.";
  std::optional<size_t> i = index_of(tab_id);
  if (!i) return "The tab has closed.";
  TabRec& t = tabs_.all[*i];
  std::weak_ptr<WindowImpl> weak = weak_from_this();
  std::weak_ptr<ConsoleView> cv = console_;
  eval::evaluator::EvalOptions o = eval_options(false);
  o.on_status_change = [weak, running](eval::RunStatus status) {
    on_gui([weak, running, status] {
      auto self = weak.lock();
      if (!self) return;
      if (status == eval::RunStatus::Running) self->set_status(running);
      else if (status == eval::RunStatus::WaitingInput) self->set_status("Waiting for input");
    });
  };
  // An error, a Stop or a notice shows as any entry's; a value goes to on_value instead of the console.
  o.on_complete = [weak, cv, shown = o.on_complete, on_value](const eval::Result& result) {
    if (result.status != eval::Status::Ok) return shown(result);
    if (auto c = cv.lock()) {
      c->reset_busy_hint();
      c->note_run_end();
    }
    on_gui([weak, printed = result.printed, on_value] {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      self->set_status("Ready");
      self->refresh_prompt();
      on_value(*self, printed);
    });
  };
  o.owner = std::to_string(tab_id);
  o.ns_source = t.editor->text();
  if (t.path && start) {
    o.path = t.path->string();
    GtkTextIter at = iter_at(t.editor->buffer(), *start);
    o.line = gtk_text_iter_get_line(&at) + 1;
  }
  const bool was_running = rt_.ev->is_evaluating();
  if (!was_running) {
    console_->note_run_start();
    set_status(running);
  }
  auto busy = rt_.ev->eval(code, std::move(o));
  if (busy) say(eval::console::Kind::System, *busy);
  return busy;
}

void WindowImpl::run_tests(bool at_caret) {
  TabRec* t = active();
  if (!t) return;
  if (!rt_.sel.profile || !eval::test_run::is_supported(rt_.sel.profile->id)) {
    set_status("Test runs work in kelp and JVM Clojure; this tab runs in " + eval::dialect::label(rt_.sel) + ".");
    return;
  }
  const std::string text = t->editor->text();
  const std::string ns = eval::evaluator::ns_form_name(text).value_or("user");
  std::optional<std::string> test;
  if (at_caret) {
    test = eval::test_run::test_at(kelp::to_u32(text), gtk::caret(t->editor->buffer()));
    if (!test) {
      set_status("Put the caret in a deftest to run that test.");
      return;
    }
  }
  // The Run just evaluated the tab's text, so the snippet doesn't load the namespace again.
  kelp::Result<std::string> code = eval::test_run::snippet({ns, test, true, true});
  if (!code) {
    set_status(code.failure().message);
    return;
  }
  std::weak_ptr<WindowImpl> weak = weak_from_this();
  auto tap = std::make_shared<AgentTap>();
  tap->on_complete = [weak, tab_id = t->id, ns, test, code = code.value()](const eval::Result& result) {
    if (result.status != eval::Status::Ok) return;
    on_gui([weak, tab_id, ns, test, code] {
      if (auto self = weak.lock(); self && !self->closed_) self->start_tests(tab_id, ns, test, code, 0);
    });
  };
  const RunOutcome ran = run_tab(tap);
  if (ran.kind != RunOutcome::Kind::Started && !ran.text.empty()) set_status(ran.text);
}

// The tests start once the Run's evaluation is over (its completion may still be finishing on its worker).
void WindowImpl::start_tests(int tab_id, const std::string& ns, const std::optional<std::string>& test,
                             const std::string& code, int attempt) {
  if (!rt_.ev || !index_of(tab_id)) return;
  if (rt_.ev->is_evaluating() && attempt < SETTLE_TRIES) {
    std::weak_ptr<WindowImpl> weak = weak_from_this();
    timeout_add(
        SETTLE_MS,
        [weak, tab_id, ns, test, code, attempt] {
          if (auto self = weak.lock(); self && !self->closed_) self->start_tests(tab_id, ns, test, code, attempt + 1);
          return false;
        },
        false);
    return;
  }
  const std::optional<fs::path> tab_path = tabs_.all[*index_of(tab_id)].path;
  eval_for_value(
      tab_id, code, std::nullopt, "Running the tests of " + ns + "\u2026",
      [ns, test, tab_path](WindowImpl& w, const std::string& printed) {
        std::optional<kelp::Value> value = eval::test_run::read_value(printed);
        if (!value) {
          w.say(eval::console::Kind::Error, "; The test run answered something that isn't a report: " + printed);
          return;
        }
        const std::optional<fs::path> root = w.root();
        const eval::test_run::Report report = eval::test_run::report(*value, ns, test, root);
        const std::string summary = eval::test_run::ran_line(report);
        w.say(eval::console::Kind::System, summary);
        w.set_status(summary);
        if (report.failures.empty()) return;
        std::vector<Place> places;
        for (const eval::test_run::Failure& f : report.failures) {
          // The report names files relative to the project; one it couldn't find there is the tab's own.
          fs::path file = f.file;
          std::error_code ec;
          if (file.is_relative() && root && fs::exists(*root / file, ec)) file = *root / file;
          else if (file.is_relative() && tab_path && tab_path->filename() == file.filename()) file = *tab_path;
          places.push_back({file, f.line, 0, eval::test_run::place_text(f)});
        }
        w.panels_.locations->show(ns + ": " + summary, std::move(places), root);
        w.show_panel("locations");
      });
}

}  // namespace orrery::gtk
