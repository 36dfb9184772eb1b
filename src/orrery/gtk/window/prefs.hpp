// The window's preferences as state: the settings file's map and the choices read from it.
#pragma once

#include <optional>
#include <string>

#include "kelp/data/value.hpp"
#include "orrery/text/commands.hpp"
#include "orrery/ui/theme.hpp"

namespace orrery::gtk {

struct PrefsState {
  kelp::Value settings;                          // the settings file's map, when the window was given one
  std::optional<std::string> settings_warning;  // said once on the console when the window opens
  std::string theme_choice = std::string(ui::theme::AUTO);
  int font_px = text::DEFAULT_FONT_PX;
  std::string parinfer_global = "off";  // the settings' :parinfer
  bool line_numbers = true;             // the settings' :line-numbers?
};

}  // namespace orrery::gtk
