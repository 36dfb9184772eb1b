// The file tree in the window: left of the editor, rooted at the window's folder, shown or hidden by the Files
// button and :tree/toggle (remembered in the settings' :file-tree), listing nothing until it first shows. What it
// renames or deletes carries the open tabs along: a renamed file's tab follows it, a deleted file's tab says so.
#include "orrery/gtk/window/shell.hpp"

#include "kelp/data/map.hpp"
#include "kelp/data/symbol.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/gtk/parts/file_tree.hpp"
#include "orrery/project/file_tree.hpp"

namespace orrery::gtk {

namespace fs = std::filesystem;

namespace {

// Divider position in pixels, used when the settings hold no positive integer :file-tree :width.
constexpr int TREE_WIDTH = 240;

// Returns settings[:file-tree][key], or null when either level is missing or isn't a map, so
// absent and malformed settings are treated the same.
const kelp::Value* tree_field(const kelp::Value& settings, const char* key) {
  const kelp::Value* tree = kelp::is_map(settings) ? kelp::get(settings, kelp::keyword("file-tree")) : nullptr;
  return tree && kelp::is_map(*tree) ? kelp::get(*tree, kelp::keyword(key)) : nullptr;
}

}  // namespace

// Puts the tree in the start pane and the work area in the end pane. The hooks reach the window
// only through weak pointers, so a tree event after the window is gone does nothing.
GtkWidget* WindowImpl::build_tree(GtkWidget* work) {
  auto weak = weak_from_this();
  FileTree::Hooks hooks;
  hooks.open = [weak](const fs::path& p) {
    auto self = weak.lock();
    if (!self) return;
    if (auto problem = self->open_file(p)) self->set_status(*problem);
  };
  hooks.renamed = [weak](const fs::path& from, const fs::path& to) {
    if (auto self = weak.lock()) self->tree_renamed(from, to);
  };
  hooks.removed = [weak](const fs::path& p) {
    if (auto self = weak.lock()) self->tree_removed(p);
  };
  hooks.status = [weak](const std::string& s) {
    if (auto self = weak.lock()) self->set_status(s);
  };
  tree_ = FileTree::make(window_, std::move(hooks));
  tree_paned_ = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_paned_set_start_child(GTK_PANED(tree_paned_), tree_->root());
  gtk_paned_set_end_child(GTK_PANED(tree_paned_), work);
  // When the window resizes, the tree keeps its width and the work area takes the change; neither
  // side may shrink below its minimum size.
  gtk_paned_set_resize_start_child(GTK_PANED(tree_paned_), FALSE);
  gtk_paned_set_shrink_start_child(GTK_PANED(tree_paned_), FALSE);
  gtk_paned_set_shrink_end_child(GTK_PANED(tree_paned_), FALSE);
  const kelp::Value* width = tree_field(prefs_.settings, "width");
  gtk_paned_set_position(GTK_PANED(tree_paned_),
                         width && width->is_int() && width->as_int() > 0 ? static_cast<int>(width->as_int())
                                                                          : TREE_WIDTH);
  // Shown when the settings say so; otherwise for a window opened on a folder.
  const kelp::Value* visible = tree_field(prefs_.settings, "visible?");
  // save=false: the first show neither moves focus nor writes the setting back.
  show_tree(visible && visible->is_bool() ? visible->as_bool() : options_.dir.has_value(), false);
  return tree_paned_;
}

bool WindowImpl::tree_shown() { return tree_ && gtk_widget_get_visible(tree_->root()); }

// Lists a folder only while the tree shows and root() gives one; this is what keeps a hidden tree
// empty until it first shows.
void WindowImpl::root_tree() {
  if (!tree_shown()) return;
  if (auto r = root()) tree_->set_folder(*r);
}

void WindowImpl::show_tree(bool on, bool save) {
  if (!tree_) return;
  gtk_widget_set_visible(tree_->root(), on);
  // The Files button is set only when its state differs from on.
  if (files_toggle_ && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(files_toggle_)) != on)
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(files_toggle_), on);
  root_tree();
  if (!save) return;
  if (on) tree_->focus();
  else if (auto ed = active_editor()) ed->focus();
  if (!options_.settings_path) return;
  kelp::Value tree = kelp::make_map({kelp::keyword("visible?"), kelp::Value::boolean(on)});
  const int width = gtk_paned_get_position(GTK_PANED(tree_paned_));
  // Width is added only when the tree shows with a positive position, so hiding saves just
  // :visible?.
  if (on && width > 0) tree = kelp::assoc(tree, kelp::keyword("width"), kelp::Value::integer(width));
  try {
    save_setting("file-tree", tree);
  } catch (const std::exception& e) {
    set_status(e.what());
  }
}

// Each tab for which follow_rename gives a new path takes it, with a fresh stat and its pending
// state cleared, so the moved file isn't taken for a change on disk. Labels, title and session
// update once, and only if some tab moved.
void WindowImpl::tree_renamed(const fs::path& from, const fs::path& to) {
  bool moved = false;
  for (TabRec& t : tabs_.all) {
    if (!t.path) continue;
    if (auto now = project::file_tree::follow_rename(*t.path, from, to)) {
      t.path = *now;
      t.seen = ui::tabs::stat_of(*now);
      t.pending.reset();
      moved = true;
    }
  }
  if (!moved) return;
  relabel();
  update_title();
  session_changed();
}

void WindowImpl::tree_removed(const fs::path& path) {
  bool marked = false;
  for (TabRec& t : tabs_.all) {
    std::error_code ec;
    // A tab is reported only if its path lies in the removed path, no longer exists and wasn't
    // reported before, so a repeated removal doesn't repeat the console line.
    if (!t.path || !project::file_tree::lies_in(*t.path, path) || fs::exists(*t.path, ec) || t.missing_reported)
      continue;
    t.missing_reported = true;
    say(eval::console::Kind::System, "; " + t.path->filename().string() + " is gone from disk; Save writes it again.");
    marked = true;
  }
  if (!marked) return;
  relabel();
  update_title();
}

}  // namespace orrery::gtk
