// The Inspector panel: a value walked page by page. The path from the root over the value's type and count, a
// table header when the entries show as a table, the page's rows (or the value itself), a note, and a footer naming
// the keys: Up and Down move, Page Up and Page Down page, Return goes in, Left comes out, m shows the metadata, v
// switches table and list, d defines the value as a var (its name typed below), [ and ] go to earlier and later values.
// Every request goes to the runtime off the GTK thread; the panel only draws what comes back.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelp/data/value.hpp"
#include "orrery/inspect/pane.hpp"

namespace orrery::gtk {

class InspectorPanel : public std::enable_shared_from_this<InspectorPanel> {
 public:
  // send: asks the runtime for a view; reply is called on the GTK thread with a view map or {:error s}.
  using Send = std::function<void(const inspect::Request& req, std::function<void(const kelp::Value&)> reply)>;
  static std::shared_ptr<InspectorPanel> make(Send send);

  GtkWidget* root() const { return root_; }
  // The pane's size in rows and character columns, for a :start.
  std::pair<int64_t, int64_t> size() const;
  // GTK thread: the first reply of a newly opened value.
  void open(const kelp::Value& reply);
  void press(const inspect::KeyPress& key);
  void focus();
  bool has_focus() const;
  // What shows: the path, the info, the header when there is one, each row (the selected one after "> "), the
  // note when there is one, and the footer.
  std::vector<std::string> lines() const;

 private:
  void draw();
  void reply(const kelp::Value& r);
  GtkWidget* root_ = nullptr;
  GtkWidget* path_ = nullptr;
  GtkWidget* info_ = nullptr;
  GtkWidget* header_ = nullptr;
  GtkWidget* list_ = nullptr;
  GtkWidget* leaf_ = nullptr;
  GtkWidget* note_ = nullptr;
  GtkWidget* name_ = nullptr;  // the name a Define asks for
  GtkWidget* footer_ = nullptr;
  Send send_;
  inspect::PaneState state_;
  bool opened_ = false;
  std::vector<std::string> rows_;
};

}  // namespace orrery::gtk
