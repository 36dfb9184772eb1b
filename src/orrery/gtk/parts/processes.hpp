// The Processes panel: the fibers the program spawned since the panel started watching, newest first, each
// "#3  running  user/worker  2.1 s"; Interrupt and Kill act on the selected one (also i and Delete), Forget Finished
// drops the ones that ended.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelp/data/value.hpp"

namespace orrery::gtk {

class ProcessesPanel {
 public:
  // act: "interrupt" or "kill" with a fiber's id, or "forget" with 0.
  static std::shared_ptr<ProcessesPanel> make(std::function<void(const std::string& op, int64_t id)> act);
  GtkWidget* root() const { return root_; }
  // GTK thread: a :list answer ({:watching? b :fibers [{:id :label :state :age-ms}]}) or {:error s}.
  void show(const kelp::Value& list);
  void say(const std::string& note);
  void focus();
  std::vector<std::string> lines() const;
  // The selected fiber's id, or 0.
  int64_t selected() const;

 private:
  GtkWidget* root_ = nullptr;
  GtkWidget* note_ = nullptr;
  GtkWidget* list_ = nullptr;
  std::vector<int64_t> ids_;
  std::vector<std::string> rows_;
  std::function<void(const std::string&, int64_t)> act_;
};

}  // namespace orrery::gtk
