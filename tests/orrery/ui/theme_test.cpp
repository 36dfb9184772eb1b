/*
 * Tests the theme catalogue: sixteen named palettes plus the "auto" choice, which resolves to
 * light or dark by a flag. It covers cycling with `next_theme`, display labels and palette
 * entries. It also covers the rules every palette must keep, token and console colour lookup with
 * fallback to the text colour, and the CSS built for the code view and its popover. Unknown names
 * fall back rather than fail: `theme` gives light, `next_theme` gives dark, and `label` returns
 * the name unchanged.
 */
#include "orrery/ui/theme.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace orrery::ui::theme {
namespace {

TEST(ThemeChoice, CycleResolveAndLabels) {
  struct Next {
    std::string from, to;
  };
  // The cycle follows `choice_names`: rose-pine, the last palette, goes to auto, and auto goes
  // back to light. An unknown or empty name gives dark, as light would.
  for (const Next& c : std::vector<Next>{{"light", "dark"},
                                         {"one-dark", "kanagawa"},
                                         {"rose-pine", "auto"},
                                         {"auto", "light"},
                                         {"no-such-theme", "dark"},
                                         {"", "dark"}})
    EXPECT_EQ(next_theme(c.from), c.to) << c.from;

  // The whole cycle visits every choice once and comes back.
  std::set<std::string> seen;
  // Walks the cycle from `DEFAULT_THEME`. A failed insert flags a repeat, and the size guard ends
  // the loop if it never comes back. 17 is the 16 palettes plus auto.
  std::string k(DEFAULT_THEME);
  do {
    EXPECT_TRUE(seen.insert(k).second) << k;
    k = next_theme(k);
  } while (k != DEFAULT_THEME && seen.size() <= choice_names().size());
  EXPECT_EQ(seen.size(), 17u);

  // Only auto depends on the flag; a palette name resolves to itself.
  EXPECT_EQ(resolve_choice("auto", true), "dark");
  EXPECT_EQ(resolve_choice("auto", false), "light");
  EXPECT_EQ(resolve_choice("nord", true), "nord");
  EXPECT_EQ(resolve_choice("gruvbox-light", false), "gruvbox-light");

  for (const char* k : {"light", "rose-pine", "auto"}) EXPECT_TRUE(is_choice(k)) << k;
  // Names must match exactly, with no case folding and no prefix.
  for (const char* k : {"", ":light", "Light", "system"}) EXPECT_FALSE(is_choice(k)) << k;

  EXPECT_EQ(label("gruvbox-dark"), "Gruvbox Dark");
  EXPECT_EQ(label("rose-pine"), "Rosé Pine");
  EXPECT_EQ(label("auto"), "Auto");
  EXPECT_EQ(label("mystery"), "mystery");

  // `theme` knows only palettes, so auto, like an unknown name, gives the light palette.
  EXPECT_EQ(theme("no-such-theme").name, "light");
  EXPECT_EQ(theme("auto").name, "light");  // a choice, not a palette
  EXPECT_EQ(theme("nord").name, "nord");
}

TEST(ThemeChoice, PaletteEntriesFollowTheCycle) {
  // There is one entry per choice, in cycle order. Each holds the id pair ("theme/use", name), the
  // title "Use theme: " plus the label, and "theme" as its last field.
  std::vector<PaletteEntry> entries = palette_entries();
  ASSERT_EQ(entries.size(), choice_names().size());
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].id.second, choice_names()[i]);
  EXPECT_EQ(entries.front(), (PaletteEntry{{"theme/use", "light"}, "Use theme: Light", "theme"}));
  EXPECT_EQ(entries[4], (PaletteEntry{{"theme/use", "gruvbox-dark"}, "Use theme: Gruvbox Dark", "theme"}));
  EXPECT_EQ(entries.back(), (PaletteEntry{{"theme/use", "auto"}, "Use theme: Auto", "theme"}));
}

TEST(ThemePalettes, EveryThemeKeepsTheRules) {
  ASSERT_EQ(theme_names().size(), 16u);
  EXPECT_EQ(theme_names().front(), "light");
  EXPECT_EQ(theme_names().back(), "rose-pine");
  EXPECT_EQ(themes().size(), 16u);
  const std::vector<text::TokenType> painted = {
      text::TokenType::Comment, text::TokenType::Regex,   text::TokenType::String,  text::TokenType::Char,
      text::TokenType::Keyword, text::TokenType::Number,  text::TokenType::Metatag, text::TokenType::SpecialForm,
      text::TokenType::Builtin, text::TokenType::Constant};
  for (const std::string& name : theme_names()) {
    SCOPED_TRACE(name);
    const Theme& t = theme(name);
    EXPECT_EQ(t.name, name);
    // Exactly four palettes are light.
    EXPECT_EQ(t.is_dark, name != "light" && name != "solarized" && name != "gruvbox-light" &&
                             name != "catppuccin-latte");
    EXPECT_EQ(std::count(t.rainbow.begin(), t.rainbow.end(), t.red), 0) << "red " << t.red << " is in the rainbow";

    // Collects every colour a theme carries (fixed fields, rainbow, token and console maps) so
    // that each can be checked as #rrggbb.
    std::vector<std::string> colors = {t.background, t.text, t.caret, t.selection, t.find_highlight, t.red,
                                       t.changed_mark};
    colors.insert(colors.end(), t.rainbow.begin(), t.rainbow.end());
    for (const auto& [kind, c] : t.tokens) colors.push_back(c);
    for (const auto& [kind, c] : t.console) colors.push_back(c);
    for (const std::string& c : colors) EXPECT_TRUE(is_color(c)) << '"' << c << '"';

    // Every kind the painter gives a span of its own has a colour under the painter's name for it.
    EXPECT_EQ(t.tokens.size(), painted.size());
    // `tokens` holds exactly the painted kinds, keyed by `token_type_name`. String and char share
    // a colour, the console map has three entries, and only solarized has a row_selected pair.
    for (text::TokenType kind : painted) EXPECT_TRUE(t.tokens.contains(token_type_name(kind))) << token_type_name(kind);
    EXPECT_EQ(t.tokens.at("string"), t.tokens.at("char"));
    EXPECT_EQ(t.console.size(), 3u);
    EXPECT_EQ(t.row_selected.has_value(), name == "solarized");
  }
}

// Columns whose neighbours differ in that theme, so a column read into the wrong field shows.
TEST(ThemePalettes, ColumnsLandInTheirFields) {
  struct Case {
    std::string theme, kind, color;
  };
  // `token_color` also accepts a kind given as a string name.
  for (const Case& c : std::vector<Case>{{"gruvbox-dark", "keyword", "#d3869b"},
                                         {"gruvbox-dark", "special-form", "#fb4934"},
                                         {"gruvbox-dark", "builtin", "#fe8019"},
                                         {"kanagawa", "number", "#d27e99"},
                                         {"kanagawa", "constant", "#ffa066"},
                                         {"kanagawa", "metatag", "#7aa89f"},
                                         {"tokyo-night", "regex", "#b4f9f8"},
                                         {"nord", "comment", "#616e88"}})
    EXPECT_EQ(token_color(theme(c.theme), c.kind), c.color) << c.theme << " " << c.kind;

  const Theme& z = theme("zenburn");
  EXPECT_EQ((std::vector<std::string>{z.background, z.text, z.caret, z.selection, z.find_highlight, z.red,
                                      z.changed_mark}),
            (std::vector<std::string>{"#3f3f3f", "#dcdccc", "#ffffef", "#5f5f5f", "#5f5f3f", "#dca3a3", "#8cd0d3"}));
  EXPECT_EQ(z.rainbow[2], "#dc8cc3");
  EXPECT_EQ(z.rainbow[6], "#9fc59f");
  EXPECT_EQ(z.console, (ColorMap{{"prompt", "#8cd0d3"}, {"result", "#bfebbf"}, {"system", "#7f9f7f"}}));
}

TEST(ThemeColors, TokenAndConsoleColorsFallBackToText) {
  const Theme& dracula = theme("dracula");
  EXPECT_EQ(token_color(dracula, "comment"), "#6272a4");
  EXPECT_EQ(token_color(dracula, text::TokenType::SpecialForm), "#ff79c6");
  // Kinds with no colour of their own, such as Symbol or "bracket", and unknown names all fall
  // back to the theme's text colour.
  EXPECT_EQ(token_color(dracula, text::TokenType::Symbol), dracula.text);
  EXPECT_EQ(token_color(dracula, "bracket"), dracula.text);
  EXPECT_EQ(token_color(dracula, "no-such-kind"), dracula.text);

  struct Case {
    eval::console::Kind kind;
    std::string color;
  };
  // Err and Error map to the same colour.
  for (const Case& c : std::vector<Case>{{eval::console::Kind::Out, "#f8f8f2"},
                                         {eval::console::Kind::Err, "#ff5555"},
                                         {eval::console::Kind::Error, "#ff5555"},
                                         {eval::console::Kind::Prompt, "#bd93f9"},
                                         {eval::console::Kind::Result, "#f1fa8c"},
                                         {eval::console::Kind::System, "#6272a4"}})
    EXPECT_EQ(console_color(dracula, c.kind), c.color) << eval::console::kind_name(c.kind);

  // The painter reads the same colours through its own view of the theme.
  text::PaintTheme p = paint_theme(dracula);
  EXPECT_EQ(text::style(p, text::StyleKey::token(text::TokenType::Keyword)).fg, "#bd93f9");
  // Rainbow depth 8 reads rainbow[1], so depths wrap around the rainbow.
  EXPECT_EQ(text::style(p, text::StyleKey::rainbow(8)).fg, dracula.rainbow[1]);
  EXPECT_EQ(text::style(p, text::StyleKey::unmatched()).fg, "#ff5555");
}

TEST(ThemeCss, SolarizedWhole) {
  // The complete CSS for the code view and its popover. Every font-size is the passed size, and
  // row:selected uses solarized's row_selected pair.
  EXPECT_EQ(code_css(theme("solarized"), 15),
            ".orrery-code { font-size: 15px; background-color: #fdf6e3; color: #657b83; caret-color: #268bd2; } "
            ".orrery-code text selection { background-color: #eee8d5; color: #657b83; } "
            "popover.orrery-popover > contents, popover.orrery-popover > arrow { background-color: #fdf6e3; "
            "color: #657b83; } "
            "popover.orrery-popover list, popover.orrery-popover row { background-color: #fdf6e3; color: #657b83; "
            "font-size: 15px; } "
            "popover.orrery-popover row:selected { background-color: #93a1a1; color: #002b36; } "
            "popover.orrery-popover label.orrery-doc { font-family: monospace; font-size: 15px; } "
            "popover.orrery-popover entry { background-color: #fdf6e3; color: #657b83; } "
            "popover.orrery-popover entry selection { background-color: #eee8d5; color: #657b83; }");
}

TEST(ThemeCss, SelectedRowAndZoom) {
  for (const std::string& name : theme_names()) {
    if (name == "solarized") continue;
    const Theme& t = theme(name);
    // Without a row_selected pair, the selected row takes the selection background and the text
    // colour.
    std::string rule =
        "popover.orrery-popover row:selected { background-color: " + t.selection + "; color: " + t.text + "; } ";
    EXPECT_NE(code_css(t, 14).find(rule), std::string::npos) << name;
  }

  // A zoom changes the size everywhere it appears and nothing else.
  const Theme& nord = theme("nord");
  std::string zoomed = code_css(nord, 23);
  // Rescans from the start after each replacement; this ends because each pass removes one "23px".
  for (size_t at; (at = zoomed.find("23px")) != std::string::npos;) zoomed.replace(at, 4, "14px");
  EXPECT_EQ(zoomed, code_css(nord, 14));
  // In nord's code rule the caret colour equals the text colour.
  EXPECT_NE(zoomed.find("background-color: #2e3440; color: #d8dee9; caret-color: #d8dee9;"), std::string::npos);
}

TEST(ThemeColors, ColorFormat) {
  // Accepts exactly "#" followed by six hex digits in either case. Short forms, a missing or
  // doubled "#", and non-hex letters all fail.
  for (const char* c : {"#000000", "#a0B1c2", "#ffffff"}) EXPECT_TRUE(is_color(c)) << c;
  for (const char* c : {"", "#fff", "000000", "#0000000", "#00000g", "##00000"}) EXPECT_FALSE(is_color(c)) << c;
}

}  // namespace
}  // namespace orrery::ui::theme
