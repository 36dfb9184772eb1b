// The Locations panel: a list of places, each "file:line: text" under a title that says what they are (the uses of
// a var, the differences from git HEAD, ...). Return or a double click on a row opens its file at its line; F8 and
// Shift+F8 step through the list from anywhere in the window.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orrery::gtk {

struct Place {
  std::filesystem::path path;
  int64_t line = 0;    // 1-based
  int64_t column = 0;  // code points into the line, where the caret goes
  std::string text;    // the line as it reads, trimmed
};

class LocationsPanel {
 public:
  // open: a place to show in its file.
  static std::shared_ptr<LocationsPanel> make(std::function<void(const Place&)> open);
  GtkWidget* root() const { return root_; }
  // Replaces the list; paths show relative to root when they lie inside it. note shows when the list is empty.
  void show(const std::string& title, std::vector<Place> places, const std::optional<std::filesystem::path>& root,
            const std::string& note = "");
  // Adds places at the end of the list, for a search that streams its results in. Past MAX_ROWS places the list
  // keeps no more, and answers false.
  bool append(std::vector<Place> places, const std::optional<std::filesystem::path>& root);
  void set_title(const std::string& title);
  // While stop is set the panel shows a Stop button (Escape in the list does the same) that calls it.
  void set_stop(std::function<void()> stop);
  static constexpr size_t MAX_ROWS = 5000;
  size_t size() const { return places_.size(); }
  // Moves the current place by delta (wrapping), selects its row and opens it; false when the list is empty.
  bool step(int delta);
  void focus();
  // The title, then the rows as they read.
  std::vector<std::string> lines() const;

 private:
  void open_row(int i);
  void add_rows(size_t from, const std::optional<std::filesystem::path>& root);
  GtkWidget* root_ = nullptr;
  GtkWidget* stop_button_ = nullptr;
  std::function<void()> stop_;
  GtkWidget* title_ = nullptr;
  GtkWidget* list_ = nullptr;
  GtkStringList* rows_model_ = nullptr;       // the rows' text, owned by selection_
  GtkSingleSelection* selection_ = nullptr;  // owned by list_
  std::vector<Place> places_;
  std::vector<std::string> rows_;
  int current_ = -1;
  std::function<void(const Place&)> open_;
};

}  // namespace orrery::gtk
