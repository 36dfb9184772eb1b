// The command and key glue: the contexts the window's and editors' commands run with, the key handlers, the command
// tables, Describe Key, the key hints and the live key layers.
#include "orrery/gtk/window/shell.hpp"

#include <set>
#include <utility>

#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/print/printer.hpp"
#include "orrery/eval/console.hpp"
#include "orrery/gtk/buffer.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/gtk/editor_help.hpp"
#include "orrery/gtk/find_bar.hpp"
#include "orrery/app/text_file.hpp"
#include "orrery/gtk/dialogs.hpp"
#include "orrery/ui/slow_events.hpp"
#include "orrery/gtk/parts/file_tree.hpp"
#include "orrery/gtk/gutter.hpp"
#include "orrery/gtk/menu_bar.hpp"
#include "orrery/gtk/palette_view.hpp"
#include "orrery/keys/command_registry.hpp"
#include "orrery/keys/describe.hpp"
#include "orrery/keys/hints.hpp"
#include "orrery/keys/key_seq.hpp"
#include "orrery/keys/live_keys.hpp"
#include "orrery/keys/palette.hpp"
#include "orrery/text/commands.hpp"
#include "orrery/text/edit.hpp"
#include "orrery/text/format.hpp"
#include "orrery/text/structural.hpp"
#include "orrery/ui/parts.hpp"
#include "orrery/ui/tabs.hpp"

namespace fs = std::filesystem;

namespace orrery::gtk {

namespace {

// The functions of the window's context that only say what this window doesn't have yet.
constexpr std::pair<const char*, const char*> LACKING[] = {
    {"tab-back-fn", "Going back to the previous tab"},
    {"move-part-fn", "Moving panels"},
};

}  // namespace

// The window's keys: the live window bindings, dispatched through the command registry with this window's
// functions. Commands whose parts are not in this window yet say so on the status line. Every key but a lone
// modifier goes into the recent keys; Describe Key takes the next one for itself.
int WindowImpl::handle_window_key(guint keyval, GdkModifierType state) {
  namespace cr = keys::command_registry;
  // The keyval is lowercased before matching, so a letter typed with Shift is looked up by its
  // lowercase keyval, with Shift still carried in the state bits.
  const keys::keymap::Key key{gdk_keyval_to_lower(keyval), static_cast<uint32_t>(state), std::nullopt};
  const bool modifier = keys::describe::is_modifier_key(keyval);
  const std::string_view os = keys::key_seq::os_name();
  const char32_t unicode = gdk_keyval_to_unicode(keyval);
  // gdk_keyval_to_unicode answers 0 for a key with no character, such as F5; that becomes an empty
  // optional, so the recent-keys entry records no character.
  const auto unicode_of = unicode ? std::optional<char32_t>(unicode) : std::nullopt;
  // Modifiers are skipped here, so pressing Ctrl on the way to Ctrl+K does not use up the pending
  // Describe Key; the next real chord is described instead of run. It answers 1, the code the
  // registry gives when a command ran.
  if (cmds_.describe_pending && !modifier) {
    cmds_.describe_pending = false;
    describe_key(key);
    // The described key is recorded as having run help/describe-key, not whatever it is bound to.
    keys::describe::remember(cmds_.recent_keys, keys::describe::recent_entry(key, "help/describe-key", os, unicode_of));
    return 1;
  }
  cr::HandlerOptions o;
  o.bindings = &cmds_.live["window"];
  o.commands = &cmds_.window_table;
  o.plugin_commands = cmds_.plugin_table;
  // The context is built again for every key; its functions hold only a weak pointer to the
  // window.
  o.ctx = std::make_shared<const cr::Ctx>(window_ctx());
  o.os = os;
  // Cleared so that, after the answer, a non-empty key_command means a recorded command set it
  // during this key.
  cmds_.key_command.clear();
  cr::Answer a = cr::window_answer(key, o);
  if (!a.report.empty()) set_status(a.report);
  if (!modifier) {
    std::optional<std::string> ran;
    // A command name is recorded only when the registry answers 1 and a recorded wrapper set
    // key_command. A key passed on or left unbound is remembered with no command;
    // handle_editor_key may fill that in later.
    if (a.code == 1 && !cmds_.key_command.empty()) ran = cmds_.key_command;
    keys::describe::remember(cmds_.recent_keys, keys::describe::recent_entry(key, ran, os, unicode_of));
  }
  return a.code;
}

// The functions the window's commands and conditions call, read when they run.
keys::command_registry::Ctx WindowImpl::window_ctx() {
  using kelp::Value;
  // The result holds weak pointers only, so a context outliving its window turns every function
  // into a no-op.
  keys::command_registry::Ctx c;
  auto weak = weak_from_this();
  // act registers a no-argument thunk that runs f on the window if it still exists and answers
  // nil. It captures c by reference, so it is only used while this function runs.
  auto act = [&c, weak](std::string key, std::function<void(WindowImpl&)> f) {
    c.set_thunk(std::move(key), [weak, f] {
      if (auto self = weak.lock()) f(*self);
      return Value();
    });
  };
  act("run-fn", [](WindowImpl& w) { w.run(); });
  act("stop-fn", [](WindowImpl& w) { w.stop(); });
  act("open-fn", [](WindowImpl& w) { w.open_dialog(); });
  act("save-fn", [](WindowImpl& w) { w.save(); });
  act("save-as-fn", [](WindowImpl& w) { w.save_as(); });
  act("close-fn", [](WindowImpl& w) { w.close_active_tab(); });
  act("quit-fn", [](WindowImpl& w) { w.request_close(); });
  act("new-tab-fn", [](WindowImpl& w) { w.new_tab(); });
  act("run-selection-fn", [](WindowImpl& w) { w.run_selection(); });
  act("run-changed-fn", [](WindowImpl& w) { w.run_changed(); });
  act("show-frames-fn", [](WindowImpl& w) { w.show_frames(); });
  act("locals-mode-fn", [](WindowImpl& w) { w.toggle_debug_mode(); });
  act("toggle-breakpoint-fn", [](WindowImpl& w) {
    TabRec* t = w.active();
    if (!t) return;
    GtkTextBuffer* buf = t->editor->buffer();
    GtkTextIter at = iter_at(buf, gtk::caret(buf));
    w.toggle_breakpoint(t->id, gtk_text_iter_get_line(&at) + 1);
  });
  act("break-fn", [](WindowImpl& w) { w.toggle_break_on_error(); });
  act("continue-fn", [](WindowImpl& w) { w.continue_pause(); });
  using StepMode = eval::evaluator::Breakpoints::StepMode;
  act("step-fn", [](WindowImpl& w) { w.step_pause(StepMode::Step); });
  act("step-over-fn", [](WindowImpl& w) { w.step_pause(StepMode::Over); });
  act("step-out-fn", [](WindowImpl& w) { w.step_pause(StepMode::Out); });
  using Verb = eval::results::Verb;
  act("result-copy-fn", [](WindowImpl& w) { w.result_verb(Verb::Copy); });
  act("result-define-fn", [](WindowImpl& w) { w.result_verb(Verb::Define); });
  act("result-jump-fn", [](WindowImpl& w) { w.result_verb(Verb::Jump); });
  act("result-doc-fn", [](WindowImpl& w) { w.result_verb(Verb::Doc); });
  act("result-open-location-fn", [](WindowImpl& w) { w.result_verb(Verb::OpenLocation); });
  act("inspect-last-fn", [](WindowImpl& w) { w.inspect_start("start", kelp::Value()); });
  act("inspect-form-fn", [](WindowImpl& w) { w.inspect_form(); });
  act("close-inspector-fn", [](WindowImpl& w) { w.hide_panel(); });
  act("result-inspect-fn", [](WindowImpl& w) { w.result_verb(Verb::Inspect); });
  act("line-counts-fn", [](WindowImpl& w) { w.toggle_line_counts(); });
  act("clear-line-counts-fn", [](WindowImpl& w) { w.clear_line_counts(); });
  act("processes-show-fn", [](WindowImpl& w) { w.show_processes(); });
  act("locations-uses-fn", [](WindowImpl& w) { w.list_places(false, false); });
  act("locations-project-usages-fn", [](WindowImpl& w) { w.list_places(true, false); });
  act("locations-definitions-fn", [](WindowImpl& w) { w.list_places(true, true); });
  act("compare-head-fn", [](WindowImpl& w) { w.compare_with("head"); });
  act("compare-disk-fn", [](WindowImpl& w) { w.compare_with("disk"); });
  act("compare-last-run-fn", [](WindowImpl& w) { w.compare_with("last-run"); });
  act("compare-form-head-fn", [](WindowImpl& w) { w.compare_with("head", true); });
  act("compare-form-disk-fn", [](WindowImpl& w) { w.compare_with("disk", true); });
  act("compare-form-last-run-fn", [](WindowImpl& w) { w.compare_with("last-run", true); });
  act("compare-take-fn", [](WindowImpl& w) { w.compare_take(); });
  // This function takes an argument: the first must be an integer, cast to int. A missing or
  // non-integer argument does nothing.
  c.set("locations-step-fn", [weak](std::span<const Value> args) -> Value {
    if (auto self = weak.lock(); self && !args.empty() && args[0].is_int())
      self->locations_step(static_cast<int>(args[0].as_int()));
    return Value();
  });
  act("trace-toggle-fn", [](WindowImpl& w) { w.toggle_trace(); });
  act("trace-show-fn", [](WindowImpl& w) { w.trace_command("show"); });
  act("trace-clear-fn", [](WindowImpl& w) { w.trace_command("clear"); });
  act("trace-untrace-all-fn", [](WindowImpl& w) { w.trace_command("untrace-all"); });
  act("instrument-tab-fn", [](WindowImpl& w) { w.instrument_tab(true); });
  act("uninstrument-tab-fn", [](WindowImpl& w) { w.instrument_tab(false); });
  act("clear-breakpoints-fn", [](WindowImpl& w) {
    if (TabRec* t = w.active(); t && t->gutter) t->gutter->clear();
    w.set_status("Breakpoints cleared in this tab");
  });
  c.set("panel-focus-fn", [weak](std::span<const Value> args) -> Value {
    auto self = weak.lock();
    // The keyword's name becomes the panel name passed to show_panel; any other argument is
    // ignored.
    if (self && !args.empty() && kelp::is_keyword(args[0]))
      self->show_panel(std::string(args[0].as<kelp::Keyword>().name()));
    return Value();
  });
  act("clear-console-fn", [](WindowImpl& w) { w.console_->clear_output(); });
  act("clear-last-fn", [](WindowImpl& w) { w.console_->clear_last_output(); });
  act("theme-cycle-fn", [](WindowImpl& w) { w.cycle_theme(); });
  c.set("zoom-fn", [weak](std::span<const Value> args) {
    auto self = weak.lock();
    if (!self || args.empty()) return Value();
    // The argument is compared by its printed form: ":in" zooms in, ":out" zooms out, and anything
    // else, such as :reset or 0, resets. The new size is computed from the current prefs_.font_px.
    const std::string how = kelp::pr_str(args[0]);
    const text::ZoomDirection d = how == ":in"    ? text::ZoomDirection::In
                                  : how == ":out" ? text::ZoomDirection::Out
                                                  : text::ZoomDirection::Reset;
    self->zoom_to(text::zoom(self->prefs_.font_px, d));
    return Value();
  });
  c.set("step-tab-fn", [weak](std::span<const Value> args) {
    auto self = weak.lock();
    // An empty tab list is skipped, so cycle_index never gets a count of zero. The step is the
    // signed integer argument, applied from the active index.
    if (self && !args.empty() && args[0].is_int() && !self->tabs_.all.empty()) {
      self->select_tab(ui::tabs::cycle_index(self->active_index(), args[0].as_int(), self->tabs_.all.size()));
    }
    return Value();
  });
  c.set("digit-tab-fn", [weak](std::span<const Value> args) {
    auto self = weak.lock();
    if (self && !args.empty() && args[0].is_int()) {
      // index_for_digit may answer nothing for a digit with no tab, and then no tab is selected.
      if (auto i = ui::tabs::index_for_digit(static_cast<int>(args[0].as_int()), self->tabs_.all.size()))
        self->select_tab(*i);
    }
    return Value();
  });
  c.set_thunk("evaluating?", [weak] {
    auto self = weak.lock();
    // False when there is no window or no evaluator, as well as when the evaluator is idle.
    return Value::boolean(self && self->rt_.ev && self->rt_.ev->is_evaluating());
  });
  act("toggle-focus-fn", [](WindowImpl& w) {
    GtkWidget* console_view = GTK_WIDGET(w.console_->view());
    // Focus moves to the active editor when the console has it, and to the console otherwise.
    if (gtk_widget_has_focus(console_view)) {
      if (auto ed = w.active_editor()) ed->focus();
    } else {
      w.console_->focus();
    }
  });
  // What this window does not have yet answers a sentence on the status line.
  for (const auto& [key, what] : LACKING) {
    // These functions are registered, so has() is true for them. That is why build_commands also
    // checks LACKING to treat them as absent.
    c.set(key, [what](std::span<const Value>) -> Value {
      throw std::runtime_error(std::string(what) + " isn't available in this window yet.");
    });
  }
  c.set("parinfer-fn", [weak](std::span<const Value> args) -> Value {
    auto self = weak.lock();
    if (!self || args.empty() || !kelp::is_keyword(args[0])) return Value();
    std::string choice(args[0].as<kelp::Keyword>().name());
    // The keyword :next-mode is passed as "next"; every other keyword name is passed unchanged to
    // choose_parinfer.
    self->choose_parinfer(choice == "next-mode" ? "next" : choice);
    return Value();
  });
  // The active tab's find bar. Stepping with the bar closed opens it, so the menu's Find Next always does something.
  auto with_find = [&act](std::string key, std::function<void(FindBar&)> f) {
    act(std::move(key), [f](WindowImpl& w) {
      if (TabRec* t = w.active(); t && t->find) f(*t->find);
    });
  };
  with_find("open-find-fn", [](FindBar& b) { b.open(false); });
  with_find("open-replace-fn", [](FindBar& b) { b.open(true); });
  // On a closed bar, Find Next opens plain Find without moving to a match; only an open bar steps.
  with_find("find-next!", [](FindBar& b) { b.is_open() ? b.next() : b.open(false); });
  with_find("find-prev!", [](FindBar& b) { b.is_open() ? b.previous() : b.open(false); });
  c.set_thunk("find-bar-key!", [weak] {
    auto self = weak.lock();
    // The bar is closed only if it has focus, yet the thunk always answers :handled.
    if (TabRec* t = self ? self->active() : nullptr; t && t->find && t->find->has_focus()) t->find->close();
    return kelp::keyword("handled");
  });
  c.set_thunk("find-bar-navigable?", [weak] {
    auto self = weak.lock();
    TabRec* t = self ? self->active() : nullptr;
    return Value::boolean(t && t->find && t->find->is_open());
  });
  c.set_thunk("find-bar-focused?", [weak] {
    auto self = weak.lock();
    TabRec* t = self ? self->active() : nullptr;
    return Value::boolean(t && t->find && t->find->has_focus());
  });
  act("open-palette-fn", [](WindowImpl& w) { w.open_palette(); });
  act("prefs-open-fn", [](WindowImpl& w) { w.open_prefs(); });
  act("layout-save-fn", [](WindowImpl& w) { w.save_layout(); });
  act("layout-forget-fn", [](WindowImpl& w) {
    w.save_setting("layouts", kelp::Value());
    w.set_status("Forgot the saved layouts");
  });
  act("open-keys-file-fn", [](WindowImpl& w) { w.open_keys_file(); });
  act("reload-keys-fn", [](WindowImpl& w) { w.reload_keys(true); });
  act("describe-key-fn", [](WindowImpl& w) {
    w.say(eval::console::Kind::System, std::string(keys::describe::PRESS_LINE));
    // Setting this makes handle_window_key describe the next non-modifier key instead of running
    // it.
    w.cmds_.describe_pending = true;
  });
  act("key-bindings-fn", [](WindowImpl& w) {
    // all_table covers the window, editor and console commands, so the listing spans every scope.
    // Plugin commands are not included.
    w.print_lines(keys::describe::binding_lines(w.cmds_.live, w.cmds_.all_table, keys::key_seq::os_name()));
  });
  act("recent-keys-fn", [](WindowImpl& w) { w.print_lines(keys::describe::recent_lines(w.cmds_.recent_keys)); });
  act("hints-toggle-fn", [](WindowImpl& w) {
    // update_hint runs after the flip, so the label clears at once when hints go off.
    w.cmds_.hints_on = !w.cmds_.hints_on;
    w.update_hint();
    w.set_status(w.cmds_.hints_on ? "Key hints on" : "Key hints off");
  });
  act("reset-toggle-fn", [](WindowImpl& w) { w.toggle_reset_on_run(); });
  c.set_thunk("close-popovers-fn", [weak] {
    auto self = weak.lock();
    // Palette, help popup and menu popover are each closed if open. The answer is true when any of
    // them closed.
    bool closed = self && self->palette_->close();
    if (self) {
      if (TabRec* t = self->active(); t && t->help && t->help->close()) closed = true;
      if (GtkWidget* menu = self->menu_bar_->popover(); menu && gtk_widget_get_visible(menu)) {
        gtk_popover_popdown(GTK_POPOVER(menu));
        closed = true;
      }
    }
    return Value::boolean(closed);
  });
  c.set_thunk("entry-focused?", [weak] {
    auto self = weak.lock();
    return Value::boolean(self && self->palette_->entry_focused());
  });
  c.set_thunk("breakpoint-paused?", [weak] {
    auto self = weak.lock();
    return Value::boolean(self && self->breakpoint_paused());
  });
  c.set_thunk("inspector-focused?", [weak] {
    auto self = weak.lock();
    return Value::boolean(self && self->inspector_focused());
  });
  act("slow-events-fn", [](WindowImpl& w) { w.print_lines(ui::slow_events::report_lines(*ui::slow_events::current())); });
  act("save-slow-events-fn", [](WindowImpl& w) {
    FileRequest req;
    req.mode = FileMode::Save;
    if (auto r = w.root()) req.folder = r->string();
    req.suggested_name = "orrery-slow-events.txt";
    // The dialog answers later, so the callback takes its own weak pointer. A closed window or a
    // cancelled dialog (no path) does nothing.
    file_dialog(w.window_, req, [weak = w.weak_from_this()](FileResult r) {
      auto self = weak.lock();
      if (!self || !r.path) return;
      // Taken when the file is chosen, so the report holds what happened up to the moment it is saved.
      const std::string text = ui::slow_events::file_text(*ui::slow_events::current());
      // save answers a problem text on failure and nothing on success.
      if (auto problem = app::text_file::save(*r.path, text))
        self->say(eval::console::Kind::Error, "; couldn't save the slow events to " + *r.path + ": " + *problem);
      else
        self->say(eval::console::Kind::System, "; Saved the slow events to " + *r.path);
    });
  });
  act("locations-find-in-project-fn", [](WindowImpl& w) { w.find_in_project(); });
  act("locations-matches-fn", [](WindowImpl& w) { w.list_matches(); });
  act("line-numbers-fn", [](WindowImpl& w) { w.toggle_line_numbers(); });
  act("toggle-tree-fn", [](WindowImpl& w) { w.show_tree(!w.tree_shown(), true); });
  // The tree-keys sub-context is only added when this window has a file tree.
  if (tree_) {
    keys::command_registry::Ctx tree;
    tree.set_thunk("focused?", [weak] {
      auto self = weak.lock();
      return Value::boolean(self && self->tree_shown() && self->tree_->has_focus());
    });
    tree.set_thunk("leave!", [weak] {
      auto self = weak.lock();
      if (auto ed = self ? self->active_editor() : nullptr) ed->focus();
      return Value();
    });
    tree.set_thunk("menu-open?", [weak] {
      auto self = weak.lock();
      return Value::boolean(self && self->tree_->menu_open());
    });
    tree.set_thunk("close-menu!", [weak] {
      if (auto self = weak.lock()) self->tree_->close_menu();
      return Value();
    });
    c.set_sub("tree-keys", std::move(tree));
  }
  // Terminals, Time Form and test runs.
  act("terminal-show-fn", [](WindowImpl& w) { w.terminal_show(); });
  act("terminal-new-fn", [](WindowImpl& w) { w.terminal_new(); });
  act("open-terminal-fn", [](WindowImpl& w) { w.open_external_terminal(); });
  c.set_thunk("terminal-focused?", [weak] {
    auto self = weak.lock();
    return Value::boolean(self && self->terminal_focused());
  });
  act("time-form-fn", [](WindowImpl& w) { w.time_form(); });
  act("test-run-file-fn", [](WindowImpl& w) { w.run_tests(false); });
  act("test-run-caret-fn", [](WindowImpl& w) { w.run_tests(true); });
  // The Reader panel.
  act("docs-show-fn", [](WindowImpl& w) { w.docs_show(); });
  act("docs-bookmark-fn", [](WindowImpl& w) { w.docs_bookmark(); });
  act("docs-bookmarks-fn", [](WindowImpl& w) { w.docs_bookmarks(); });
  act("docs-guide-fn", [](WindowImpl& w) { w.docs_guide(); });
  // Plugins.
  act("reload-plugins-fn", [](WindowImpl& w) { w.reload_plugins(); });
  act("plugins-list-fn", [](WindowImpl& w) { w.show_plugin_list(); });
  act("review-proposals-fn", [](WindowImpl& w) { w.show_reviews(); });
  // Change sets.
  act("change-set-make-fn", [](WindowImpl& w) { w.change_set_make(); });
  act("change-set-list-fn", [](WindowImpl& w) { w.change_set_browse(); });
  // Worlds.
  act("world-save-fn", [](WindowImpl& w) { w.world_save(); });
  act("world-restore-fn", [](WindowImpl& w) { w.world_restore(); });
  act("world-restore-earlier-fn", [](WindowImpl& w) { w.world_restore_earlier(); });
  keys::command_registry::Ctx source;
  // The source view is never reported as focused in this window.
  source.set_thunk("focused?", [] { return Value::boolean(false); });
  source.set_thunk("jump-back!", [weak] {
    auto self = weak.lock();
    // Answers whether jump_back had somewhere to go.
    return Value::boolean(self && self->jump_back());
  });
  c.set_sub("source-keys", std::move(source));
  return c;
}

// The functions the editor's commands call, for one editor.
keys::command_registry::Ctx WindowImpl::editor_ctx(const std::shared_ptr<Editor>& ed) {
  namespace cr = keys::command_registry;
  using kelp::Value;
  cr::Ctx c;
  std::weak_ptr<WindowImpl> weak = weak_from_this();
  // Both pointers are weak, so a context kept past its editor or window answers false or does
  // nothing.
  std::weak_ptr<Editor> we = ed;
  // apply runs the text operation on a fresh snapshot and hands the result to the editor. It
  // answers true only when the editor still exists and apply_op reports that the edit was made.
  auto apply = [&c, we](std::string key, std::function<std::optional<text::EditOp>(const text::Snapshot&)> op) {
    c.set_thunk(std::move(key), [we, op] {
      auto e = we.lock();
      return Value::boolean(e && e->apply_op(op(e->snapshot())));
    });
  };
  apply("toggle-comment!", [](const text::Snapshot& s) { return toggle_comment(s); });
  apply("indent!", [](const text::Snapshot& s) { return indent(s); });
  apply("unindent!", [](const text::Snapshot& s) { return unindent(s); });
  c.set_thunk("redo!", [we] {
    auto e = we.lock();
    // False for a vanished or read-only editor, or when the buffer has nothing to redo.
    if (!e || e->is_read_only() || !gtk_text_buffer_get_can_redo(e->buffer())) return Value::boolean(false);
    gtk_text_buffer_redo(e->buffer());
    return Value::boolean(true);
  });
  // The formats' text is already what Parinfer would make it, so it lands with the Parinfer hook skipped.
  for (const bool all : {true, false}) {
    c.set_thunk(all ? "format-all!" : "format-selection!", [weak, we, all] {
      auto self = weak.lock();
      auto e = we.lock();
      if (!self || !e) return Value::boolean(false);
      const text::Snapshot snap = e->snapshot();
      const text::FormatOptions o = self->format_options(e);
      // apply_op_plain is the path that skips the Parinfer hook; a refused edit answers false and
      // does not scroll.
      if (!e->apply_op_plain(all ? text::format_all_op(snap, o) : text::format_selection_op(snap, o)))
        return Value::boolean(false);
      // Scrolled to the caret now, and once more when idle: the first scroll may use estimated line heights.
      auto scroll = [we] {
        if (auto ed = we.lock(); ed && ed->view())
          gtk_text_view_scroll_to_mark(ed->view(), gtk_text_buffer_get_insert(ed->buffer()), 0, FALSE, 0, 0);
      };
      scroll();
      // The idle callback answers false, so it runs once.
      idle_add([scroll] {
        scroll();
        return false;
      });
      return Value::boolean(true);
    });
  }
  c.set_thunk("run-form!", [weak] {
    if (auto self = weak.lock()) self->run_form();
    return Value();
  });
  c.set_thunk("writable?", [we] {
    auto e = we.lock();
    return Value::boolean(e && !e->is_read_only());
  });
  // Always false.
  c.set_thunk("preedit-active?", [] { return Value::boolean(false); });
  // help binds an EditorHelp member function. The thunk answers false when the window, the editor
  // or its help is gone, and otherwise returns what the action answers.
  auto help = [&c, weak, we](std::string key, bool (EditorHelp::*action)()) {
    c.set_thunk(std::move(key), [weak, we, action] {
      auto self = weak.lock();
      auto e = we.lock();
      std::shared_ptr<EditorHelp> h = self && e ? self->help_of(e) : nullptr;
      return Value::boolean(h && (h.get()->*action)());
    });
  };
  // A structural operation by name, in Paren mode whatever the tab's mode; a kill or Copy Form also fills the
  // clipboard. Expand and Shrink Selection keep their history only while nothing else moves the selection.
  c.set("paredit!", [we](std::span<const Value> args) -> Value {
    auto e = we.lock();
    // The argument must be a string naming the operation; anything else answers false without
    // error.
    if (!e || args.empty() || !args[0].is(kelp::Kind::String)) return Value::boolean(false);
    const std::string_view name = kelp::str_view(args[0]);
    const text::structural::Operation* op = text::structural::find_operation(name);
    // An unknown name is an error, not a false answer.
    if (!op) throw std::runtime_error("There is no structural edit named " + std::string(name) + ".");
    // Any operation other than Expand or Shrink Selection clears their shared history first.
    if (name != "expand-selection" && name != "shrink-selection") text::structural::forget_selection();
    std::optional<text::structural::Result> r = op->run(e->snapshot());
    // The operation may find nothing to do at the caret, and then it answers false.
    if (!r) return Value::boolean(false);
    const bool applied = e->apply_structural_op(r->op);
    // A kill the editor refused (read-only) copies nothing, so the clipboard never holds text still in place.
    if (r->copy && e->view() && (applied || r->op.edits.empty())) {
      const std::string copied = kelp::to_utf8(*r->copy);
      gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(e->view())), copied.c_str());
    }
    return Value::boolean(applied);
  });
  help("complete!", &EditorHelp::complete);
  help("quick-doc!", &EditorHelp::quick_doc);
  help("jump!", &EditorHelp::jump);
  help("rename!", &EditorHelp::rename);
  return c;
}

// The editor's keys: the live editor bindings through the registry, with the editor's own functions. The typing
// stages run after this in the editor itself.
int WindowImpl::handle_editor_key(const std::shared_ptr<Editor>& ed, guint keyval, GdkModifierType state) {
  namespace cr = keys::command_registry;
  cr::HandlerOptions o;
  o.bindings = &cmds_.live["editor"];
  o.commands = &cmds_.editor_table;
  o.plugin_commands = cmds_.plugin_table;
  // The context is built for this editor on every key.
  o.ctx = std::make_shared<const cr::Ctx>(editor_ctx(ed));
  cmds_.key_command.clear();
  // Unlike the window handler, the keyval is passed as it came, not lowercased.
  cr::Answer a = cr::editor_answer({keyval, static_cast<uint32_t>(state), std::nullopt}, o);
  if (!a.report.empty()) set_status(a.report);
  // The window passed this key on and recorded it so; the editor's command is the one that used it.
  if (a.code == 1 && !cmds_.key_command.empty() && !cmds_.recent_keys.empty()) {
    keys::describe::Recent& last = cmds_.recent_keys.back();
    if (!last.typing && !last.command) last.command = cmds_.key_command;
  }
  return a.code;
}


// --- Commands, palette, menus and keys ---------------------------------------------------------------------------

// The registry's commands with the ones this window builds, each recording that it ran. The palette and the menus
// open here, so they are built alongside.
void WindowImpl::build_commands() {
  namespace cr = keys::command_registry;
  // Declared by the registry, built by the window: each calls the window function of the same name.
  const std::map<std::string, std::string, std::less<>> built = {
      {"palette/open", "open-palette-fn"},           {"help/describe-key", "describe-key-fn"},
      {"help/key-bindings", "key-bindings-fn"}, {"help/recent-keys", "recent-keys-fn"},
      {"run/reset-on-run", "reset-toggle-fn"},
  };
  // A command whose function this window lacks, or has only to say so, isn't built here: the palette and the
  // menus show it that way (its key still says so on the status line).
  const cr::Ctx probe = window_ctx();
  std::set<std::string, std::less<>> lacking;
  for (const auto& [key, what] : LACKING) lacking.insert(key);
  // A key is absent when the window never set it, or set it only to report that it is lacking.
  auto absent = [&](const std::string& key) { return !probe.has(key) || lacking.count(key) > 0; };
  std::set<std::string, std::less<>> unbuilt;
  for (const auto& spec : ui::parts::specs())
    for (const auto& c : spec.commands)
      if (c.scope == "window" && absent(c.call)) unbuilt.insert(c.id);
  cr::Table catalog;
  for (cr::Command c : cr::window_commands().all()) {
    // The built map supplies a run only when the registry left it empty.
    if (auto it = built.find(c.id); it != built.end() && !c.run) c.run = cr::call(it->second);
    // window_table takes the recorded copy before run may be cleared below. Its key therefore
    // still runs, and a lacking function throws its own sentence.
    cmds_.window_table.add(recorded(c));
    // called_key answers the window function key that the run calls, or null when the run is not
    // such a call.
    const std::string* key = c.run ? cr::called_key(c.run) : nullptr;
    // Only the catalog's copy loses its run; that is the copy the palette and menus read, as
    // menu_bar_->rebuild does.
    if (unbuilt.count(c.id) || (key && absent(*key))) c.run = nullptr;
    catalog.add(std::move(c));
  }
  for (cr::Command c : cr::editor_commands().all()) {
    cmds_.editor_table.add(recorded(c));
    catalog.add(std::move(c));
  }
  // all_table is recorded and complete. It is what run_command, describe_key and Key Bindings use.
  cmds_.all_table = cmds_.window_table.merged(cmds_.editor_table).merged(cr::console_commands());
  cmds_.catalog = catalog.merged(cr::console_commands());

  auto weak = weak_from_this();
  auto report = [weak](const std::string& message) {
    if (auto self = weak.lock()) self->set_status(message);
  };
  PaletteOptions po;
  po.entries = [weak] {
    auto self = weak.lock();
    return self ? self->palette_entries() : std::vector<keys::palette::Entry>{};
  };
  po.run = [weak](const keys::palette::Entry& e) {
    auto self = weak.lock();
    if (!self) return;
    // The entry runs by its id while the palette is still up; the focus is checked once idle.
    self->run_entry_id(e.id);
    // Once the palette has closed, keys go to the editor unless the command put the focus somewhere that shows
    // (a file it opened in a new tab leaves the focus on nothing).
    idle_add([weak] {
      auto w = weak.lock();
      if (!w || w->closed_) return false;
      GtkWidget* focus = gtk_window_get_focus(w->window_);
      // The editor takes focus when nothing has it, when the focused widget is not mapped, or when
      // the palette's entry kept it.
      if (!focus || !gtk_widget_get_mapped(focus) || (w->palette_ && w->palette_->entry_focused())) {
        if (auto ed = w->active_editor()) ed->focus();
      }
      return false;
    });
  };
  po.report = report;
  palette_ = PaletteView::make(std::move(po));
  MenuBarOptions mo;
  mo.run = [weak](const std::string& id) {
    if (auto self = weak.lock()) self->run_command(id);
  };
  mo.report = report;
  menu_bar_ = MenuBar::make(GTK_WIDGET(window_), std::move(mo));
}

// The wrapper stores the id in last_command. When the stub hook is set and answers true for the
// id, the command counts as handled without running. Otherwise the inner run goes ahead, and a
// handled or to_gtk outcome sets key_command.
keys::command_registry::Command WindowImpl::recorded(keys::command_registry::Command c) {
  namespace cr = keys::command_registry;
  std::weak_ptr<WindowImpl> weak = weak_from_this();
  // The inner run is moved out before c.run is replaced, so the wrapper calls the original and not
  // itself.
  cr::Run inner = std::move(c.run);
  c.run = [weak, id = c.id, inner](const cr::Ctx& ctx, const kelp::Value& args) -> keys::keymap::Outcome {
    auto self = weak.lock();
    if (self) {
      self->cmds_.last_command = id;
      if (self->cmds_.stub && self->cmds_.stub(id)) {
        self->cmds_.key_command = id;
        return keys::keymap::Outcome::handled;
      }
    }
    // A command with no run throws even when the window is gone, since the check comes after the
    // self block.
    if (!inner) throw std::runtime_error("The command :" + id + " isn't built yet.");
    const keys::keymap::Outcome out = inner(ctx, args);
    // Other outcomes, such as nil, leave key_command empty, so the key is not credited to this
    // command.
    if (self && (out == keys::keymap::Outcome::handled || out == keys::keymap::Outcome::to_gtk))
      self->cmds_.key_command = id;
    return out;
  };
  return c;
}

keys::command_registry::Ctxs WindowImpl::ctxs() {
  namespace cr = keys::command_registry;
  cr::Ctxs c;
  c.window = std::make_shared<const cr::Ctx>(window_ctx());
  // There is no editor context when no tab is active; editor commands then get none.
  if (auto ed = active_editor()) c.editor = std::make_shared<const cr::Ctx>(editor_ctx(ed));
  return c;
}

void WindowImpl::run_command(const std::string& id) {
  namespace cr = keys::command_registry;
  // A plugin table that has the id takes precedence over the built-in commands.
  const cr::Table& table = cmds_.plugin_table && cmds_.plugin_table->find(id) ? *cmds_.plugin_table : cmds_.all_table;
  // A nil outcome means no table could run the id, which is reported as an error to the caller.
  if (cr::run_command_in(table, ctxs(), id) == keys::keymap::Outcome::nil)
    throw std::runtime_error("There is no command :" + id + ".");
}

void WindowImpl::describe_key(const keys::keymap::Key& key) {
  const std::string_view os = keys::key_seq::os_name();
  try {
    // Plugin commands join the lookup only when a plugin table exists. Any failure goes to the
    // status line instead of leaving the key handler.
    print_lines(keys::describe::describe_lines(keys::describe::chord_text(key, os),
                                         keys::describe::key_matches(
                                             cmds_.live,
                                             cmds_.plugin_table ? cmds_.all_table.merged(*cmds_.plugin_table)
                                                                : cmds_.all_table,
                                             key, os)));
  } catch (const std::exception& e) {
    set_status(e.what());
  }
}

// The key hint for the caret of the active tab: reads only the caret's line, so it keeps up with every move.
void WindowImpl::update_hint() {
  // Windows built without a hint label do no work here.
  if (!hint_label_) return;
  TabRec* t = active();
  std::string text;
  // No hint is shown when hints are off, there is no active tab, or no binding produced a symbol
  // hint.
  if (cmds_.hints_on && t && !cmds_.hint_for_symbol.empty()) {
    GtkTextBuffer* buf = t->editor->buffer();
    GtkTextIter at = iter_at(buf, gtk::caret(buf));
    GtkTextIter start = at, end = at;
    gtk_text_iter_set_line_offset(&start, 0);
    // The check is needed because GTK's forward-to-line-end on an iter already at the line end
    // moves to the end of the next line.
    if (!gtk_text_iter_ends_line(&end)) gtk_text_iter_forward_to_line_end(&end);
    char* line = gtk_text_buffer_get_text(buf, &start, &end, TRUE);
    const std::u32string u = kelp::to_u32(line ? line : "");
    g_free(line);
    // The caret offset is in characters, which matches the UTF-32 text; the hint shows only when
    // the caret is on a symbol.
    if (keys::hints::at_caret(u, gtk_text_iter_get_line_offset(&at)) == keys::hints::Kind::symbol)
      text = cmds_.hint_for_symbol;
  }
  gtk_label_set_text(GTK_LABEL(hint_label_), text.c_str());
  // The label is hidden whenever the text is empty.
  gtk_widget_set_visible(hint_label_, !text.empty());
}

// A key sequence under way shows what may follow on the status line, and its last note when it ends.
void WindowImpl::watch_key_seq() {
  std::weak_ptr<WindowImpl> weak = weak_from_this();
  // A pending sequence takes precedence over a note, and an update with neither leaves the status
  // line unchanged. The text is handed to on_gui, and a closed window is skipped.
  cmds_.seq_watch = keys::key_seq::watch([weak](const keys::key_seq::Live& live) {
    std::string text;
    if (live.pending) text = keys::key_seq::status_text(*live.pending, keys::key_seq::os_name());
    else if (live.note) text = *live.note;
    else return;
    on_gui([weak, text] {
      if (auto self = weak.lock(); self && !self->closed_) self->set_status(text);
    });
  });
}

void WindowImpl::set_key_layers(const keys::command_registry::Layers& window,
                                const keys::command_registry::Layers& editor) {
  namespace cr = keys::command_registry;
  cmds_.window_layers = window;
  cmds_.editor_layers = editor;
  // Live bindings are rebuilt from the stored layers with the current plugin table. They are
  // rebuilt even when the layers have not changed.
  cmds_.live["window"] = cr::live_bindings(cmds_.window_layers, cr::window_commands(), cmds_.plugin_table.get());
  cmds_.live["editor"] = cr::live_bindings(cmds_.editor_layers, cr::editor_commands(), cmds_.plugin_table.get());
  // The symbol hint is computed before update_hint below reads it; no symbol binding gives an
  // empty hint.
  cmds_.hint_for_symbol =
      keys::hints::hint(cmds_.live, keys::hints::Kind::symbol, keys::key_seq::os_name()).value_or("");
  // The menus are rebuilt from the catalog, so commands the window lacks show as unavailable
  // there.
  menu_bar_->rebuild(cmds_.live, keys::key_seq::os_name(), &cmds_.catalog);
  update_hint();
}

// Your keys and the key set your settings choose, over the shipped bindings, made live for this window; answers
// the load's report for the console.
std::vector<std::string> WindowImpl::load_keys() {
  std::vector<std::string> key_report;
  // Without a settings path, nothing is loaded and the report is empty.
  if (options_.settings_path) {
    try {
      key_report = keys::live_keys::load(*options_.settings_path, false).lines;
    } catch (const std::exception& e) {
      // A failed load becomes a single report line; the layers below are still made live.
      key_report = {std::string("; Your key bindings couldn't be loaded: ") + e.what()};
    }
  }
  set_key_layers(keys::live_keys::layers("window"), keys::live_keys::layers("editor"));
  // Each call starts a new watch and stores it in seq_watch, replacing the previous one.
  watch_key_seq();
  return key_report;
}

}  // namespace orrery::gtk
