#include "orrery/keys/clicks.hpp"

#include "orrery/keys/keymap.hpp"

namespace orrery::keys::clicks {

bool is_jump_click(const Click& click) {
  // Only the modifier keys count: button, Caps Lock and Num Lock bits are set on many ordinary clicks.
  constexpr uint32_t HYPER = 1u << 27;
  constexpr uint32_t MODIFIERS =
      keymap::MASK_SHIFT | keymap::MASK_CTRL | keymap::MASK_ALT | keymap::MASK_SUPER | keymap::MASK_META | HYPER;
  const uint32_t command = click.os == "Mac OS X" ? keymap::MASK_META : keymap::MASK_CTRL;
  return click.n_press == 1 && !click.selection && (click.state & MODIFIERS) == command;
}

}  // namespace orrery::keys::clicks
