// The Reader panel: documentation beside the code. A title line with Back and Forward over a read-only text view
// that draws a page's blocks (headings, code in monospace, text, notes) with its links underlined. A click or Return
// on a link asks for that page; Alt+Left and Alt+Right step through the pages shown; Escape gives the focus back.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orrery/ui/doc_pages.hpp"

namespace orrery::gtk {

struct ReaderOptions {
  std::function<void(const std::string& url)> open;  // a link was followed
  std::function<void()> leave;                       // Escape: back to the editor
};

class ReaderPanel {
 public:
  static std::shared_ptr<ReaderPanel> make(ReaderOptions options);
  GtkWidget* root() const { return root_; }

  // Shows page as the newest in the history, dropping the pages that Forward would have reached.
  void show(ui::doc_pages::Page page);
  // A sentence in place of the page ("Looking up map…"), kept out of the history.
  void show_note(const std::string& title, const std::string& text);
  bool back();
  bool forward();
  // The page in the history that shows (or showed before a note); nothing before the first page.
  const ui::doc_pages::Page* current() const;
  // Follows the link under the caret; false when there is none there.
  bool open_at_caret();
  // Follows the first link that reads text; false when the page has none.
  bool open_link(const std::string& text);
  void focus();
  // The title, then the text as it reads, a line each (without the empty lines between blocks).
  std::vector<std::string> lines() const;

 private:
  struct Link {
    int start = 0;  // character offsets in the buffer
    int end = 0;
    std::string url;
    std::string text;
  };
  void draw(const ui::doc_pages::Page& page);
  void set_title(const std::string& title);
  void refresh_buttons();
  void follow(const Link& link);
  const Link* link_at(int offset) const;

  GtkWidget* root_ = nullptr;
  GtkWidget* title_ = nullptr;
  GtkWidget* back_ = nullptr;
  GtkWidget* forward_ = nullptr;
  GtkWidget* view_ = nullptr;
  GtkTextBuffer* buffer_ = nullptr;
  std::vector<Link> links_;
  std::vector<ui::doc_pages::Page> history_;
  size_t at_ = 0;  // the history's page showing
  ReaderOptions opts_;
};

}  // namespace orrery::gtk
