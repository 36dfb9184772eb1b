/*
 * Checks is_jump_click. On Linux a single press with Ctrl alone is a jump, even with button or
 * lock bits set; on macOS Meta plays that role. A drag that selected text, a second press, Shift,
 * or no modifier is never a jump.
 */
#include "orrery/keys/clicks.hpp"

#include <gtest/gtest.h>

#include "orrery/keys/keymap.hpp"

namespace orrery::keys::clicks {
namespace {

TEST(HelpClick, JumpClicks) {
  // Extra state bits that must not stop a Ctrl click from jumping.
  constexpr uint32_t BUTTON1 = 1u << 8, CAPS = 1u << 1;
  struct Case {
    Click click;
    bool want;
  };
  const Case cases[] = {
      {{"Linux", 1, keymap::MASK_CTRL, false}, true},
      {{"Linux", 1, keymap::MASK_CTRL | BUTTON1 | CAPS, false}, true},
      {{"Linux", 1, keymap::MASK_META, false}, false},
      {{"Linux", 1, keymap::MASK_CTRL | keymap::MASK_SHIFT, false}, false},
      {{"Linux", 2, keymap::MASK_CTRL, false}, false},
      {{"Linux", 1, keymap::MASK_CTRL, true}, false},  // a drag that selected text
      {{"Linux", 1, 0, false}, false},
      {{"Mac OS X", 1, keymap::MASK_META, false}, true},
      {{"Mac OS X", 1, keymap::MASK_CTRL, false}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_jump_click(c.click), c.want) << c.click.os << " " << c.click.n_press << " " << c.click.state;
  }
}

}  // namespace
}  // namespace orrery::keys::clicks
