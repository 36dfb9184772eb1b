// The Messages panel: one row per thing that happened to the window without a person doing it, newest last. An
// agent's calls are its rows: a summary line (who, what, and why it failed when it did) over the call's detail.
// Activating a row that points at a file opens that file.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orrery::gtk {

struct MessageRow {
  std::string what;
  std::string detail;
  std::string target;  // a path, or ""
};

class MessagesPanel {
 public:
  // At most this many rows are kept; the oldest go first.
  static constexpr std::size_t MAX_ROWS = 500;

  static std::shared_ptr<MessagesPanel> make(std::function<void(const std::string& path)> open_target);

  GtkWidget* root() const { return root_; }
  // GTK thread.
  void add(const MessageRow& row);
  void focus();
  // The rows' summaries, oldest first.
  std::vector<std::string> summaries() const;

 private:
  GtkWidget* root_ = nullptr;
  GtkWidget* list_ = nullptr;
  GtkWidget* empty_ = nullptr;
  std::vector<MessageRow> rows_;
  std::function<void(const std::string&)> open_target_;
};

}  // namespace orrery::gtk
