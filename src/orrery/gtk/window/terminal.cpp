// The terminals in the window: pages beside the console in the bottom half, made the first time one opens (until
// then the console sits there alone, as it always did), the theme's colours, the question before closing over a
// running program, and a terminal of the system's own opened in the project folder.
#include "orrery/gtk/window/shell.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "orrery/app/process.hpp"
#include "orrery/gtk/appearance.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/gtk/dialogs.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/gtk/parts/terminal.hpp"
#include "orrery/ui/tabs.hpp"
#include "orrery/ui/terminal_colors.hpp"

namespace fs = std::filesystem;

namespace orrery::gtk {

namespace {

// How long a terminal of the system's own is watched for failing to start: a command that isn't there ends at once.
constexpr auto EXTERNAL_START_WATCH = std::chrono::seconds(3);

// The first page is titled just "Terminal" and later ones carry their number, so number 3 gives
// "Terminal 3".
std::string page_title(int number) { return number == 1 ? "Terminal" : "Terminal " + std::to_string(number); }

}  // namespace

// The project folder, else the active tab's folder, else the home folder.
fs::path WindowImpl::terminal_folder() {
  if (std::optional<fs::path> r = root()) return *r;
  // Only a tab with a file gives its folder; an Untitled tab falls through to the home folder.
  if (TabRec* t = active(); t && t->path) return t->path->parent_path();
  return home_dir();
}

// The console moves into a stack with the terminals; the switcher above it shows while a terminal is open.
void WindowImpl::make_terminal_slot() {
  // Once the stack exists the console has already moved, so every call after the first returns
  // here and changes nothing.
  if (terminals_.stack) return;
  GtkWidget* console = console_->widget();
  // Detaching the console from the paned drops the paned's reference, so this one keeps the widget
  // alive until the stack has taken it.
  g_object_ref(console);
  gtk_paned_set_end_child(GTK_PANED(paned_), nullptr);
  terminals_.stack = gtk_stack_new();
  gtk_widget_set_vexpand(terminals_.stack, TRUE);
  gtk_stack_add_titled(GTK_STACK(terminals_.stack), console, "console", "Console");
  g_object_unref(console);
  terminals_.switcher = gtk_stack_switcher_new();
  gtk_stack_switcher_set_stack(GTK_STACK_SWITCHER(terminals_.switcher), GTK_STACK(terminals_.stack));
  gtk_widget_set_halign(terminals_.switcher, GTK_ALIGN_START);
  terminals_.slot = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_append(GTK_BOX(terminals_.slot), terminals_.switcher);
  gtk_box_append(GTK_BOX(terminals_.slot), terminals_.stack);
  gtk_paned_set_end_child(GTK_PANED(paned_), terminals_.slot);
}

void WindowImpl::terminal_new() {
  std::weak_ptr<WindowImpl> weak = weak_from_this();
  // The exit callback is built before the view exists, so it reads the view through this shared
  // cell, which is filled once making succeeds; while the cell is null an exit is ignored.
  auto view_slot = std::make_shared<TerminalView*>(nullptr);
  TerminalView::Options o;
  o.folder = terminal_folder();
  o.on_exit = [weak, view_slot] {
    // Later, never inside the terminal's own signal.
    on_gui([weak, view_slot] {
      // The closed_ check stops a shell's late exit from touching a window that is already
      // closing.
      if (auto self = weak.lock(); self && !self->closed_ && *view_slot) self->close_terminal(*view_slot);
    });
  };
  o.on_spawn_error = [weak](const std::string& sentence) {
    if (auto self = weak.lock(); self && !self->closed_) {
      self->say(eval::console::Kind::Error, "; " + sentence);
      self->set_status(sentence);
    }
  };
  kelp::Result<std::shared_ptr<TerminalView>> made = TerminalView::make(std::move(o));
  // A view that couldn't be made leaves the layout as it was, with the console still alone.
  if (!made) {
    say(eval::console::Kind::Error, "; " + made.failure().message);
    set_status(made.failure().message);
    return;
  }
  std::shared_ptr<TerminalView> view = made.value();
  *view_slot = view.get();
  make_terminal_slot();
  // The lowest number no open page uses is taken, so with pages 1 and 3 open the new one is 2.
  // This keeps the stack child name "terminal-N" unique among open pages.
  int number = 1;
  while (std::any_of(terminals_.pages.begin(), terminals_.pages.end(),
                     [number](const TerminalPage& p) { return p.number == number; }))
    ++number;
  terminals_.pages.push_back({view, number});
  const std::string title = page_title(number);
  gtk_stack_add_titled(GTK_STACK(terminals_.stack), view->root(), ("terminal-" + std::to_string(number)).c_str(),
                       title.c_str());
  // The switcher shows while at least one terminal page exists; close_terminal hides it again when
  // the last one goes.
  gtk_widget_set_visible(terminals_.switcher, TRUE);
  // The colours come from the theme the choice resolves to right now, as restyle_terminals applies
  // them later when the theme changes.
  view->set_look(ui::terminal_colors::colors(ui::theme::theme(
                     ui::theme::resolve_choice(prefs_.theme_choice, system_prefers_dark()))),
                 prefs_.font_px);
  gtk_stack_set_visible_child(GTK_STACK(terminals_.stack), view->root());
  // The last terminal shown is remembered for when the console is on top.
  terminals_.last = view.get();
  view->focus();
  set_status(title + " in " + display_folder(terminal_folder()));
}

TerminalView* WindowImpl::shown_terminal() {
  // With no stack yet, or with the console on top, there is no shown terminal and the result is
  // null.
  if (!terminals_.stack) return nullptr;
  GtkWidget* shown = gtk_stack_get_visible_child(GTK_STACK(terminals_.stack));
  for (const TerminalPage& p : terminals_.pages)
    if (p.view->root() == shown) return p.view.get();
  return nullptr;
}

void WindowImpl::terminal_show() {
  // This makes the command a toggle: from a focused terminal, focus goes back to the active
  // editor.
  if (terminal_focused()) {
    if (auto ed = active_editor()) ed->focus();
    return;
  }
  if (terminals_.pages.empty()) return terminal_new();
  TerminalView* view = shown_terminal();
  // With the console on top, the last terminal shown comes forward, or else the newest page.
  if (!view) view = terminals_.last ? terminals_.last : terminals_.pages.back().view.get();
  gtk_stack_set_visible_child(GTK_STACK(terminals_.stack), view->root());
  terminals_.last = view;
  view->focus();
}

bool WindowImpl::terminal_focused() {
  for (const TerminalPage& p : terminals_.pages)
    if (p.view->has_focus()) return true;
  return false;
}

// A shell that ended takes its page with it; with none left the console shows alone again.
void WindowImpl::close_terminal(TerminalView* view) {
  auto it = std::find_if(terminals_.pages.begin(), terminals_.pages.end(),
                         [view](const TerminalPage& p) { return p.view.get() == view; });
  if (it == terminals_.pages.end()) return;
  // Focus and visibility are read before removal, because once the page leaves the stack neither
  // can be told any more.
  const bool had_focus = view->has_focus();
  const bool was_shown = shown_terminal() == view;
  // keep holds the view past the erase so that its root can still be taken out of the stack.
  std::shared_ptr<TerminalView> keep = it->view;
  terminals_.pages.erase(it);
  gtk_stack_remove(GTK_STACK(terminals_.stack), keep->root());
  // If the closed page was the remembered one, the newest remaining page takes its place, or null
  // when none is left.
  if (terminals_.last == view) terminals_.last = terminals_.pages.empty() ? nullptr : terminals_.pages.back().view.get();
  if (terminals_.pages.empty()) {
    gtk_stack_set_visible_child_name(GTK_STACK(terminals_.stack), "console");
    gtk_widget_set_visible(terminals_.switcher, FALSE);
  } else if (was_shown) {
    gtk_stack_set_visible_child(GTK_STACK(terminals_.stack), terminals_.last->root());
  }
  if (had_focus)
    if (auto ed = active_editor()) ed->focus();
}

std::string WindowImpl::terminal_text() {
  TerminalView* view = shown_terminal();
  // With the console on top the last terminal is used, and with no terminal at all the text is
  // empty.
  if (!view) view = terminals_.last;
  return view ? view->text() : "";
}

void WindowImpl::terminal_input(const std::string& text) {
  TerminalView* view = shown_terminal();
  if (!view) view = terminals_.last;
  if (view) view->input(text);
}

void WindowImpl::restyle_terminals(const ui::theme::Theme& theme) {
  const ui::terminal_colors::Colors colors = ui::terminal_colors::colors(theme);
  for (const TerminalPage& p : terminals_.pages) p.view->set_look(colors, prefs_.font_px);
}

bool WindowImpl::ask_about_busy_terminals() {
  // After the user confirms, the close that follows goes through without asking again.
  if (terminals_.close_confirmed) return false;
  const bool busy = std::any_of(terminals_.pages.begin(), terminals_.pages.end(),
                                [](const TerminalPage& p) { return p.view->is_busy(); });
  if (!busy) return false;
  // Repeated close attempts while the alert is open don't stack more dialogs, but they still
  // return true so the window stays open.
  if (!alert_pending_) {
    alert_pending_ = true;
    std::weak_ptr<WindowImpl> weak = weak_from_this();
    show_alert(window_, ui::tabs::terminal_alert(), [weak](int choice) {
      auto self = weak.lock();
      if (!self) return;
      self->alert_pending_ = false;
      // Only choice 0 confirms; any other choice leaves the window open and the confirmation
      // unset.
      if (choice != 0) return;
      self->terminals_.close_confirmed = true;
      self->close_later();
    });
  }
  return true;
}

void WindowImpl::open_external_terminal() {
  std::string command = "x-terminal-emulator";
  // The command comes from the environment variable if it is non-empty, else from a string
  // "terminal" setting, else x-terminal-emulator.
  if (const char* env = std::getenv("ORRERY_OPEN_TERMINAL"); env && *env) {
    command = env;
  } else if (const kelp::Value* t =
                 kelp::is_map(prefs_.settings) ? kelp::get(prefs_.settings, kelp::keyword("terminal")) : nullptr;
             t && t->is(kelp::Kind::String)) {
    command = std::string(kelp::str_view(*t));
  }
  const fs::path folder = terminal_folder();
  app::process::Options o;
  o.cwd = folder;
  // Running the command through /bin/sh -c lets the setting carry arguments and shell syntax.
  kelp::Result<std::shared_ptr<app::process::Process>> spawned = app::process::spawn({"/bin/sh", "-c", command}, o);
  if (!spawned) {
    set_status("The terminal couldn't be opened: " + spawned.failure().message);
    return;
  }
  set_status("Opened a terminal in " + display_folder(folder));
  // A command that isn't there, or fails at once, says so; a terminal that stays open is left alone.
  std::weak_ptr<WindowImpl> weak = weak_from_this();
  // The watch runs on a detached thread so the window doesn't block for up to three seconds. It
  // holds only a weak pointer and reports through on_gui.
  std::thread([weak, proc = spawned.value(), command] {
    const std::optional<int> code = proc->wait_for(EXTERNAL_START_WATCH);
    // No code means the terminal is still running after the watch, which is taken as opened, and
    // exit 0 is success. Only a nonzero exit inside the watch is reported; for a missing command,
    // sh exits 127 and the status reads "failed (exit code 127)".
    if (!code || *code == 0) return;
    on_gui([weak, command, code] {
      if (auto self = weak.lock(); self && !self->closed_)
        self->set_status("The terminal command \u201c" + command + "\u201d failed (exit code " +
                         std::to_string(*code) + ").");
    });
  }).detach();
}

}  // namespace orrery::gtk
