// The window's runtime: choosing the evaluator for a file, starting it off the GTK thread, swapping it when a tab of
// another project takes over, the prompt, the dialect label and the Reset on Run toggle.
#include "orrery/gtk/window/shell.hpp"

#include <thread>

#include "kelp/print/printer.hpp"
#include "orrery/app/login_path.hpp"
#include "orrery/eval/console.hpp"
#include "orrery/eval/dialect.hpp"
#include "orrery/eval/runtime_registry.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/gtk/menu_bar.hpp"
#include "orrery/mcp/tools.hpp"
#include "orrery/nrepl/connection.hpp"
#include "orrery/nrepl/evaluator.hpp"
#include "orrery/ui/tabs.hpp"

namespace fs = std::filesystem;

namespace orrery::gtk {

namespace {

// How the console names a runtime ("the kelp child", ...).
std::string runtime_display(const eval::dialect::Selection& s) {
  if (s.profile) {
    if (auto name = s.profile->runtime_display_name(s.runtime)) return *name;
  }
  return eval::dialect::runtime_name(s.runtime);
}

}  // namespace

// --- Runtime -----------------------------------------------------------------------------------------------------

// The selection for a file or a folder (a folder selects as its own project does); never throws.
eval::dialect::Selection WindowImpl::select_for(const std::optional<fs::path>& path) {
  mcp::ToolsOptions o;
  o.dir = options_.cwd;
  o.settings_path = options_.settings_path;
  return mcp::selection_for(o, path ? std::optional(path->string()) : std::nullopt);
}

void WindowImpl::start_runtime() {
  for (const auto& w : rt_.sel.warnings) say(eval::console::Kind::System, "; project: " + w);
  refresh_dialect_label();
  apply_reset_toggle();
  refresh_prompt();
  if (rt_.ev) start_and_report(rt_.ev, rt_.sel);
}

// The child tools' PATH, once the login shell has answered: waited for off the GTK thread, said through the
// console's queue (safe from any thread, and a closed window drops it).
void WindowImpl::say_login_path() {
  std::weak_ptr<ConsoleView> cv = console_;
  std::thread([cv] {
    try {
      if (auto line = app::login_path::console_line(app::login_path::answer())) {
        if (auto c = cv.lock()) c->append(eval::console::Kind::System, *line + "\n");
      }
    } catch (...) {
    }
  }).detach();
}

void WindowImpl::start_and_report(const eval::evaluator::EvaluatorPtr& ev, const eval::dialect::Selection& sel) {
  if (sel.runtime == eval::dialect::Runtime::InProcess) return;
  const std::string name = runtime_display(sel);
  std::weak_ptr<WindowImpl> weak = weak_from_this();
  // The status bar's runtime reads running or not as the connection comes and goes.
  if (auto* attached = dynamic_cast<nrepl::Attached*>(ev.get()))
    attached->on_connection([weak, ev](bool) {
      on_gui([weak, ev] {
        auto self = weak.lock();
        if (self && !self->closed_ && self->rt_.ev == ev) self->refresh_dialect_label();
      });
    });
  // An attached server, or a runtime that starts on the first evaluation (jank): nothing runs yet to report.
  if (sel.runtime == eval::dialect::Runtime::Attach ||
      (sel.runtime == eval::dialect::Runtime::Launch && dynamic_cast<nrepl::Attached*>(ev.get()))) {
    if (sel.profile && sel.profile->experimental && sel.profile->experimental_message)
      say(eval::console::Kind::System, *sel.profile->experimental_message);
    if (auto* note = eval::evaluator::capability<eval::evaluator::StartNote>(ev))
      say(eval::console::Kind::System, note->start_note());
    for (const auto& limit : ev->limitations()) say(eval::console::Kind::System, "; Limit: " + limit);
    return;
  }
  set_status("Starting " + name);
  std::weak_ptr<ConsoleView> cv = console_;
  const std::string folder = sel.project_dir ? display_folder(*sel.project_dir) : std::string();
  std::thread([weak, cv, ev, name, folder] {
    std::optional<std::string> problem;
    try {
      problem = ev->start();
    } catch (const std::exception& e) {
      problem = e.what();
    }
    std::string line;
    if (problem) {
      line = "; " + name + " couldn't start: " + *problem + "\n";
    } else {
      line = "; " + name + " is running";
      if (auto* child = dynamic_cast<nrepl::NRepl*>(ev.get())) {
        auto pid = child->child_pid();
        auto port = child->child_port();
        if (pid && port) line += " (pid " + std::to_string(*pid) + ", port " + std::to_string(*port) + ")";
      }
      if (!folder.empty()) line += " in " + folder;
      line += ".\n";
      for (const auto& limit : ev->limitations()) line += "; Limit: " + limit + "\n";
    }
    if (auto c = cv.lock()) c->append(problem ? eval::console::Kind::Error : eval::console::Kind::System, line);
    on_gui([weak, ev, problem, name] {
      auto self = weak.lock();
      if (!self || self->rt_.ev != ev) return;
      if (problem) self->set_status(name + " couldn't start.");
      else if (!ev->is_evaluating()) self->set_status("Ready");
      self->refresh_prompt();
    });
  }).detach();
}

void WindowImpl::apply_selection(const eval::dialect::Selection& sel) {
  if (kelp::pr_str(eval::dialect::selection_key(sel)) == kelp::pr_str(eval::dialect::selection_key(rt_.sel))) return;
  eval::evaluator::EvaluatorPtr next;
  try {
    next = eval::evaluator::make(sel);
  } catch (const std::exception& e) {
    say(eval::console::Kind::Error, std::string("; switch: ") + e.what());
    return;
  }
  // Registered at once, so the shutdown can never miss it even if the window closes before it starts.
  eval::runtime_registry().register_evaluator(next);
  eval::evaluator::EvaluatorPtr old = rt_.ev;
  if (old) next->history().set(old->history().get());
  rt_.ev = next;
  rt_.sel = sel;
  attach_debugger();
  if (sel.project_dir) enter_folder(sel.project_dir);
  if (old) {
    std::weak_ptr<ConsoleView> cv = console_;
    std::thread([old, cv] {
      try {
        if (old->is_evaluating()) old->interrupt();
      } catch (const std::exception& e) {
        if (auto c = cv.lock()) c->append(eval::console::Kind::Error, std::string("; switch: ") + e.what() + "\n");
      }
      try {
        old->stop();
      } catch (const std::exception& e) {
        if (auto c = cv.lock()) c->append(eval::console::Kind::Error, std::string("; switch: ") + e.what() + "\n");
      }
      eval::runtime_registry().unregister(old);
    }).detach();
  }
  say(eval::console::Kind::System,
      "; Switched to " + eval::dialect::label(rt_.sel) + ". The previous session is gone.");
  start_runtime();
}

void WindowImpl::refresh_prompt() {
  eval::evaluator::EvaluatorPtr ev = rt_.ev;
  if (!ev) return;
  std::weak_ptr<ConsoleView> cv = console_;
  on_gui([ev, cv] {
    auto c = cv.lock();
    if (!c) return;
    try {
      c->set_prompt(ev->prompt_ns());
    } catch (const std::exception& e) {
      c->append(eval::console::Kind::Error, std::string("; prompt: ") + e.what() + "\n");
    }
  });
}

void WindowImpl::refresh_dialect_label() {
  auto* attached = dynamic_cast<nrepl::Attached*>(rt_.ev.get());
  gtk_label_set_text(GTK_LABEL(dialect_label_),
                     eval::dialect::label(rt_.sel, attached && attached->is_connected()).c_str());
  // A loose tab follows the window's project pin.
  refresh_parinfer_label();
}

void WindowImpl::apply_reset_toggle() {
  const bool active = gtk_check_button_get_active(GTK_CHECK_BUTTON(reset_check_));
  eval::dialect::ResetToggle t = eval::dialect::reset_toggle(rt_.reset_state, rt_.sel, active);
  rt_.reset_state = t.state;
  rt_.updating_reset = true;
  gtk_check_button_set_active(GTK_CHECK_BUTTON(reset_check_), t.active);
  rt_.updating_reset = false;
  gtk_widget_set_sensitive(reset_check_, t.sensitive);
  gtk_widget_set_tooltip_text(reset_check_, t.tooltip ? t.tooltip->c_str() : nullptr);
  sync_reset_tick();
  if (rt_.ev) rt_.ev->set_mode(t.active ? eval::evaluator::Mode::Reset : eval::evaluator::Mode::Accumulate);
}

void WindowImpl::toggle_reset_on_run() {
  if (!gtk_widget_get_sensitive(reset_check_)) {
    const char* why = gtk_widget_get_tooltip_text(reset_check_);
    throw std::runtime_error(why ? why : "Reset on Run doesn't apply to this runtime.");
  }
  GtkCheckButton* b = GTK_CHECK_BUTTON(reset_check_);
  gtk_check_button_set_active(b, !gtk_check_button_get_active(b));
}

void WindowImpl::sync_reset_tick() {
  if (!menu_bar_ || !reset_check_) return;
  menu_bar_->set_tick("run/reset-on-run", gtk_check_button_get_active(GTK_CHECK_BUTTON(reset_check_)),
                      gtk_widget_get_sensitive(reset_check_));
}

// Code run in this process sees the project's folder as its working folder (user.dir, relative paths), as it
// would run from a terminal there. Each window is a process of its own.
void WindowImpl::enter_folder(const std::optional<fs::path>& folder) {
  if (!folder) return;
  std::error_code ec;
  fs::current_path(*folder, ec);
  if (ec) say(eval::console::Kind::System, "; couldn't work in " + folder->string() + ": " + ec.message());
}

// The window's evaluator: the launch file's, else the launch folder's, else the working folder's.
void WindowImpl::make_runtime() {
  rt_.sel = select_for(options_.file  ? options_.file
                       : options_.dir ? options_.dir
                                      : std::optional<fs::path>(options_.cwd));
  if (!rt_.sel.project_dir && options_.dir) rt_.sel.folder = options_.dir;
  enter_folder(rt_.sel.project_dir ? rt_.sel.project_dir : options_.dir);
  try {
    rt_.ev = eval::evaluator::make(rt_.sel);
    eval::runtime_registry().register_evaluator(rt_.ev);
    attach_debugger();
  } catch (const std::exception& e) {
    say(eval::console::Kind::Error, std::string("; runtime: ") + e.what());
  }
}

void WindowImpl::adopt_if_alone(const TabRec& t) {
  if (tabs_.all.size() == 1 && t.selection && !ui::tabs::is_runnable_here(rt_.sel, t.selection) &&
      !ui::tabs::keeps_window_kelp(rt_.sel, t.selection)) {
    apply_selection(*t.selection);
  }
}

}  // namespace orrery::gtk
