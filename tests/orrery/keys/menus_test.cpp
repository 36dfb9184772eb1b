/*
 * Exercises the menu layer: reading menus from EDN text, listing their faults as sentences with a
 * path, turning command ids into action names, and building the shown tree with accelerators,
 * key-sequence text and a built flag for each item. The helpers binding and menus parse EDN and
 * report failures through gtest expectations, so a bad fixture shows up as a failed check with its
 * text or error. Each test feeds its own small menus, or the shipped ones, through one stage at a
 * time, ending with tree, which combines the menus with a keymap, an OS name and an optional
 * command table.
 */
#include "orrery/keys/menus.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/read/edn.hpp"
#include "orrery/keys/command_registry.hpp"

namespace orrery::keys::menus {
namespace {

// OS names as accel and tree take them; MAC is also compared by value to pick the expected label
// per system.
const std::string_view LINUX = "Linux", MAC = "Mac OS X";

// The EXPECT reports which EDN text failed to convert to a binding.
Binding binding(std::string_view text) {
  auto b = keys::keymap::to_binding(*kelp::read_edn(text));
  EXPECT_TRUE(b) << text;
  return *b;
}

// On a read failure the error is reported and an empty Menus is returned, so the rest of the test
// still runs.
Menus menus(std::string_view text) {
  std::string error;
  auto m = read_menus(text, &error);
  EXPECT_TRUE(m) << error;
  return m ? *m : Menus{};
}

TEST(Menus, ShippedMenusNameOnlyRegisteredCommandsOnce) {
  const Menus& m = shipped();
  // An empty problem list over the registry's ids means every shipped item names a registered
  // command and no command is listed twice.
  EXPECT_EQ(problems(m, keys::command_registry::commands().ids()), std::vector<std::string>{});
  std::vector<std::string> labels;
  for (const auto& menu : m) labels.push_back(menu.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"File", "Edit", "View", "Search", "Run", "Debug", "Tools", "Help"}));

  // Edit's third section holds the two submenus side by side; Compare has two sections.
  const Node& edit = m[1];
  // ASSERT rather than EXPECT: the indexing below would run past the end if the shape differed.
  ASSERT_EQ(edit.sections.size(), 4u);
  ASSERT_EQ(edit.sections[2].size(), 2u);
  EXPECT_TRUE(is_submenu(edit.sections[2][0]));
  EXPECT_EQ(edit.sections[2][1].label, "Parinfer");
  // m[6] is Tools, by the label order checked above; Compare is the third item of its third
  // section.
  const Node& compare = m[6].sections[2][2];
  EXPECT_EQ(compare.label, "Compare");
  EXPECT_EQ(compare.sections.size(), 2u);
  auto edit_items = items(edit);
  EXPECT_EQ(edit_items[6]->label, "Slurp Forward");  // submenu items come in order, after the menu's own
  EXPECT_EQ(edit_items.back()->command, "prefs/open");

  // command_ids walks the menus in order, so the first id comes from File and the last from Help.
  auto ids = command_ids(m);
  EXPECT_EQ(ids.front(), "tab/new");
  EXPECT_EQ(ids.back(), "help/version");
  auto quote = std::find(ids.begin(), ids.end(), "paredit/wrap-quote");
  ASSERT_NE(quote, ids.end());
  // has_tick takes only a command id, so whether an item shows a tick depends on its command
  // alone.
  EXPECT_TRUE(has_tick("run/reset-on-run"));
  EXPECT_FALSE(has_tick("run/run"));
}

TEST(Menus, EveryProblemIsASentenceWithItsPath) {
  // Each part of this fixture breaks one rule: an unregistered command, an empty section, an item
  // with no command, a submenu with no sections, unlabelled items and menus, a menu with no
  // :sections, and two commands each listed twice.
  Menus m = menus(R"([{:label "File"
                        :sections [[{:label "Save" :command :file/save}
                                    {:label "Launch" :command :rocket/launch}]
                                   []
                                   [{:label "More" :sections [[{:label "Save Again" :command :file/save}]
                                                              [{:label "Nothing"}]]}
                                    {:label "Empty" :sections []}
                                    {:sections [[{:label "Open" :command :file/open}]]}]]}
                       {:sections [[{:command :file/open}]]}
                       {:label "Help"}])");
  // Problems come in walk order, with repeats last; a path joins labels with " > ", and what has
  // no label is named by its 1-based position, as in "menu 2" or "section 3 item 3". menu_problems
  // below takes the 0-based index 1 to yield "menu 2".
  EXPECT_EQ(problems(m, {"file/save", "file/open"}),
            (std::vector<std::string>{
                "File: Launch isn't a command",
                "File has an empty section",
                "File > More: Nothing isn't a command",
                "File > Empty has no sections",
                "File > section 3 item 3 has no label",
                "menu 2 has no label",
                "menu 2: section 1 item 1 has no label",
                "Help has no sections",
                ":file/save is listed twice",
                ":file/open is listed twice",
            }));
  // One menu alone: no repeats across menus are looked for.
  EXPECT_EQ(menu_problems(m[1], {"file/save", "file/open"}, 1),
            (std::vector<std::string>{"menu 2 has no label", "menu 2: section 1 item 1 has no label"}));
}

TEST(Menus, UnreadableShapesFailWithASentence) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each text breaks one shape rule; the error names the place by 1-based menu, section and item.
  const Case cases[] = {
      {"{:label \"File\"}", "The menus aren't a vector of menus."},
      {"[{:label \"File\" :sections [[:file/save]]}]", "The menus don't read: menu 1, section 1 item 1 isn't a map."},
      {"[{:label \"File\" :sections [{:label \"Save\"}]}]",
       "The menus don't read: menu 1, section 1, isn't a vector of items."},
      {"[{:label :file :sections []}]", "The menus don't read: menu 1's :label isn't a string."},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(read_menus(c.text, &error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
  std::string error;
  // Truncated EDN fails in the reader, whose own message follows the fixed prefix, so only the
  // prefix is checked.
  EXPECT_FALSE(read_menus("[{:label", &error));
  EXPECT_EQ(error.rfind("The menus don't read as EDN: ", 0), 0u) << error;
}

TEST(Menus, ActionNamesAndBack) {
  struct Case {
    const char* command;
    const char* action;
  };
  // The round trip also holds when the namespace itself holds dots, as in the second case; an id
  // with no namespace is unchanged.
  const Case cases[] = {{"file/save-as", "file.save-as"}, {"acme.tools/lint", "acme.tools.lint"}, {"quit", "quit"}};
  for (const auto& c : cases) {
    EXPECT_EQ(action_name(c.command), c.action);
    EXPECT_EQ(command_of(c.action), c.command);
  }
}

TEST(Menus, Accelerators) {
  struct Case {
    const char* binding;
    const char* linux;
    const char* mac;
  };
  // Accelerators use GTK's angle-bracket form: :cmd becomes Control on Linux and Meta on Mac,
  // other modifiers are the same on both, and they appear in a fixed order whatever the set's
  // order.
  const Case cases[] = {
      {R"({:key "s" :mods #{:cmd :shift} :command :a/b})", "<Shift><Control>s", "<Shift><Meta>s"},
      {R"({:key "f" :mods #{:alt :super :ctrl} :command :a/b})", "<Alt><Control><Super>f", "<Alt><Control><Super>f"},
      {R"({:key "F8" :exact #{:shift} :command :a/b})", "<Shift>F8", "<Shift>F8"},
      // The keypad's Enter is passed over for the main one.
      {R"({:keys #{"KP_Enter" "Return"} :mods #{:cmd} :command :a/b})", "<Control>Return", "<Meta>Return"},
      {R"({:keys #{"plus" "equal"} :mods #{:cmd} :command :a/b})", "<Control>equal", "<Meta>equal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accel(binding(c.binding), LINUX), c.linux) << c.binding;
    EXPECT_EQ(accel(binding(c.binding), MAC), c.mac) << c.binding;
  }
  // mac_symbols swaps modifier words for their symbols and leaves key names such as Enter and the
  // separators as they are.
  EXPECT_EQ(mac_symbols("Cmd+Option+Shift+P, Ctrl+Enter"), "⌘⌥⇧P, ⌃Enter");
}

TEST(Menus, ItemsShowTheKeyThatAlwaysRunsTheirCommand) {
  Menus m = menus(R"([{:label "Run"
                       :sections [[{:label "Run" :command :run/run}
                                   {:label "Stop" :command :run/stop}
                                   {:label "Commit" :command :git/commit}
                                   {:label "Format" :command :edit/format-all}]
                                  [{:label "More" :sections [[{:label "Push" :command :git/push}]]}]]}])");
  keys::keymap::Keymap km;
  // A conditional single key, two sequences, a conditional chord for push, and two unconditional
  // single keys for run/run.
  km["window"] = {
      // Only while evaluating: a menu showing it would take Escape the rest of the time.
      binding(R"({:key "Escape" :when [:evaluating] :command :run/stop})"),
      binding(R"({:key "k" :mods #{:cmd} :then [{:key "c"}] :command :git/commit})"),
      binding(R"({:key "k" :mods #{:cmd} :then [{:key "p"}] :command :git/push})"),
      binding(R"({:key "p" :mods #{:cmd :alt} :when [:evaluating] :command :git/push})"),
      binding(R"({:key "F5" :command :run/run})"),
      binding(R"({:key "r" :mods #{:cmd} :command :run/run})"),
  };
  km["editor"] = {binding(R"({:key "f" :mods #{:cmd :shift} :command :edit/format-all})"),
                  binding(R"({:key "g" :mods #{:cmd} :then [{:key "f"}] :command :run/run})")};

  // The result points into km: of run/run's two unconditional window chords, F5 at index 4 is
  // picked, and the editor's g f sequence is passed over. run/stop gets none because its only
  // binding has a :when.
  EXPECT_EQ(shown_binding(km, "run/run"), &km["window"][4]);
  EXPECT_EQ(shown_binding(km, "run/stop"), nullptr);
  // Push gets the Cmd+K P sequence, not window[3], a single chord that only holds while
  // evaluating.
  EXPECT_EQ(sequence_binding(km, "git/push"), &km["window"][2]);

  for (auto [os, push] : {std::pair{LINUX, "Ctrl+K P"}, std::pair{MAC, "⌘K P"}}) {
    // tree returns a copy of the menus with action, accel and keys_text filled in for the given
    // system.
    Menus t = tree(m, km, os);
    const auto& s = t[0].sections[0];
    EXPECT_EQ(s[0].action, "run.run");
    EXPECT_EQ(s[0].accel, "F5");
    EXPECT_EQ(s[0].keys_text, "");  // a single key beats a sequence
    EXPECT_EQ(s[1].accel, "");
    EXPECT_EQ(s[1].keys_text, "");
    EXPECT_EQ(s[2].accel, "");
    EXPECT_EQ(s[2].keys_text, os == MAC ? "⌘K C" : "Ctrl+K C");
    // format-all is bound only in the editor scope and still gets an accelerator, so editor
    // bindings are consulted too.
    EXPECT_EQ(s[3].accel, os == MAC ? "<Shift><Meta>f" : "<Shift><Control>f");
    const Node& push_item = t[0].sections[1][0].sections[0][0];
    EXPECT_EQ(push_item.action, "git.push");
    EXPECT_EQ(push_item.keys_text, push);
  }
}

// An item whose command has no run (declared, not built yet), or that the table lacks, is greyed out; without a
// table every item counts as built.
TEST(Menus, ItemsOfCommandsNotBuiltYetAreMarked) {
  namespace cr = keys::command_registry;
  Menus m = menus(R"([{:label "Run"
                       :sections [[{:label "Run" :command :run/run} {:label "Time" :command :run/time-form}]
                                  [{:label "More" :sections [[{:label "Push" :command :git/push}]]}]]}])");
  // run/run has a run function; run/time-form's is empty; git/push is absent from the table.
  const cr::Table commands = {
      {"run/run", "Run the buffer.", cr::Scope::window, cr::call("run-fn"), true, false, {}},
      {"run/time-form", "Time the form.", cr::Scope::window, {}, true, false, {}},
  };
  Menus t = tree(m, {}, LINUX, &commands);
  EXPECT_TRUE(t[0].sections[0][0].built);
  EXPECT_FALSE(t[0].sections[0][1].built);
  EXPECT_FALSE(t[0].sections[1][0].sections[0][0].built);
  // items flattens submenus, so Push is checked here too; with no table passed, every item is
  // built.
  for (const Node* item : items(tree(m, {}, LINUX)[0])) EXPECT_TRUE(item->built) << item->command;
}

}  // namespace
}  // namespace orrery::keys::menus
