// The Frames panel: the last error's title over its frames, innermost first, each followed by its locals.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "kelp/data/value.hpp"

namespace orrery::gtk {

class FramesPanel {
 public:
  static std::shared_ptr<FramesPanel> make();

  GtkWidget* root() const { return root_; }
  // GTK thread: shows frames data ({:title :frames :note} or {:error s}).
  void show(const kelp::Value& data);
  void focus();
  // What shows: the title, then each row's text.
  std::vector<std::string> lines() const;

 private:
  GtkWidget* root_ = nullptr;
  GtkWidget* title_ = nullptr;
  GtkWidget* list_ = nullptr;
  std::vector<std::string> rows_;
};

}  // namespace orrery::gtk
