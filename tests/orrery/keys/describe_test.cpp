/*
 * Tests how key presses are described to the user. Chords are spelled for a given OS string, and a
 * key's matching bindings are listed in the order they are tried across the window and editor
 * scopes. Other tests decide whether a press counts as typing, check a bounded ring of recent keys
 * that folds typing into counted runs, and check a per-scope listing of every binding. The
 * DescribeKey fixture rebuilds one keymap from EDN binding text and a small command table in SetUp
 * before each test. Its describe helper chains chord_text, key_matches and describe_lines as a
 * caller would.
 */
#include "orrery/keys/describe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/read/edn.hpp"

namespace orrery::keys::describe {
namespace {

using keys::command_registry::Scope;
using keys::command_registry::Table;
using keys::keymap::Binding;
using keys::keymap::MASK_ALT;
using keys::keymap::MASK_CTRL;
using keys::keymap::MASK_META;
using keys::keymap::MASK_SHIFT;
using keys::keymap::MASK_SUPER;

// The OS strings given to every spelling function; with the Mac one, Meta is spelled Cmd and Alt
// is spelled Option in the expected text.
const std::string_view LINUX = "Linux", MAC = "Mac OS X";

// Parses one EDN map into a Binding; a rejected text records a failure that names the text.
Binding binding(std::string_view text) {
  auto b = keys::keymap::to_binding(*kelp::read_edn(text));
  EXPECT_TRUE(b) << text;
  return *b;
}

// Builds a Key from a keyval and a modifier mask, leaving its optional third member empty.
Key key(uint32_t keyval, uint32_t state = 0) { return {keyval, state, std::nullopt}; }
// Looks the keyval up by the name bindings use, so cases read as key names rather than numbers.
Key named(std::string_view name, uint32_t state = 0) { return key(*keys::keymap::key_value(name), state); }

TEST(Describe, PressedKeysAreSpelledAsChords) {
  struct Case {
    Key key;
    const char* linux;
    const char* mac;
  };
  // Each case is one press with its Linux and Mac spelling. Modifier order in the text is fixed
  // (Super before Alt, Ctrl before Shift) whatever order the mask was built in, and a key with no
  // name falls back to "key 0x" plus its hex keyval.
  const Case cases[] = {
      {named("p", MASK_CTRL | MASK_SHIFT), "Ctrl+Shift+P", "Ctrl+Shift+P"},
      {named("p", MASK_META | MASK_SHIFT), "Meta+Shift+P", "Cmd+Shift+P"},
      {named("Return", MASK_ALT | MASK_SUPER), "Super+Alt+Enter", "Super+Option+Enter"},
      {named("x"), "X", "X"},
      {key(0x5d, MASK_CTRL), "Ctrl+]", "Ctrl+]"},  // no binding name for "]": the character it types
      {key(0xffc8), "F11", "F11"},
      {key(0x010003bb), "λ", "λ"},
      {key(0xfe50), "key 0xfe50", "key 0xfe50"},
  };
  // Both systems are checked per case; streaming the expected text names the failing case.
  for (const auto& c : cases) {
    EXPECT_EQ(chord_text(c.key, LINUX), c.linux) << c.linux;
    EXPECT_EQ(chord_text(c.key, MAC), c.mac) << c.mac;
  }
  // Keyvals is_modifier_key must accept, then keyvals it must reject.
  for (uint32_t k : {0xffe1u, 0xffe3u, 0xffe7u, 0xffe9u, 0xffebu, 0xfe03u}) EXPECT_TRUE(is_modifier_key(k)) << k;
  for (uint32_t k : {0x61u, 0xff1bu, 0xffbeu}) EXPECT_FALSE(is_modifier_key(k)) << k;
}

// A keymap whose Escape bindings are tried in order, one a plugin's sequence.
struct DescribeKey : testing::Test {
  // Commands the fixture's bindings name; a set last field is a source label that descriptions
  // print after the doc.
  Table commands = {
      {"popover/close-all", "Close any open popover.", Scope::window, {}, false, true, {}},
      {"run/stop", "Stop the running evaluation.", Scope::window, {}, true, false, {}},
      {"git/commit", "Commit the changes.", Scope::window, {}, true, false, "acme-git"},
      {"run/run", "Run the buffer.", Scope::window, {}, true, false, {}},
      {"edit/rename", "Rename the symbol at the caret.", Scope::editor, {}, true, false, {}},
  };
  // Bindings keyed by scope name; window entries are tried before editor ones.
  keys::keymap::Keymap km;
  void SetUp() override {
    // Order matters: every Escape binding is listed in this order. The :a/gone entry names a
    // command missing from the table.
    km["window"] = {binding(R"({:key "Escape" :command :popover/close-all})"),
                    binding(R"({:key "Escape" :when [:evaluating :not-typing] :command :run/stop})"),
                    binding(R"({:key "Escape" :then [{:key "c"}] :when [:evaluating] :command :git/commit})"),
                    binding(R"({:key "Escape" :exact #{:shift} :command :run/run})"),
                    binding(R"({:key "Escape" :outcome :to-gtk})"),
                    binding(R"({:key "r" :mods #{:cmd} :command :run/run})"),
                    binding(R"({:key "F2" :command :a/gone})")};
    km["editor"] = {binding(R"({:key "Escape" :outcome :handled})"),
                    binding(R"({:key "F2" :exact #{} :command :edit/rename})")};
  }
  // Describes a press as on Linux: spell it, collect every matching binding in both scopes, then
  // format the lines.
  std::vector<std::string> describe(const Key& k) {
    return describe_lines(chord_text(k, LINUX), key_matches(km, commands, k, LINUX));
  }
};

TEST_F(DescribeKey, UnboundOneAndSeveral) {
  // With no match at all, a single line says the key goes to GTK.
  EXPECT_EQ(describe(named("x")),
            std::vector<std::string>{
                "; X isn't bound: it goes to GTK (typed text, or the focused widget's own key)."});
  // One match gives one line; :mods #{:cmd} matches Ctrl+R because cmd is Control on Linux.
  EXPECT_EQ(describe(named("r", MASK_CTRL)), std::vector<std::string>{"; Ctrl+R runs :run/run (Run the buffer.)"});
  // Matches keep keymap order, window then editor. The :exact #{:shift} binding is absent because
  // a bare Escape doesn't fit it, :when conditions are shown rather than evaluated, a sequence is
  // named by its full chords, and outcome-only bindings are marked built-in.
  EXPECT_EQ(describe(named("Escape")),
            (std::vector<std::string>{
                "; Esc, in order, the first that applies wins:",
                ";   runs :popover/close-all (Close any open popover.)",
                ";   runs :run/stop (Stop the running evaluation.), only when :evaluating, :not-typing",
                ";   starts Esc C, which runs :git/commit (Commit the changes., acme-git), only when :evaluating",
                ";   goes to GTK here (built-in)",
                ";   answers :handled here (built-in)",
            }));
  // A binding naming a command no table has says so; the editor's comes after it.
  EXPECT_EQ(describe(named("F2")), (std::vector<std::string>{
                                       "; F2, in order, the first that applies wins:",
                                       ";   runs :a/gone (no such command)",
                                       ";   runs :edit/rename (Rename the symbol at the caret.)",
                                   }));
  // The raw matches carry scope and spelled sequence: index 2 is the window's Esc C sequence,
  // index 4 the editor's :handled outcome.
  auto m = key_matches(km, commands, named("Escape"), LINUX);
  EXPECT_EQ(m[2].scope, "window");
  EXPECT_EQ(m[2].sequence, std::optional<std::string>("Esc C"));
  EXPECT_EQ(m[4].scope, "editor");
}

TEST(Describe, TypingIsCountedNeverKept) {
  struct Case {
    Key key;
    bool typing;
  };
  // Plain characters, Shift with a character, space, BackSpace, Shift+Left and Tab count as
  // typing. Ctrl, Alt or Meta with any key, Escape and function keys don't.
  const Case cases[] = {
      {named("a"), true},
      {key('A', MASK_SHIFT), true},
      {named("space"), true},
      {key(0x010003bb), true},
      {named("BackSpace"), true},
      {named("Left", MASK_SHIFT), true},
      {key(0xff09), true},  // Tab
      {named("a", MASK_CTRL), false},
      {named("a", MASK_ALT), false},
      {named("Return", MASK_META), false},
      {named("Escape"), false},
      {named("F5"), false},
  };
  // The failure message prints keyval and state, since a Key has no printer of its own.
  for (const auto& c : cases) EXPECT_EQ(is_typing(c.key), c.typing) << c.key.keyval << " " << c.key.state;
  // GDK's own value wins: a key with no character of its own that types one.
  EXPECT_TRUE(is_typing(key(0x6c6), U'ф'));
  EXPECT_FALSE(is_typing(key(0x6c6), char32_t(0)));
}

TEST(Describe, RecentKeysRing) {
  Ring ring;
  // An empty ring formats as one placeholder line.
  EXPECT_EQ(recent_lines(ring), std::vector<std::string>{"; No keys yet."});
  // Ten presses with no command are kept one by one but shown as a single counted run, never as
  // the letters typed.
  for (char c : std::string("helloworld")) remember(ring, recent_entry(key(uint32_t(c)), std::nullopt, LINUX));
  // A press that ran a command shows its chord and command. Ctrl+Q with none shows as passed on,
  // and the next letter starts a new run counted as "1 key".
  remember(ring, recent_entry(named("s", MASK_CTRL), std::string("file/save"), LINUX));
  remember(ring, recent_entry(named("q", MASK_CTRL), std::nullopt, LINUX));
  remember(ring, recent_entry(named("a"), std::nullopt, LINUX));
  EXPECT_EQ(recent_lines(ring), (std::vector<std::string>{
                                    "; Recent keys, oldest first:",
                                    "; typing (10 keys)",
                                    "; Ctrl+S  :file/save",
                                    "; Ctrl+Q  passed on (editor or GTK)",
                                    "; typing (1 key)",
                                }));
  // Sixty more presses overflow the ring: its size stays at RECENT_MAX, the oldest entries are
  // dropped, and the front is now an F5 entry.
  for (int i = 0; i < 60; ++i) remember(ring, recent_entry(named("F5"), std::string("run/run"), LINUX));
  ASSERT_EQ(ring.size(), RECENT_MAX);
  EXPECT_EQ(ring.front(), (Recent{0, "F5", std::string("run/run")}));
}

TEST_F(DescribeKey, EveryBindingByScope) {
  // One heading per scope. A command with two chords gets one line joining them with a comma,
  // outcome-only bindings get no line, and an unknown command shows its name instead of a doc.
  EXPECT_EQ(binding_lines(km, commands, LINUX),
            (std::vector<std::string>{
                "; Window keys",
                "; Esc  Close any open popover.  built-in",
                "; Esc  Stop the running evaluation.  built-in",
                "; Esc C  Commit the changes.  acme-git",
                "; Shift+Esc, Ctrl+R  Run the buffer.  built-in",
                "; F2  :a/gone  not a registered command",
                "; Editor keys",
                "; F2  Rename the symbol at the caret.  built-in",
            }));
}

}  // namespace
}  // namespace orrery::keys::describe
