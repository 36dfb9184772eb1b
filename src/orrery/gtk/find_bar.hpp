// The find bar of one tab, above its editor: the query and replacement entries, the Match Case, Whole Word and Regex
// toggles, the match count and the step and replace buttons. Its matches are highlighted with a search-match tag of
// its own in the editor's buffer, which the editor's repaint never touches.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orrery/text/find.hpp"
#include "orrery/text/text.hpp"

namespace orrery::gtk {

class Editor;

class FindBar {
 public:
  // GTK thread. status puts a sentence on the window's status line.
  static std::shared_ptr<FindBar> make(const std::shared_ptr<Editor>& editor,
                                       std::function<void(const std::string&)> status);
  virtual ~FindBar() = default;

  virtual GtkWidget* widget() = 0;  // hidden until opened

  // Shows the bar (with the replace row when with_replace), takes the selection, or else the symbol at the caret,
  // as the query, selects the first match at or after the caret and focuses the query entry.
  virtual void open(bool with_replace) = 0;
  // Hides the bar, clears the highlights and gives the editor the focus back.
  virtual void close() = 0;
  virtual bool is_open() = 0;
  // Whether the focus is in the bar.
  virtual bool has_focus() = 0;

  // Select the next or previous match, wrapping around.
  virtual void next() = 0;
  virtual void previous() = 0;
  // Replaces the selected match and selects the next one; without a selected match, selects the next one.
  virtual void replace() = 0;
  // Replaces every match as one undo step and says how many on the status line.
  virtual void replace_all() = 0;

  // The query and its options as the bar holds them.
  virtual std::string query() = 0;
  virtual text::FindOptions find_options() = 0;
  // The bar's In Project button (and Alt+Return in its query) calls this, to search the project's files.
  virtual void set_project_search(std::function<void()> search) = 0;

  // --- For tests -------------------------------------------------------------------------------------------------
  virtual void set_query(const std::string& query) = 0;  // as typed into the entry
  virtual void set_replacement(const std::string& replacement) = 0;
  virtual void set_options(const text::FindOptions& options) = 0;  // as the toggles would
  virtual std::string count_text() = 0;  // "3 of 12", "12 matches", "No matches" or the query's problem
  virtual bool replace_shown() = 0;
  virtual std::vector<text::Span> highlights() = 0;  // the spans the search-match tag covers
};

}  // namespace orrery::gtk
