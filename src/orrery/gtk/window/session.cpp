// The window's remembered session: what it records of its tabs, when it saves them, and what the start-up decides
// to reopen. Reopening itself is in reopen.cpp.
#include "orrery/gtk/window/shell.hpp"

#include <cstdio>
#include <cstdlib>

#include "kelp/data/map.hpp"
#include "kelp/data/symbol.hpp"
#include "orrery/eval/console.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/ui/tabs.hpp"

namespace fs = std::filesystem;

namespace orrery::gtk {

namespace ls = project::last_session;

namespace {

// A folder as the sessions file names it: absolute, normal, without a trailing slash.
std::string root_key(const fs::path& folder) {
  std::error_code ec;
  std::string s = fs::absolute(folder, ec).lexically_normal().string();
  if (ec) s = folder.lexically_normal().string();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s;
}

// Puts the window's entry first in the sessions file, under its lock.
std::optional<std::string> remember_entry(const fs::path& file, const ls::Entry& entry) {
  return ls::update_sessions(file, [&](std::vector<ls::Entry> s) { return ls::remember(std::move(s), entry); });
}

}  // namespace

bool WindowImpl::reopens_tabs() const {
  const kelp::Value* v =
      kelp::is_map(prefs_.settings) ? kelp::get(prefs_.settings, kelp::keyword("reopen-tabs?")) : nullptr;
  return !(v && v->is_bool() && !v->as_bool());
}

std::optional<fs::path> WindowImpl::sessions_file() const {
  if (!options_.settings_path) return std::nullopt;
  return ls::sessions_path(*options_.settings_path);
}

// The launch folder, else the working folder the window started in.
std::optional<std::string> WindowImpl::session_root() const {
  if (options_.dir) return root_key(*options_.dir);
  if (options_.cwd.is_absolute()) return root_key(options_.cwd);
  return std::nullopt;
}

ls::Entry WindowImpl::session_snapshot() {
  ls::Entry e;
  e.root = session_root();
  std::error_code ec;
  for (const TabRec& t : tabs_.all) {
    if (!t.path) continue;
    const fs::path p = fs::absolute(*t.path, ec).lexically_normal();
    if (!ec) e.tabs.push_back(p.string());
  }
  if (TabRec* t = active(); t && t->path) {
    const fs::path p = fs::absolute(*t->path, ec).lexically_normal();
    if (!ec) e.active = p.string();
  }
  return e;
}

void WindowImpl::session_changed() {
  if (!session_.live || closed_ || !reopens_tabs()) return;
  const std::optional<fs::path> file = sessions_file();
  if (!file) return;
  ls::Entry now = session_snapshot();
  if (session_.written == now) return;
  if (auto problem = remember_entry(*file, now)) {
    if (!session_.failing) say(eval::console::Kind::Error, "; sessions: " + *problem);
    session_.failing = true;
    return;
  }
  session_.failing = false;
  session_.written = std::move(now);
}

// A quit before the start-up reopen ran saves nothing: the window never showed the remembered tabs, and saving its
// lone Untitled tab would forget them.
void WindowImpl::save_session_on_quit() {
  const bool was_live = session_.live;
  session_.restoring = false;
  session_.pending.reset();
  ++session_.generation;
  session_.live = false;
  const std::optional<fs::path> file = sessions_file();
  if (!was_live || !file || !reopens_tabs()) return;
  ls::Entry now = session_snapshot();
  if (session_.written == now) return;
  if (auto problem = remember_entry(*file, now))
    std::fputs(("orrery: saving the session failed: " + *problem + "\n").c_str(), stderr);
}

void WindowImpl::begin_session() {
  const std::optional<fs::path> file = sessions_file();
  if (!file || !reopens_tabs()) return;
  // A launch that named a file shows that file; the folder's remembered tabs stay remembered until it saves.
  if (options_.file) {
    session_.live = true;
    return;
  }
  ls::Loaded loaded = ls::load_sessions(*file);
  if (loaded.warning) say(eval::console::Kind::System, "; " + *loaded.warning);
  const std::optional<std::string> root = options_.dir ? std::optional(root_key(*options_.dir)) : std::nullopt;
  std::optional<ls::Entry> entry = ls::entry_for(loaded.sessions, root);
  // A launch without a folder goes back to the folder the last window had.
  std::error_code ec;
  if (!options_.dir && entry && entry->root && fs::is_directory(*entry->root, ec))
    options_.dir = fs::path(*entry->root);
  session_.written = entry;
  // The start-up benchmark measures the frame after the reopen, even with nothing to reopen.
  const bool bench = std::getenv("ORRERY_QUIT_AFTER_REOPEN") != nullptr;
  if ((!entry || entry->tabs.empty()) && !bench) {
    session_.live = true;
    return;
  }
  session_.pending = entry.value_or(ls::Entry{});
  session_.restoring = true;
  const unsigned generation = ++session_.generation;
  after_first_frame(GTK_WIDGET(window_), [weak = weak_from_this(), generation] {
    auto self = weak.lock();
    if (self && !self->closed_ && self->session_.generation == generation) self->reopen_pending();
  });
}

}  // namespace orrery::gtk
