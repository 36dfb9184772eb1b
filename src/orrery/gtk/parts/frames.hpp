// The Frames panel: the last error's title over its frames, innermost first, each followed by its locals.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "kelp/data/value.hpp"

namespace orrery::gtk {

class FramesPanel {
 public:
  // open_at: a frame row activated (Return or a double click) opens its file at its line.
  static std::shared_ptr<FramesPanel> make(std::function<void(const std::string& file, int line)> open_at);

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
  std::vector<std::pair<std::string, int>> places_;  // per row: the frame's file and line ("" for none)
  std::function<void(const std::string&, int)> open_at_;
};

}  // namespace orrery::gtk
