/*
 * Tests how terminal colours come from a theme. `luminance` and `contrast` follow the WCAG
 * relative-luminance formulas on #rrggbb strings. `colors` takes text and background from the
 * theme and one of two fixed palettes chosen by darkness, and `font` names the monospace size in
 * pixels. The palette test ties these together by checking each theme's palette against its own
 * background with `contrast`.
 */
#include "orrery/ui/terminal_colors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace orrery::ui::terminal_colors {
namespace {

// Rounds to two decimals so that contrast ratios can be compared with `==`.
double rounded(double x) { return std::round(x * 100) / 100; }

TEST(TerminalColors, LuminanceAndContrastByWcag) {
  struct Case {
    std::string color;
    double luminance;
  };
  // Red, green and blue weigh 0.2126, 0.7152 and 0.0722. Hex case does not matter, and a string
  // that does not parse counts as black.
  for (const Case& c : std::vector<Case>{{"#000000", 0.0},
                                         {"#ffffff", 1.0},
                                         {"#FFFFFF", 1.0},
                                         {"#808080", 0.2158605},
                                         {"#ff0000", 0.2126},
                                         {"#00ff00", 0.7152},
                                         {"#0000ff", 0.0722},
                                         {"#0a0a0a", 0.0030353},  // below the sRGB knee: the linear segment
                                         {"not a colour", 0.0}})
    EXPECT_NEAR(luminance(c.color), c.luminance, 1e-6) << c.color;

  // Contrast is (L1+0.05)/(L2+0.05) with the lighter colour on top, so argument order does not
  // matter: (1+0.05)/(0+0.05) = 21, and equal colours give 1.
  EXPECT_DOUBLE_EQ(contrast("#000000", "#ffffff"), 21.0);
  EXPECT_DOUBLE_EQ(contrast("#ffffff", "#000000"), 21.0);
  EXPECT_DOUBLE_EQ(contrast("#657b83", "#657b83"), 1.0);
}

// Solarized's own selection cannot show the completion list's selected row; its row pair can.
TEST(TerminalColors, SolarizedSelectedRowContrast) {
  const ui::theme::Theme& s = ui::theme::theme("solarized");
  ASSERT_TRUE(s.row_selected);
  EXPECT_EQ(*s.row_selected, (ui::theme::RowSelected{"#93a1a1", "#002b36"}));
  // The plain selection sits at only 1.14 against the background. The row pair stands out at 2.48,
  // and its text reads at 5.61 on it.
  EXPECT_EQ(rounded(contrast(s.selection, s.background)), 1.14);
  EXPECT_EQ(rounded(contrast(s.row_selected->background, s.background)), 2.48);
  EXPECT_EQ(rounded(contrast(s.row_selected->text, s.row_selected->background)), 5.61);
}

TEST(TerminalColors, PaletteByDarknessReadsOnEveryBackground) {
  for (const std::string& name : ui::theme::theme_names()) {
    SCOPED_TRACE(name);
    const ui::theme::Theme& t = ui::theme::theme(name);
    Colors c = colors(t);
    EXPECT_EQ(c.text, t.text);
    EXPECT_EQ(c.background, t.background);
    ASSERT_EQ(c.palette, t.is_dark ? DARK : LIGHT);
    // Bright white on a light theme and black on a dark one stay as they are for programs that paint backgrounds.
    size_t kept = t.is_dark ? 0 : 15;
    for (size_t i = 0; i < c.palette.size(); ++i) {
      if (i == kept) continue;
      EXPECT_GE(contrast(c.palette[i], t.background), 3.0) << i << " " << c.palette[i];
      EXPECT_TRUE(ui::theme::is_color(c.palette[i])) << c.palette[i];
    }
  }
  EXPECT_EQ(palette(false)[15], "#ffffff");
  EXPECT_EQ(palette(true)[0], "#241f31");
}

TEST(TerminalColors, FontIsTheCodeViewsMonospaceInPixels) {
  // The size is written as pixels, in the form "Monospace Npx".
  EXPECT_EQ(font(14), "Monospace 14px");
  EXPECT_EQ(font(9), "Monospace 9px");
}

}  // namespace
}  // namespace orrery::ui::terminal_colors
