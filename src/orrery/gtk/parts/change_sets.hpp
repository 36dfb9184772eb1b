// The Change Sets panel: a set's summary line over a read-only view of its review text (each form's diff from its
// last good Run), with Apply to REPL, Revert in Tabs, Delete and Close for a kept set, a name entry and Save Set for a
// draft, and a footer for what the last step said.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

namespace orrery::gtk {

class ChangeSetsPanel {
 public:
  enum class Mode { draft, kept, agent, broken };
  // act: "save" (with the name typed), "apply", "revert", "delete" or "close".
  static std::shared_ptr<ChangeSetsPanel> make(std::function<void(const std::string& act, const std::string& name)> act);
  GtkWidget* root() const { return root_; }
  void show(const std::string& summary, const std::string& text, Mode mode);
  void footer(const std::string& text);
  void focus();
  // What shows: the summary, the text, then the footer.
  std::string text() const;

 private:
  GtkWidget* root_ = nullptr;
  GtkWidget* summary_ = nullptr;
  GtkWidget* view_ = nullptr;
  GtkWidget* name_ = nullptr;
  GtkWidget* save_ = nullptr;
  GtkWidget* apply_ = nullptr;
  GtkWidget* revert_ = nullptr;
  GtkWidget* delete_ = nullptr;
  GtkWidget* footer_ = nullptr;
  Mode mode_ = Mode::kept;
  std::string summary_text_, body_;
  std::function<void(const std::string&, const std::string&)> act_;
};

}  // namespace orrery::gtk
