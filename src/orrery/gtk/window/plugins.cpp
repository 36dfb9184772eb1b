// Plugins in the window: the first load after the first frame, reloads (the command, a save of a plugin file), the
// plugins' commands in the key handlers and the palette, their keys layered between the key set's and the shipped
// ones, and the effect functions their :run commands reach the window through. Every load runs on the window's one
// plugin worker, one step at a time; plugin code never runs on the GTK thread, which waits at most a bound for an
// edit command and never for a :run command.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "kelp/data/map.hpp"
#include "kelp/data/set.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/rt/thread.hpp"
#include "kelp/rt/throwable.hpp"
#include "orrery/eval/console.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/gtk/menu_bar.hpp"
#include "orrery/gtk/window/shell.hpp"
#include "orrery/keys/hints.hpp"
#include "orrery/keys/key_seq.hpp"
#include "orrery/mcp/window.hpp"
#include "orrery/mcp/plugin_tools.hpp"
#include "orrery/gtk/parts/plugins.hpp"
#include "orrery/plugins/agent_tools.hpp"
#include "orrery/plugins/api.hpp"
#include "orrery/plugins/bounded.hpp"
#include "orrery/plugins/history.hpp"
#include "orrery/plugins/protocol.hpp"
#include "orrery/plugins/review.hpp"
#include "orrery/plugins/visible.hpp"
#include "orrery/ui/settings.hpp"

namespace fs = std::filesystem;

namespace orrery::gtk {

using kelp::Value;
namespace cr = keys::command_registry;
namespace pl = plugins::loader;
namespace preg = plugins::registry;

namespace {

// How long a key waits for a plugin's edit command before giving up on it.
constexpr int64_t EDIT_WAIT_MS = 250;
// How long an effect waits for the GTK thread.
constexpr int64_t EFFECT_DEADLINE_MS = 5000;

Value kw(std::string_view name) { return kelp::keyword(name); }

// Throws a Kelp ex-info with an empty data map, so plugin code sees the failure as a Kelp
// exception it can catch instead of a C++ one.
[[noreturn]] void throw_sentence(const std::string& message) {
  kelp::rt::throw_value(kelp::rt::make_ex_info(message, kelp::make_map({})));
}


// Reads the settings file on each call and collects the names of the keywords in :plugins
// :disabled. Any other item is skipped, and a missing :plugins map or :disabled entry yields an
// empty set. For example, {:plugins {:disabled #{:foo "bar"}}} gives {"foo"}.
std::set<std::string> disabled_ids(const fs::path& settings_path) {
  std::set<std::string> out;
  Value s = ui::settings::load_settings(settings_path).settings;
  const Value* p = kelp::get(s, kw("plugins"));
  const Value* d = p && kelp::is_map(*p) ? kelp::get(*p, kw("disabled")) : nullptr;
  if (d && d->obj()) d->obj()->each([&](const Value& id) {
      if (kelp::is_keyword(id)) out.insert(std::string(id.as<kelp::Keyword>().name()));
      return true;
    });
  return out;
}

}  // namespace

// Plugins count as on only when the window allows them and has a settings path; the directory and
// the disabled ids are filled only from that path, and the disabled ids are read afresh each time.
pl::Options WindowImpl::plugin_options() {
  pl::Options o;
  o.plugins = options_.plugins && options_.settings_path.has_value();
  if (options_.settings_path) {
    o.settings_path = *options_.settings_path;
    o.plugins_dir = pl::plugins_dir(*options_.settings_path);
    o.disabled = disabled_ids(*options_.settings_path);
  }
  o.os = std::string(keys::key_seq::os_name());
  return o;
}

// Loads every plugin once the first frame is up, so that plugins never slow the window's start.
void WindowImpl::start_plugins() {
  // The worker is made once and reused; the hook chains report hook failures as console errors
  // posted to the GTK thread. The first step loads everything without looking at the registry it
  // is given.
  if (!options_.plugins || !options_.settings_path || closed_) return;
  if (!plugins_.worker) plugins_.worker = std::make_shared<eval::evaluator::HelpWorker>();
  std::weak_ptr<WindowImpl> weak = weak_from_this();
  plugins_.chains = std::make_shared<plugins::hooks::Chains>([weak](const std::string& line) {
    on_gui([weak, line] {
      if (auto self = weak.lock(); self && !self->closed_) self->say(eval::console::Kind::Error, "; " + line);
    });
  });
  plugin_step([](const preg::Ptr&, const pl::Options& o) { return pl::load_all(o); });
}

// Dropping the hook chains stops hooks from firing. The worker's last reference is dropped on a
// detached thread, so its destruction doesn't run on the caller's thread; if that thread can't be
// made, the exception is swallowed.
void WindowImpl::release_plugins() {
  plugins_.chains.reset();
  if (auto worker = std::move(plugins_.worker)) {
    try {
      std::thread([worker = std::move(worker)]() mutable { worker.reset(); }).detach();
    } catch (...) {
    }
  }
}

// With only set, only that plugin is reloaded; without plugins or a worker, the console says
// nothing was reloaded and no step runs.
void WindowImpl::reload_plugins(const std::optional<std::string>& only) {
  if (!options_.plugins || !plugins_.worker) {
    print_lines({"; " + std::string(pl::OFF_PREFIX) + "nothing was reloaded"});
    return;
  }
  set_status(only ? "Reloading plugin " + *only + "\u2026" : "Reloading the plugins\u2026");
  plugin_step([only](const preg::Ptr& live, const pl::Options& o) { return pl::reload(live, o, only); });
}

// A save of the settings file reloads everything, since it holds the disabled list. A .clj file
// reloads just the plugin named by its stem, and only when it sits directly in the plugins
// directory: plugins/foo.clj reloads "foo", while plugins/sub/foo.clj does nothing. A filesystem
// error makes equivalent false, so such a save is ignored.
void WindowImpl::plugin_file_saved(const fs::path& path) {
  if (!options_.settings_path || !plugins_.worker) return;
  std::error_code ec;
  // The settings file says which plugins are disabled.
  if (fs::equivalent(path, *options_.settings_path, ec)) return reload_plugins();
  if (path.extension() != ".clj") return;
  if (!fs::equivalent(path.parent_path(), pl::plugins_dir(*options_.settings_path), ec)) return;
  reload_plugins(path.stem().string());
}

// Runs one step on the plugin worker: it starts from the live registry and makes its answer live before the next
// step starts; the GTK thread then lays out the tables and prints the lines.
void WindowImpl::plugin_step(PluginStep f, std::function<void(WindowImpl&)> then) {
  // Without a worker, the console says nothing changed and f never runs.
  if (!plugins_.worker) {
    print_lines({"; " + std::string(pl::OFF_PREFIX) + "nothing changed"});
    return;
  }
  std::weak_ptr<WindowImpl> weak = weak_from_this();
  // The options are read now, on the calling thread, and the step sees them as they were when it
  // was queued.
  pl::Options opts = plugin_options();
  auto live = plugins_.live;
  plugins_.worker->submit([weak, f = std::move(f), opts, live, then = std::move(then)] {
    pl::Step step;
    // A throwing step turns into a step that keeps the current registry and reports one line.
    try {
      step = f(live->get(), opts);
    } catch (...) {
      step = {live->get(), {"loading plugins failed: " + kelp::rt::current_exception_message()}};
    }
    // A step without a registry leaves the live one as it was; since the worker runs one step at a
    // time, the next step starts from whatever this one made live.
    if (step.registry) live->set(step.registry);
    // Back on the GTK thread the command tables and keys are laid out again from the live
    // registry, and each line is printed with a "; " prefix.
    on_gui([weak, lines = std::move(step.lines), then] {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      self->lay_out_plugins();
      std::vector<std::string> shown;
      for (const auto& l : lines) shown.push_back("; " + l);
      self->print_lines(shown);
      const bool first = !self->plugins_.loaded;
      self->plugins_.loaded = true;
      // For the start-up benchmark: close once the first load has finished.
      if (first && std::getenv("ORRERY_QUIT_AFTER_PLUGINS")) {
        self->confirmed_close_ = true;
        self->request_close();
        return;
      }
      // A single line becomes the status; zero or several lines give the window's usual status
      // instead.
      self->set_status(lines.size() == 1 ? lines.front() : self->state_status());
      self->refresh_plugin_panels();
      // then runs last, after the panels have refreshed; review_act uses it to move the review on.
      if (then) then(*self);
    });
  });
}

// The plugins' commands as a table the key handlers and the palette read, and their keys laid out again.
void WindowImpl::lay_out_plugins() {
  // Builds a fresh table from the live registry each time and puts it in place of the old one,
  // rather than editing the old one in place.
  const preg::Ptr reg = plugins_.live->get();
  auto table = std::make_shared<cr::Table>();
  std::weak_ptr<WindowImpl> weak = weak_from_this();
  for (const preg::CommandRow& row : preg::commands(*reg)) {
    // A plugin can't take a built-in command's id (the validator keeps ids under the plugin's own name).
    if (cmds_.all_table.find(row.id) || table->find(row.id)) continue;
    cr::Command c;
    c.id = row.id;
    c.doc = row.doc;
    c.scope = row.scope;
    c.plugin = row.plugin;
    // A row with an :edit function runs as an edit command and any other row as a :run command;
    // key_command is recorded only when the command handled the key.
    c.run = [weak, row](const cr::Ctx&, const Value&) -> keys::keymap::Outcome {
      auto self = weak.lock();
      if (!self) return keys::keymap::Outcome::nil;
      self->cmds_.last_command = row.id;
      const auto out = row.edit.is_nil() ? self->run_plugin_command(row) : self->run_plugin_edit(row);
      if (out == keys::keymap::Outcome::handled) self->cmds_.key_command = row.id;
      return out;
    };
    table->add(std::move(c));
  }
  cmds_.plugin_table = table;
  cmds_.window_layers.plugins = preg::bindings(*reg, "window", cr::window_commands());
  cmds_.editor_layers.plugins = preg::bindings(*reg, "editor", cr::editor_commands());
  set_key_layers(cmds_.window_layers, cmds_.editor_layers);
}

// An edit command on the editor's snapshot, on a worker; the key waits at most EDIT_WAIT_MS for it. One undo step
// takes back what it did; an edit that doesn't apply here leaves the key to GTK.
keys::keymap::Outcome WindowImpl::run_plugin_edit(const preg::CommandRow& row) {
  std::shared_ptr<Editor> ed = active_editor();
  // With no active editor the key goes to GTK.
  if (!ed) return keys::keymap::Outcome::to_gtk;
  const Value snapshot = plugins::protocol::snapshot_value(ed->snapshot());
  // The edit function and the check of its result both run inside run_bounded, and the result
  // comes back as a map with either :problem or :op, so the GTK thread only reads the verdict.
  plugins::Bounded b = plugins::run_bounded(
      [fn = row.edit, snapshot]() -> Value {
        Value r = kelp::rt::call(fn, {snapshot});
        if (auto problem = plugins::protocol::edit_result_problem(snapshot, r))
          return kelp::make_map({kw("problem"), kelp::make_string(*problem)});
        return kelp::make_map({kw("op"), r});
      },
      std::chrono::milliseconds(EDIT_WAIT_MS));
  const std::string who = "plugin " + row.plugin + ": ";
  // Each way the bounded run can end without a value becomes an exception naming the plugin, and
  // the editor is left untouched.
  switch (b.kind) {
    case plugins::Bounded::Kind::timed_out:
      throw std::runtime_error(who + "its edit didn't answer in " + std::to_string(EDIT_WAIT_MS) +
                               " ms, so nothing changed");
    case plugins::Bounded::Kind::no_worker:
      throw std::runtime_error(who + "its edit couldn't start: the system refused a new thread");
    case plugins::Bounded::Kind::threw:
      throw std::runtime_error(who + plugins::thrown_message(b.error));
    case plugins::Bounded::Kind::value:
      break;
  }
  if (const Value* problem = kelp::get(b.value, kw("problem")))
    throw std::runtime_error(who + std::string(kelp::str_view(*problem)) + ", so nothing changed");
  // :op is always present here, since the worker's map has :problem whenever it lacks :op; a nil
  // op means the edit doesn't apply, and the key goes to GTK.
  const Value op = *kelp::get(b.value, kw("op"));
  if (op.is_nil()) return keys::keymap::Outcome::to_gtk;
  if (!ed->apply_op(plugins::protocol::to_edit_op(op)))
    throw std::runtime_error(who + "its edit couldn't be applied, so nothing changed");
  return keys::keymap::Outcome::handled;
}

// A :run command on a worker of its own, one run per command at a time: nothing can stop a busy run, so a run per
// press would keep a processor core each.
keys::keymap::Outcome WindowImpl::run_plugin_command(const preg::CommandRow& row) {
  // Only one run of each command id may be in flight; the id leaves the running set when the run
  // ends, in the GTK callback below.
  if (plugins_.running.contains(row.id)) throw std::runtime_error(":" + row.id + " is still running");
  TabRec* t = active();
  // The ctx is built here, on the calling thread, from the tab active at the press, or 0 with no
  // tab.
  const Value ctx = plugin_ctx(row.effects, t ? t->id : 0);
  plugins_.running.insert(row.id);
  std::weak_ptr<WindowImpl> weak = weak_from_this();
  try {
    kelp::rt::start_worker([weak, row, ctx] {
      std::optional<std::string> failure;
      try {
        // Each run gets a fresh interrupt token for its own scope.
        kelp::rt::TokenScope scope(std::make_shared<kelp::rt::InterruptToken>());
        kelp::rt::call(row.run, {ctx});
      } catch (...) {
        failure = plugins::thrown_message(kelp::rt::as_throwable(std::current_exception()));
      }
      // The id is cleared even when the window has closed, while the failure is reported only to
      // an open window.
      on_gui([weak, id = row.id, plugin = row.plugin, failure] {
        auto self = weak.lock();
        if (!self) return;
        self->plugins_.running.erase(id);
        if (failure && !self->closed_) {
          self->say(eval::console::Kind::Error, "; plugin " + plugin + ": :" + id + " failed: " + *failure);
          self->set_status("plugin " + plugin + ": :" + id + " failed: " + *failure);
        }
      });
    });
  } catch (...) {
    // If the thread can't start, the id is cleared so the command can be run again.
    plugins_.running.erase(row.id);
    throw std::runtime_error("plugin " + row.plugin + ": :" + row.id + " couldn't start: the system refused a new thread");
  }
  return keys::keymap::Outcome::handled;
}

// Does nothing before start_plugins or after release_plugins. Each hook of the point gets its own
// ctx for the given tab and effects, and the chains are called only when at least one hook exists.
void WindowImpl::fire_hooks(const std::string& point, Value event, int tab) {
  if (!plugins_.chains) return;
  const preg::Ptr reg = plugins_.live->get();
  std::vector<plugins::hooks::Hook> hooks;
  for (const preg::HookRow& row : preg::hooks(*reg, point)) hooks.push_back({row.plugin, row.fn, plugin_ctx(row.effects, tab)});
  if (!hooks.empty()) plugins_.chains->fire(point, std::move(hooks), std::move(event));
}

// Allows the run when plugins haven't started or no before-run hooks exist. Otherwise each hook
// gets the ctx from refused_ctx rather than a plugin_ctx, along with an event map of :kind, :path
// (nil for a tab without a file), :tab and :text. The verdict's lines go to the console, as system
// lines when it allows and as errors when it refuses.
bool WindowImpl::before_run_allows(const TabRec& t, std::string_view kind, const std::u32string& text) {
  if (!plugins_.chains) return true;
  const preg::Ptr reg = plugins_.live->get();
  std::vector<plugins::hooks::Hook> hooks;
  for (const preg::HookRow& row : preg::hooks(*reg, "before-run"))
    hooks.push_back({row.plugin, row.fn, plugins::hooks::refused_ctx()});
  if (hooks.empty()) return true;
  Value event = kelp::make_map({kw("kind"), kw(kind), kw("path"), t.path ? kelp::make_string(t.path->string()) : Value(),
                                kw("tab"), Value::integer(t.id), kw("text"), kelp::make_string(kelp::to_utf8(text))});
  plugins::hooks::Verdict v = plugins_.before_run.ask(std::move(hooks), std::move(event));
  for (const auto& line : v.lines) say(v.go ? eval::console::Kind::System : eval::console::Kind::Error, "; " + line);
  return v.go;
}

// Builds the plugin access handed to the MCP side. It makes the worker if the window could have
// one but has none yet, and it captures the options, the live holder and the worker now.
// options_now re-reads the disabled ids from the settings file on every call.
std::shared_ptr<const mcp::window::PluginAccess> WindowImpl::plugin_access() {
  auto access = std::make_shared<mcp::window::PluginAccess>();
  if (options_.plugins && options_.settings_path && !plugins_.worker && !closed_)
    plugins_.worker = std::make_shared<eval::evaluator::HelpWorker>();
  std::weak_ptr<WindowImpl> weak = weak_from_this();
  const pl::Options base = plugin_options();
  auto live = plugins_.live;
  auto worker = plugins_.worker;
  const std::optional<fs::path> settings = options_.settings_path;
  auto options_now = [base, settings] {
    pl::Options o = base;
    if (settings) o.disabled = disabled_ids(*settings);
    return o;
  };
  access->state = [options_now, live] {
    pl::Options o = options_now();
    return plugins::agent_tools::State{o.plugins, o.plugins_dir, live->get(), o.disabled};
  };
  access->propose = [options_now, live, worker, weak](const std::string& id, const std::string& source,
                                                      const std::string& reason) {
    pl::Options o = options_now();
    pl::Proposed p = pl::propose_check(live->get(), o, id, source, reason);
    // Without a worker, the proposal is recorded right away on the calling thread.
    if (!worker) return std::make_pair(p, pl::propose_record(live->get(), o, p));
    // Recorded on the plugin worker, after whatever step it has in hand.
    auto done = std::make_shared<std::promise<pl::Recorded>>();
    auto answer = done->get_future();
    // The second callback answers the promise with a line saying the window closed, so the get()
    // below receives a value on that path too.
    worker->submit(
        [done, live, o, p, weak] {
          pl::Recorded r = pl::propose_record(live->get(), o, p);
          on_gui([weak, lines = r.step.lines] {
            auto self = weak.lock();
            if (!self || self->closed_) return;
            std::vector<std::string> shown;
            for (const auto& l : lines) shown.push_back("; " + l);
            self->print_lines(shown);
          });
          done->set_value(std::move(r));
        },
        [done] {
          pl::Recorded r;
          r.step.lines.push_back("the window closed before the proposal was recorded");
          done->set_value(std::move(r));
        });
    // The caller's thread blocks here until the worker has recorded the proposal.
    return std::make_pair(p, answer.get());
  };
  // Builds a ctx on the GTK thread for the active tab, waiting up to EFFECT_DEADLINE_MS; a closed
  // window comes back as an exception.
  access->tool_ctx = [weak](const std::set<std::string>& effects) -> Value {
    const mcp::window::Gui gui = [](std::function<void()> f) { on_gui(std::move(f)); };
    return mcp::window::gui_call<Value>(gui, std::chrono::milliseconds(EFFECT_DEADLINE_MS), [weak, effects] {
      auto self = weak.lock();
      if (!self || self->closed_) throw std::runtime_error("the window is closed");
      TabRec* t = self->active();
      return self->plugin_ctx(effects, t ? t->id : 0);
    });
  };
  // Registers a watcher on the live registry and returns a function that unregisters it. The
  // client is notified when either side is null or the served tool definitions differ.
  access->watch = [live](std::function<void()> notify) -> std::function<void()> {
    size_t id = live->watch([notify](const preg::Ptr& before, const preg::Ptr& after) {
      // Only a change of the served tools' definitions is news to a client.
      if (!before || !after ||
          mcp::plugin_tools::definitions(*before) != mcp::plugin_tools::definitions(*after))
        notify();
    });
    return [live, id] { live->unwatch(id); };
  };
  return access;
}

// --- The plugin panels ------------------------------------------------------------------------------------------

namespace {
plugins::agent_tools::State state_of(const pl::Options& o, const preg::Ptr& reg) {
  return {o.plugins, o.plugins_dir, reg, o.disabled};
}
}  // namespace

// The Plugins and History panels follow every step while they show.
void WindowImpl::refresh_plugin_panels() {
  // Without a settings file there are no plugin panels to fill. The list's note says one of three
  // things: plugins are off, the directory holds none, or which directory is listed.
  if (!options_.settings_path) return;
  const pl::Options o = plugin_options();
  const auto state = state_of(o, plugins_.live->get());
  std::vector<PluginListPanel::Row> rows;
  for (const auto& r : plugins::agent_tools::rows(state)) rows.push_back({r.id, r.line, r.disabled});
  const std::string note = !o.plugins ? "Plugins are off in this window (--no-plugins)."
                           : rows.empty() ? "No plugins yet. A plugin is one Clojure file in " + o.plugins_dir.string() + "."
                                          : "The plugins in " + o.plugins_dir.string() + ".";
  panels_.plugin_list->show(rows, note);
  // The history panel is filled only once a plugin has been chosen for it; its title is the error,
  // a no-history note, or the plugin with its live version or "not live".
  if (!plugins_.history_id.empty()) {
    auto v = plugins::agent_tools::versions(state, plugins_.history_id);
    std::vector<std::pair<int64_t, std::string>> lines;
    for (auto& r : v.rows) lines.emplace_back(r.n, r.line);
    std::string title = v.error ? *v.error
                        : lines.empty() ? "Plugin " + plugins_.history_id + " has no history yet."
                                        : "Plugin " + plugins_.history_id + (v.live_n ? ", live v" + std::to_string(*v.live_n) : std::string(", not live")) + ":";
    panels_.plugin_history->show(title, lines);
  }
}

void WindowImpl::show_plugin_list() {
  if (!options_.settings_path) throw std::runtime_error("This window was opened without a settings file, so it has no plugins.");
  refresh_plugin_panels();
  show_panel("plugins");
}

void WindowImpl::show_plugin_history(const std::string& id) {
  plugins_.history_id = id;
  refresh_plugin_panels();
  show_panel("history");
}

void WindowImpl::history_revert(int64_t n) {
  const std::string id = plugins_.history_id;
  if (id.empty()) return;
  plugin_step([id, n](const preg::Ptr& live, const pl::Options& o) { return pl::revert(live, o, id, n); });
}

// The proposals waiting for review, read afresh each time the review opens or moves on.
void WindowImpl::show_reviews() {
  // The pending proposals are read from disk each time. An index past the end goes back to the
  // first one: after the last of three is handled at index 2, two remain and the review starts
  // again at 0. The stored hash is cleared until a new acceptable review sets it.
  if (!options_.settings_path) throw std::runtime_error("This window was opened without a settings file, so it has no plugins.");
  const pl::Options o = plugin_options();
  plugins_.pending = plugins::history::all_pending(o.plugins_dir);
  if (plugins_.review_index >= plugins_.pending.size()) plugins_.review_index = 0;
  plugins_.review_hash.reset();
  if (plugins_.pending.empty()) {
    panels_.plugin_review->show_none("No plugin proposals wait for review. Agents propose plugins through "
                                     "orrery_plugin_propose; each shows here before it can run.");
    show_panel("review");
    return;
  }
  // The index is in range here, since an empty list returned above and a too-large index was reset
  // to 0.
  const Value entry = plugins_.pending[plugins_.review_index];
  const std::string id(kelp::str_view(*kelp::get(entry, kw("id"))));
  const int64_t n = kelp::get(entry, kw("n"))->as_int();
  const auto source = plugins::history::version_source(plugins::history::dir_of(o.plugins_dir, id), n);
  plugins::review::Live live;
  const preg::Ptr reg = plugins_.live->get();
  // When the plugin is already live, the review gets its version, source, effects and the names of
  // its MCP tools to compare the proposal with.
  if (auto it = reg->plugins.find(id); it != reg->plugins.end()) {
    live.n = it->second.version;
    live.source = it->second.source;
    live.effects = preg::effects_of(it->second.definition);
    for (const auto& t : preg::mcp_tools(*reg))
      if (t.plugin == id) {
        const Value* name = kelp::get(t.def, kw("name"));
        if (name && name->is(kelp::Kind::String)) live.tools.insert(std::string(kelp::str_view(*name)));
      }
  }
  plugins::review::Review r;
  // A review that can't be built is shown as a single unacceptable line rather than failing the
  // panel.
  try {
    r = plugins::review::review(entry, id, source, live, plugins_.review_index + 1, plugins_.pending.size());
  } catch (const std::exception& e) {
    r.id = id;
    r.n = n;
    r.acceptable = false;
    r.lines = {"plugin " + id + " v" + std::to_string(n) + ": its review couldn't be built: " + e.what()};
  }
  // review_act passes this hash to pl::accept with the proposal; it stays empty when the source is
  // missing or the review isn't acceptable.
  if (source && r.acceptable) plugins_.review_hash = pl::source_hash(*source);
  const std::string title = "Plugin " + id + " v" + std::to_string(n) + ", proposed by an agent: " +
                            plugins::visible::shown(std::string(kelp::str_view(*kelp::get(entry, kw("reason")))));
  panels_.plugin_review->show(title, r.lines, r.diff, r.acceptable, plugins_.pending.size() > 1);
  show_panel("review");
}

// A stale index shows the reviews again. "next" moves on; "accept" and "reject" run as plugin
// steps and then re-read the pending list through show_reviews; any other act does nothing.
void WindowImpl::review_act(const std::string& act) {
  if (plugins_.pending.empty() || plugins_.review_index >= plugins_.pending.size()) return show_reviews();
  const Value entry = plugins_.pending[plugins_.review_index];
  const std::string id(kelp::str_view(*kelp::get(entry, kw("id"))));
  const int64_t n = kelp::get(entry, kw("n"))->as_int();
  if (act == "next") {
    ++plugins_.review_index;
    return show_reviews();
  }
  auto again = [](WindowImpl& w) { w.show_reviews(); };
  if (act == "accept") {
    set_status("Checking plugin " + id + " v" + std::to_string(n) + " before it goes live\u2026");
    auto hash = plugins_.review_hash;
    plugin_step([id, n, hash](const preg::Ptr& live, const pl::Options& o) { return pl::accept(live, o, id, n, hash); },
                again);
  } else if (act == "reject") {
    plugin_step([id, n](const preg::Ptr& live, const pl::Options& o) { return pl::reject(live, o, id, n); }, again);
  }
}

std::string WindowImpl::plugin_review_text() { return panels_.plugin_review->text(); }
std::vector<std::string> WindowImpl::plugin_list_lines() { return panels_.plugin_list->lines(); }
std::vector<std::string> WindowImpl::plugin_history_lines() { return panels_.plugin_history->lines(); }

namespace {

// One plugin evaluation as the plugin's thread waits for it.
struct EvalWaitState {
  // Everything below is written by the evaluator's callbacks and read by the waiting plugin
  // thread, always under this mutex.
  std::mutex mutex;
  std::condition_variable cv;
  // Set by on_complete once result holds the evaluation's result.
  bool done = false;
  // Set when a quiet eval starts waiting for console input.
  bool asked_input = false;
  eval::Result result;
  std::string out, err;
};

}  // namespace

// eval! (quiet: nothing at the console, no history, *1 *2 *3 *e untouched) and repl! (as if typed at the console) on
// the plugin's thread: started on the GTK thread, waited for here up to :timeout-ms, stopped on a timeout and, for
// eval!, on a read from the console.
Value WindowImpl::plugin_eval(const std::weak_ptr<WindowImpl>& weak, int tab, const std::string& code, const Value& opts,
                              bool quiet) {
  // The default is ten seconds. A nil :timeout-ms keeps it; an integer or double above 0 replaces
  // it, and a double is truncated, so 1500.7 becomes 1500.
  int64_t timeout_ms = 10000;
  if (const Value* t = kelp::is_map(opts) ? kelp::get(opts, kw("timeout-ms")) : nullptr; t && !t->is_nil()) {
    const bool positive = (t->is_int() && t->as_int() > 0) || (t->is_double() && t->as_double() > 0);
    if (!positive) throw_sentence(":timeout-ms must be a positive number of milliseconds");
    timeout_ms = t->is_int() ? t->as_int() : static_cast<int64_t>(t->as_double());
  }
  auto state = std::make_shared<EvalWaitState>();
  const mcp::window::Gui gui = [](std::function<void()> f) { on_gui(std::move(f)); };
  // Runs f on the GTK thread, waiting up to EFFECT_DEADLINE_MS, and turns any failure into a Kelp
  // exception for the plugin.
  auto on_window = [&](std::function<void(WindowImpl&)> f) {
    try {
      mcp::window::gui_call<bool>(gui, std::chrono::milliseconds(EFFECT_DEADLINE_MS), [weak, f] {
        auto self = weak.lock();
        if (!self || self->closed_) throw std::runtime_error("the window is closed");
        f(*self);
        return true;
      });
    } catch (const std::exception& e) {
      throw_sentence(e.what());
    }
  };
  // The tab, the runtime, its Kelp profile and whether it is already evaluating are all checked on
  // the GTK thread, where that state lives.
  on_window([&](WindowImpl& w) {
    auto i = w.index_of(tab);
    if (!i) throw std::runtime_error("that tab was closed");
    if (!w.rt_.ev) throw std::runtime_error("the window has no runtime");
    if (!w.rt_.sel.profile || w.rt_.sel.profile->id != "kelp")
      throw std::runtime_error(std::string(quiet ? "eval!" : "repl!") + " runs only in a Kelp runtime");
    if (w.rt_.ev->is_evaluating()) throw std::runtime_error("the REPL is busy");
    // The tap gathers stdout and stderr separately and wakes the waiter on completion.
    auto tap = std::make_shared<AgentTap>();
    tap->on_output = [state](eval::OutputKind kind, std::string_view text) {
      std::lock_guard lock(state->mutex);
      (kind == eval::OutputKind::Err ? state->err : state->out).append(text);
    };
    tap->on_complete = [state](const eval::Result& r) {
      std::lock_guard lock(state->mutex);
      state->result = r;
      state->done = true;
      state->cv.notify_all();
    };
    std::optional<std::string> busy;
    // A quiet eval goes straight to the evaluator with the tab's text as its namespace source and
    // reports input waits. repl! goes through eval_entry, as the console would.
    if (quiet) {
      eval::evaluator::EvalOptions o;
      o.quiet = true;
      o.ns_source = w.tabs_.all[*i].editor->text();
      o.on_output = tap->on_output;
      o.on_complete = tap->on_complete;
      o.on_wait_input = [state](bool waiting) {
        if (!waiting) return;
        std::lock_guard lock(state->mutex);
        state->asked_input = true;
        state->cv.notify_all();
      };
      busy = w.rt_.ev->eval(code, std::move(o));
    } else {
      busy = w.eval_entry(code, eval::evaluator::OWNER_REPL, true, std::nullopt, std::nullopt, tap);
    }
    if (busy) throw std::runtime_error("the REPL is busy");
  });
  std::unique_lock lock(state->mutex);
  // The wait ends on completion, on the deadline, or, for eval! only, when the evaluation asks for
  // input.
  const bool settled = state->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                          [&] { return state->done || (quiet && state->asked_input); });
  // Anything short of completion stops the evaluator on the GTK thread. The message names console
  // input only when the wait ended early on an input request; otherwise it names the timeout.
  if (!state->done) {
    const bool input = state->asked_input;
    lock.unlock();
    on_window([](WindowImpl& w) {
      if (w.rt_.ev) w.rt_.ev->stop();
    });
    throw_sentence(settled && input ? "the eval asked for console input, so it was stopped"
                                    : "the eval took longer than " + std::to_string(timeout_ms) + " ms and was stopped");
  }
  // The answer has :out, :err for eval! only, and :value as the printed result. A failed
  // evaluation has a nil :value and an :error, which is the notice text for a Notice and the
  // console's error text otherwise.
  const eval::Result r = state->result;
  std::vector<Value> kv{kw("out"), kelp::make_string(state->out)};
  if (quiet) kv.insert(kv.end(), {kw("err"), kelp::make_string(state->err)});
  if (r.status == eval::Status::Ok) {
    kv.insert(kv.end(), {kw("value"), kelp::make_string(r.printed)});
  } else {
    kv.insert(kv.end(), {kw("value"), Value(), kw("error"),
                         kelp::make_string(r.status == eval::Status::Notice ? r.text : eval::console::error_text(r))});
  }
  return kelp::make_map(kv);
}

// A plugin command's ctx: its declared effects, the implementations of only those, and the tab active when it
// started. Each implementation hops to the GTK thread and waits for it up to a deadline; a turn that missed it is
// abandoned and does nothing later.
Value WindowImpl::plugin_ctx(const std::set<std::string>& effects, int tab) {
  plugins::api::install();
  std::weak_ptr<WindowImpl> weak = weak_from_this();
  const mcp::window::Gui gui = [](std::function<void()> f) { on_gui(std::move(f)); };
  // Runs f against the window on the GTK thread; a failure comes back as the plugin's exception.
  auto on_window = [weak, gui](std::function<Value(WindowImpl&)> f) -> Value {
    try {
      return mcp::window::gui_call<Value>(gui, std::chrono::milliseconds(EFFECT_DEADLINE_MS), [weak, f] {
        auto self = weak.lock();
        if (!self || self->closed_) throw std::runtime_error("the window is closed");
        return f(*self);
      });
    } catch (const kelp::rt::Thrown&) {
      throw;
    } catch (const std::exception& e) {
      throw_sentence(e.what());
    }
  };
  // The tab id comes from the ctx the plugin passes back as the first argument, 0 when it's
  // missing.
  auto tab_of = [](const Value& ctx) {
    const Value* t = kelp::get(ctx, plugins::api::tab_key());
    return t && t->is_int() ? static_cast<int>(t->as_int()) : 0;
  };
  auto editor_of = [](WindowImpl& w, int id) -> std::shared_ptr<Editor> {
    auto i = w.index_of(id);
    if (!i) throw std::runtime_error("that tab was closed");
    return w.tabs_.all[*i].editor;
  };
  // A non-string argument is taken as empty text.
  auto text_arg = [](const Value& v) { return std::string(v.is(kelp::Kind::String) ? kelp::str_view(v) : ""); };
  std::vector<Value> impl;
  // Each effect function is a native with an exact arity, put into impl as a keyword followed by
  // its function, which is the flat key/value list that make_map takes below.
  auto add = [&](const char* name, int arity, std::function<Value(kelp::rt::Args)> body) {
    impl.push_back(kw(name));
    impl.push_back(kelp::rt::make_native(std::string("orrery.plugin/") + name, arity, arity, std::move(body)));
  };
  // Only the effects the command declared get implementations, so an undeclared effect has no
  // entry in the impl map.
  if (effects.contains("console")) {
    add("print!", 2, [on_window, text_arg](kelp::rt::Args a) {
      std::string s = text_arg(a[1]);
      return on_window([s](WindowImpl& w) {
        // A newline is added only when the text lacks one, so "hi" and "hi\n" print the same line.
        w.say(eval::console::Kind::Out, s.ends_with("\n") ? s : s + "\n");
        return Value();
      });
    });
    add("status!", 2, [on_window, text_arg](kelp::rt::Args a) {
      std::string s = text_arg(a[1]);
      return on_window([s](WindowImpl& w) {
        w.set_status(s);
        return Value();
      });
    });
  }
  if (effects.contains("buffer")) {
    add("buffer-text", 1, [on_window, tab_of, editor_of](kelp::rt::Args a) {
      int id = tab_of(a[0]);
      return on_window([id, editor_of](WindowImpl& w) { return kelp::make_string(editor_of(w, id)->text()); });
    });
    add("replace-text!", 2, [on_window, tab_of, editor_of, text_arg](kelp::rt::Args a) {
      int id = tab_of(a[0]);
      std::u32string text = kelp::to_u32(text_arg(a[1]));
      return on_window([id, editor_of, text](WindowImpl& w) {
        auto ed = editor_of(w, id);
        text::Snapshot s = ed->snapshot();
        text::EditOp op;
        // A single edit replaces the whole text, and the caret is kept where it was but clamped to
        // the new length. For example, a caret at 40 with a new text of 10 characters ends at 10.
        op.edits.push_back({0, static_cast<text::Offset>(s.text.size()), text});
        op.caret = std::min<text::Offset>(s.caret, static_cast<text::Offset>(text.size()));
        if (!ed->apply_op(op)) throw std::runtime_error("the text couldn't be replaced");
        return Value();
      });
    });
    add("open!", 2, [on_window, text_arg](kelp::rt::Args a) {
      fs::path path = text_arg(a[1]);
      return on_window([path](WindowImpl& w) {
        // A relative path is resolved against the window's root, or the current directory when
        // there is none. open_file returns a reason on failure, and the result is the id of the
        // tab active after opening.
        fs::path p = path.is_absolute() ? path : w.root().value_or(fs::current_path()) / path;
        if (auto why = w.open_file(p)) throw std::runtime_error(*why);
        TabRec* t = w.active();
        return Value::integer(t ? t->id : 0);
      });
    });
  }
  if (effects.contains("eval")) {
    // eval! and repl! take the ctx, the code and an options map, in that order; both block the
    // plugin's thread until the evaluation settles.
    add("eval!", 3, [weak, tab_of, text_arg](kelp::rt::Args a) {
      return plugin_eval(weak, tab_of(a[0]), text_arg(a[1]), a[2], true);
    });
    add("repl!", 3, [weak, tab_of, text_arg](kelp::rt::Args a) {
      return plugin_eval(weak, tab_of(a[0]), text_arg(a[1]), a[2], false);
    });
  }
  // The ctx map holds the declared effects as a set of keywords, the implementation map and the
  // tab id.
  return kelp::make_map({plugins::api::effects_key(),
                         [&] {
                           Value set = kelp::make_set({});
                           for (const auto& e : effects) set = kelp::set_conj(set, kw(e));
                           return set;
                         }(),
                         plugins::api::impl_key(), kelp::make_map(impl), plugins::api::tab_key(), Value::integer(tab)});
}

}  // namespace orrery::gtk
