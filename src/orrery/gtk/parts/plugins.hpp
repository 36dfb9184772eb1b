// The plugin panels. Plugins: one row per plugin ("wrap: live v2, no pending proposal, no effects"), with Open,
// Enable/Disable, History and Reload acting on the selected one (Return opens its history). Plugin Review: an agent's
// proposal as the person reads it before it may run (where it stands, what its check reported, its line diff against
// live) with Accept, Reject and Next. Plugin History: a plugin's versions, newest first, with Revert to the selected.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orrery::gtk {

class PluginListPanel {
 public:
  struct Row {
    std::string id;
    std::string line;
    bool disabled = false;
  };
  // act: "open", "toggle", "history" with the selected id, or "reload" with "".
  static std::shared_ptr<PluginListPanel> make(std::function<void(const std::string& act, const std::string& id)> act);
  GtkWidget* root() const { return root_; }
  void show(const std::vector<Row>& rows, const std::string& note);
  void focus();
  std::vector<std::string> lines() const;
  std::string selected() const;

 private:
  GtkWidget* root_ = nullptr;
  GtkWidget* note_ = nullptr;
  GtkWidget* list_ = nullptr;
  std::vector<Row> rows_;
  std::function<void(const std::string&, const std::string&)> act_;
};

class PluginReviewPanel {
 public:
  // act: "accept", "reject" or "next".
  static std::shared_ptr<PluginReviewPanel> make(std::function<void(const std::string& act)> act);
  GtkWidget* root() const { return root_; }
  // The review's lines above its diff; acceptable: Accept can be pressed; more: Next shows another proposal.
  void show(const std::string& title, const std::vector<std::string>& lines, const std::string& diff, bool acceptable,
            bool more);
  // Nothing to review: the sentence says so and the buttons go.
  void show_none(const std::string& sentence);
  void focus();
  // What shows, as one text: the title, the lines, then the diff.
  std::string text() const;

 private:
  GtkWidget* root_ = nullptr;
  GtkWidget* title_ = nullptr;
  GtkWidget* lines_ = nullptr;
  GtkWidget* diff_ = nullptr;  // a read-only text view
  GtkWidget* accept_ = nullptr;
  GtkWidget* reject_ = nullptr;
  GtkWidget* next_ = nullptr;
  std::string text_;
  std::function<void(const std::string&)> act_;
};

class PluginHistoryPanel {
 public:
  // act: "revert" with the selected version.
  static std::shared_ptr<PluginHistoryPanel> make(std::function<void(const std::string& act, int64_t n)> act);
  GtkWidget* root() const { return root_; }
  void show(const std::string& title, const std::vector<std::pair<int64_t, std::string>>& rows);
  void focus();
  std::vector<std::string> lines() const;

 private:
  GtkWidget* root_ = nullptr;
  GtkWidget* title_ = nullptr;
  GtkWidget* list_ = nullptr;
  std::vector<std::pair<int64_t, std::string>> rows_;
  std::function<void(const std::string&, int64_t)> act_;
};

}  // namespace orrery::gtk
