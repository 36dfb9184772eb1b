/*
 * Tests the named key sets (default, calva, emacs): their ids and labels, the bindings each gives
 * per scope and system, and how those combine with the registry's shipped bindings. `live_with`
 * builds a scope's live list the same way the registry does. `run_key` plays a key press the way
 * the window does: a pending sequence gets the key first, then dispatch runs a binding or starts a
 * sequence. The sequence state is shared across all tests, so tests and cases call `cancel` before
 * and after. The final test switches the live set and reads its layer.
 */
#include "orrery/keys/key_sets.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kelp/data/map.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "orrery/keys/command_registry.hpp"
#include "orrery/keys/key_seq.hpp"
#include "orrery/keys/user_keys.hpp"

namespace orrery::keys::key_sets {
namespace {

using keys::keymap::Binding;
using keys::keymap::MASK_ALT;
using keys::keymap::MASK_CTRL;
using keys::keymap::MASK_META;
using keys::keymap::MASK_SHIFT;
using keys::keymap::Outcome;
namespace cr = keys::command_registry;

// `system` maps MAC to "mac" and every other name, Windows included, to "linux".
constexpr std::string_view LINUX = "Linux", MAC = "Mac OS X";

// The live bindings of a scope with the set on, as the registry lays them: the set's, then the shipped ones less
// what the set removes.
std::vector<Binding> live_with(std::string_view id, std::string_view scope, std::string_view os) {
  // The set's bindings come first, so they win over a shipped binding on the same chord.
  auto out = as_bindings(bindings(id, scope, os));
  // Drops each shipped binding matched by an entry in the set's "remove" list for this system.
  auto shipped = keys::user_keys::without_removed(cr::shipped_bindings(scope), bindings(id, "remove", os));
  out.insert(out.end(), shipped.begin(), shipped.end());
  return out;
}

// The command the key runs in the scope, starting a sequence when it is one; "" when nothing matches.
std::string run_key(const std::vector<Binding>& live, std::string_view key, uint32_t state, std::string_view os,
                    std::string* ran) {
  // The key name doubles as the physical key name that dispatch receives.
  keys::keymap::Key k{*keys::keymap::key_value(key), state, std::string(key)};
  // When a pending sequence takes the key, dispatch is skipped and "" is returned. The sequence's
  // last key still sets *ran (Ctrl+K Ctrl+K yields kill-right), so the case loops read *ran rather
  // than the return value.
  auto step = keys::key_seq::step(k, os);
  if (step) return "";
  keys::keymap::DispatchOptions opts;
  // Every condition counts as held, so bindings with :when are all live.
  opts.holds = [](std::string_view) { return true; };
  opts.run = [ran](const Binding& b) {
    *ran = b.command;
    return Outcome::handled;
  };
  opts.physical = k.physical;
  // Lets a matched sequence binding start a sequence over `live`. The pointer `ran` is kept for
  // its completion, so `ran` must outlive the pending sequence.
  opts = cr::with_seq_start(std::move(opts), live, k);
  keys::keymap::dispatch(live, k.keyval, k.state, opts);
  return *ran;
}

// An unknown id falls back to default. Every entry, for each set, system and scope, must name a
// command registered in either the window or the editor, and a condition of its own scope. Every
// entry must also convert to a Binding.
TEST(KeySets, TheSetsReadAndNameOnlyRegisteredCommands) {
  EXPECT_EQ(ids(), (std::vector<std::string>{"default", "calva", "emacs"}));
  EXPECT_EQ(label("default"), "Orrery default");
  EXPECT_EQ(label("calva"), "Calva paredit");
  EXPECT_EQ(label("emacs"), "Emacs and CIDER");
  EXPECT_EQ(key_set("no-such").id, "default");
  EXPECT_EQ(system(MAC), "mac");
  EXPECT_EQ(system(LINUX), "linux");
  EXPECT_EQ(system("Windows 11"), "linux");

  std::set<std::string> commands = cr::window_commands().ids();
  for (const auto& id : cr::editor_commands().ids()) commands.insert(id);
  for (const auto& s : sets())
    for (std::string_view os : {LINUX, MAC})
      for (std::string_view scope : {"window", "editor"}) {
        auto entries = bindings(s.id, scope, os);
        EXPECT_EQ(keys::keymap::problems(kelp::make_vector(std::span<const kelp::Value>(entries)), commands,
                                   cr::condition_ids(scope == "window" ? cr::window_conditions()
                                                                       : cr::editor_conditions())),
                  std::vector<std::string>{})
            << s.id << " " << scope << " " << os;
        EXPECT_EQ(as_bindings(entries).size(), entries.size());
      }
  for (const auto& s : sets())
    for (const auto& e : bindings(s.id, "remove", LINUX)) EXPECT_FALSE(keys::user_keys::remove_problem(e)) << s.id;
}

// Sequences are tagged " seq" so the test can tell calva's Linux Ctrl+K Ctrl+K kill-right from the
// Mac's single-key version. Entries come back in file order with their :os mark already removed,
// so Linux and the Mac get different window entry counts.
TEST(KeySets, OsMarksKeepAnEntryToItsSystem) {
  auto commands_of = [](std::string_view os) {
    std::vector<std::string> out;
    for (const auto& b : as_bindings(bindings("calva", "editor", os)))
      out.push_back(b.command + (b.is_sequence() ? " seq" : ""));
    return out;
  };
  const auto on_linux = commands_of(LINUX), on_mac = commands_of(MAC);
  auto has = [](const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  EXPECT_TRUE(has(on_linux, "paredit/kill-right seq") && !has(on_linux, "paredit/kill-right"));
  EXPECT_TRUE(has(on_mac, "paredit/kill-right") && !has(on_mac, "paredit/kill-right seq"));
  EXPECT_TRUE(has(on_linux, "paredit/expand-selection") && !has(on_mac, "paredit/expand-selection"));
  EXPECT_EQ(on_linux.front(), "paredit/raise seq");  // file order
  for (std::string_view os : {LINUX, MAC})
    for (std::string_view scope : {"window", "editor", "remove"})
      for (const auto& e : bindings("calva", scope, os)) EXPECT_FALSE(kelp::get(e, kelp::keyword("os")));
  EXPECT_EQ(bindings("calva", "window", LINUX).size(), 1u);
  EXPECT_EQ(bindings("calva", "window", MAC).size(), 2u);
}

TEST(KeySets, CalvaOnLinuxAndOnAMac) {
  // Cancels first, since an earlier test may have left a sequence pending.
  keys::key_seq::cancel();
  struct Case {
    std::string_view os;
    std::string_view scope;
    std::vector<std::pair<std::string_view, uint32_t>> keys;  // pressed in turn
    std::string runs;
  };
  const std::vector<Case> cases = {
      // Ctrl+K Ctrl+K is a sequence; the first key alone runs nothing yet.
      {LINUX, "editor", {{"k", MASK_CTRL}, {"k", MASK_CTRL}}, "paredit/kill-right"},
      {LINUX, "editor", {{"k", MASK_CTRL}, {"h", MASK_CTRL}}, "paredit/kill-left"},
      {LINUX, "editor", {{"k", MASK_CTRL}}, ""},
      {LINUX, "editor", {{"p", MASK_CTRL | MASK_ALT}, {"r", MASK_CTRL | MASK_ALT}}, "paredit/raise"},
      {LINUX, "editor", {{"r", MASK_CTRL | MASK_ALT}, {"s", MASK_CTRL | MASK_ALT}}, "paredit/rewrap-square"},
      {LINUX, "editor", {{"period", MASK_CTRL | MASK_ALT}}, "paredit/slurp-forward"},
      // The window no longer takes Ctrl+Alt+P or Ctrl+Alt+R, which the editor's sequences start on.
      {LINUX, "window", {{"p", MASK_CTRL | MASK_ALT}}, ""},
      {LINUX, "window", {{"r", MASK_CTRL | MASK_ALT}}, ""},
      {LINUX, "window", {{"r", MASK_CTRL}}, "run/run"},
      {LINUX, "window", {{"F5", 0}}, "run/run"},
      {MAC, "window", {{"p", MASK_META | MASK_ALT}}, "parinfer/next-mode"},
      {MAC, "window", {{"p", MASK_CTRL | MASK_ALT}}, ""},
      {MAC, "editor", {{"k", MASK_CTRL}}, "paredit/kill-right"},
      {MAC, "editor", {{"BackSpace", MASK_META}}, "paredit/kill-left"},
  };
  for (const auto& c : cases) {
    const auto live = live_with("calva", c.scope, c.os);
    std::string ran;
    // Keys are pressed in turn against the same `ran`, which ends up holding whatever command the
    // last completed binding or sequence ran.
    for (const auto& [key, state] : c.keys) run_key(live, key, state, c.os, &ran);
    EXPECT_EQ(ran, c.runs) << c.os << " " << c.scope << " " << c.keys.front().first;
    // Needed between cases: the lone Ctrl+K case leaves a sequence pending that would take the
    // next case's first key and write to a `ran` that no longer exists.
    keys::key_seq::cancel();
  }

  // The default set takes nothing away.
  EXPECT_EQ(live_with("default", "window", LINUX).size(), cr::shipped_bindings("window").size());
}

// With any set on, on either system: each of its bindings fires (neither an earlier binding of its scope nor a
// window key, which the window sees before the editor does, takes its chord), and every shipped binding it keeps
// that fired before still fires.
TEST(KeySets, NoSetTakesAKeyFromAnother) {
  // Takes `a` by value, so the window list is copied rather than changed.
  auto concat = [](std::vector<Binding> a, const std::vector<Binding>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A binding fires in a list when `unreachable_bindings` finds nothing shadowing it there.
  auto fires = [](const Binding& b, const std::vector<Binding>& scope) {
    return keys::keymap::unreachable_bindings({b}, scope).empty();
  };
  for (const auto& s : sets())
    for (std::string_view os : {LINUX, MAC}) {
      const auto window = live_with(s.id, "window", os), editor = live_with(s.id, "editor", os);
      // Window bindings come first because the window sees a key before the editor, so an editor
      // binding must survive both lists.
      const auto both = concat(window, editor);
      for (const auto& b : as_bindings(bindings(s.id, "window", os)))
        EXPECT_TRUE(fires(b, window)) << s.id << " " << os << " window " << b.command;
      for (const auto& b : as_bindings(bindings(s.id, "editor", os)))
        EXPECT_TRUE(fires(b, both)) << s.id << " " << os << " editor " << b.command;
      for (std::string_view scope : {"window", "editor"}) {
        const auto& shipped = cr::shipped_bindings(scope);
        // Only shipped bindings that already fired among the shipped ones are checked; one
        // shadowed there was not shadowed by the set.
        for (const auto& b : keys::user_keys::without_removed(shipped, bindings(s.id, "remove", os)))
          if (fires(b, shipped)) {
            EXPECT_TRUE(fires(b, scope == "window" ? window : editor))
                << s.id << " " << os << " takes " << b.command << "'s key";
          }
      }
    }
}

// The default set gives every structural edit people reach for a key; the Emacs set keeps paredit's and CIDER's.
TEST(KeySets, TheDefaultAndEmacsKeys) {
  // Cancels any sequence left pending by an earlier test before the cases press keys.
  keys::key_seq::cancel();
  // On both systems, the default set's editor layer must bind each listed paredit operation to
  // some key.
  for (std::string_view os : {LINUX, MAC}) {
    std::set<std::string> bound;
    for (const auto& b : as_bindings(bindings("default", "editor", os))) bound.insert(b.command);
    for (const char* op : {"slurp-forward", "barf-forward", "slurp-backward", "barf-backward", "wrap-round",
                           "wrap-square", "wrap-curly", "splice", "raise", "kill-form", "kill-right", "forward",
                           "backward", "up", "down", "forward-up", "backward-down", "drag-forward",
                           "drag-backward", "select-forward", "select-backward"})
      EXPECT_TRUE(bound.count(std::string("paredit/") + op)) << os << " " << op;
  }

  struct Case {
    std::string_view set, os, scope;
    std::vector<std::pair<std::string_view, uint32_t>> keys;  // pressed in turn
    std::string runs;
  };
  // Short names keep the modifier masks in the cases readable.
  const uint32_t C = MASK_CTRL, A = MASK_ALT, S = MASK_SHIFT;
  const std::vector<Case> cases = {
      {"default", LINUX, "editor", {{"Right", C}}, "paredit/slurp-forward"},
      {"default", LINUX, "editor", {{"Left", C}}, "paredit/barf-forward"},
      {"default", LINUX, "editor", {{"Left", C | A}}, "paredit/slurp-backward"},
      {"default", LINUX, "editor", {{"Right", C | A}}, "paredit/barf-backward"},
      {"default", LINUX, "editor", {{"Right", A}}, "paredit/forward"},
      {"default", LINUX, "editor", {{"r", A}}, "paredit/raise"},
      {"default", LINUX, "editor", {{"p", C | A | S}}, "paredit/wrap-round"},
      {"default", MAC, "editor", {{"k", C}}, "paredit/kill-right"},
      // The shipped keys stay: Rename, Parinfer's next mode, Ctrl+Backspace to GTK.
      {"default", LINUX, "editor", {{"F2", 0}}, "edit/rename"},
      {"default", LINUX, "window", {{"p", C | A}}, "parinfer/next-mode"},
      {"default", LINUX, "editor", {{"BackSpace", C}}, ""},
      {"emacs", LINUX, "editor", {{"f", C | A}}, "paredit/forward"},
      {"emacs", LINUX, "editor", {{"b", C | A}}, "paredit/backward"},
      {"emacs", LINUX, "editor", {{"b", C}}, "help/jump"},
      {"emacs", LINUX, "editor", {{"parenright", C | S}}, "paredit/slurp-forward"},
      {"emacs", LINUX, "editor", {{"braceright", C | S}}, "paredit/barf-forward"},
      {"emacs", LINUX, "editor", {{"parenleft", C | S}}, "paredit/slurp-backward"},
      {"emacs", LINUX, "editor", {{"braceleft", C | S}}, "paredit/barf-backward"},
      {"emacs", LINUX, "editor", {{"parenleft", A | S}}, "paredit/wrap-round"},
      {"emacs", LINUX, "editor", {{"s", A}}, "paredit/splice"},
      {"emacs", LINUX, "editor", {{"r", A}}, "paredit/raise"},
      {"emacs", LINUX, "editor", {{"k", C}}, "paredit/kill-right"},
      {"emacs", LINUX, "editor", {{"l", C | A}}, "edit/format-selection"},
      {"emacs", LINUX, "window", {{"braceright", C | S}}, ""},
      {"emacs", LINUX, "window", {{"p", C | A}}, ""},
      {"emacs", LINUX, "window", {{"c", C}, {"k", C}}, "run/run"},
      {"emacs", LINUX, "window", {{"c", C}, {"e", C}}, "run/selection"},
      {"emacs", LINUX, "window", {{"x", C}, {"e", C}}, "run/selection"},
      {"emacs", LINUX, "window", {{"c", C}, {"z", C}}, "focus/toggle"},
      {"emacs", LINUX, "window", {{"c", C}, {"t", C}, {"n", 0}}, "test/run-file"},
      {"emacs", LINUX, "window", {{"x", C}, {"Right", 0}}, "tab/next"},
      {"emacs", LINUX, "window", {{"x", A}}, "palette/open"},
      {"emacs", MAC, "window", {{"braceright", MASK_META | S}}, "tab/next"},
      {"emacs", MAC, "window", {{"p", MASK_META | A}}, "parinfer/next-mode"},
  };
  // As in the Calva test, keys are pressed in turn into one `ran`, and the sequence state is
  // cancelled after each case so a pending one can't take the next case's keys.
  for (const auto& c : cases) {
    const auto live = live_with(c.set, c.scope, c.os);
    std::string ran;
    for (const auto& [key, state] : c.keys) run_key(live, key, state, c.os, &ran);
    EXPECT_EQ(ran, c.runs) << c.set << " " << c.os << " " << c.scope << " " << c.keys.front().first << " "
                           << c.keys.back().first;
    keys::key_seq::cancel();
  }
}

TEST(KeySets, TheLiveSet) {
  // Depends on no earlier test leaving another set live.
  EXPECT_EQ(live(), "default");
  set_live("calva");
  EXPECT_EQ(live(), "calva");
  // Calva removes two shipped entries. The live editor bindings equal the set's entries for the
  // running system.
  EXPECT_EQ(live_layer()->remove.size(), 2u);
  EXPECT_EQ(live_bindings("editor").size(), bindings("calva", "editor", keys::key_seq::os_name()).size());
  EXPECT_EQ(live_layer()->editor.size(), live_bindings("editor").size());
  // An unknown id switches back to default, which removes nothing and so leaves the live set as
  // later tests expect.
  set_live("gone");
  EXPECT_EQ(live(), "default");
  EXPECT_EQ(live_layer()->editor.size(), bindings("default", "editor", keys::key_seq::os_name()).size());
  EXPECT_TRUE(live_layer()->remove.empty());
}

}  // namespace
}  // namespace orrery::keys::key_sets
