/*
 * Tests validate, which judges a plugin's recorded defplugin calls against a request describing
 * the window it will load into. request_for builds that request from the plugins loaded earlier
 * and the OS name. It carries the registered commands with their scope, the conditions, and each
 * scope's keymap in dispatch order, earlier plugins' bindings first. The helpers add :definitions
 * and :file-id, and validate answers with problems, which make ok false, and warnings, which
 * don't. The table test pins the first problem and warning of each rule. Later tests cover
 * accumulation, malformed requests, the keymap walk, earlier plugins' chords, the EDN round trip
 * of a request and the name helpers.
 */
#include "orrery/plugins/validate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"

namespace orrery::plugins::validate {
namespace {

using kelp::Value;

// Definitions are evaluated, not read as EDN, so that fn forms become real functions for validate
// to test.
Value eval(const std::string& source) {
  kelp::boot();
  return kelp::eval_string(source);
}

// A failed read fails the test and still returns an empty Value, so the test goes on and reports
// its other checks.
Value edn(std::string_view text) {
  auto r = kelp::read_edn(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Value();
}

// A definitions vector of one definition of plugin "x": a valid :id, :doc and :effects, then the given entries.
std::string def(const std::string& entries, const std::string& effects = "#{:buffer}") {
  // The entries are spliced into the map after :effects. For example, def("") gives [{:id :x :doc
  // "Does x." :effects #{:buffer} }].
  return R"([{:id :x :doc "Does x." :effects )" + effects + " " + entries + "}]";
}

// A well-formed :editor edit command in plugin x's namespace, for cases that need a valid command
// to bind.
const std::string EDIT_CMD = R"({:id :x/wrap :doc "Wraps." :scope :editor :edit (fn [s] nil)})";

// The definitions with one command row.
std::string command(const std::string& row, const std::string& effects = "#{:buffer}") {
  return def(":commands [" + row + "]", effects);
}

// The definitions with the :x/wrap edit command and one binding.
std::string edit_binding(const std::string& binding) {
  return def(":commands [" + EDIT_CMD + "] :bindings [" + binding + "]");
}

// The definitions with one tool row holding the given entries after its :run.
std::string tool(const std::string& entries) { return def(R"(:mcp-tools [{:run (fn [c a] "") )" + entries + "}]"); }

// Adds the two keys that validate expects alongside request_for's map.
Value with_definitions(Value request, const Value& definitions, std::string_view file_id) {
  request = kelp::assoc(request, kelp::keyword("definitions"), definitions);
  return kelp::assoc(request, kelp::keyword("file-id"), kelp::make_string(file_id));
}

Answer check(const std::string& definitions, std::string_view file_id = "x",
             const std::vector<EarlierPlugin>& earlier = {}, std::string_view os = "Linux") {
  // The request comes from request_for with the given earlier plugins and OS, so the built-in
  // keymap and commands take part in every check.
  return validate(with_definitions(request_for(earlier, os), eval(definitions), file_id));
}

std::string first(const std::vector<std::string>& xs) { return xs.empty() ? "" : xs.front(); }

TEST(PluginValidate, FirstProblemOrWarningOfEachRule) {
  struct Case {
    std::string definitions;  // Clojure text of the :definitions vector
    std::string problem;      // the first problem, or empty for none
    std::string warning = {};
    std::string file_id = "x";
    std::string os = "Linux";
  };
  // The served name's prefix "plugin_x_" is 9 characters. 9 + 41 is exactly the 50-character
  // limit, and 9 + 42 = 51 is over it.
  const std::string a41(41, 'a'), a42(42, 'a');
  // Binding chords are shown per OS: :cmd reads as Ctrl on Linux, and Shift shows as ⇧ on Mac OS
  // X. A binding with no :not also matches chords with added modifiers, which is why a plain
  // :cmd+P binding is warned about at Ctrl+Shift+P.
  const std::vector<Case> cases = {
      {def(""), ""},
      {command(EDIT_CMD, "#{}"), ""},
      {def(":orrery.plugin/line 3"), ""},
      // How often defplugin ran, and with what.
      {"[]", "defplugin wasn't called"},
      {"[{} {}]", "defplugin was called 2 times; a plugin file calls it once"},
      {"[[:id :x]]", "defplugin's argument isn't a map"},
      // The definition's own keys.
      {def(""), "the file name \"X_1\" isn't a plugin id: lower-case letters, digits and -, starting with a letter", "",
       "X_1"},
      {def(":colour 1"), "defplugin has unknown keys [:colour]"},
      {R"([{:id "x" :doc "D." :effects #{}}])", ":id \"x\" isn't a plain keyword"},
      {R"([{:id :y :doc "D." :effects #{}}])", ":id :y doesn't match the file name \"x\""},
      {R"([{:id :x :doc "  " :effects #{}}])", ":doc isn't a sentence; the palette and the plugin list show it"},
      {R"([{:id :x :doc "D."}])", "declares no :effects; write #{} for a pure plugin"},
      {R"([{:id :x :doc "D." :effects [:buffer]}])", ":effects [:buffer] isn't a set"},
      {R"([{:id :x :doc "D." :effects #{:gpu}}])",
       ":effects names [:gpu], not one of [:buffer :console :eval :fs :net :proc]"},
      // An endless value is named without being walked to its end.
      {R"([{:id :x :doc "D." :effects (range)}])", ":effects (0 1 2 3 4 5 6 7 8 9 ...) isn't a set"},
      // Commands.
      {def(":commands {}"), ":commands isn't a vector"},
      {command("1"), "command 0 isn't a map"},
      {command(R"({:id :y/go :doc "D." :scope :window :run (fn [c] nil)})"),
       "command 0 (:y/go): its id isn't :x/<name>"},
      {def(":commands [" + EDIT_CMD + " " + EDIT_CMD + "]"), "command 1 (:x/wrap): its id is used twice"},
      {command(R"({:id :x/go :scope :window :run (fn [c] nil)})"), "command 0 (:x/go): :doc isn't a sentence"},
      {command(R"({:id :x/go :doc "D." :scope :console :run (fn [c] nil)})"),
       "command 0 (:x/go): :scope :console isn't :window or :editor"},
      {command(R"({:id :x/go :doc "D." :scope :editor :edit (fn [s] nil) :run (fn [c] nil)})"),
       "command 0 (:x/go): has both :edit and :run"},
      {command(R"({:id :x/go :doc "D." :scope :editor})"), "command 0 (:x/go): has neither :edit nor :run"},
      {command(R"({:id :x/go :doc "D." :scope :editor :edit :wrap})"), "command 0 (:x/go): :edit isn't a function"},
      {command(R"({:id :x/go :doc "D." :scope :window :run "go"})"), "command 0 (:x/go): :run isn't a function"},
      {command(R"({:id :x/go :doc "D." :scope :window :edit (fn [s] nil)})"),
       "command 0 (:x/go): an :edit command acts on the editor, so its :scope is :editor"},
      {command(R"({:id :x/go :doc "D." :scope :window :run (fn [c] nil)})", "#{}"),
       "command 0 (:x/go): a pure plugin's commands are :edit commands; declare the :effects its :run uses"},
      // Hooks.
      {def(":hooks [(fn [c e] e)]"), ":hooks isn't a map of hook point to function"},
      {def(":hooks {:before-save (fn [c e] e)}"),
       ":hooks names :before-save, not one of [:after-run :after-save :before-run :on-error]"},
      {def(":hooks {:after-run 1}"), "hook :after-run isn't a function"},
      // Tools; with file id "x" the served name's prefix "plugin_x_" is 9 characters.
      {def(":mcp-tools {}"), ":mcp-tools isn't a vector"},
      {def(":mcp-tools [nil]"), "mcp tool 0 isn't a map"},
      {tool(R"(:name "Grep" :doc "D.")"),
       "mcp tool 0 (\"Grep\"): :name isn't lower-case letters, digits and _, starting with a letter"},
      {def(R"(:mcp-tools [{:name "g" :doc "D." :run (fn [c a] "")} {:name "g" :doc "D." :run (fn [c a] "")}])"),
       "mcp tool 1 (\"g\"): its name is used twice"},
      {tool(":name \"" + a41 + "\" :doc \"D.\""), ""},
      {tool(":name \"" + a42 + "\" :doc \"D.\""),
       "mcp tool 0 (\"" + a42 + "\"): its served name plugin_x_" + a42 + " is longer than 50 characters"},
      {tool(R"(:name "g" :doc "D." :schema {})"), "mcp tool 0 (\"g\"): has unknown keys [:schema]"},
      {tool(R"(:name "g")"), "mcp tool 0 (\"g\"): :doc isn't a sentence"},
      {tool(R"(:name "g" :doc "D." :args [])"),
       "mcp tool 0 (\"g\"): :args isn't a map of argument name to {:type :doc :required?}"},
      {tool(R"(:name "g" :doc "D." :args {"path" {:type "string" :doc "P." :required? true}})"), ""},
      {tool(R"(:name "g" :doc "D." :args {:path {:type "string" :doc "P."}})"),
       "mcp tool 0 (\"g\"): argument :path isn't a string of letters, digits, _, . or -, 1 to 64 long"},
      {tool(R"(:name "g" :doc "D." :args {"path" "string"})"),
       "mcp tool 0 (\"g\"): argument \"path\" isn't a map of :type :doc :required?"},
      {tool(R"(:name "g" :doc "D." :args {"path" {:type "str" :doc "P."}})"),
       "mcp tool 0 (\"g\"): argument \"path\"'s :type \"str\" isn't one of [\"boolean\" \"integer\" \"number\" "
       "\"string\"]"},
      {tool(R"(:name "g" :doc "D." :args {"path" {:type "string" :doc "P." :default 1}})"),
       "mcp tool 0 (\"g\"): argument \"path\" has unknown keys [:default]"},
      {tool(R"(:name "g" :doc "D." :args {"path" {:type "string"}})"),
       "mcp tool 0 (\"g\"): argument \"path\"'s :doc isn't a sentence"},
      {tool(R"(:name "g" :doc "D." :args {"n" {:type "integer" :doc "N." :required? 1}})"),
       "mcp tool 0 (\"g\"): argument \"n\"'s :required? isn't true or false"},
      {def(R"(:mcp-tools [{:name "g" :doc "D."}])"), "mcp tool 0 (\"g\"): :run isn't a function"},
      // Bindings: the keymap's own checks, conditions of the command's scope, outcomes and scopes.
      {def(":bindings {}"), ":bindings isn't a vector"},
      {def(R"(:bindings [[:key "k"]])"), "binding 0 isn't a map"},
      {def(":commands [" + EDIT_CMD + R"(] :bindings [{:key "k" :mods #{:cmd} :command :x/wrap}
                                                      {:key "F11" :command :x/wrap}])"),
       "bindings: binding 1 names an unknown key (\"F11\")"},
      {def(R"(:bindings [{:key "k" :mods #{:cmd} :command :x/nothing}])"),
       "bindings: binding 0 names an unregistered command :x/nothing"},
      {edit_binding(R"({:key "k" :mods #{:cmd} :when [:evaluating] :command :x/wrap})"),
       "bindings: binding 0 names an unregistered condition (:evaluating)"},
      {edit_binding(R"({:key "g" :mods #{:cmd} :when [:writable] :command :x/wrap})"), "",
       "binding 0 (Ctrl+G) takes that chord only when the built-in :find/next doesn't"},
      {def(R"(:bindings [{:key "k" :mods #{:cmd} :keys (repeat "k") :command :run/run}])"),
       "bindings: binding 0 :keys isn't a set of key names"},
      {def(R"(:bindings [{:key "k" :mods #{:cmd} :outcome :handled}])"),
       "binding 0 has an :outcome; a plugin binding runs a command"},
      {def(R"(:bindings [{:key "k" :mods #{:cmd} :command :console/complete}])"),
       "binding 0 runs :console/complete, a :console command, and the console has no keymap"},
      // The command names its bad scope; its binding adds nothing.
      {def(R"(:commands [{:id :x/go :doc "D." :scope :dock :run (fn [c] nil)}]
              :bindings [{:key "k" :mods #{:cmd} :command :x/go}])"),
       "command 0 (:x/go): :scope :dock isn't :window or :editor"},
      // Keys you type.
      {edit_binding(R"({:key "a" :command :x/wrap})"), "binding 0 (A) would take a key you type; hold Cmd/Ctrl"},
      {def(R"(:bindings [{:key "Return" :mods #{:alt} :command :run/run}])"),
       "binding 0 (Alt+Enter) would take a key you type; hold Cmd/Ctrl"},
      {def(R"(:bindings [{:key "a" :mods #{:shift} :command :run/run}])"),
       "binding 0 (⇧A) would take a key you type; hold Cmd/Ctrl", "", "x", "Mac OS X"},
      {def(R"(:bindings [{:key "Escape" :mods #{:alt} :command :run/run}])"), "",
       "binding 0 (Alt+Esc) takes that chord from the built-in :find/bar-key"},
      // The window sees keys first: the palette's Ctrl+Shift+P (and parinfer's Ctrl+Alt+P) against Ctrl+P.
      {edit_binding(R"({:key "p" :mods #{:cmd} :command :x/wrap})"), "",
       "binding 0 (Ctrl+Shift+P) doesn't fire on that chord: the window's :palette/open takes it first; the "
       "binding's other chords work"},
      {edit_binding(R"({:key "p" :mods #{:cmd :shift} :not #{:alt} :command :x/wrap})"),
       "binding 0 (Ctrl+Shift+P) can never fire: the window's :palette/open takes it first; bind it in :window "
       "scope"},
      // A plugin's window binding comes ahead of the built-in ones, the editor's included.
      {def(R"(:bindings [{:key "r" :mods #{:ctrl} :command :file/open}])"), "",
       "binding 0 (Ctrl+R) takes that chord from the built-in :run/run"},
      {def(R"(:commands [{:id :x/go :doc "D." :scope :window :run (fn [c] nil)}]
              :bindings [{:key "b" :mods #{:ctrl} :not #{:meta} :command :x/go}])"),
       "", "binding 0 (Ctrl+B) takes that chord from the built-in :help/jump"},
  };
  // SCOPED_TRACE labels any failure with the definitions text of its case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.definitions);
    Answer a = check(c.definitions, c.file_id, {}, c.os);
    EXPECT_EQ(first(a.problems), c.problem);
    // ok depends only on problems. A case with a warning and no problem is still ok.
    EXPECT_EQ(a.ok, c.problem.empty());
    EXPECT_EQ(first(a.warnings), c.warning);
  }
}

TEST(PluginValidate, ProblemsAccumulateAndWarningsComeOnlyFromBindings) {
  // One definition breaks five rules. All five are reported, in the order id, doc, effects,
  // commands, hooks, and there are no warnings because it has no bindings.
  Answer a = check("[{:id :y :effects #{:gpu} :commands [1] :hooks {:after-run 1}}]");
  EXPECT_EQ(a.problems, (std::vector<std::string>{
                            ":id :y doesn't match the file name \"x\"",
                            ":doc isn't a sentence; the palette and the plugin list show it",
                            ":effects names [:gpu], not one of [:buffer :console :eval :fs :net :proc]",
                            "command 0 isn't a map",
                            "hook :after-run isn't a function",
                        }));
  EXPECT_TRUE(a.warnings.empty());

  // Each finding is named once, at the plainest chord it happens on: Ctrl+P is free, Ctrl+Shift+P is the
  // palette's and Ctrl+Alt+P parinfer's.
  a = check(edit_binding(R"({:key "p" :mods #{:cmd} :command :x/wrap})"));
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.warnings,
            (std::vector<std::string>{
                "binding 0 (Ctrl+Shift+P) doesn't fire on that chord: the window's :palette/open takes it first; "
                "the binding's other chords work",
                "binding 0 (Ctrl+Alt+P) doesn't fire on that chord: the window's :parinfer/next-mode takes it "
                "first; the binding's other chords work",
            }));
}

TEST(PluginValidate, MalformedRequestsAreSentences) {
  kelp::boot();
  // A null Value isn't a map, and validate reports that instead of throwing.
  EXPECT_EQ(validate(Value()).problems, std::vector<std::string>{"the validate request isn't a map"});
  EXPECT_EQ(validate(edn("{:definitions 1 :file-id \"x\"}")).problems,
            std::vector<std::string>{"the validate request's :definitions isn't a vector"});
  // :registered is a vector, :conditions a number and the window keymap holds a bad binding. Each
  // is named, and with no usable :registered, :run/run counts as unregistered.
  Answer a = validate(edn(R"({:definitions [{:id :x :doc "D." :effects #{}
                                              :bindings [{:key "k" :mods #{:cmd} :command :run/run}]}]
                              :file-id "x" :registered [] :conditions 3 :keymap {:window [{:key 1}]}})"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.problems, (std::vector<std::string>{
                            "the request's :registered isn't a map of command id to {:scope :passes?}",
                            "the request's :conditions isn't a set of condition ids or a map of :window and "
                            ":editor to sets",
                            "the request's :keymap :window binding 0 isn't a valid binding",
                            "bindings: binding 0 names an unregistered command :run/run",
                        }));
}

// A small keymap of its own shows how the walk reads :when, :passes? commands and a fixed :to-gtk.
TEST(PluginValidate, TheWalkFollowsDispatch) {
  kelp::boot();
  // A hand-made request with a small registry, one condition and keymap, replacing request_for's
  // built-in one.
  const Value base =
      edn(R"({:registered {:w/pass {:scope :window :passes? true} :w/plain {:scope :window :passes? false}
                                          :e/plain {:scope :editor :passes? false}}
                             :conditions #{:busy}
                             :keymap {:window [{:key "j" :mods #{:cmd} :command :w/pass}
                                               {:key "j" :mods #{:cmd} :command :w/plain}
                                               {:key "k" :mods #{:cmd} :outcome :to-gtk}
                                               {:key "k" :mods #{:cmd} :command :w/plain}
                                               {:key "m" :mods #{:cmd} :when [:busy] :outcome :to-gtk}
                                               {:key "m" :mods #{:cmd} :command :w/plain}]
                                      :editor [{:key "k" :mods #{:cmd} :command :e/plain}]}
                             :os "Linux"})");
  auto run = [&](const std::string& key) {
    // The :not set rules out every other modifier, so the binding matches only the single chord
    // Ctrl plus key.
    const std::string d =
        edit_binding("{:key \"" + key + R"(" :mods #{:ctrl} :not #{:shift :alt :super :meta} :command :x/wrap})");
    return validate(with_definitions(base, eval(d), "x"));
  };
  // A command that may pass the key makes the one after it only sometimes take it.
  Answer a = run("j");
  EXPECT_TRUE(a.ok);
  // Both window bindings of j take the chord before the plugin's editor binding. :w/pass may pass
  // it on, and then :w/plain may take it, so each gets its own warning.
  EXPECT_EQ(a.warnings, (std::vector<std::string>{
                            "binding 0 (Ctrl+J) takes that chord only when the built-in :w/pass doesn't",
                            "binding 0 (Ctrl+J) takes that chord only when the built-in :w/plain doesn't",
                        }));
  // The window hands Ctrl+K to the editor, where the plugin's binding comes ahead of the built-in one.
  a = run("k");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.warnings, std::vector<std::string>{"binding 0 (Ctrl+K) takes that chord from the built-in :e/plain"});
  // A conditional :to-gtk lets the key past only sometimes, so the window's binding after it takes it sometimes.
  a = run("m");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.warnings,
            std::vector<std::string>{"binding 0 (Ctrl+M) takes that chord only when the built-in :w/plain doesn't"});
}

// Plugin "alpha", loaded ahead: its command :alpha/go in the given scope, and one binding.
EarlierPlugin alpha(const std::string& scope, const std::string& binding) {
  // An :editor command is given :edit and any other scope :run, which matches the scope rule
  // validate applies to :edit commands. Alpha is one definition map under its id.
  const std::string fn = scope == ":editor" ? ":edit (fn [s] nil)" : ":run (fn [c] nil)";
  return {"alpha", eval(R"({:id :alpha :doc "A." :effects #{:buffer}
                            :commands [{:id :alpha/go :doc "Go." :scope )" +
                        scope + " " + fn + "}] :bindings [" + binding + "]}")};
}

// Plugin "beta"'s definitions: its command :beta/go in the given scope, and one binding.
std::string beta(const std::string& scope, const std::string& binding) {
  // Beta is returned as definitions text for check, which also needs file id "beta".
  const std::string fn = scope == ":editor" ? ":edit (fn [s] nil)" : ":run (fn [c] nil)";
  return R"([{:id :beta :doc "B." :effects #{:console} :commands [{:id :beta/go :doc "Go." :scope )" + scope + " " +
         fn + "}] :bindings [" + binding + "]}]";
}

TEST(PluginValidate, AnEarlierPluginsChordComesFirst) {
  const std::string ctrl_k = R"({:key "k" :mods #{:cmd} :command :alpha/go})";
  // The :not #{:alt} restricts this binding to Ctrl+Shift+P alone.
  const std::string palette_chord = R"({:key "p" :mods #{:cmd :shift} :not #{:alt} :command :alpha/go})";
  // The same chord in the same scope: the later plugin never gets it.
  Answer a =
      check(beta(":editor", R"({:key "k" :mods #{:cmd} :command :beta/go})"), "beta", {alpha(":editor", ctrl_k)});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.warnings, std::vector<std::string>{"binding 0 (Ctrl+K) never fires: plugin alpha's binding of "
                                                 ":alpha/go takes that chord first, and alpha loads first"});

  // A window binding takes the key from an earlier plugin's editor binding.
  a = check(beta(":window", R"({:key "k" :mods #{:cmd} :command :beta/go})"), "beta", {alpha(":editor", ctrl_k)});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.warnings,
            std::vector<std::string>{"binding 0 (Ctrl+K) takes that chord from plugin alpha's binding of :alpha/go"});

  // An earlier plugin taking the palette's chord in the window does not save an editor binding the palette would
  // take anyway.
  a = check(beta(":editor", R"({:key "p" :mods #{:cmd :shift} :not #{:alt} :command :beta/go})"), "beta",
            {alpha(":window", palette_chord)});
  // Both findings are reported: the palette makes the editor binding a problem, and alpha's window
  // binding adds a warning.
  EXPECT_EQ(a.problems,
            std::vector<std::string>{"binding 0 (Ctrl+Shift+P) can never fire: the window's :palette/open takes "
                                     "it first; bind it in :window scope"});
  EXPECT_EQ(a.warnings, std::vector<std::string>{"binding 0 (Ctrl+Shift+P) never fires: plugin alpha's binding of "
                                                 ":alpha/go takes that chord first, and alpha loads first"});

  // A later plugin may bind an earlier one's command.
  a = check(R"([{:id :beta :doc "B." :effects #{} :bindings [{:key "u" :mods #{:cmd} :command :alpha/go}]}])", "beta",
            {alpha(":editor", ctrl_k)});
  EXPECT_TRUE(a.ok) << first(a.problems);
  EXPECT_TRUE(a.warnings.empty()) << first(a.warnings);
}

TEST(PluginValidate, RequestForPrintsAndReadsBack) {
  kelp::boot();
  const Value request = request_for({alpha(":editor", R"({:key "k" :mods #{:cmd} :command :alpha/go})")}, "Linux");
  // The request is printed as EDN and read back, and the result must equal the original, so it can
  // cross to another process.
  auto back = kelp::read_edn(kelp::print_edn(request));
  ASSERT_TRUE(back.ok()) << back.failure().message;
  EXPECT_EQ(*back, request);

  EXPECT_EQ(*kelp::get(*kelp::get(request, kelp::keyword("registered")), kelp::keyword("run", "run")),
            edn("{:scope :window :passes? false}"));
  // A command from an earlier plugin is registered with that plugin's name under :plugin.
  EXPECT_EQ(*kelp::get(*kelp::get(request, kelp::keyword("registered")), kelp::keyword("alpha", "go")),
            edn("{:scope :editor :passes? false :plugin \"alpha\"}"));
  EXPECT_EQ(*kelp::get(request, kelp::keyword("conditions")),
            edn("{:window #{:find-bar-navigable :source-focused :find-bar-focused :inspector-focused :tree-focused "
                ":tree-menu-open :evaluating :breakpoint-paused :entry-focused :terminal-focused} "
                ":editor #{:writable :preedit-active}}"));
  // The earlier plugin's binding is tagged and sits in its command's scope, ahead of the shipped ones.
  const Value keymap = *kelp::get(request, kelp::keyword("keymap"));
  const Value editor = *kelp::get(keymap, kelp::keyword("editor"));
  // The editor keymap starts with alpha's binding, tagged with :plugin/source. The first shipped
  // editor binding follows at index 1.
  EXPECT_EQ(*kelp::vector_get(editor, 0), edn(R"({:key "k" :mods #{:cmd} :command :alpha/go :plugin/source "alpha"})"));
  EXPECT_EQ(*kelp::vector_get(editor, 1), edn(R"({:keys #{"Return" "KP_Enter"} :mods #{:cmd} :command :run/form})"));
  EXPECT_EQ(*kelp::vector_get(*kelp::get(keymap, kelp::keyword("window")), 0), edn(R"({:key "F5" :command :run/run})"));

  // The request read back in another process checks a definition as the one made here does.
  const Value definitions = eval(beta(":editor", R"({:key "k" :mods #{:cmd} :command :beta/go}
                                                  {:key "a" :command :beta/go})"));
  // The same definitions are checked against the original request and against the read-back copy,
  // and both must answer alike.
  Answer here = validate(with_definitions(request, definitions, "beta"));
  Answer there = validate(with_definitions(*back, definitions, "beta"));
  EXPECT_EQ(here.problems, there.problems);
  EXPECT_EQ(here.warnings, there.warnings);
  // Binding 1 has no modifier and is a problem. Binding 0 collides with alpha's Ctrl+K and is only
  // a warning.
  EXPECT_EQ(here.problems, std::vector<std::string>{"binding 1 (A) would take a key you type; hold Cmd/Ctrl"});
  EXPECT_EQ(here.warnings, std::vector<std::string>{"binding 0 (Ctrl+K) never fires: plugin alpha's binding of "
                                                    ":alpha/go takes that chord first, and alpha loads first"});
}

TEST(PluginValidate, NamesAndVocabulary) {
  EXPECT_TRUE(is_plugin_id("my-plugin2"));
  // These are rejected: the empty id, one starting with a digit or -, and one with an upper-case
  // letter, _ or a dot.
  for (std::string_view bad : {"", "2x", "-x", "My", "a_b", "a.b"}) EXPECT_FALSE(is_plugin_id(bad)) << bad;
  // The served tool name joins "plugin_", the plugin id, "_" and the tool name.
  EXPECT_EQ(served_tool_name("x", "grep"), "plugin_x_grep");
}

}  // namespace
}  // namespace orrery::plugins::validate
