// Mouse clicks that act as commands: the click with the command modifier that jumps to a definition. Nothing here
// touches GTK; the editor hands in the click as it read it.
#pragma once

#include <cstdint>
#include <string_view>

namespace orrery::keys::clicks {

struct Click {
  std::string_view os;     // "Mac OS X" on macOS
  int n_press = 1;
  uint32_t state = 0;      // the GDK modifier state at release
  bool selection = false;  // whether text is selected after the click
};
// A single click with exactly the command modifier held (Meta on macOS, Control elsewhere) and nothing selected.
bool is_jump_click(const Click& click);

}  // namespace orrery::keys::clicks
