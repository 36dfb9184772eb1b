// Reopening a remembered session: the start-up reopen after the first frame, a folder arriving from outside, and
// the tabs of one entry opened in order.
#include "orrery/gtk/window/shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <variant>

#include "orrery/app/text_file.hpp"
#include "orrery/eval/console.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/ui/tabs.hpp"

namespace fs = std::filesystem;

namespace orrery::gtk {

namespace ls = project::last_session;

void after_first_frame(GtkWidget* window, std::function<void()> f) {
  struct Once {
    std::function<void()> f;
    bool fired = false;
    GdkFrameClock* clock = nullptr;
    gulong painted = 0;
    gulong realized = 0;
    guint fallback = 0;
    GtkWidget* window = nullptr;

    // Both are held, so the handlers can be taken off whenever the reopen fires, even after the window is gone.
    ~Once() {
      if (clock) g_object_unref(clock);
      if (window) g_object_unref(window);
    }

    // Leaves every signal and timer first, then runs f from an idle: never inside the paint that fired it.
    void fire(bool from_timer) {
      if (fired) return;
      fired = true;
      if (painted && clock) g_signal_handler_disconnect(clock, painted);
      if (realized && window) g_signal_handler_disconnect(window, realized);
      if (fallback && !from_timer) g_source_remove(fallback);
      painted = realized = 0;
      fallback = 0;
      idle_add([f = std::move(f)] {
        f();
        return false;
      });
    }
  };
  auto once = std::make_shared<Once>();
  once->f = std::move(f);
  once->window = GTK_WIDGET(g_object_ref(window));
  std::weak_ptr<Once> weak = once;
  auto watch_clock = [weak](GtkWidget* w) {
    auto o = weak.lock();
    GdkFrameClock* clock = o && !o->fired ? gtk_widget_get_frame_clock(w) : nullptr;
    if (!clock || o->painted) return;
    o->clock = GDK_FRAME_CLOCK(g_object_ref(clock));
    o->painted = connect<void(GdkFrameClock*)>(clock, "after-paint", [weak](GdkFrameClock*) {
      if (auto o = weak.lock()) o->fire(false);
    });
  };
  // The timer owns the state: it lives until the reopen has been handed to the main loop, one way or the other.
  once->fallback = timeout_add(
      FIRST_FRAME_FALLBACK_MS,
      [once] {
        once->fire(true);
        return false;
      },
      false);
  if (gtk_widget_get_realized(window)) watch_clock(window);
  else once->realized = connect<void(GtkWidget*)>(window, "realize", watch_clock);
}

// The start-up reopen, on the main-loop turn after the first frame.
void WindowImpl::reopen_pending() {
  if (!session_.restoring) return;
  session_.restoring = false;
  std::optional<ls::Entry> entry = std::move(session_.pending);
  session_.pending.reset();
  // Files the launch or the desktop handed the window meanwhile win over the remembered ones.
  if (entry && is_untouched()) reopen_entry(*entry);
  session_.live = true;
  session_changed();
  // For the start-up benchmark: close once the frame showing the reopened tabs is painted.
  if (std::getenv("ORRERY_QUIT_AFTER_REOPEN")) {
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window_))) {
      connect<void(GdkFrameClock*)>(clock, "after-paint", [weak = weak_from_this()](GdkFrameClock*) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        std::fputs("orrery: reopened tabs painted\n", stderr);
        self->confirmed_close_ = true;
        self->request_close();
      });
    }
    gtk_widget_queue_draw(GTK_WIDGET(window_));
  }
}

bool WindowImpl::is_untouched() {
  return tabs_.all.size() == 1 &&
         ui::tabs::is_untouched_untitled({tabs_.all[0].path, tabs_.all[0].editor->is_dirty()},
                                         tabs_.all[0].editor->text());
}

// The entry's tabs, in order and in one go, after the window's own; the one that was active is selected. Files that
// are gone or can't be opened are named on the console, once for all of them.
void WindowImpl::reopen_entry(const ls::Entry& entry) {
  std::vector<std::string> missing;
  std::optional<int> first, chosen;
  for (const std::string& p : entry.tabs) {
    const fs::path path(p);
    std::optional<int> id;
    if (auto i = ui::tabs::find_open(tab_views(), path)) {
      id = tabs_.all[*i].id;
    } else {
      auto read = app::text_file::read_for_tab(path);
      if (std::holds_alternative<app::text_file::Refused>(read)) {
        missing.push_back(path.filename().string());
        continue;
      }
      TabRec* t = is_untouched() ? &tabs_.all[0] : &add_tab(std::nullopt, "", std::nullopt);
      fill_tab(*t, path, std::get<app::text_file::Loaded>(read));
      id = t->id;
    }
    if (!first) first = id;
    if (entry.active && p == *entry.active) chosen = id;
  }
  relabel();
  if (auto pick = chosen ? chosen : first) activate_tab(*pick);
  if (auto line = ls::missing_line(missing)) say(eval::console::Kind::System, *line);
}

// The window's root becomes folder (its working folder too); follow_runtime: the runtime follows it when the
// folder's differs.
void WindowImpl::make_root(const fs::path& folder, bool follow_runtime) {
  options_.dir = folder;
  root_tree();
  if (follow_runtime) {
    eval::dialect::Selection sel = select_for(folder);
    if (!sel.project_dir) sel.folder = folder;
    apply_selection(sel);
    if (!rt_.sel.project_dir) rt_.sel.folder = folder;
  }
  enter_folder(rt_.sel.project_dir ? rt_.sel.project_dir : options_.dir);
  if (root_watch_) root_watch_(folder);
}

void WindowImpl::open_folder(const fs::path& folder) {
  if (closed_) return;
  std::error_code ec;
  const fs::path dir = fs::absolute(folder, ec).lexically_normal();
  const std::optional<fs::path> file = sessions_file();
  const bool on = file && reopens_tabs();
  const ls::Step step = on ? ls::arrival_step(session_.restoring, is_untouched()) : ls::Step::Keep;
  if (step == ls::Step::Keep) {
    make_root(dir, false);
    session_changed();
    return;
  }
  make_root(dir, true);
  ls::Loaded loaded = ls::load_sessions(*file);
  if (loaded.warning) say(eval::console::Kind::System, "; " + *loaded.warning);
  std::optional<ls::Entry> entry = ls::entry_for(loaded.sessions, session_root());
  session_.written = entry;
  if (step == ls::Step::Swap) {
    // The waiting reopen opens this folder's tabs instead.
    session_.pending = std::move(entry);
    return;
  }
  session_.live = false;
  if (entry) reopen_entry(*entry);
  session_.live = true;
  session_changed();
}

}  // namespace orrery::gtk
