// Files in tabs: the first tab, opening, saving (with the dialogs) and following each file on disk.
#include "orrery/gtk/window/shell.hpp"

#include <variant>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "orrery/app/text_file.hpp"
#include "orrery/eval/console.hpp"
#include "orrery/gtk/dialogs.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/keys/user_keys.hpp"
#include "orrery/ui/tabs.hpp"

namespace fs = std::filesystem;

namespace orrery::gtk {

void WindowImpl::fill_tab(TabRec& t, const fs::path& path, const app::text_file::Loaded& loaded) {
  t.path = path;
  t.selection = select_for(path);
  // The stat is taken now, so the next poll compares against the file as it was loaded.
  t.seen = ui::tabs::stat_of(path);
  // Clearing pending and missing_reported starts the disk-following state over for the new file.
  t.pending.reset();
  t.missing_reported = false;
  t.editor->set_text(loaded.text);
  // The parinfer label belongs to the active tab only.
  if (t.id == tabs_.active_id) refresh_parinfer_label();
  if (loaded.had_invalid_utf8) {
    say(eval::console::Kind::System,
        "This file isn't valid UTF-8; unreadable bytes show as \xEF\xBF\xBD and saving will replace them.");
  }
  session_changed();
}

std::optional<std::string> WindowImpl::open_file(const fs::path& path) {
  // A file that is already open is only brought forward; nullopt means success here, and a string
  // is the refusal message.
  if (auto i = ui::tabs::find_open(tab_views(), path)) {
    activate_tab(tabs_.all[*i].id);
    return std::nullopt;
  }
  auto read = app::text_file::read_for_tab(path);
  // A refused read leaves every tab untouched and returns its message to the caller as well.
  if (auto* refused = std::get_if<app::text_file::Refused>(&read)) {
    say(eval::console::Kind::Error, "; open: " + refused->message);
    return refused->message;
  }
  const auto& loaded = std::get<app::text_file::Loaded>(read);
  TabRec* t = active();
  // An untitled tab with no edits and no typed text takes the file instead of a new tab being
  // added next to it.
  if (t && ui::tabs::is_untouched_untitled({t->path, t->editor->is_dirty()}, t->editor->text())) {
    fill_tab(*t, path, loaded);
    relabel();
    update_title();
    // The only tab now shows a file of another project: the window follows it.
    adopt_if_alone(*t);
    return std::nullopt;
  }
  // The new tab is placed relative to the active tab's index.
  TabRec& nt = add_tab(std::nullopt, "", index_of(tabs_.active_id));
  fill_tab(nt, path, loaded);
  relabel();
  activate_tab(nt.id);
  return std::nullopt;
}

void WindowImpl::open_dialog() {
  TabRec* t = active();
  FileRequest req{FileMode::Open, std::nullopt, std::nullopt};
  // The dialog starts in the active file's folder, then in the window's directory, and otherwise
  // wherever the dialog chooses.
  if (t && t->path) req.folder = t->path->parent_path().string();
  else if (options_.dir) req.folder = options_.dir->string();
  auto weak = weak_from_this();
  // A dismissed dialog says nothing; only a failure without a path reports r.error.
  file_dialog(window_, req, [weak](FileResult r) {
    auto self = weak.lock();
    if (!self) return;
    if (r.path) self->open_file(*r.path);
    else if (!r.dismissed) self->say(eval::console::Kind::Error, "; open: " + r.error);
  });
}

// --- Saving ------------------------------------------------------------------------------------------------------

std::optional<std::string> WindowImpl::save_tab_to(TabRec& t, const fs::path& path) {
  // The text is read once, so what is written and what becomes the saved base are the same string.
  const std::string text = t.editor->text();
  // save returns a message on failure; the tab's path and state are then left as they were.
  if (auto problem = app::text_file::save(path, text)) {
    say(eval::console::Kind::Error, "; save: " + *problem);
    set_status(*problem);
    return problem;
  }
  // Worked out before t.path is overwritten, since the selection, project adoption and session
  // only change when the path does.
  const bool path_changed = !t.path || *t.path != path;
  t.path = path;
  t.editor->rebase_saved(text);
  // Saving resets the disk-following state, so the file just written isn't later taken for an
  // outside change.
  t.seen = ui::tabs::stat_of(path);
  t.pending.reset();
  t.missing_reported = false;
  t.disk_changed_under_edits = false;
  if (path_changed) {
    t.selection = select_for(path);
    adopt_if_alone(t);
    session_changed();
  }
  relabel();
  update_title();
  set_status("Saved " + path.filename().string());
  if (options_.settings_path) {
    std::error_code ec;
    // equivalent() with an error_code gives false on failure, so a missing keys file just skips
    // the reload.
    if (fs::equivalent(path, keys::user_keys::keys_path(*options_.settings_path), ec)) reload_keys(false);
  }
  plugin_file_saved(path);
  fire_hooks("after-save",
             kelp::make_map({kelp::keyword("path"), kelp::make_string(path.string()), kelp::keyword("tab"),
                             kelp::Value::integer(t.id)}),
             t.id);
  return std::nullopt;
}

std::optional<std::string> WindowImpl::save_to(const fs::path& path) {
  TabRec* t = active();
  if (!t) return std::string("There is no tab to save.");
  return save_tab_to(*t, path);
}

void WindowImpl::save_tab(int id, std::function<void(bool)> done) {
  auto i = index_of(id);
  if (!i) return done(false);
  TabRec& t = tabs_.all[*i];
  if (t.path && t.disk_changed_under_edits) {
    // Only one of these alerts shows at a time; a second save while one is up fails at once.
    if (alert_pending_) return done(false);
    alert_pending_ = true;
    ui::tabs::Alert alert{t.path->filename().string() + " changed on disk after you started editing it. Save your "
                      "version over it?",
                      "Saving replaces the text on disk with this tab's text.", {"Save Anyway", "Cancel"}, 1, 1};
    auto weak = weak_from_this();
    show_alert(window_, alert, [weak, id, done](int choice) {
      auto self = weak.lock();
      if (!self) return;
      self->alert_pending_ = false;
      auto j = self->index_of(id);
      // Choice 0 is "Save Anyway"; Cancel, or a tab closed while the alert showed, ends with
      // done(false).
      if (!j || choice != 0) return done(false);
      // The flag is cleared first, so the repeat call goes past this check to the plain save
      // below.
      self->tabs_.all[*j].disk_changed_under_edits = false;
      self->save_tab(id, done);
    });
    return;
  }
  // done gets true when save_tab_to returns no problem.
  if (t.path) return done(!save_tab_to(t, *t.path));
  FileRequest req{FileMode::Save, options_.dir ? std::optional(options_.dir->string()) : std::nullopt,
                  std::string("untitled.clj")};
  auto weak = weak_from_this();
  file_dialog(window_, req, [weak, id, done](FileResult r) {
    auto self = weak.lock();
    if (!self) return;
    auto j = self->index_of(id);
    // A tab closed while the dialog was open, or no chosen path, ends in done(false); an error
    // shows only if the dialog wasn't dismissed and gave a message.
    if (!j || !r.path) {
      if (!r.dismissed && !r.error.empty()) self->say(eval::console::Kind::Error, "; save: " + r.error);
      return done(false);
    }
    done(!self->save_tab_to(self->tabs_.all[*j], *r.path));
  });
}

void WindowImpl::save() {
  // Save ignores the outcome; the result is only reported through the console and status.
  if (TabRec* t = active()) save_tab(t->id, [](bool) {});
}

void WindowImpl::save_as() {
  TabRec* t = active();
  if (!t) return;
  FileRequest req{FileMode::Save, std::nullopt, std::string("untitled.clj")};
  if (t->path) {
    req.folder = t->path->parent_path().string();
    req.suggested_name = t->path->filename().string();
  }
  // The id, not a pointer, is kept: the tab may close before the dialog answers.
  const int id = t->id;
  auto weak = weak_from_this();
  file_dialog(window_, req, [weak, id](FileResult r) {
    auto self = weak.lock();
    if (!self) return;
    auto i = self->index_of(id);
    if (!i) return;
    if (r.path) self->save_tab_to(self->tabs_.all[*i], *r.path);
    else if (!r.dismissed) self->say(eval::console::Kind::Error, "; save: " + r.error);
  });
}

// --- Following files on disk -------------------------------------------------------------------------------------

void WindowImpl::poll_disk() {
  std::vector<int> ids;
  // Ids are gathered first and each is looked up again, so a tab that is gone by its turn is
  // skipped.
  for (auto& t : tabs_.all) ids.push_back(t.id);
  for (int id : ids) {
    auto i = index_of(id);
    if (!i) continue;
    try {
      follow_disk(tabs_.all[*i]);
    } catch (const std::exception& e) {
      // One tab's failure is reported and the rest are still polled.
      say(eval::console::Kind::Error, "; disk: " + tab_name(tabs_.all[*i]) + ": " + e.what());
    }
  }
}

void WindowImpl::follow_disk(TabRec& t) {
  if (!t.path) return;
  ui::tabs::Stat stat = ui::tabs::stat_of(*t.path);
  // The first poll of a tab only records the stat.
  if (!t.seen) {
    t.seen = stat;
    return;
  }
  // stat_step compares the new stat with the last one acted on and with any pending one: Same
  // drops the pending stat, Wait stores this one as pending, and only Act reads the file.
  switch (ui::tabs::stat_step(stat, *t.seen, t.pending)) {
    case ui::tabs::StatStep::Same: t.pending.reset(); return;
    case ui::tabs::StatStep::Wait: t.pending = stat; return;
    case ui::tabs::StatStep::Act: break;
  }
  t.seen = stat;
  t.pending.reset();
  std::optional<std::string> disk;
  std::error_code ec;
  // A file that no longer exists leaves disk empty, and disk_follow decides what that means.
  if (fs::exists(*t.path, ec)) {
    auto read = app::text_file::read_for_tab(*t.path);
    if (auto* refused = std::get_if<app::text_file::Refused>(&read)) {
      say(eval::console::Kind::System,
          "; " + t.path->filename().string() + " changed on disk but holds a NUL byte, so this tab keeps its text");
      (void)refused;
      // The stat was already recorded, so the same refused file is not read again until its stat
      // changes.
      return;
    }
    disk = std::get<app::text_file::Loaded>(read).text;
  }
  const std::string buffer = t.editor->text();
  // disk_follow chooses from the saved base, the disk text, the buffer and whether the file was
  // already reported missing; no action means nothing to do.
  auto action = ui::tabs::disk_follow(t.editor->saved_text(), disk, buffer, t.missing_reported);
  if (!action) return;
  const std::string name = t.path->filename().string();
  switch (*action) {
    case ui::tabs::DiskAction::Reload:
      t.editor->reload_text(*disk);
      t.disk_changed_under_edits = false;
      say(eval::console::Kind::System, "; " + name + " changed on disk; the tab now shows the new text.");
      break;
    case ui::tabs::DiskAction::Warn:
      // Warn moves the saved base to the disk text while keeping the buffer, so the tab stays
      // dirty and save_tab asks before overwriting.
      t.editor->rebase_saved(*disk);
      t.disk_changed_under_edits = true;
      say(eval::console::Kind::System, "; " + name +
                                     " changed on disk while this tab has unsaved edits. Your edits stay; Save "
                                     "will ask before it writes over the file's new text.");
      break;
    // Rebase only moves the saved base, with no message.
    case ui::tabs::DiskAction::Rebase: t.editor->rebase_saved(*disk); break;
    case ui::tabs::DiskAction::Missing:
      // Set so that a file that stays missing is reported once; loading or saving the file clears
      // it.
      t.missing_reported = true;
      say(eval::console::Kind::System, "; " + name + " is gone from disk; Save writes it again.");
      break;
  }
  relabel();
  // The title follows only the active tab.
  if (t.id == tabs_.active_id) update_title();
}

// The first tab: the launch file, an empty tab remembering a missing file's path, or Untitled.
void WindowImpl::open_first_tab() {
  std::optional<fs::path> first_path;
  std::string first_text;
  std::optional<std::string> refusal;
  bool invalid_utf8 = false;
  if (options_.file) {
    std::error_code ec;
    // A launch file that exists is read; a missing one still gives the tab its path, with empty
    // text, so Save creates it.
    if (fs::exists(*options_.file, ec)) {
      auto read = app::text_file::read_for_tab(*options_.file);
      if (auto* loaded = std::get_if<app::text_file::Loaded>(&read)) {
        first_path = options_.file;
        first_text = loaded->text;
        invalid_utf8 = loaded->had_invalid_utf8;
      } else {
        // A refused file leaves the first tab untitled and empty, and the refusal is reported once
        // the tab shows.
        refusal = std::get<app::text_file::Refused>(read).message;
      }
    } else {
      first_path = options_.file;
    }
  }
  // The first tab is added with no position, and the messages below come after it is active.
  TabRec& first = add_tab(first_path, first_text, std::nullopt);
  activate_tab(first.id);
  if (refusal) say(eval::console::Kind::Error, "; open: " + *refusal);
  if (invalid_utf8) {
    say(eval::console::Kind::System,
        "This file isn't valid UTF-8; unreadable bytes show as \xEF\xBF\xBD and saving will replace them.");
  }

}

}  // namespace orrery::gtk
