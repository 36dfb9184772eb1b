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

class FramesPanel : public std::enable_shared_from_this<FramesPanel> {
 public:
  // open_at: a frame row activated (Return or a double click) opens its file at its line.
  // eval_in: code to evaluate in a frame; it calls back (on the GTK thread) with the answer's text.
  // error_id: the error the panel shows, so an evaluation asked of an older error is refused.
  using EvalIn = std::function<void(int64_t frame, const std::string& code, const std::string& error_id,
                                    std::function<void(std::string)> done)>;
  // inspect_local: a local's row activated: its frame, its name and the error the panel shows, to open its value.
  using InspectLocal = std::function<void(int64_t frame, const std::string& name, const std::string& error_id)>;
  static std::shared_ptr<FramesPanel> make(std::function<void(const std::string& file, int line)> open_at,
                                           EvalIn eval_in, InspectLocal inspect_local = {});

  GtkWidget* root() const { return root_; }
  // GTK thread: shows frames data ({:title :frames :note} or {:error s}).
  void show(const kelp::Value& data);
  void focus();
  // Whether what shows is a pause that still holds (its line under the title says how to go on).
  void set_paused(bool paused);
  bool is_paused() const { return paused_; }
  // What shows: the title, then each row's text.
  std::vector<std::string> lines() const;
  // Evaluates code in the selected frame (the innermost when none is selected), as Return in the panel's entry does.
  void evaluate(const std::string& code);
  // The last frame evaluation's answer, as shown under the entry.
  std::string answer() const;

 private:
  GtkWidget* root_ = nullptr;
  GtkWidget* title_ = nullptr;
  GtkWidget* pause_line_ = nullptr;
  bool paused_ = false;
  GtkWidget* list_ = nullptr;
  std::vector<std::string> rows_;
  GtkWidget* entry_ = nullptr;
  GtkWidget* answer_ = nullptr;
  EvalIn eval_in_;
  std::vector<int64_t> frame_of_row_;
  std::vector<std::string> local_of_row_;  // per row: the local's name, "" for a frame or a note
  InspectLocal inspect_local_;
  std::string error_id_;
  std::vector<std::pair<std::string, int>> places_;  // per row: the frame's file and line ("" for none)
  std::function<void(const std::string&, int)> open_at_;
};

}  // namespace orrery::gtk
