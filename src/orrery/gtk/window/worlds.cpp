// Save World and Restore World in the window: each save goes to the project's world history beside the settings
// file, with its record written once it has landed and the history pruned; Restore World first saves what the
// session holds now, then brings back the newest save (or the one picked). The runtime does the writing and the
// reading, off the GTK thread; the record and the prune run there too, and only the report comes back here.
#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "orrery/app/clock.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/palette_view.hpp"
#include "orrery/gtk/window/shell.hpp"
#include "orrery/project/project_folder.hpp"
#include "orrery/project/worlds.hpp"

namespace fs = std::filesystem;

namespace orrery::gtk {

using kelp::Value;
namespace worlds = project::worlds;

namespace {

Value kw(std::string_view k) { return kelp::keyword(k); }

int64_t count_of(const Value* v) { return v && v->is_obj() ? v->obj()->count() : 0; }

// The runtime's answer when it has no world op of its own (a JVM or another nREPL server).
constexpr std::string_view NEEDS_KELP = "Save World needs Kelp.";
constexpr std::string_view CANT = "; This runtime can't keep a world: Save World needs Kelp.";

bool needs_kelp(const Value& answer) {
  const Value* e = kelp::get(answer, kw("error"));
  return e && e->is(kelp::Kind::String) && kelp::str_view(*e) == NEEDS_KELP;
}

}  // namespace

fs::path WindowImpl::world_dir() {
  if (!options_.settings_path)
    throw std::runtime_error("This window was opened without a settings file, so it keeps no worlds.");
  return project::project_folder::claim(*options_.settings_path, worlds::FOLDER_KIND, root());
}

eval::evaluator::World* WindowImpl::world_capability() {
  auto* world = eval::evaluator::capability<eval::evaluator::World>(rt_.ev);
  if (!world) {
    say(eval::console::Kind::System, std::string(CANT));
    set_status(std::string(CANT.substr(2)));
    return nullptr;
  }
  if (world_busy_) {
    say(eval::console::Kind::System, "; The world is still being saved or restored: wait for it to finish.");
    return nullptr;
  }
  return world;
}

void WindowImpl::world_save_then(bool before_restore, fs::path protect, WorldThen then) {
  auto* world = eval::evaluator::capability<eval::evaluator::World>(rt_.ev);
  const fs::path dir = world_dir();
  const worlds::Taken taken = worlds::free_entry_path(dir, app::epoch_ms());
  if (taken.error) {
    say(eval::console::Kind::System, "; Save World: nothing was saved: " + *taken.error + ".");
    set_status("; Save World: nothing was saved (see the console).");
    return then(*this, false, 0);
  }
  world_busy_ = true;
  say(eval::console::Kind::System, "; Saving the world...");
  const fs::path path = taken.path;
  std::weak_ptr<WindowImpl> weak = weak_from_this();
  world->world_op("save", kelp::make_map({kw("path"), kelp::make_string(path.string())}),
                  [weak, dir, path, protect, before_restore, then](const Value& answer) {
    // Still off the GTK thread: the record and the prune are file work.
    const Value* saved = kelp::get(answer, kw("saved"));
    const bool landed = saved && saved->is_int();
    const Value* ph = kelp::get(answer, kw("placeholders"));
    std::optional<std::string> record_error;
    if (landed) {
      const int64_t at = app::epoch_ms();
      record_error = worlds::write_record(
          path, kelp::make_map({kw("at"), Value::integer(at), kw("kind"), kw(before_restore ? "before-restore" : "save"),
                                kw("saved"), *saved, kw("placeholders"), ph ? *ph : kelp::make_map({})}));
      worlds::prune(dir, protect.empty() ? std::set<fs::path>{} : std::set<fs::path>{protect}, at);
    } else {
      // A failed or timed-out save leaves no file that could be picked.
      std::error_code ec;
      fs::remove(path, ec);
    }
    const int64_t placeholders = count_of(ph);
    on_gui([weak, answer, landed, record_error, placeholders, before_restore, then] {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      self->world_busy_ = false;
      if (needs_kelp(answer)) {
        self->say(eval::console::Kind::System, std::string(CANT));
        self->set_status(std::string(CANT.substr(2)));
        return;
      }
      const worlds::Report r = worlds::save_report(answer);
      // A restore's own save speaks only when it failed: the restore's report says the rest.
      if (!before_restore || !landed)
        for (const std::string& line : r.lines) self->say(eval::console::Kind::System, line);
      if (record_error) self->say(eval::console::Kind::System, "; the world couldn't be recorded: " + *record_error);
      if (!before_restore) self->set_status(r.status);
      then(*self, landed && !record_error, placeholders);
    });
  });
}

void WindowImpl::world_save() {
  if (!world_capability()) return;
  world_save_then(false, {}, [](WindowImpl&, bool, int64_t) {});
}

void WindowImpl::world_restore_path(const fs::path& world_file, bool picked) {
  if (!world_capability()) return;
  if (rt_.ev && rt_.ev->is_evaluating()) {
    say(eval::console::Kind::System, "; Something is already running: Stop it first.");
    return;
  }
  std::error_code ec;
  if (picked && !fs::exists(world_file, ec)) {
    say(eval::console::Kind::System, "; That saved world is gone: Restore an Earlier World lists what's left.");
    return;
  }
  world_save_then(true, world_file, [world_file](WindowImpl& self, bool saved, int64_t placeholders) {
    auto* world = eval::evaluator::capability<eval::evaluator::World>(self.rt_.ev);
    if (!world) return;
    if (self.rt_.ev->is_evaluating()) {
      self.say(eval::console::Kind::System, "; Something is already running: Stop it first.");
      return;
    }
    self.world_busy_ = true;
    std::weak_ptr<WindowImpl> weak = self.weak_from_this();
    world->world_op("restore", kelp::make_map({kw("path"), kelp::make_string(world_file.string())}),
                    [weak, saved, placeholders](const Value& answer) {
      on_gui([weak, answer, saved, placeholders] {
        auto me = weak.lock();
        if (!me || me->closed_) return;
        me->world_busy_ = false;
        const worlds::Report r = worlds::restore_report(answer, saved, placeholders);
        for (const std::string& line : r.lines) me->say(eval::console::Kind::System, line);
        me->set_status(r.status);
      });
    });
  });
}

void WindowImpl::world_restore() {
  if (!world_capability()) return;
  const std::optional<worlds::Entry> newest = worlds::newest_save(worlds::entries(world_dir()));
  if (!newest) {
    say(eval::console::Kind::System, "; No saved world for this project yet: Save World makes one.");
    return;
  }
  world_restore_path(newest->path, false);
}

void WindowImpl::world_restore_earlier() {
  if (!world_capability()) return;
  const std::vector<worlds::Entry> all = worlds::entries(world_dir());
  if (all.empty()) {
    say(eval::console::Kind::System, "; No saved world for this project yet: Save World makes one.");
    return;
  }
  const int64_t now = app::epoch_ms();
  std::vector<keys::palette::Entry> choices;
  for (const worlds::Entry& e : all)
    choices.push_back(keys::palette::make_entry(kelp::make_string(e.path.string()), worlds::entry_label(e, now), {},
                                                "world"));
  open_chooser(std::move(choices), [](WindowImpl& w, const keys::palette::Entry& e) {
    if (e.id.is(kelp::Kind::String)) w.world_restore_path(fs::path(std::string(kelp::str_view(e.id))), true);
  });
}

}  // namespace orrery::gtk
