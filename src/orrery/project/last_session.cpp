/*
 * Keeps the list of recent sessions in sessions.edn beside the settings file: each is a project
 * root with its open tabs and active tab, most recent first and at most MAX_ENTRIES. Reading
 * checks size, EDN shape and version, and drops bad entries one by one; a file that fails as a
 * whole is reported and never overwritten. Every write goes through update, which under a file
 * lock reads the current list, applies the caller's Change, drops what can't be stored, caps the
 * count and saves, so windows updating at once don't lose each other's entries.
 */
#include "orrery/project/last_session.hpp"

#include <cerrno>
#include <exception>
#include <system_error>
#include <variant>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"
#include "orrery/app/file_lock.hpp"
#include "orrery/app/text_file.hpp"
#include "orrery/text/edn_edit.hpp"

namespace orrery::project::last_session {

namespace fs = std::filesystem;
using kelp::Value;

namespace {

// Far more than 20 entries of paths ever need; a bigger file is not one we wrote.
constexpr std::size_t MAX_FILE_BYTES = std::size_t(4) << 20;

Value kw(std::string_view name) { return kelp::keyword(name); }

// EINVAL and EFBIG get their own wording; any other code takes the system's message.
std::string reason_of(int err) {
  if (err == EINVAL) return "it isn't a regular file";
  if (err == EFBIG) return "it is too large";
  return std::error_code(err, std::generic_category()).message();
}

bool is_list(const Value& v) { return v.is(kelp::Kind::Vector) || v.is(kelp::Kind::List); }

std::vector<Value> items(const Value& coll) {
  std::vector<Value> out;
  if (const kelp::Object* o = coll.obj()) o->each([&](const Value& x) {
      out.push_back(x);
      return true;
    });
  return out;
}

std::optional<std::string> absolute_path(const Value& v) {
  if (!v.is(kelp::Kind::String)) return std::nullopt;
  const std::string_view s = kelp::str_view(v);
  // Only nonempty strings that start with '/' and hold no NUL count as paths; anything else gives
  // nothing.
  if (s.empty() || s.front() != '/' || s.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(s);
}

Value path_or_nil(const std::optional<std::string>& p) { return p ? kelp::make_string(*p) : kelp::NIL; }

// What the file holds: its sessions, or why it could not be used (the file is then left alone).
struct Read {
  std::vector<Entry> sessions;
  std::optional<std::string> unusable;
};

Read read_sessions(const fs::path& path) {
  const app::text_file::Bytes bytes = app::text_file::read_regular(path, MAX_FILE_BYTES);
  if (!bytes.text) {
    if (bytes.error == ENOENT) return {};
    return {{}, reason_of(bytes.error)};
  }
  if (text::edn_edit::is_blank(*bytes.text)) return {};
  kelp::Result<Value> read = kelp::read_edn(*bytes.text);
  if (!read) return {{}, "it isn't valid EDN"};
  if (!kelp::is_map(*read)) return {{}, "it isn't a map"};
  // An absent or nil :version is accepted; any value other than VERSION makes the whole file
  // unusable.
  if (const Value* version = kelp::get(*read, kw("version"));
      version && !version->is_nil() && !(version->is_int() && version->as_int() == VERSION))
    return {{}, "it was written for another version of Orrery"};
  const Value* sessions = kelp::get(*read, kw("sessions"));
  if (!sessions || sessions->is_nil()) return {};
  if (!is_list(*sessions)) return {{}, "its :sessions isn't a list"};
  Read out;
  // Entries that don't clean up are dropped one at a time without making the file unusable.
  for (const Value& v : items(*sessions))
    if (std::optional<Entry> e = clean_entry(v)) out.sessions.push_back(std::move(*e));
  return out;
}

// A path a string can carry: valid UTF-8 without NUL. A file name of other bytes would be stored as another name
// (its bad bytes become U+FFFD), which the next window would open or file under.
bool storable(const std::string& path) {
  return kelp::valid_utf8(path) && path.find('\0') == std::string::npos;
}

// The entries as the file can hold them: paths it can't are left out, and an entry whose root it can't is dropped.
std::vector<Entry> storable_entries(std::vector<Entry> sessions) {
  // A nil root, meaning a window with no project, is kept; only a root that can't be stored drops
  // the entry.
  std::erase_if(sessions, [](const Entry& e) { return e.root && !storable(*e.root); });
  for (Entry& e : sessions) {
    std::erase_if(e.tabs, [](const std::string& t) { return !storable(t); });
    if (e.active && !storable(*e.active)) e.active.reset();
  }
  return sessions;
}

std::string print_sessions(const std::vector<Entry>& sessions) {
  std::string out = "{:version " + std::to_string(VERSION) + "\n :sessions [";
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    // The continuation indent is 12 spaces, the width of " :sessions [", so each entry lines up
    // under the first.
    if (i > 0) out += "\n            ";
    out += kelp::print_edn(entry_value(sessions[i]));
  }
  return out + "]}\n";
}

std::string couldnt_save(const fs::path& path, const std::string& why) {
  return "couldn't save " + path.string() + ": " + why;
}

// app::text_file::save words its failure "Couldn't save <path>: <reason>."; only the reason is kept.
std::string write_reason(const fs::path& path, std::string message) {
  const std::string prefix = "Couldn't save " + path.string() + ": ";
  // Example: "Couldn't save /x/sessions.edn: disk full." becomes "disk full", which couldnt_save
  // then words again without a doubled prefix or period.
  if (message.rfind(prefix, 0) == 0) message = message.substr(prefix.size());
  if (!message.empty() && message.back() == '.') message.pop_back();
  return message;
}

std::optional<std::string> update(const fs::path& path, const Change& change) {
  app::file_lock::Lock lock;
  // The lock is held until update returns, across the read, the change and the save, so another
  // window's write can't slip in between and be lost.
  auto locked = app::file_lock::lock_for_update(path, lock);
  if (auto* failed = std::get_if<std::string>(&locked)) return couldnt_save(path, *failed);
  const fs::path real = std::get<fs::path>(locked);
  Read current = read_sessions(real);
  // A file that can't be read is never replaced, since its contents would be lost.
  if (current.unusable)
    return couldnt_save(path, *current.unusable + ", so it was left as it is; fix or delete it");
  std::vector<Entry> next = storable_entries(change(std::move(current.sessions)));
  if (next.size() > MAX_ENTRIES) next.resize(MAX_ENTRIES);
  if (auto failed = app::text_file::save(path, print_sessions(next)))
    return couldnt_save(path, write_reason(path, *failed));
  return std::nullopt;
}

}  // namespace

fs::path sessions_path(const fs::path& settings_path) { return settings_path.parent_path() / "sessions.edn"; }

std::optional<Entry> clean_entry(const Value& v) {
  if (!kelp::is_map(v)) return std::nullopt;
  Entry e;
  const Value* root = kelp::get(v, kw("root"));
  // An absent or nil root means no project; a root that is present but isn't an absolute path
  // rejects the whole entry.
  if (root && !root->is_nil()) {
    e.root = absolute_path(*root);
    if (!e.root) return std::nullopt;
  }
  const Value* tabs = kelp::get(v, kw("tabs"));
  if (tabs && !tabs->is_nil()) {
    if (!is_list(*tabs)) return std::nullopt;
    // A tab that isn't an absolute path is skipped, and the rest of the entry stays.
    for (const Value& t : items(*tabs))
      if (std::optional<std::string> p = absolute_path(t)) e.tabs.push_back(std::move(*p));
  }
  // A bad :active only leaves the entry with no active tab.
  if (const Value* active = kelp::get(v, kw("active"))) e.active = absolute_path(*active);
  return e;
}

Value entry_value(const Entry& e) {
  std::vector<Value> tabs;
  for (const std::string& t : e.tabs) tabs.push_back(kelp::make_string(t));
  return kelp::make_map({kw("root"), path_or_nil(e.root), kw("tabs"), kelp::make_vector(tabs), kw("active"),
                         path_or_nil(e.active)});
}

Loaded load_sessions(const fs::path& path) {
  try {
    Read read = read_sessions(path);
    // The reason is not passed on; the sentence is the same as for an exception.
    if (read.unusable) return {{}, "Couldn't read " + path.filename().string() + ", so no tabs were reopened."};
    return {std::move(read.sessions), std::nullopt};
  } catch (const std::exception&) {
    return {{}, "Couldn't read " + path.filename().string() + ", so no tabs were reopened."};
  }
}

std::vector<Entry> remember(std::vector<Entry> sessions, Entry entry) {
  // Example: remembering B' over [A B C], where B has the same root, gives [B' A C]; two rootless
  // entries count as having the same root.
  std::erase_if(sessions, [&](const Entry& e) { return e.root == entry.root; });
  sessions.insert(sessions.begin(), std::move(entry));
  if (sessions.size() > MAX_ENTRIES) sessions.resize(MAX_ENTRIES);
  return sessions;
}

std::optional<Entry> entry_for(const std::vector<Entry>& sessions, const std::optional<std::string>& root) {
  // Without a root, the most recent entry is chosen whatever its root.
  if (!root) return sessions.empty() ? std::nullopt : std::optional(sessions.front());
  for (const Entry& e : sessions)
    if (e.root == root) return e;
  return std::nullopt;
}

Step arrival_step(bool restoring, bool untouched) {
  // Restoring always gives Swap; otherwise an untouched window gives Reopen and any other gives
  // Keep.
  if (restoring) return Step::Swap;
  return untouched ? Step::Reopen : Step::Keep;
}

std::optional<std::string> update_sessions(const fs::path& path, const Change& change) {
  try {
    return update(path, change);
  } catch (const std::exception& e) {
    return couldnt_save(path, e.what());
  }
}

std::optional<std::string> save_sessions(const fs::path& path, const std::vector<Entry>& sessions) {
  // The change ignores what the file holds and puts sessions in its place, still under the lock
  // and still filtered and capped.
  return update_sessions(path, [&](std::vector<Entry>) { return sessions; });
}

std::optional<std::string> missing_line(const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  if (names.size() == 1) return "; Couldn't reopen " + names.front() + " from last time.\n";
  std::string joined;
  // Example: ["a.clj", "b.clj"] gives "; Couldn't reopen 2 files from last time: a.clj, b.clj.".
  for (const std::string& n : names) joined += (joined.empty() ? "" : ", ") + n;
  return "; Couldn't reopen " + std::to_string(names.size()) + " files from last time: " + joined + ".\n";
}

}  // namespace orrery::project::last_session
