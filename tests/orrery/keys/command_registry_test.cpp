/*
 * Tests the command registry. A key handler looks the key up in its bindings, checks conditions
 * through a ctx of named functions and predicates, runs the command and returns an Answer of
 * whether the key was used plus a message. FakeWindow and FakeEditor build such ctxs from flags
 * and log each call, so every case checks both the answer and the calls in order. Further tests
 * cover layered bindings and removals, two-key sequences, the command tables, and running commands
 * from menus. Registry cancels any pending sequence around each test because key_seq state
 * outlives a handler call.
 */
#include "orrery/keys/command_registry.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"

namespace orrery::keys::command_registry {
namespace {

using kelp::Value;
using keys::keymap::MASK_ALT;
using keys::keymap::MASK_CTRL;
using keys::keymap::MASK_META;
using keys::keymap::MASK_SHIFT;

// The name must be one key_value knows, since its result is dereferenced.
Key key(std::string_view name, uint32_t state = 0) { return {*keys::keymap::key_value(name), state, std::nullopt}; }

// Parses an EDN binding map and records an expectation failure if it is not a binding.
Binding binding(std::string_view text) {
  auto b = keys::keymap::to_binding(*kelp::read_edn(text));
  EXPECT_TRUE(b) << text;
  return *b;
}

// A recording of what the key handler's functions were asked to do.
struct Log {
  std::vector<std::string> calls;
  Ctx::Fn rec(std::string name, Value answer = Value()) {
    // The returned function logs its name with each printed argument and returns answer, nil by
    // default. It captures this, so the Log must outlive the ctx.
    return [this, name, answer](std::span<const Value> args) {
      std::string s = name;
      for (const auto& a : args) s += " " + kelp::pr_str(a);
      calls.push_back(s);
      return answer;
    };
  }
};

// The window's side of a key: its flags, and the ctx its key handler would build from them.
struct FakeWindow : Log {
  std::set<std::string> holding;  // the ctx predicates that answer true ("evaluating?")
  bool popover_open = false;
  bool bar_passes = false;
  bool has_tree = true;

  // A fresh ctx is built on each call, and its predicates read holding when they are asked, not
  // when they are built.
  std::shared_ptr<const Ctx> ctx() {
    Ctx c;
    for (const char* fn : {"run-fn", "open-fn", "save-as-fn", "save-fn", "close-fn", "run-selection-fn",
                           "clear-last-fn", "clear-console-fn", "open-find-fn", "open-replace-fn", "zoom-fn",
                           "digit-tab-fn", "new-tab-fn", "tab-back-fn", "panel-focus-fn", "theme-cycle-fn",
                           "inspect-form-fn", "inspect-last-fn", "step-tab-fn", "find-next!", "find-prev!",
                           "toggle-focus-fn", "parinfer-fn", "close-inspector-fn", "stop-fn", "move-part-fn"})
      c.set(fn, rec(fn));
    for (const char* p : {"find-bar-navigable?", "find-bar-focused?", "inspector-focused?", "evaluating?",
                          "breakpoint-paused?", "entry-focused?", "terminal-focused?"})
      c.set_thunk(p, [this, p] { return Value::boolean(holding.count(p) > 0); });
    // Logs, then answers whether a popover was open and clears the flag, so a second Escape finds
    // none.
    c.set_thunk("close-popovers-fn", [this] {
      calls.push_back("close-popovers-fn");
      return Value::boolean(std::exchange(popover_open, false));
    });
    c.set_thunk("find-bar-key!", [this] {
      calls.push_back("find-bar-key!");
      // Answering :to-gtk hands the key on; nil means the find bar used it.
      return bar_passes ? kelp::keyword("to-gtk") : Value();
    });
    Ctx source;
    source.set_thunk("focused?", [this] { return Value::boolean(holding.count("source-focused?") > 0); });
    source.set("close!", rec("source close!")).set("back!", rec("source back!")).set("open!", rec("source open!"));
    // Answering false means there is no jump to go back from.
    source.set("jump-back!", rec("source jump-back!", Value::boolean(false)));
    c.set_sub("source-keys", source);
    // Without a tree there is no "tree-keys" sub-ctx, so the tree's steps can't fire.
    if (has_tree) {
      Ctx tree;
      tree.set_thunk("focused?", [this] { return Value::boolean(holding.count("tree-focused?") > 0); });
      tree.set_thunk("menu-open?", [this] { return Value::boolean(holding.count("tree-menu-open?") > 0); });
      tree.set("leave!", rec("tree leave!")).set("close-menu!", rec("tree close-menu!"));
      c.set_sub("tree-keys", tree);
    }
    return std::make_shared<const Ctx>(std::move(c));
  }
};

struct Registry : testing::Test {
  // key_seq keeps a pending sequence globally, so it is cancelled before and after each test.
  void SetUp() override { keys::key_seq::cancel(); }
  void TearDown() override { keys::key_seq::cancel(); }

  Answer window_key(FakeWindow& w, const Key& k, const std::vector<Binding>& bindings = shipped_bindings("window"),
                    std::string_view os = "Linux", std::shared_ptr<const Table> plugins = nullptr) {
    HandlerOptions opts;
    // Only the address of bindings is stored; the caller's vector outlives the call.
    opts.bindings = &bindings;
    opts.commands = &window_commands();
    opts.plugin_commands = std::move(plugins);
    opts.ctx = w.ctx();
    opts.os = os;
    return window_answer(k, opts);
  }
};

TEST_F(Registry, WindowAnswers) {
  struct Case {
    std::string_view name;
    FakeWindow window;
    Key key;
    Answer answer;
    std::vector<std::string> calls;
    std::string_view os = "Linux";
  };
  auto w = [](std::set<std::string> holding, bool popover = false) {
    FakeWindow f;
    f.holding = std::move(holding);
    f.popover_open = popover;
    return f;
  };
  FakeWindow treeless = w({"tree-focused?"});
  treeless.has_tree = false;
  FakeWindow bar_passes = w({"find-bar-focused?"});
  bar_passes.bar_passes = true;
  // Escape's steps, traced: a focused find bar takes it alone; otherwise popovers close first.
  // Only when no popover was open does a running evaluation stop or the tree's open menu close.
  // With nothing to do the key goes to GTK (answer 0).
  std::vector<Case> cases = {
      {"F5 runs", w({}), key("F5"), {1, ""}, {"run-fn"}},
      {"Cmd+R in the rename entry types nothing", w({"entry-focused?"}), key("r", MASK_CTRL), {0, ""}, {}},
      {"Escape still closes the entry's popover", w({"entry-focused?"}, true), key("Escape"), {1, ""},
       {"close-popovers-fn"}},
      {"Escape closes a popover, not the evaluation", w({"evaluating?"}, true), key("Escape"), {1, ""},
       {"close-popovers-fn"}},
      {"Escape with nothing open stops the evaluation", w({"evaluating?"}), key("Escape"), {1, ""},
       {"close-popovers-fn", "stop-fn"}},
      {"bare Escape is GTK's", w({}), key("Escape"), {0, ""}, {"close-popovers-fn"}},
      {"the find bar takes Escape", w({"find-bar-focused?"}), key("Escape"), {1, ""}, {"find-bar-key!"}},
      {"the find bar passes Escape while composing", bar_passes, key("Escape"), {0, ""}, {"find-bar-key!"}},
      {"no file tree: its Escape steps never fire", treeless, key("Escape"), {0, ""}, {"close-popovers-fn"}},
      {"the tree's menu closes first", w({"tree-focused?", "tree-menu-open?"}), key("Escape"), {1, ""},
       {"close-popovers-fn", "tree close-menu!"}},
      {"Cmd+[ with no jump to go back from passes", w({}), key("bracketleft", MASK_CTRL), {0, ""},
       {"source jump-back!"}},
      {"Cmd+[ in the source panel steps back", w({"source-focused?"}), key("bracketleft", MASK_META), {1, ""},
       {"source back!"}},
      {"Cmd+3 selects tab 3", w({}), key("3", MASK_CTRL), {1, ""}, {"digit-tab-fn 3"}},
      {"zoom in", w({}), key("plus", MASK_CTRL | MASK_SHIFT), {1, ""}, {"zoom-fn :in"}},
      {"previous tab", w({}), key("braceleft", MASK_META | MASK_SHIFT), {1, ""}, {"step-tab-fn -1"}},
      {"a part's panel key focuses its panel", w({}), key("3", MASK_CTRL | MASK_ALT), {1, ""},
       {"panel-focus-fn :locations"}},
      {"Ctrl+W in the terminal is the terminal's", w({"terminal-focused?"}), key("w", MASK_CTRL), {0, ""}, {}},
      {"Cmd+W in the terminal on macOS closes the tab", w({"terminal-focused?"}), key("w", MASK_META), {1, ""},
       {"close-fn"}, "Mac OS X"},
      {"F6 leaves the terminal", w({"terminal-focused?"}), key("F6"), {1, ""}, {"toggle-focus-fn"}},
      {"a part's binding, appended", w({}), key("F9"),
       {1, "The command :debug/toggle-breakpoint isn't available in this window yet."}, {}},
      {"an unbound key is GTK's", w({}), key("k", MASK_CTRL), {0, ""}, {}},
  };
  for (auto& c : cases) {
    // c.window is a copy owned by the case, so its log starts empty.
    EXPECT_EQ(window_key(c.window, c.key, shipped_bindings("window"), c.os), c.answer) << c.name;
    EXPECT_EQ(c.window.calls, c.calls) << c.name;
  }
}

TEST_F(Registry, AFailingCommandOrConditionUsesTheKeyAndSaysWhy) {
  FakeWindow w;
  const std::vector<Binding> bs = {binding(R"({:key "F5" :command :run/run})"),
                                   binding(R"({:key "F6" :when [:evaluating] :command :run/run})")};
  HandlerOptions opts;
  opts.bindings = &bs;
  opts.commands = &window_commands();
  // A copy of the window's ctx whose run-fn throws.
  auto ctx = std::make_shared<Ctx>(*w.ctx());
  ctx->set("run-fn", [](std::span<const Value>) -> Value { throw std::runtime_error("The run broke."); });
  opts.ctx = ctx;
  // A throwing command still uses the key, and its message becomes the answer's text.
  EXPECT_EQ(window_answer(key("F5"), opts), (Answer{1, "The run broke."}));

  opts.ctx = std::make_shared<const Ctx>();  // a ctx without the window's functions
  // With an empty ctx, the answer names :entry-focused? rather than the binding's :evaluating
  // condition, so entry focus is looked up first.
  EXPECT_EQ(window_answer(key("F6"), opts), (Answer{1, "The key handler gave no :entry-focused? function."}));
}

TEST_F(Registry, LayersWinInOrder) {
  auto plugins = std::make_shared<Table>();
  // A plugin command whose run calls run-fn with :hello.
  plugins->add({"plug/hello", "Say hello.", Scope::window, call("run-fn", {kelp::keyword("hello")}), true, false,
                "hello"});
  Layers layers;
  layers.user = {binding(R"({:key "F5" :command :tab/new})")};
  layers.key_set = {binding(R"({:key "F5" :command :file/save})"), binding(R"({:key "F2" :command :file/save})")};
  layers.plugins = {binding(R"({:key "r" :mods #{:cmd} :command :plug/hello})"),
                    binding(R"({:key "o" :mods #{:cmd} :command :plug/gone})"),
                    binding(R"({:key "F2" :command :run/stop})")};
  layers.shipped = shipped_bindings("window");
  // Your :remove names a binding by its chord and command, in any layer under yours; the key set's names shipped
  // bindings only.
  layers.remove = {*kelp::read_edn(R"({:key "w" :mods #{:cmd} :command :tab/close})"),
                   *kelp::read_edn(R"({:key "t" :mods #{:cmd} :not #{:alt} :command :tab/new})"),
                   *kelp::read_edn(R"({:key "F2" :command :file/save})"),
                   *kelp::read_edn(R"({:key "t" :mods #{:cmd} :command :tab/new})")};  // not :not #{:alt}: no match
  layers.key_set_remove = {*kelp::read_edn(R"({:key "o" :mods #{:cmd} :command :file/open})"),
                           *kelp::read_edn(R"({:key "F5" :command :tab/new})")};  // yours, not shipped: kept
  const auto live = live_bindings(layers, window_commands(), plugins.get());
  // Left out: the key set's F2, the plugin binding whose command is gone, the shipped Cmd+W, New Tab and Open.
  EXPECT_EQ(live.size(), 1 + 1 + 2 + shipped_bindings("window").size() - 3);

  struct Case {
    Key key;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {key("F5"), {"new-tab-fn"}},
      {key("F2"), {"stop-fn"}},  // the key set's F2 is removed, so the plugin's runs
      {key("r", MASK_CTRL), {"run-fn :hello"}},
      {key("o", MASK_CTRL), {}},
      {key("w", MASK_CTRL), {}},
      {key("t", MASK_CTRL), {}},
  };
  for (const auto& c : cases) {
    FakeWindow w;
    window_key(w, c.key, live, "Linux", plugins);
    EXPECT_EQ(w.calls, c.calls) << c.key.keyval;
  }
}

TEST_F(Registry, ASequenceRunsWithTheHandlerThatStartedIt) {
  const std::vector<Binding> bs = {binding(R"({:key "k" :mods #{:ctrl} :then [{:key "s"}] :command :file/save})"),
                                   binding(R"({:key "s" :command :run/run})")};
  FakeWindow first;
  // Ctrl+K starts the sequence and is used without running anything yet.
  EXPECT_EQ(window_key(first, key("k", MASK_CTRL), bs), (Answer{1, ""}));
  EXPECT_TRUE(keys::key_seq::pending());
  FakeWindow second;
  // The second window's handler gets s, but :file/save runs with the first window's ctx, the one
  // that started the sequence.
  EXPECT_EQ(window_key(second, key("s"), bs), (Answer{1, ""}));
  EXPECT_EQ(first.calls, std::vector<std::string>{"save-fn"});
  EXPECT_TRUE(second.calls.empty());
  EXPECT_FALSE(keys::key_seq::pending());
  // With nothing pending, s now runs its own binding.
  EXPECT_EQ(window_key(second, key("s"), bs), (Answer{1, ""}));
  EXPECT_EQ(second.calls, std::vector<std::string>{"run-fn"});
}

struct FakeEditor : Log {
  bool preedit = false, popup_takes = false, writable = true;
  int redo = 1;

  std::shared_ptr<const Ctx> ctx() {
    Ctx c;
    c.set_thunk("preedit-active?", [this] { return Value::boolean(preedit); });
    c.set_thunk("writable?", [this] { return Value::boolean(writable); });
    // Answering 1 means the popup used the key.
    c.set("popup-key!", rec("popup-key!", Value::integer(popup_takes ? 1 : 0)));
    c.set("typing-key!", rec("typing-key!", Value::integer(1)));
    c.set("redo!", rec("redo!", Value::integer(redo)));
    // These answer 0, meaning nothing changed. Run Form, completion and paredit are still used up,
    // while Toggle Comment goes to GTK.
    for (const char* fn : {"complete!", "toggle-comment!", "format-all!", "format-selection!", "quick-doc!",
                           "jump!", "rename!", "run-form!", "indent!", "unindent!", "paredit!"})
      c.set(fn, rec(fn, Value::integer(0)));
    return std::make_shared<const Ctx>(std::move(c));
  }
};

TEST_F(Registry, EditorAnswers) {
  struct Case {
    std::string_view name;
    FakeEditor editor;
    Key key;
    Answer answer;
    std::vector<std::string> calls;
  };
  auto e = [](auto&& setup) {
    FakeEditor f;
    setup(f);
    return f;
  };
  auto plain = e([](FakeEditor&) {});
  const std::vector<Case> cases = {
      {"an input method composing owns every key", e([](FakeEditor& f) { f.preedit = f.popup_takes = true; }),
       key("Return", MASK_CTRL), {0, ""}, {}},
      {"an open popup looks first", e([](FakeEditor& f) { f.popup_takes = true; }), key("Return"), {1, ""},
       {"popup-key!"}},
      {"Run Form is always used up", plain, key("Return", MASK_CTRL), {1, ""}, {"popup-key!", "run-form!"}},
      {"an edit that changes nothing is GTK's", plain, key("slash", MASK_CTRL), {0, ""},
       {"popup-key!", "toggle-comment!"}},
      {"redo", plain, key("y", MASK_CTRL), {1, ""}, {"popup-key!", "redo!"}},
      {"nothing to redo: GTK's", e([](FakeEditor& f) { f.redo = 0; }), key("y", MASK_CTRL), {0, ""},
       {"popup-key!", "redo!"}},
      {"read-only: no redo, so the typing stage answers", e([](FakeEditor& f) { f.writable = false; }),
       key("y", MASK_CTRL), {1, ""}, {"popup-key!", "typing-key!"}},
      {"Control+Space is used up", plain, key("space", MASK_CTRL), {1, ""}, {"popup-key!", "complete!"}},
      {"typing", plain, key("a"), {1, ""}, {"popup-key!", "typing-key!"}},
      {"a structural edit runs its operation by name and is always used up", plain, key("F2", MASK_ALT), {1, ""},
       {"popup-key!", "paredit! \"raise\""}},
  };
  // The shipped editor bindings plus Alt+F2 bound to :paredit/raise.
  const std::vector<Binding> bindings = [] {
    auto bs = shipped_bindings("editor");
    bs.push_back(binding(R"({:key "F2" :mods #{:alt} :command :paredit/raise})"));
    return bs;
  }();
  // Each case is copied because the ctx's functions write into the editor they were built from,
  // and cases is const.
  for (auto c : cases) {
    HandlerOptions opts;
    opts.bindings = &bindings;
    opts.commands = &editor_commands();
    opts.ctx = c.editor.ctx();
    EXPECT_EQ(editor_answer(c.key, opts), c.answer) << c.name;
    EXPECT_EQ(c.editor.calls, c.calls) << c.name;
  }
}

TEST_F(Registry, Tables) {
  commands();  // building it checks for clashes
  for (const Table* t : {&core_window_commands(), &move_commands(), &core_editor_commands(), &core_console_commands()})
    for (const auto& c : t->all()) {
      EXPECT_FALSE(c.doc.empty()) << c.id;
      EXPECT_EQ(c.doc.back(), '.') << c.id;
    }
  EXPECT_EQ(core_window_commands().all().front().id, "run/run");
  EXPECT_EQ(core_window_commands().all().back().id, "source/jump-back");
  // tab/select stays out of the palette, and popover/close-all passes the key on.
  EXPECT_FALSE(window_commands().find("tab/select")->palette);
  EXPECT_TRUE(window_commands().find("popover/close-all")->passes);
  EXPECT_EQ(editor_commands().find("paredit/wrap-quote")->doc, "Wrap the form at the caret in \"\".");
  EXPECT_EQ(editor_commands().find("paredit/list-start")->scope, Scope::editor);
  // A window tells the commands it hasn't built by the function their run calls.
  EXPECT_EQ(*called_key(window_commands().find("file/open")->run), "open-fn");
  // A run that calls no ctx function has no called key.
  EXPECT_EQ(called_key(window_commands().find("popover/close-all")->run), nullptr);

  EXPECT_EQ(move_commands().all().size(), 12u);
  EXPECT_EQ(move_commands().find("place/move-files-left")->doc, "Move Files to the left of the editor.");
  EXPECT_EQ(move_commands().find("place/move-panel-bottom")->doc, "Move the panel on screen below the editor.");
  FakeWindow w;
  // A move command calls move-part-fn with a part and a side; "interactions" is sent as :repl.
  run_command_in(window_commands(), {w.ctx(), nullptr, nullptr}, "place/move-interactions-right");
  EXPECT_EQ(w.calls, std::vector<std::string>{"move-part-fn :repl :right"});

  Table t = {{"a/b", "A.", Scope::window, call("x"), true, false, {}}};
  try {
    // Merging a table with itself declares each id twice, so merged throws invalid_argument naming
    // the command.
    t.merged(t);
    FAIL() << "a clash was let through";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "The command :a/b is declared twice.");
  }

  // Every binding shipped, the parts' included, names a command of its scope and a condition it has.
  for (auto [scope, table, conditions] : {std::tuple{"window", &window_commands(), &window_conditions()},
                                          std::tuple{"editor", &editor_commands(), &editor_conditions()}}) {
    std::vector<Value> maps;
    for (const auto& b : shipped_bindings(scope)) maps.push_back(b.edn);
    // problems gives an empty list when every shipped binding names a known command and known
    // conditions.
    EXPECT_EQ(keys::keymap::problems(kelp::make_vector(maps), table->ids(), condition_ids(*conditions)),
              std::vector<std::string>{})
        << scope;
  }
  // 69 shipped window bindings; the last is the debug binding behind the F9 case above.
  EXPECT_EQ(shipped_bindings("window").size(), 69u);
  EXPECT_EQ(shipped_bindings("window").back().command, "debug/toggle-breakpoint");
  EXPECT_TRUE(shipped_bindings("console").empty());
}

TEST_F(Registry, RunningCommandsOutsideKeys) {
  FakeWindow window;
  FakeEditor editor;
  // The fields are the window, editor and console ctxs; there is no console ctx here.
  Ctxs ctxs{window.ctx(), editor.ctx(), nullptr};
  // An editor command that changed nothing gives to_gtk, a window command gives handled, and an
  // unknown id gives nil. A console command with no console ctx throws.
  EXPECT_EQ(run_command_in(commands(), ctxs, "edit/format-all"), Outcome::to_gtk);
  EXPECT_EQ(run_command_in(commands(), ctxs, "run/run"), Outcome::handled);
  EXPECT_EQ(run_command_in(commands(), ctxs, "no/such"), Outcome::nil);
  EXPECT_EQ(window.calls, std::vector<std::string>{"run-fn"});
  EXPECT_EQ(editor.calls, std::vector<std::string>{"format-all!"});
  EXPECT_THROW(run_command_in(commands(), ctxs, "console/complete"), std::runtime_error);

  // An unregistered command answers nil, so a key would move on.
  EXPECT_EQ(run_command(window_commands(), nullptr, *ctxs.window, binding(R"({:key "a" :command :no/such})")),
            Outcome::nil);
  // A condition that isn't registered holds false.
  EXPECT_FALSE(holds_fn(window_conditions(), *ctxs.window)("no-such-condition"));

  // The menus run their commands with the ctx they were built with; outcomes are dropped.
  auto items = menu_items(editor_menu(), commands(), editor.ctx());
  ASSERT_EQ(items.size(), 14u);
  EXPECT_EQ(items[8].label, "Format All");
  EXPECT_EQ(items[8].action, "format-all");
  items[8].activate();
  // Item 10 is Indent. format-all! shows twice, once from the run above and once from item 8.
  items[10].activate();
  EXPECT_EQ(editor.calls, (std::vector<std::string>{"format-all!", "format-all!", "indent!"}));

  auto console_items = menu_items(console_menu(), commands(), window.ctx());
  // The console menu runs its items with the window's ctx.
  ASSERT_EQ(console_items.size(), 8u);
  EXPECT_EQ(console_items[5].label, "Jump to This Var");
  EXPECT_THROW(console_items[5].activate(), std::runtime_error);  // the live results are not built yet
}

}  // namespace
}  // namespace orrery::keys::command_registry
