// The window shell: builds the window from its parts, wires the window's own signals, and closes it.
#include "orrery/gtk/window/shell.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kelp/data/map.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/print/printer.hpp"
#include "orrery/eval/console.hpp"
#include "orrery/eval/dialect.hpp"
#include "orrery/eval/runtime_registry.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/gtk/dialogs.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/keys/key_seq.hpp"
#include "orrery/ui/settings.hpp"
#include "orrery/ui/tabs.hpp"

namespace fs = std::filesystem;

namespace orrery::gtk {

// An unset HOME gives an empty path, which display_folder then hands to ui::tabs::home_relative as
// the home folder.
fs::path home_dir() {
  const char* home = std::getenv("HOME");
  return home ? fs::path(home) : fs::path();
}

std::string display_folder(const fs::path& folder) { return ui::tabs::home_relative(folder, home_dir()); }

// Every open window, so a window lives as long as its GtkWindow whoever else holds it.
std::vector<std::shared_ptr<WindowImpl>>& open_windows() {
  // A function-local static, made on the first call. Each entry owns its window; the window's
  // destroy handler erases it, which drops the list's reference.
  static std::vector<std::shared_ptr<WindowImpl>> all;
  return all;
}

// --- Building ----------------------------------------------------------------------------------------------------

void WindowImpl::build() {
  // With an application the window is a GtkApplicationWindow, so the application's actions such as
  // quit reach it; without one it is a plain top-level window.
  window_ = GTK_WINDOW(app_ ? gtk_application_window_new(app_) : gtk_window_new());
  gtk_window_set_default_size(window_, DEFAULT_WIDTH, DEFAULT_HEIGHT);

  // Settings load first: restore_geometry and set_theme below read prefs_.settings and
  // prefs_.theme_choice.
  load_prefs();
  build_commands();
  build_header();
  notebook_ = gtk_notebook_new();
  gtk_notebook_set_scrollable(GTK_NOTEBOOK(notebook_), TRUE);
  gtk_notebook_set_show_border(GTK_NOTEBOOK(notebook_), FALSE);
  // The console is built before the split because console_->widget() becomes the split's lower
  // child.
  build_console();

  paned_ = gtk_paned_new(GTK_ORIENTATION_VERTICAL);
  gtk_paned_set_start_child(GTK_PANED(paned_), notebook_);
  gtk_paned_set_end_child(GTK_PANED(paned_), console_->widget());
  gtk_paned_set_resize_start_child(GTK_PANED(paned_), TRUE);
  gtk_paned_set_shrink_start_child(GTK_PANED(paned_), FALSE);
  gtk_paned_set_shrink_end_child(GTK_PANED(paned_), FALSE);
  // SPLIT_POSITION is only the default; restore_geometry on the next line replaces it, and the
  // default size, with the settings' :window values when they exist.
  gtk_paned_set_position(GTK_PANED(paned_), SPLIT_POSITION);
  restore_geometry();
  gtk_widget_set_vexpand(paned_, TRUE);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // build_panels wraps the editor and console split with the right-hand panel area, and build_tree
  // wraps that with the file tree on the left.
  GtkWidget* work = build_tree(build_panels(paned_));
  gtk_widget_set_vexpand(work, TRUE);
  gtk_box_append(GTK_BOX(column), work);
  build_status_bar();
  // The status label's parent is taken as the whole status bar, and that bar goes under the work
  // area.
  GtkWidget* status_bar = gtk_widget_get_parent(status_label_);
  gtk_box_append(GTK_BOX(column), status_bar);
  gtk_window_set_child(window_, column);

  set_theme(prefs_.theme_choice);
  connect_window();
  // Keys load after the console exists, so the settings warning and then the key report are
  // printed there.
  const std::vector<std::string> key_report = load_keys();
  if (prefs_.settings_warning) say(eval::console::Kind::Error, "; " + *prefs_.settings_warning);
  print_lines(key_report);

  // begin_session must come before make_runtime: for a launch without a folder it may set
  // options_.dir from the last session, and make_runtime selects the runtime and the working
  // folder from options_.dir.
  open_first_tab();
  begin_session();
  make_runtime();
  start_runtime();
  say_login_path();

  // The disk poll ends itself by returning false once the window is gone or closed.
  disk_timer_ = timeout_add(DISK_POLL_MS, [weak = weak_from_this()]() -> bool {
    auto self = weak.lock();
    if (!self || self->closed_) return false;
    self->poll_disk();
    return true;
  });

  gtk_window_present(window_);
  if (auto ed = active_editor()) ed->focus();
  // Plugins start only once the first frame is painted, or after the fallback wait, and not for a
  // window closed by then.
  after_first_frame(GTK_WIDGET(window_), [weak = weak_from_this()] {
    if (auto self = weak.lock(); self && !self->closed_) self->start_plugins();
  });
  // For the start-up benchmark: close as soon as the first frame is painted.
  if (std::getenv("ORRERY_QUIT_AFTER_FIRST_FRAME")) {
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window_))) {
      connect<void(GdkFrameClock*)>(clock, "after-paint", [weak = weak_from_this()](GdkFrameClock*) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        std::fputs("orrery: first frame painted\n", stderr);
        // confirmed_close_ makes on_close_request skip the unsaved-tabs question, so this
        // benchmark close never waits on a dialog.
        self->confirmed_close_ = true;
        self->request_close();
      });
    }
  }
}

namespace {
// How long a note stays in the status line before it goes back to the runtime's state, in
// milliseconds.
constexpr unsigned STATUS_NOTE_MS = 8000;
bool is_state_status(const std::string& s) {
  // Statuses that never revert: state_status's three answers plus "Stopped". Any other text is a
  // note that reverts after STATUS_NOTE_MS.
  return s == "Ready" || s == "Running\u2026" || s == "Waiting for input" || s == "Stopped";
}
}  // namespace

std::string WindowImpl::state_status() {
  if (rt_.ev && rt_.ev->is_waiting_for_input()) return "Waiting for input";
  if (rt_.ev && rt_.ev->is_evaluating()) return "Running\u2026";
  return "Ready";
}

void WindowImpl::set_status(const std::string& s) {
  if (!status_label_) return;
  gtk_label_set_text(GTK_LABEL(status_label_), s.c_str());
  // Every call bumps the generation, a state included, so only the latest note's timer reverts.
  // Example: a note at generation 3, then "Ready" at 4; the note's timer sees 4 and leaves the
  // line alone.
  const unsigned generation = ++status_generation_;
  if (is_state_status(s)) return;
  std::weak_ptr<WindowImpl> weak = weak_from_this();
  timeout_add(
      STATUS_NOTE_MS,
      [weak, generation] {
        auto self = weak.lock();
        if (self && !self->closed_ && self->status_generation_ == generation) self->set_status(self->state_status());
        return false;
      },
      false);
}

void WindowImpl::connect_window() {
  auto weak = weak_from_this();
  // The application is shared by its windows, so only the first window to get here adds quit, and
  // the action holds that window's weak pointer.
  if (app_ && !g_action_map_lookup_action(G_ACTION_MAP(app_), "quit")) {
    // The application's Quit (the desktop's menu): asks the window to close, with its questions. It has no
    // accelerator of its own: an application accelerator would win over the keymap, which gives Ctrl+Q to quick
    // docs and Ctrl+Shift+Q to Quit.
    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    connect<void(GSimpleAction*, GVariant*)>(quit, "activate", [weak](GSimpleAction*, GVariant*) {
      if (auto self = weak.lock()) self->request_close();
    });
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(quit));
    // The action map keeps its own reference to the action; this releases the one
    // g_simple_action_new returned.
    g_object_unref(quit);
  }
  connect<gboolean(GtkWindow*)>(
      window_, "close-request",
      [weak](GtkWindow*) -> gboolean {
        auto self = weak.lock();
        // Returning TRUE from close-request keeps the window open; a window already freed lets the
        // close go on.
        return self ? self->on_close_request() : FALSE;
      },
      TRUE);
  // Clearing the timer and watch ids to 0 keeps this harmless after real_quit has already removed
  // them. Erasing from open_windows drops the list's owning reference to the window.
  connect<void(GtkWidget*)>(GTK_WIDGET(window_), "destroy", [weak](GtkWidget*) {
    auto self = weak.lock();
    if (!self) return;
    self->closed_ = true;
    if (self->disk_timer_) g_source_remove(self->disk_timer_);
    self->disk_timer_ = 0;
    if (self->cmds_.seq_watch) keys::key_seq::unwatch(self->cmds_.seq_watch);
    self->cmds_.seq_watch = 0;
    auto& all = open_windows();
    all.erase(std::remove(all.begin(), all.end(), self), all.end());
  });
  connect<void(GtkNotebook*, GtkWidget*, guint)>(notebook_, "switch-page",
                                                  [weak](GtkNotebook*, GtkWidget* page, guint) {
                                                    auto self = weak.lock();
                                                    if (!self) return;
                                                    // The page handed in, never the notebook's current page,
                                                    // which reads -1 while a page is being removed.
                                                    for (auto& t : self->tabs_.all) {
                                                      if (t.page == page) {
                                                        if (t.id != self->tabs_.active_id) self->activate_tab(t.id);
                                                        return;
                                                      }
                                                    }
                                                  });
  GtkEventController* keys = gtk_event_controller_key_new();
  // In the capture phase the window sees keys before the focused editor or console does.
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  connect<gboolean(GtkEventControllerKey*, guint, guint, GdkModifierType)>(
      keys, "key-pressed", [weak](GtkEventControllerKey*, guint keyval, guint, GdkModifierType state) -> gboolean {
        auto self = weak.lock();
        return self ? self->handle_window_key(keyval, state) : FALSE;
      });
  gtk_widget_add_controller(GTK_WIDGET(window_), keys);
}

void WindowImpl::say(eval::console::Kind kind, std::string text) {
  // Console entries always end with a newline.
  if (!text.ends_with('\n')) text += '\n';
  console_->append(kind, std::move(text));
}

void WindowImpl::print_lines(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  // An empty list appends nothing at all.
  if (!all.empty()) console_->append(eval::console::Kind::System, std::move(all));
}

// --- Closing -----------------------------------------------------------------------------------------------------

gboolean WindowImpl::on_close_request() {
  std::vector<int> dirty;
  std::vector<std::string> names;
  // The labels are taken as parallel to tabs_.all, index for index.
  auto labels = ui::tabs::labels(tab_views());
  for (std::size_t i = 0; i < tabs_.all.size(); ++i) {
    if (tabs_.all[i].editor->is_dirty()) {
      // Tab ids are collected rather than indexes, because saving one tab can change the positions
      // of the others.
      dirty.push_back(tabs_.all[i].id);
      std::string label = labels[i];
      // The shown label ends in " ●" for an unsaved tab; the alert lists the names without that
      // mark.
      if (label.ends_with(" \u25CF")) label.resize(label.size() - std::string(" \u25CF").size());
      names.push_back(label);
    }
  }
  if (!dirty.empty() && !confirmed_close_) {
    // While an alert is up, further close requests neither stack a second one nor close.
    if (!alert_pending_) {
      alert_pending_ = true;
      auto weak = weak_from_this();
      show_alert(window_, ui::tabs::close_alert(names), [weak, dirty](int choice) {
        if (auto self = weak.lock()) {
          self->alert_pending_ = false;
          self->close_choice(choice, dirty);
        }
      });
    }
    return TRUE;
  }
  // True while the busy-terminals question waits; the window stays open meanwhile.
  if (ask_about_busy_terminals()) return TRUE;
  real_quit();
  // FALSE lets GTK go on and close the window.
  return FALSE;
}

void WindowImpl::close_choice(int choice, std::vector<int> dirty_ids) {
  // Choice 0 saves every unsaved tab before closing, 1 closes without saving, and any other choice
  // leaves the window open.
  if (choice == 0) {
    save_all(std::move(dirty_ids));
  } else if (choice == 1) {
    confirmed_close_ = true;
    close_later();
  }
}

// The window closes again from the main loop, never from inside the close request that asked.
void WindowImpl::close_later() {
  // A later main-loop turn runs the close again, which this time finds confirmed_close_ or no
  // unsaved tab.
  on_gui([weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && !self->closed_) gtk_window_close(self->window_);
  });
}

// Saves one tab at a time, each next save started from the previous save's callback. Example: ids
// {3, 7} saves tab 3, then tab 7, and the then-empty list closes the window.
void WindowImpl::save_all(std::vector<int> ids) {
  if (ids.empty()) {
    close_later();
    return;
  }
  const int id = ids.front();
  ids.erase(ids.begin());
  auto weak = weak_from_this();
  save_tab(id, [weak, id, ids](bool saved) {
    auto self = weak.lock();
    if (!self) return;
    if (!saved) {
      // The first tab that did not save stops the sequence and is shown; the window stays open.
      if (self->index_of(id)) self->activate_tab(id);
      return;
    }
    self->save_all(ids);
  });
}

namespace {
std::optional<int> window_setting(const kelp::Value& settings, const char* key) {
  // Reads settings :window then key, and only an integer counts. Example: {:window {:width 900}}
  // gives 900 for "width" and nothing for "split".
  const kelp::Value* w = kelp::is_map(settings) ? kelp::get(settings, kelp::keyword("window")) : nullptr;
  const kelp::Value* n = w && kelp::is_map(*w) ? kelp::get(*w, kelp::keyword(key)) : nullptr;
  if (!n || !n->is_int()) return std::nullopt;
  return static_cast<int>(n->as_int());
}
}  // namespace

// The size and split the window last closed with (the settings' :window).
void WindowImpl::restore_geometry() {
  const std::optional<int> width = window_setting(prefs_.settings, "width");
  const std::optional<int> height = window_setting(prefs_.settings, "height");
  // A size is restored only when both width and height were saved.
  if (width && height) gtk_window_set_default_size(window_, *width, *height);
  if (std::optional<int> split = window_setting(prefs_.settings, "split"))
    gtk_paned_set_position(GTK_PANED(paned_), *split);
}

// Remembers the window's size and split for the next window; a maximized window keeps the size it had before.
void WindowImpl::save_geometry() {
  if (!options_.settings_path || !window_ || !paned_) return;
  int width = 0, height = 0;
  gtk_window_get_default_size(window_, &width, &height);
  const int split = gtk_paned_get_position(GTK_PANED(paned_));
  std::vector<kelp::Value> kvs;
  // A maximized window, or one with no size yet, saves the width and height already in the
  // settings, so maximizing never replaces the remembered size.
  if (width > 0 && height > 0 && !gtk_window_is_maximized(window_))
    kvs = {kelp::keyword("width"), kelp::Value::integer(width), kelp::keyword("height"), kelp::Value::integer(height)};
  else if (auto w = window_setting(prefs_.settings, "width"), h = window_setting(prefs_.settings, "height"); w && h)
    kvs = {kelp::keyword("width"), kelp::Value::integer(*w), kelp::keyword("height"), kelp::Value::integer(*h)};
  if (split > 0) kvs.insert(kvs.end(), {kelp::keyword("split"), kelp::Value::integer(split)});
  if (kvs.empty()) return;
  const kelp::Value geometry = kelp::make_map(kvs);
  const kelp::Value* saved = kelp::is_map(prefs_.settings) ? kelp::get(prefs_.settings, kelp::keyword("window")) : nullptr;
  // Printed forms are compared so an unchanged geometry is not written again.
  if (saved && kelp::pr_str(*saved) == kelp::pr_str(geometry)) return;
  // A failed save is only written to stderr, since the window is closing.
  if (auto problem = ui::settings::save_settings(*options_.settings_path, kelp::make_map({kelp::keyword("window"), geometry})))
    std::fputs(("orrery: " + *problem + "\n").c_str(), stderr);
}

void WindowImpl::real_quit() {
  // Geometry and the session are saved before anything is torn down.
  save_geometry();
  save_session_on_quit();
  closed_ = true;
  if (disk_timer_) g_source_remove(disk_timer_);
  disk_timer_ = 0;
  if (cmds_.seq_watch) keys::key_seq::unwatch(cmds_.seq_watch);
  cmds_.seq_watch = 0;
  release_plugins();
  if (rt_.ev) {
    try {
      // A runtime that fails to stop is reported on stderr, and it is unregistered either way.
      rt_.ev->stop();
    } catch (const std::exception& e) {
      std::string line = std::string("orrery: stopping the runtime failed: ") + e.what() + "\n";
      std::fputs(line.c_str(), stderr);
    }
    eval::runtime_registry().unregister(rt_.ev);
  }
  // g_application_quit ends the whole application, not only this window.
  if (app_) g_application_quit(G_APPLICATION(app_));
}

std::shared_ptr<Window> Window::make(GtkApplication* app, LaunchOptions options) {
  auto w = std::make_shared<WindowImpl>(app, std::move(options));
  // The list's reference is taken before build, and keeps the window alive after the caller drops
  // the returned pointer.
  open_windows().push_back(w);
  w->build();
  return w;
}

}  // namespace orrery::gtk
