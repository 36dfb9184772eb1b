// The file tree: the project folder beside the editor, folders first, each folder listed only when it is opened and
// kept up to date by the file system's notifications (GIO's directory monitors), never by walking the tree again.
// Version control and build folders are left out; hidden files and what .gitignore lists are dimmed. Return or a
// double click opens a file or opens and closes a folder; the menu (right click, Shift+F10 or the Menu key) makes,
// renames and deletes files and folders, and the window's tabs follow what it does.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orrery::gtk {

class FileTree : public std::enable_shared_from_this<FileTree> {
 public:
  struct Hooks {
    std::function<void(const std::filesystem::path&)> open;
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> renamed;
    std::function<void(const std::filesystem::path&)> removed;
    std::function<void(const std::string&)> status;  // a sentence for the status line
  };
  static std::shared_ptr<FileTree> make(GtkWindow* parent, Hooks hooks);
  ~FileTree();

  GtkWidget* root() const { return root_; }
  void set_folder(const std::filesystem::path& folder);
  const std::optional<std::filesystem::path>& folder() const { return folder_; }

  void focus();
  bool has_focus() const;
  bool menu_open() const;
  void close_menu();

  // The operations behind the menu, also for agents and tests. Each answers the sentence that says why it couldn't,
  // or nothing when it was done.
  std::optional<std::string> make_entry(const std::filesystem::path& in_folder, const std::string& name,
                                        bool folder);
  std::optional<std::string> rename(const std::filesystem::path& path, const std::string& new_name);
  // Moves path to the desktop's trash; where there is none, asks first and then deletes it for good.
  void remove(const std::filesystem::path& path);
  // Opens the row of folder (a folder already listed); false when it isn't listed yet.
  bool expand(const std::filesystem::path& folder);
  // The rows as they show: two spaces per level, the name, "/" after a folder and " (dimmed)" on a dimmed entry.
  std::vector<std::string> lines() const;

  // Tests: pretend the desktop has no trash, so remove asks and deletes for good.
  static void set_trash_for_tests(bool available);

 private:
  struct Shared;
  void build(GtkWindow* parent);
  std::optional<std::filesystem::path> selected_path() const;
  std::filesystem::path target_folder() const;
  void activate(guint position);
  void drop_popovers();
  void open_menu(GtkWidget* at);
  GdkRectangle row_point(GtkWidget* at) const;
  void ask_name(const std::string& title, const std::string& initial,
                std::function<std::optional<std::string>(const std::string&)> done);

  Hooks hooks_;
  GtkWindow* parent_ = nullptr;
  GtkWidget* root_ = nullptr;
  GtkWidget* view_ = nullptr;
  GtkWidget* empty_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* name_popover_ = nullptr;
  GdkRectangle last_point_{0, 0, 1, 1};
  GtkSingleSelection* selection_ = nullptr;  // owned by view_
  GtkTreeListModel* model_ = nullptr;        // owned by selection_
  std::shared_ptr<Shared> shared_;
  std::optional<std::filesystem::path> folder_;
};

}  // namespace orrery::gtk
