/*
 * Keeps the program's commands as Tables keyed by id, each in one scope (window, editor or
 * console), and runs them against a Ctx, which holds named functions and named sub-contexts handed
 * in by the key handler. Most commands are Runs that call one Ctx function; some read the result
 * to answer handled, to_gtk or next. Conditions are Ctx calls that gate bindings. live_bindings
 * stacks the user, key set, plugin and shipped binding layers. window_answer and editor_answer
 * push a key through keymap dispatch and turn the Outcome into 1 or 0, catching any exception into
 * an Answer with its message. The static tables are built on first use, and a duplicate id throws
 * at that point.
 */
#include "orrery/keys/command_registry.hpp"

#include <stdexcept>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/read/edn.hpp"
#include "orrery/keys/terminal_keys.hpp"
#include "orrery/keys/user_keys.hpp"
#include "orrery/ui/parts.hpp"

namespace orrery::keys::command_registry {

using kelp::Value;

// --- Ctx

Ctx& Ctx::set(std::string key, Fn f) {
  // Scans the whole list, so setting a key that already exists replaces its function in place.
  // Keys stay unique and keep the order of their first set; returning *this lets the calls chain.
  for (auto& [k, fn] : fns_)
    if (k == key) return fn = std::move(f), *this;
  fns_.emplace_back(std::move(key), std::move(f));
  return *this;
}

// Wraps a function that takes no arguments as an Fn that ignores whatever args the caller passes.
Ctx& Ctx::set_thunk(std::string key, std::function<Value()> f) {
  return set(std::move(key), [f = std::move(f)](std::span<const Value>) { return f(); });
}

// The sub-context is stored behind a shared_ptr to const, so copies of this Ctx share it. An
// existing key has its sub replaced, not duplicated.
Ctx& Ctx::set_sub(std::string key, Ctx sub) {
  auto p = std::make_shared<const Ctx>(std::move(sub));
  for (auto& [k, s] : subs_)
    if (k == key) return s = std::move(p), *this;
  subs_.emplace_back(std::move(key), std::move(p));
  return *this;
}

// Checks only the functions, not the sub-contexts.
bool Ctx::has(std::string_view key) const {
  for (const auto& [k, fn] : fns_)
    if (k == key) return true;
  return false;
}

// The raw pointer is owned by the shared_ptr in subs_, so it stays valid only while some Ctx still
// holds that sub. A later set_sub on the same key replaces it.
const Ctx* Ctx::sub(std::string_view key) const {
  for (const auto& [k, s] : subs_)
    if (k == key) return s.get();
  return nullptr;
}

// The first function with the key runs. A missing key throws runtime_error, and contained turns
// that into an Answer carrying the message.
Value Ctx::call(std::string_view key, std::span<const Value> args) const {
  for (const auto& [k, fn] : fns_)
    if (k == key) return fn(args);
  throw std::runtime_error("The key handler gave no :" + std::string(key) + " function.");
}

// Throws if the sub-context is absent and otherwise calls key in it without passing arguments, so
// a missing function in the sub throws from call as well.
Value Ctx::call_sub(std::string_view sub_key, std::string_view key) const {
  const Ctx* s = sub(sub_key);
  if (!s) throw std::runtime_error("The key handler gave no :" + std::string(sub_key) + ".");
  return s->call(key);
}

// The return after the switch covers a value outside the three enumerators.
std::string_view scope_name(Scope s) {
  switch (s) {
    case Scope::window: return "window";
    case Scope::editor: return "editor";
    case Scope::console: return "console";
  }
  return "window";
}

// --- Tables

Table::Table(std::initializer_list<Command> commands) {
  // Goes through add, so a duplicate id throws as the table is built, which is on the first call
  // to the function that owns a static table.
  for (const auto& c : commands) add(c);
}

// index_ maps an id to its position in commands_. The position is read before push_back, so the
// third command added gets index 2. A repeated id throws invalid_argument before anything is
// stored.
void Table::add(Command c) {
  if (index_.count(c.id)) throw std::invalid_argument("The command :" + c.id + " is declared twice.");
  index_.emplace(c.id, commands_.size());
  commands_.push_back(std::move(c));
}

// Returns a pointer into commands_, which a later add may invalidate when the vector grows. The
// static tables are never added to after they are built.
const Command* Table::find(std::string_view id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &commands_[it->second];
}

// Returns the ids as a sorted set, not in declaration order.
std::set<std::string> Table::ids() const {
  std::set<std::string> out;
  for (const auto& c : commands_) out.insert(c.id);
  return out;
}

// Copies this table and adds each of more's commands in turn, so an id in both throws. commands()
// relies on this to reject an id used in two scopes.
Table Table::merged(const Table& more) const {
  Table out = *this;
  for (const auto& c : more.commands_) out.add(c);
  return out;
}

namespace {

// A named type rather than a lambda, so that called_key can find the key again through
// std::function::target. The function's result is ignored and the outcome is always handled.
struct CallRun {
  std::string key;
  std::vector<Value> args;
  Outcome operator()(const Ctx& ctx, const Value&) const {
    ctx.call(key, args);
    return Outcome::handled;
  }
};

}  // namespace

Run call(std::string key, std::vector<Value> args) { return CallRun{std::move(key), std::move(args)}; }

// target<CallRun> is non-null only when the Run holds a CallRun itself. Runs from call_sub, edit
// or a written-out lambda give nullptr. The pointer lives in the Run's stored object.
const std::string* called_key(const Run& run) {
  const CallRun* c = run.target<CallRun>();
  return c ? &c->key : nullptr;
}

namespace {

Value kw(std::string_view name) { return kelp::keyword(name); }

// Fails through Ctx::call_sub when the sub-context or its function is absent, unlike
// source/jump-back, which checks first.
Run call_sub(std::string sub, std::string key) {
  return [sub = std::move(sub), key = std::move(key)](const Ctx& ctx, const Value&) {
    ctx.call_sub(sub, key);
    return Outcome::handled;
  };
}

// Field order is id, doc, scope, run, palette, passes, then an empty last member. In this file
// passes is true for exactly the commands whose run can answer something other than handled.
Command window(std::string id, std::string doc, Run run, bool palette = true, bool passes = false) {
  return {std::move(id), std::move(doc), Scope::window, std::move(run), palette, passes, {}};
}

// An edit answers handled when its thunk changed something (1), else the key is GTK's.
Command edit(std::string id, std::string doc, std::string thunk) {
  // Besides the integer 1, a true boolean also counts as changed. Any other result, such as 0, 2,
  // false or a non-number, answers to_gtk.
  Run run = [thunk = std::move(thunk)](const Ctx& ctx, const Value&) {
    Value r = ctx.call(thunk);
    bool changed = (r.is_int() && r.as_int() == 1) || (r.is_bool() && r.as_bool());
    return changed ? Outcome::handled : Outcome::to_gtk;
  };
  // passes is true here because this run can answer to_gtk.
  return {std::move(id), std::move(doc), Scope::editor, std::move(run), true, true, {}};
}

// An act is always handled, so GTK never inserts its key.
Command act(std::string id, std::string doc, std::string thunk) {
  // Built with call, so called_key recovers the thunk's name, and the result of the thunk is
  // ignored.
  return {std::move(id), std::move(doc), Scope::editor, call(std::move(thunk)), true, false, {}};
}

// op is the string handed to paredit!, and doc becomes the command's doc.
struct StructuralOp {
  const char* op;
  const char* doc;
};

// Each entry becomes one editor command. For example, "raise" gives the id "paredit/raise", which
// calls paredit! with the string "raise".
constexpr StructuralOp STRUCTURAL_OPS[] = {
    {"slurp-forward", "Slurp forward: the list takes in the next form."},
    {"barf-forward", "Barf forward: the list gives up its last form."},
    {"slurp-backward", "Slurp backward: the list takes in the form before it."},
    {"barf-backward", "Barf backward: the list gives up its first form."},
    {"raise", "Raise the form at the caret over the list around it."},
    {"splice", "Splice: remove the brackets around the caret."},
    {"wrap-round", "Wrap the form at the caret in ()."},
    {"wrap-square", "Wrap the form at the caret in []."},
    {"wrap-curly", "Wrap the form at the caret in {}."},
    {"kill-form", "Kill the form at the caret, onto the clipboard."},
    {"copy-form", "Copy the form at the caret."},
    {"forward", "Move forward by a form."},
    {"backward", "Move backward by a form."},
    {"up", "Move up to the start of the list around the caret."},
    {"down", "Move down into the next list."},
    {"expand-selection", "Expand the selection: the form at the caret, then each list around it."},
    {"shrink-selection", "Shrink the selection back a step."},
    {"select-forward", "Extend the selection over the next form."},
    {"select-backward", "Extend the selection over the form before it."},
    {"drag-forward", "Drag the form forward, past the next one."},
    {"drag-backward", "Drag the form backward, past the one before."},
    {"transpose", "Transpose the two forms around the caret."},
    {"join", "Join the two lists or strings around the caret."},
    {"split", "Split the list or string at the caret."},
    {"kill-list-forward", "Kill to the end of the list."},
    {"kill-list-backward", "Kill to the start of the list."},
    {"kill-right", "Kill to the end of the line, keeping the brackets balanced."},
    {"kill-left", "Kill to the start of the line, keeping the brackets balanced."},
    {"kill-form-backward", "Kill the form before the caret."},
    {"splice-killing-forward", "Splice, killing what follows the caret in the list."},
    {"splice-killing-backward", "Splice, killing what comes before the caret in the list."},
    {"convolute", "Convolute: turn the two lists around the caret inside out."},
    {"wrap-set", "Wrap the form at the caret in #{}."},
    {"wrap-quote", "Wrap the form at the caret in \"\"."},
    {"rewrap-round", "Change the brackets around the caret to ()."},
    {"rewrap-square", "Change the brackets around the caret to []."},
    {"rewrap-curly", "Change the brackets around the caret to {}."},
    {"rewrap-set", "Change the brackets around the caret to #{}."},
    {"forward-up", "Move out of the list, past its closer."},
    {"backward-down", "Move into the list before the caret, from the back."},
    {"list-end", "Move to the end of the list around the caret."},
    {"list-start", "Move to the start of the list around the caret."},
};

}  // namespace

// Built once, on the first call; C++ initializes function-local statics on one thread only. The
// order of the list is the order of the table.
const Table& core_window_commands() {
  static const Table t = {
      window("run/run", "Run the buffer.", call("run-fn")),
      window("file/open", "Open a file.", call("open-fn")),
      window("file/save-as", "Save the buffer under a new name.", call("save-as-fn")),
      window("file/save", "Save the buffer.", call("save-fn")),
      window("tab/close", "Close the tab (the window, on the last one).", call("close-fn")),
      window("file/quit", "Quit Orrery, asking first about unsaved tabs.", call("quit-fn")),
      window("run/selection", "Run the selection, or the form at the caret.", call("run-selection-fn")),
      window("console/clear-last-output", "Clear the last entry's output.", call("clear-last-fn")),
      window("console/clear", "Clear the console.", call("clear-console-fn")),
      window("find/open", "Find in the buffer.", call("open-find-fn")),
      window("find/open-replace", "Find and replace in the buffer.", call("open-replace-fn")),
      window("view/zoom-in", "Make the text larger.", call("zoom-fn", {kw("in")})),
      window("view/zoom-out", "Make the text smaller.", call("zoom-fn", {kw("out")})),
      window("view/zoom-reset", "Reset the text size.", call("zoom-fn", {kw("reset")})),
      window("tab/select", "Go to tab n (9 is the last tab).",
             [](const Ctx& ctx, const Value& args) {
               // Reads :n from a map of args. When args is not a map or has no :n, a
               // default-constructed Value is passed instead.
               const Value* n = kelp::is_map(args) ? kelp::get(args, kw("n")) : nullptr;
               Value arg = n ? *n : Value();
               // A one-element span over the local arg, which lives until call returns.
               ctx.call("digit-tab-fn", std::span<const Value>(&arg, 1));
               return Outcome::handled;
             },
             false),
      window("tab/new", "Open a new tab.", call("new-tab-fn")),
      window("tab/back", "Go back to the tab used before.", call("tab-back-fn")),
      window("panel/inspector", "Focus the Inspector panel, or open it.", call("panel-focus-fn", {kw("inspector")})),
      window("panel/source", "Focus the Source panel, or open it.", call("panel-focus-fn", {kw("source")})),
      window("panel/plugins", "Focus the Plugins panel, or open it.", call("panel-focus-fn", {kw("plugins")})),
      window("view/cycle-theme", "Switch to the next theme.", call("theme-cycle-fn")),
      window("inspect/form", "Inspect the value of the form at the caret.", call("inspect-form-fn")),
      window("inspect/last", "Inspect the last result.", call("inspect-last-fn")),
      window("run/changed", "Run the forms changed since they last ran.", call("run-changed-fn")),
      window("tab/next", "Go to the next tab.", call("step-tab-fn", {Value::integer(1)})),
      window("tab/previous", "Go to the previous tab.", call("step-tab-fn", {Value::integer(-1)})),
      window("find/next", "Go to the next find match.", call("find-next!")),
      window("find/previous", "Go to the previous find match.", call("find-prev!")),
      window("help/key-hints", "Show what keys do at the caret, in the status bar (on or off).",
             call("hints-toggle-fn")),
      window("focus/toggle", "Move focus between the editor and the console.", call("toggle-focus-fn")),
      window("source/open-here", "Open the source panel's file in the window.", call_sub("source-keys", "open!"),
             false),
      // The find bar passes Escape on while an input method composes; its function answers :to-gtk then.
      window("find/bar-key", "Hand Escape to the focused find bar.",
             [](const Ctx& ctx, const Value&) {
               // Only the keyword :to-gtk hands the key on; any other result, nil included, counts
               // as handled.
               Value r = ctx.call("find-bar-key!");
               return r == kw("to-gtk") ? Outcome::to_gtk : Outcome::handled;
             },
             false, true),
      window("popover/close-all", "Close any open popover.",
             [](const Ctx& ctx, const Value&) {
               // With nothing to close, the answer is next, so a later binding on the same key
               // still gets its turn.
               return ctx.call("close-popovers-fn").truthy() ? Outcome::handled : Outcome::next;
             },
             false, true),
      window("parinfer/smart", "Parinfer: Smart mode.", call("parinfer-fn", {kw("smart")})),
      window("parinfer/indent", "Parinfer: Indent mode.", call("parinfer-fn", {kw("indent")})),
      window("parinfer/paren", "Parinfer: Paren mode.", call("parinfer-fn", {kw("paren")})),
      window("parinfer/off", "Parinfer: off.", call("parinfer-fn", {kw("off")})),
      window("parinfer/next-mode", "Parinfer: next mode (Smart, Indent, Paren, off).",
             call("parinfer-fn", {kw("next-mode")})),
      window("inspector/close", "Close the inspector panel.", call("close-inspector-fn")),
      window("source/close", "Close the source panel.", call_sub("source-keys", "close!"), false),
      window("tree/close-menu", "Close the file tree's menu.", call_sub("tree-keys", "close-menu!"), false),
      window("tree/leave", "Leave the file tree for the editor.", call_sub("tree-keys", "leave!"), false),
      window("run/stop", "Stop the running evaluation.", call("stop-fn")),
      window("source/back", "Step the source panel's history back.", call_sub("source-keys", "back!"), false),
      // Without a jump to go back from (or no function for it), the key goes on to the next binding.
      window("source/jump-back", "Go back from the last jump into a tab.",
             [](const Ctx& ctx, const Value&) {
               // Each link is checked before use, so a window without source-keys or without
               // jump-back! answers next instead of throwing.
               const Ctx* source = ctx.sub("source-keys");
               bool went = source && source->has("jump-back!") && source->call("jump-back!").truthy();
               return went ? Outcome::handled : Outcome::next;
             },
             false, true),
  };
  return t;
}

// Builds one window command for each pair of part and place: 4 × 3 = 12.
const Table& move_commands() {
  static const Table t = [] {
    struct Part {
      const char* key;
      const char* word;
      const char* name;
    };
    struct Place {
      const char* key;
      const char* words;
    };
    // key goes into the arguments, word into the id, and name into the doc.
    const Part parts[] = {{"file-tree", "files", "Files"},
                          {"repl", "interactions", "Interactions"},
                          {"terminal", "terminal", "the terminal"},
                          {"panel", "panel", "the panel on screen"}};
    const Place places[] = {
        {"left", "to the left of the editor"}, {"right", "to the right of the editor"}, {"bottom", "below the editor"}};
    Table out;
    // Example: repl with bottom gives "place/move-interactions-bottom", with doc "Move
    // Interactions below the editor.", calling move-part-fn with :repl and :bottom.
    for (const auto& part : parts)
      for (const auto& place : places)
        out.add(window(std::string("place/move-") + part.word + "-" + place.key,
                       std::string("Move ") + part.name + " " + place.words + ".",
                       call("move-part-fn", {kw(part.key), kw(place.key)})));
    return out;
  }();
  return t;
}

// The hand-written edits and acts come first, then one paredit command per STRUCTURAL_OPS entry,
// in table order.
const Table& core_editor_commands() {
  static const Table t = [] {
    Table out = {
        act("completion/open", "Open completion, or commit its only candidate.", "complete!"),
        edit("edit/toggle-comment", "Comment or uncomment the lines.", "toggle-comment!"),
        edit("edit/format-all", "Format the buffer.", "format-all!"),
        edit("edit/format-selection", "Format the selection.", "format-selection!"),
        edit("edit/redo", "Redo.", "redo!"),
        act("help/quick-doc", "Show the docs for the symbol at the caret.", "quick-doc!"),
        act("help/jump", "Jump to the definition of the symbol at the caret.", "jump!"),
        act("edit/rename", "Rename the symbol at the caret.", "rename!"),
        act("run/form", "Run the form at the caret.", "run-form!"),
        act("edit/indent", "Indent the lines.", "indent!"),
        act("edit/unindent", "Unindent the lines.", "unindent!"),
    };
    // A structural edit is always handled, also when it does not apply, so the key never reaches the toolkit.
    for (const auto& op : STRUCTURAL_OPS)
      out.add({std::string("paredit/") + op.op, op.doc, Scope::editor,
               call("paredit!", {kelp::make_string(std::string_view(op.op))}), true, false, {}});
    return out;
  }();
  return t;
}

// A single console command, built like an act but in console scope.
const Table& core_console_commands() {
  static const Table t = {
      {"console/complete", "Complete the symbol at the console's caret.", Scope::console, call("complete!"), true,
       false, {}},
  };
  return t;
}

// Each declared command has an empty run, so running one throws "isn't built yet" in run_found.
// Those passed false stay out of the palette.
const Table& declared_commands() {
  static const Table t = [] {
    Table out;
    // Captures out by reference; it is only called inside this initializer.
    auto declare = [&](std::string id, std::string doc, bool palette = true) {
      out.add({std::move(id), std::move(doc), Scope::window, {}, palette, false, {}});
    };
    declare("palette/open", "Open the command palette.");
    declare("locations/next", "Go to the next location.");
    declare("locations/previous", "Go to the previous location.");
    declare("tree/toggle", "Show or hide the file tree.");
    declare("panel/locations", "Focus the Locations panel, or open it.");
    declare("panel/frames", "Focus the Frames panel, or open it.");
    declare("panel/trace", "Focus the Trace panel, or open it.");
    declare("panel/messages", "Focus the Messages panel, or open it.");
    declare("panel/processes", "Focus the Processes panel, or open it.");
    declare("pages/show", "Show the pages.");
    declare("test/run-file", "Run the tests of the file.");
    declare("prefs/open", "Open the preferences.");
    declare("terminal/show", "Show the terminal, or leave it.");
    declare("debug/step-over", "Step over the form at the breakpoint.");
    declare("debug/step", "Step into the form at the breakpoint.");
    declare("debug/step-out", "Step out of the function at the breakpoint.");
    declare("debug/toggle-breakpoint", "Set or clear a breakpoint at the caret.");
    declare("result/inspect", "Inspect this result.", false);
    declare("result/copy", "Copy this result.", false);
    declare("result/define", "Define a var for this result.", false);
    declare("result/jump", "Jump to this var.", false);
    declare("result/doc", "Show the docs for this var.", false);
    declare("result/open-location", "Open this file at this line.", false);
    declare("terminal/new", "Open a new terminal.");
    declare("layout/save", "Save the window's layout under a name.");
    declare("layout/forget", "Forget the saved layouts.");
    declare("locations/uses", "List the uses of the symbol at the caret.");
    declare("locations/definitions", "List the definitions of the symbol at the caret.");
    declare("locations/usages-in-project", "Find the usages of the symbol at the caret in the project.");
    declare("locations/matches", "List every match of the find bar's text.");
    declare("test/run-at-caret", "Run the test at the caret.");
    declare("run/reset-on-run", "Reset the runtime before each run (on or off).");
    declare("run/time-form", "Run the form at the caret and time it.");
    declare("restart/retry", "Retry the evaluation that failed.");
    declare("restart/edit", "Edit the evaluation that failed.");
    declare("debug/break-on-error", "Break when an error is thrown (on or off).");
    declare("debug/clear-breakpoints", "Clear the breakpoints in the tab.");
    declare("debug/continue", "Continue from the breakpoint.");
    declare("debug/show-frames", "Show the frames at the breakpoint.");
    declare("debug/instrument-tab", "Instrument the tab's forms for debugging.");
    declare("debug/uninstrument-tab", "Stop instrumenting the tab's forms.");
    declare("trace/toggle", "Trace the function at the caret, or stop tracing it.");
    declare("trace/show", "Show the trace.");
    declare("trace/clear", "Clear the trace.");
    declare("trace/untrace-all", "Stop tracing every function.");
    declare("run/line-counts", "Count the lines run (on or off).");
    declare("run/clear-line-counts", "Clear the line counts.");
    declare("tools/open-terminal", "Open a terminal in the project folder.");
    declare("plugins/list", "List the plugins.");
    declare("plugins/reload", "Reload the plugins that changed.");
    declare("plugins/review", "Review the plugins' proposals.");
    declare("change-set/make", "Make a change set.");
    declare("change-set/browse", "Browse the change sets.");
    declare("compare/disk", "Compare the tab with the file on disk.");
    declare("compare/head", "Compare the tab with Git HEAD.");
    declare("compare/last-run", "Compare the tab with its last run.");
    declare("compare-form/disk", "Compare the form at the caret with the file on disk.");
    declare("compare-form/head", "Compare the form at the caret with Git HEAD.");
    declare("compare-form/last-run", "Compare the form at the caret with its last run.");
    declare("world/save", "Save the world.");
    declare("world/restore", "Restore the saved world.");
    declare("world/restore-earlier", "Restore an earlier world.");
    declare("session/open-replay", "Open the last session's replay.");
    declare("processes/show", "Show the processes.");
    declare("help/install-cli", "Install the orrery command.");
    declare("help/remove-cli", "Remove the orrery command.");
    declare("pages/guide", "Open a guide page.");
    declare("pages/bookmarks", "Open a bookmarked page.");
    declare("help/describe-key", "Describe the next key pressed.");
    declare("help/key-bindings", "List every key binding.");
    declare("help/recent-keys", "List the keys pressed last.");
    declare("help/open-keys-file", "Open your key bindings file.");
    declare("help/reload-keys", "Reload your key bindings.");
    declare("help/slow-events", "List the slow events.");
    declare("help/save-slow-events", "Save the slow events to a file.");
    declare("help/version", "Show Orrery's version.");
    return out;
  }();
  return t;
}

// Order matters here. The core and move commands are merged, where a shared id throws. Clashes are
// then checked against the part specs across all three core tables, the parts' window commands are
// merged in, and declared commands fill in last.
const Table& window_commands() {
  static const Table t = [] {
    const auto specs = ui::parts::specs();
    const Table core = core_window_commands().merged(move_commands());
    // A clash stops the program here, before any window opens with one of two commands silently lost.
    ui::parts::check_clashes({&core, &core_editor_commands(), &core_console_commands()}, specs);
    Table out = ui::parts::merge_commands(core, specs, Scope::window);
    // A declared command stands in until some part builds it; once one does, the part's command is the one.
    for (const auto& c : declared_commands().all())
      if (!out.find(c.id)) out.add(c);
    return out;
  }();
  return t;
}

const Table& editor_commands() { return core_editor_commands(); }

const Table& console_commands() { return core_console_commands(); }

// Calls window_commands first, so the window table and its clash checks are built before the other
// scopes merge in.
const Table& commands() {
  // Merging checks that no id is used in two scopes.
  static const Table t = window_commands().merged(editor_commands()).merged(console_commands());
  return t;
}

// --- Conditions

namespace {

// The function is called with no arguments, so a window or editor whose Ctx lacks it throws when
// the condition is tested.
Condition ctx_fn(std::string key) {
  return [key = std::move(key)](const Ctx& ctx) { return ctx.call(key).truthy(); };
}

// A window without a file tree has no tree keys: its conditions do not hold.
Condition tree_fn(std::string key) {
  // A missing tree-keys sub gives false, but a tree-keys sub without the named function still
  // throws from call.
  return [key = std::move(key)](const Ctx& ctx) {
    const Ctx* tree = ctx.sub("tree-keys");
    return tree && tree->call(key).truthy();
  };
}

}  // namespace

// Each entry maps a condition id to a test on the Ctx. Unlike the tree conditions, source-focused
// goes through call_sub and throws when there is no source-keys.
const Conditions& window_conditions() {
  static const Conditions c = {
      {"find-bar-navigable", ctx_fn("find-bar-navigable?")},
      {"source-focused", [](const Ctx& ctx) { return ctx.call_sub("source-keys", "focused?").truthy(); }},
      {"find-bar-focused", ctx_fn("find-bar-focused?")},
      {"inspector-focused", ctx_fn("inspector-focused?")},
      {"tree-focused", tree_fn("focused?")},
      {"tree-menu-open", tree_fn("menu-open?")},
      {"evaluating", ctx_fn("evaluating?")},
      {"breakpoint-paused", ctx_fn("breakpoint-paused?")},
      {"entry-focused", ctx_fn("entry-focused?")},
      {"terminal-focused", ctx_fn("terminal-focused?")},
  };
  return c;
}

const Conditions& editor_conditions() {
  static const Conditions c = {
      {"writable", ctx_fn("writable?")},
      {"preedit-active", ctx_fn("preedit-active?")},
  };
  return c;
}

// Returns the condition names as a sorted set.
std::set<std::string> condition_ids(const Conditions& conditions) {
  std::set<std::string> out;
  for (const auto& [id, f] : conditions) out.insert(id);
  return out;
}

// Captures conditions and ctx by reference, so the returned function must not outlive either. An
// id that is not in the table gives false.
keys::keymap::Holds holds_fn(const Conditions& conditions, const Ctx& ctx) {
  return [&conditions, &ctx](std::string_view id) {
    auto it = conditions.find(id);
    return it != conditions.end() && it->second(ctx);
  };
}

namespace {

// A command with an empty run, such as a declared one that no part has built, throws here instead
// of doing nothing.
Outcome run_found(const Command& c, const Ctx& ctx, const Value& args) {
  if (!c.run) throw std::runtime_error("The command :" + c.id + " isn't built yet.");
  return c.run(ctx, args);
}

// Looks in table first and falls back to more only when the id is absent there and more is
// non-null, so table wins on a shared id.
const Command* find_in(const Table& table, const Table* more, std::string_view id) {
  const Command* c = table.find(id);
  return c || !more ? c : more->find(id);
}

}  // namespace

// An id found in neither table answers Outcome::nil rather than throwing; a found but unbuilt
// command still throws.
Outcome run_command(const Table& table, const Table* more, const Ctx& ctx, const Binding& b) {
  const Command* c = find_in(table, more, b.command);
  return c ? run_found(*c, ctx, b.args) : Outcome::nil;
}

// --- Menus

const std::vector<MenuItem>& editor_menu() {
  // Each item is a label, an action name and a command id.
  static const std::vector<MenuItem> m = {
      {"Run Form", "run-form", "run/form"},
      {"Jump to Definition", "jump", "help/jump"},
      {"Rename Symbol", "rename", "edit/rename"},
      {"Quick Documentation", "quick-doc", "help/quick-doc"},
      {"Inspect Last Result", "inspect-last", "inspect/last"},
      {"Inspect Form", "inspect-form", "inspect/form"},
      {"Complete", "complete", "completion/open"},
      {"Toggle Comment", "toggle-comment", "edit/toggle-comment"},
      {"Format All", "format-all", "edit/format-all"},
      {"Format Selection", "format-selection", "edit/format-selection"},
      {"Indent", "indent", "edit/indent"},
      {"Unindent", "unindent", "edit/unindent"},
      {"Find", "find", "find/open"},
      {"Replace", "replace", "find/open-replace"},
  };
  return m;
}

const std::vector<MenuItem>& console_menu() {
  static const std::vector<MenuItem> m = {
      {"Complete", "complete", "console/complete"},
      {"Clear Last Output", "clear-last-output", "console/clear-last-output"},
      {"Inspect This Result", "result-inspect", "result/inspect"},
      {"Copy This Result", "result-copy", "result/copy"},
      {"Define a Var for This Result", "result-define", "result/define"},
      {"Jump to This Var", "result-jump", "result/jump"},
      {"Quick Doc for This Var", "result-doc", "result/doc"},
      {"Open This File and Line", "result-open-location", "result/open-location"},
  };
  return m;
}

// The command is looked up once, as the entries are built. An id not in commands gives an entry
// that does nothing when activated. The captured shared_ptr keeps the Ctx alive, and the table
// must outlive the entries for the raw pointer c to stay valid.
std::vector<MenuEntry> menu_items(const std::vector<MenuItem>& menu, const Table& commands,
                                  std::shared_ptr<const Ctx> ctx) {
  std::vector<MenuEntry> out;
  for (const auto& item : menu) {
    const Command* c = commands.find(item.command);
    out.push_back({item.label, item.action, [c, ctx] {
                     // Menu activations pass a default Value as args, so tab/select, for example,
                     // takes its no-:n path.
                     if (c) run_found(*c, *ctx, Value());
                   }});
  }
  return out;
}

// Picks the context by the command's scope. An unknown id answers nil.
Outcome run_command_in(const Table& table, const Ctxs& ctxs, std::string_view id) {
  const Command* c = table.find(id);
  if (!c) return Outcome::nil;
  // For example, edit/redo has editor scope, so it uses ctxs.editor; if that is null, the next
  // line throws "The command :edit/redo runs in the editor, which isn't there."
  const auto& ctx = c->scope == Scope::window ? ctxs.window : c->scope == Scope::editor ? ctxs.editor : ctxs.console;
  if (!ctx)
    throw std::runtime_error("The command :" + c->id + " runs in the " + std::string(scope_name(c->scope)) +
                             ", which isn't there.");
  return run_found(*c, *ctx, Value());
}

// --- Keys

std::optional<int> seq_step(const Key& key) { return keys::key_seq::step(key, keys::key_seq::os_name()); }

// bindings is captured by reference and must outlive the returned options. key, holds and run are
// copied into start_seq.
keys::keymap::DispatchOptions with_seq_start(keys::keymap::DispatchOptions opts, const std::vector<Binding>& bindings,
                                       const Key& key) {
  opts.start_seq = [&bindings, key, holds = opts.holds, run = opts.run](const Binding& b) {
    return keys::key_seq::start(bindings, b, key, holds, run);
  };
  return opts;
}

namespace {

// True when any remove entry matches the binding under user_keys::removes.
bool removed(const Binding& b, const std::vector<Value>& remove) {
  for (const Value& entry : remove)
    if (keys::user_keys::removes(entry, b)) return true;
  return false;
}

}  // namespace

// Earlier entries come first: user, then key set, then plugins, then shipped. The reserve is the
// upper bound before filtering.
std::vector<Binding> live_bindings(const Layers& layers, const Table& scope_commands, const Table* plugin_commands) {
  std::vector<Binding> out;
  out.reserve(layers.user.size() + layers.key_set.size() + layers.plugins.size() + layers.shipped.size());
  // Yours first; your :remove entries drop what lies under them, and the key set's drop shipped bindings.
  out.insert(out.end(), layers.user.begin(), layers.user.end());
  for (const auto& b : layers.key_set)
    if (!removed(b, layers.remove)) out.push_back(b);
  // A plugin binding is kept when it names no command or one found in this scope or in the plugin
  // table. A binding naming an unknown command is dropped.
  for (const auto& b : layers.plugins)
    if ((b.command.empty() || scope_commands.find(b.command) ||
         (plugin_commands && plugin_commands->find(b.command))) &&
        !removed(b, layers.remove))
      out.push_back(b);
  // Shipped bindings are the only layer filtered by both the user's removes and the key set's.
  for (const auto& b : layers.shipped)
    if (!removed(b, layers.remove) && !removed(b, layers.key_set_remove)) out.push_back(b);
  return out;
}

// The keymap is built once, from the shipped one plus the parts' window and editor bindings
// appended after it.
const std::vector<Binding>& shipped_bindings(std::string_view scope) {
  static const keys::keymap::Keymap all = [] {
    // After the keymap file's, so that no part's binding shadows a shipped key.
    const auto specs = ui::parts::specs();
    keys::keymap::Keymap km = keys::keymap::shipped();
    for (const char* name : {"window", "editor"})
      if (auto more = ui::parts::bindings(specs, name); !more.empty())
        km = keys::keymap::append_bindings(std::move(km), name, more);
    return km;
  }();
  static const std::vector<Binding> none;
  auto it = all.find(std::string(scope));
  // An unknown scope gets the shared empty vector, so the returned reference is always to a
  // static.
  return it == all.end() ? none : it->second;
}

namespace {

// Puts together the condition test, the command runner, the physical key and the start of a key
// sequence for one dispatch.
keys::keymap::DispatchOptions handler_dispatch_options(const Key& key, const HandlerOptions& opts,
                                                 const Conditions& conditions) {
  keys::keymap::DispatchOptions d;
  // holds refers to *opts.ctx by reference, unlike run, which copies the shared pointers.
  d.holds = holds_fn(conditions, *opts.ctx);
  // The run may outlive this key (a sequence's last chord runs it), so it owns what it reads.
  d.run = [table = opts.commands, plugins = opts.plugin_commands, ctx = opts.ctx](const Binding& b) {
    return run_command(*table, plugins.get(), *ctx, b);
  };
  d.physical = key.physical;
  return with_seq_start(std::move(d), *opts.bindings, key);
}

// The first element of the Answer is the answer and the second its message. An exception answers
// 1, the same as handled, with e.what() as the message, or a fixed text for a non-standard
// exception.
template <class F>
Answer contained(F&& f) {
  try {
    return {f(), {}};
  } catch (const std::exception& e) {
    return {1, e.what()};
  } catch (...) {
    return {1, "A key's command failed with an unknown error."};
  }
}

}  // namespace

// Order of checks: a pending key sequence, then a focused entry, then a focused terminal, then the
// bindings.
Answer window_answer(const Key& key, const HandlerOptions& opts) {
  return contained([&] {
    // Only a step result of 1 answers at once. An empty optional or 0 falls through to normal
    // dispatch.
    if (seq_step(key) == 1) return 1;
    const auto& conditions = window_conditions();
    auto d = handler_dispatch_options(key, opts, conditions);
    // While an entry has the focus every key but Escape is the entry's, so nothing fires mid-typing.
    if (key.keyval != KEY_ESCAPE && d.holds("entry-focused")) return 0;
    // In a focused terminal only the keys terminal_keys counts as Orrery's reach the bindings; the
    // rest answer 0.
    if (d.holds("terminal-focused") && !keys::terminal_keys::is_orrerys(key, opts.os)) return 0;
    // Every outcome other than handled, including to_gtk, next and nil, answers 0.
    return keys::keymap::dispatch(*opts.bindings, key.keyval, key.state, d) == Outcome::handled ? 1 : 0;
  });
}

// Checks run in this order: composing, then the popup, then the bindings, then typing-key!.
Answer editor_answer(const Key& key, const HandlerOptions& opts) {
  return contained([&] {
    const auto& conditions = editor_conditions();
    auto d = handler_dispatch_options(key, opts, conditions);
    // An input method composing owns every key.
    if (d.holds("preedit-active")) return 0;
    // popup-key! is optional. Only a result of 1 or true consumes the key; anything else goes on
    // to the bindings.
    if (opts.ctx->has("popup-key!")) {
      Value r = opts.ctx->call("popup-key!");
      if ((r.is_int() && r.as_int() == 1) || (r.is_bool() && r.as_bool())) return 1;
    }
    // next, nil and any other outcome fall through to typing-key!.
    switch (keys::keymap::dispatch(*opts.bindings, key.keyval, key.state, d)) {
      case Outcome::handled: return 1;
      case Outcome::to_gtk: return 0;
      default: break;
    }
    // Without typing-key! the key goes to GTK. With it, the same 1-or-true test as edit decides
    // the answer.
    if (!opts.ctx->has("typing-key!")) return 0;
    Value r = opts.ctx->call("typing-key!");
    return (r.is_int() && r.as_int() == 1) || (r.is_bool() && r.as_bool()) ? 1 : 0;
  });
}

}  // namespace orrery::keys::command_registry
