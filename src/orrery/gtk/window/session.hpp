// The window's remembered session as state: whether the start-up reopen still waits, whether saving is live, and
// what the sessions file last got from this window.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "orrery/project/last_session.hpp"

namespace orrery::gtk {

// How long the start-up reopen waits for the window's first frame before it runs anyway.
inline constexpr unsigned FIRST_FRAME_FALLBACK_MS = 1000;

// Runs f on a later main-loop turn once window has painted its first frame, or after FIRST_FRAME_FALLBACK_MS when
// no frame comes (a window that is never shown). Once.
void after_first_frame(GtkWidget* window, std::function<void()> f);

struct SessionState {
  // The entry the start-up reopen opens once the first frame is painted; none when nothing waits.
  std::optional<project::last_session::Entry> pending;
  bool restoring = false;  // the start-up reopen waits for the first frame
  bool live = false;       // the launch's own tabs are open: changes of the tab list are saved
  std::optional<project::last_session::Entry> written;  // what this window last saved, or found there
  bool failing = false;    // the last save failed and was said; said again only after one works
  unsigned generation = 0; // bumped to cancel a waiting reopen
};

}  // namespace orrery::gtk
