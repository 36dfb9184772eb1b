// The Trace panel: the traced functions' calls, newest last, each indented by its depth: "(user/sq 3) => 9", a call
// still running "(user/sq 3) …", one that threw "(user/boom) threw ArithmeticException: Divide by zero".
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelp/data/value.hpp"

namespace orrery::gtk {

class TracePanel {
 public:
  static constexpr std::size_t MAX_ROWS = 500;
  // on_open: a call to open in the inspector, with the part to open: "ret" when its row is activated (Return or a
  // double click), "args" for the a key.
  static std::shared_ptr<TracePanel> make(std::function<void(int64_t id, const std::string& part)> on_open = {});

  GtkWidget* root() const { return root_; }
  // GTK thread: the entries of a log answer ({:entries [...] :last id}); a call seen before is updated in place.
  void update(const kelp::Value& log);
  void set_traced(const std::vector<std::string>& names);
  void clear();
  void focus();
  // The id to ask the log from next: before the oldest call still running, else the newest seen.
  int64_t since() const;
  // The rows' texts, oldest first.
  std::vector<std::string> lines() const;
  // Opens row i's (oldest first) part as activating it or its key does.
  void open_row(int i, const std::string& part);

 private:
  struct Row {
    GtkWidget* label;
    std::string text;
    bool pending;
  };
  GtkWidget* root_ = nullptr;
  GtkWidget* header_ = nullptr;
  GtkWidget* list_ = nullptr;
  std::map<int64_t, Row> rows_;
  int64_t last_ = -1;
  std::function<void(int64_t, const std::string&)> on_open_;
};

}  // namespace orrery::gtk
