/*
 * Tests the key hint for what the caret is on. at_caret classifies a caret position in source
 * text, and line_at cuts out the caret's line with the caret's offset inside it. hint and
 * first_chord choose chords from a keymap for actions on a symbol. The caret helper turns a "|"
 * mark into an offset, so cases read as plain source.
 */
#include "orrery/keys/hints.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/data/string.hpp"
#include "kelp/read/edn.hpp"
#include "orrery/keys/command_registry.hpp"

namespace orrery::keys::hints {
namespace {

using keys::keymap::Binding;

const std::string_view LINUX = "Linux", MAC = "Mac OS X";

Binding binding(std::string_view text) {
  auto b = keys::keymap::to_binding(*kelp::read_edn(text));
  EXPECT_TRUE(b) << text;
  return *b;
}

// The text with "|" marking the caret, and the caret's offset.
std::pair<std::u32string, text::Offset> caret(std::string_view marked) {
  std::u32string t = kelp::to_u32(marked);
  // The offset counts UTF-32 code points, so in the "  λ|" case the caret is at 3.
  auto at = t.find(U'|');
  t.erase(at, 1);
  return {t, text::Offset(at)};
}

TEST(Hints, WhatTheCaretIsOn) {
  struct Case {
    const char* text;
    bool symbol;
  };
  // A caret touching a symbol on either side counts, including a non-ASCII one. Blank space, empty
  // text, comments, strings, numbers, keywords and a spot just after a closing paren don't.
  const Case cases[] = {
      {"(ma|p inc xs)", true},
      {"(map inc| xs)", true},  // just after a symbol
      {"(map inc xs|)", true},
      {"(|map inc xs)", true},
      {"(map inc  |  xs)", false},
      {"|", false},
      {"(f x)\n|\n(g y)", false},
      {"(f x)\n(g |y)", true},
      {"(f x) ; a com|ment", false},
      {"(f x) ; x|", false},
      {"(println \"hel|lo\")", false},
      {"(+ 1 4|2)", false},
      {"(get m :ke|y)", false},
      {"(f x)|", false},
      {"  λ|", true},
  };
  for (const auto& c : cases) {
    auto [text, pos] = caret(c.text);
    EXPECT_EQ(at_caret(text, pos) == Kind::symbol, c.symbol) << c.text;
  }
}

TEST(Hints, LineAtThePosition) {
  const std::u32string text = U"(ns a)\n\n(f x)";
  struct Case {
    text::Offset pos;
    std::u32string line;
    text::Offset within;
  };
  // Position 6 is the end of the first line, before its newline, and 7 the empty line. Positions
  // past the end clamp to the last line's end (99 gives 5 in "(f x)"), and negative ones clamp to
  // the first line's start.
  const Case cases[] = {{0, U"(ns a)", 0}, {6, U"(ns a)", 6}, {7, U"", 0}, {10, U"(f x)", 2}, {99, U"(f x)", 5},
                        {-3, U"(ns a)", 0}};
  for (const auto& c : cases) {
    auto at = line_at(text, c.pos);
    EXPECT_EQ(std::u32string(at.line), c.line) << c.pos;
    EXPECT_EQ(at.pos, c.within) << c.pos;
  }
}

TEST(Hints, TheShippedKeysAtASymbol) {
  keys::keymap::Keymap km = {{"window", keys::command_registry::shipped_bindings("window")},
                       {"editor", keys::command_registry::shipped_bindings("editor")}};
  // Built from the shipped bindings of both scopes, so this pins the default hint; both systems
  // give the same text.
  EXPECT_EQ(hint(km, Kind::symbol, LINUX), "Ctrl+Q doc · F12 jump · Shift+F6 rename");
  EXPECT_EQ(hint(km, Kind::symbol, MAC), "Ctrl+Q doc · F12 jump · Shift+F6 rename");
}

TEST(Hints, OnlyKeysThatRunTheActionAtTheCaret) {
  keys::keymap::Keymap km;
  // The Ctrl+Q doc key has a :when, so it is passed over. Ctrl+J is already taken by Cmd+J for
  // another command, so jump falls back to the window's F12.
  km["editor"] = {
      binding(R"({:key "q" :mods #{:ctrl} :when [:writable] :command :help/quick-doc})"),
      binding(R"({:key "j" :mods #{:cmd} :command :run/form})"),
      // Taken by the binding above for another command on every system's Cmd.
      binding(R"({:key "j" :mods #{:ctrl} :command :help/jump})"),
      binding(R"({:key "d" :mods #{:alt} :command :help/quick-doc})"),
  };
  km["window"] = {binding(R"({:key "F12" :command :help/jump})")};
  // Doc comes before jump; rename has no key here and drops out of the hint.
  EXPECT_EQ(hint(km, Kind::symbol, LINUX), "Alt+D doc · F12 jump");
  // A command with no binding has no first chord.
  EXPECT_EQ(first_chord(km, "edit/rename", LINUX), std::nullopt);
  // :cmd is held with Control on macOS too, so Ctrl+J stays taken there.
  EXPECT_EQ(first_chord(km, "help/jump", MAC), "F12");

  keys::keymap::Keymap none;
  none["editor"] = {binding(R"({:key "F1" :when [:writable] :command :help/quick-doc})")};
  // When a :when excludes the only key, hint gives nullopt rather than empty text.
  EXPECT_EQ(hint(none, Kind::symbol, LINUX), std::nullopt);
}

}  // namespace
}  // namespace orrery::keys::hints
