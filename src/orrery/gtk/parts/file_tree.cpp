/*
 * Shows a project folder as a lazily expanding tree and lets the user open, make, rename and
 * delete its entries. set_folder builds a GtkTreeListModel whose levels are FolderList stores,
 * filled by asynchronous GIO enumeration and kept current by a directory monitor, then filtered by
 * Shared's ignore rules and sorted by a key cached on each GFileInfo. The list view's factory
 * binds rows to expanders and dims entries the rules only dim. Right clicks, keys and menu actions
 * all act on the selected row, collect names through one reusable popover, and report outcomes
 * through the hooks.
 */
#include "orrery/gtk/parts/file_tree.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/parts/widgets.hpp"
#include "orrery/gtk/dialogs.hpp"
#include "orrery/gtk/object.hpp"
#include "orrery/project/file_tree.hpp"

namespace orrery::gtk {

namespace fs = std::filesystem;
namespace ft = project::file_tree;

namespace {

// The attributes queried for every entry; the entry's GFile is not among them and is attached
// separately as standard::file.
constexpr const char* ATTRIBUTES =
    "standard::name,standard::display-name,standard::type,standard::symbolic-icon,standard::is-symlink";

// When false, remove skips the trash and goes straight to the permanent-delete prompt; only
// set_trash_for_tests changes it here.
std::atomic<bool> g_trash_available{true};

// Each entry carries its sort key, made once when it is listed rather than at every comparison.
constexpr const char* SORT_KEY = "orrery::sort-key";

// Returns the GFile that batch or learned attached, borrowed rather than a new reference; null for
// an info without it.
GFile* file_of(GFileInfo* info) {
  return G_FILE(g_file_info_get_attribute_object(info, "standard::file"));
}

bool is_folder(GFileInfo* info) { return g_file_info_get_file_type(info) == G_FILE_TYPE_DIRECTORY; }

// Empty when the info carries no GFile or the file has no local path.
std::optional<fs::path> path_of(GFileInfo* info) {
  GFile* f = file_of(info);
  if (!f) return std::nullopt;
  char* p = g_file_get_path(f);
  if (!p) return std::nullopt;
  fs::path out(p);
  g_free(p);
  return out;
}

// The file info of a tree row (a new reference), or null.
Ref<GFileInfo> info_at(GListModel* rows, guint i) {
  Ref<GtkTreeListRow> row = Ref<GtkTreeListRow>::adopt(GTK_TREE_LIST_ROW(g_list_model_get_item(rows, i)));
  if (!row) return {};
  // Both getters hand back new references, hence adopt rather than share.
  return Ref<GFileInfo>::adopt(G_FILE_INFO(gtk_tree_list_row_get_item(row.get())));
}

// The key is made from the display name and folder flag once per listing, so Shared::order only
// has to compare two strings.
void keep_key(GFileInfo* info) {
  const std::string key = ft::sort_key(g_file_info_get_display_name(info), is_folder(info));
  g_file_info_set_attribute_string(info, SORT_KEY, key.c_str());
}

std::string errno_text(int e) { return std::strerror(e); }

// One folder's entries as a list of GFileInfo (each carrying its GFile as "standard::file"): read in batches by
// GIO's asynchronous enumeration, then kept in step by a directory monitor. The list lives as long as the model that
// holds it; work still in flight when it goes finds it gone and drops its answer.
class FolderList : public std::enable_shared_from_this<FolderList> {
 public:
  // The store owns the FolderList through its object data: when the store is finalized the destroy
  // notify stops pending work and releases the list, so the list lives exactly as long as the
  // store. The returned model carries the store's only reference.
  static GListModel* make(GFile* folder) {
    GListStore* store = g_list_store_new(G_TYPE_FILE_INFO);
    auto list = std::make_shared<FolderList>();
    list->folder_ = Ref<GFile>::share(folder);
    list->store_ = store;
    list->cancel_ = Ref<GCancellable>::adopt(g_cancellable_new());
    g_object_set_data_full(G_OBJECT(store), "orrery-folder-list", new std::shared_ptr<FolderList>(list),
                           [](gpointer p) {
                             auto* held = static_cast<std::shared_ptr<FolderList>*>(p);
                             (*held)->stop();
                             delete held;
                           });
    // Called after make_shared, since weak_from_this is empty until a shared_ptr owns the object.
    list->start();
    return G_LIST_MODEL(store);
  }

 private:
  using Weak = std::weak_ptr<FolderList>;
  // Entries asked for per next_files call; each answer becomes one splice into the store.
  static constexpr int BATCH = 256;

  void start() {
    GError* err = nullptr;
    // WATCH_MOVES makes the monitor report renames inside the folder as RENAMED with the new file,
    // and moves across its edge as MOVED_IN or MOVED_OUT.
    GFileMonitor* m = g_file_monitor_directory(folder_.get(), G_FILE_MONITOR_WATCH_MOVES, nullptr, &err);
    if (m) {
      monitor_ = Ref<GFileMonitor>::adopt(m);
      Weak weak = weak_from_this();
      connect<void(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent)>(
          m, "changed", [weak](GFileMonitor*, GFile* file, GFile* other, GFileMonitorEvent event) {
            if (auto self = weak.lock()) self->changed(file, other, event);
          });
    } else {
      g_clear_error(&err);  // the folder still lists, it just won't follow changes
    }
    // The heap Weak handed to each async call is owned and freed by the callback that receives it.
    g_file_enumerate_children_async(folder_.get(), ATTRIBUTES, G_FILE_QUERY_INFO_NONE, G_PRIORITY_DEFAULT,
                                    cancel_.get(), &FolderList::enumerated, new Weak(weak_from_this()));
  }

  // Cancels every pending query through the one shared cancellable, stops the monitor, and nulls
  // store_, which each callback checks before touching the store.
  void stop() {
    g_cancellable_cancel(cancel_.get());
    if (monitor_) g_file_monitor_cancel(monitor_.get());
    store_ = nullptr;
  }

  // A failed or cancelled enumeration yields no enumerator and ends quietly, leaving the folder
  // listed empty.
  static void enumerated(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
    GFileEnumerator* e = g_file_enumerate_children_finish(G_FILE(source), res, nullptr);
    if (!e) return;
    auto self = weak->lock();
    // The list went while enumeration started, so the enumerator is released unread.
    if (!self || !self->store_) return void(g_object_unref(e));
    g_file_enumerator_next_files_async(e, BATCH, G_PRIORITY_DEFAULT, self->cancel_.get(), &FolderList::batch,
                                       new Weak(*weak));
  }

  // The batch loop ends on an empty answer (the folder is exhausted), an error, or a gone list;
  // each end closes and releases the enumerator. Otherwise it appends the batch and asks for the
  // next one.
  static void batch(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
    GFileEnumerator* e = G_FILE_ENUMERATOR(source);
    GList* infos = g_file_enumerator_next_files_finish(e, res, nullptr);
    auto self = weak->lock();
    if (!infos || !self || !self->store_) {
      g_list_free_full(infos, g_object_unref);
      g_file_enumerator_close_async(e, G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
      g_object_unref(e);
      return;
    }
    std::vector<gpointer> items;
    for (GList* l = infos; l; l = l->next) {
      GFileInfo* info = G_FILE_INFO(l->data);
      // The child GFile is stored on its info, so later steps can find the entry's full path
      // without the enumerator.
      Ref<GFile> child = Ref<GFile>::adopt(g_file_enumerator_get_child(e, info));
      g_file_info_set_attribute_object(info, "standard::file", G_OBJECT(child.get()));
      keep_key(info);
      items.push_back(info);
    }
    // Batches are appended unsorted at the end in one splice; the sort model downstream puts them
    // in order. The store takes its own references, so the batch list is freed right after.
    g_list_store_splice(self->store_, g_list_model_get_n_items(G_LIST_MODEL(self->store_)), 0, items.data(),
                        static_cast<guint>(items.size()));
    g_list_free_full(infos, g_object_unref);
    g_file_enumerator_next_files_async(e, BATCH, G_PRIORITY_DEFAULT, self->cancel_.get(), &FolderList::batch,
                                       new Weak(*weak));
  }

  // A linear scan by file name, run once per monitor event that needs it.
  std::optional<guint> find(const std::string& name) const {
    GListModel* m = G_LIST_MODEL(store_);
    for (guint i = 0, n = g_list_model_get_n_items(m); i < n; ++i) {
      Ref<GFileInfo> info = Ref<GFileInfo>::adopt(G_FILE_INFO(g_list_model_get_item(m, i)));
      if (name == g_file_info_get_name(info.get())) return i;
    }
    return std::nullopt;
  }

  // Removes the listed entry with the file's base name; a file not yet listed is ignored.
  void forget(GFile* file) {
    char* base = g_file_get_basename(file);
    const std::string name = base ? base : "";
    g_free(base);
    if (auto i = find(name)) g_list_store_remove(store_, *i);
  }

  // The attributes arrive in learned, which inserts or replaces the entry.
  void learn(GFile* file) {
    g_file_query_info_async(file, ATTRIBUTES, G_FILE_QUERY_INFO_NONE, G_PRIORITY_DEFAULT, cancel_.get(),
                            &FolderList::learned, new Weak(weak_from_this()));
  }

  static void learned(GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
    GFileInfo* info = g_file_query_info_finish(G_FILE(source), res, nullptr);
    if (!info) return;
    Ref<GFileInfo> held = Ref<GFileInfo>::adopt(info);
    auto self = weak->lock();
    if (!self || !self->store_) return;
    // source is the queried GFile, attached the same way batch attaches children.
    g_file_info_set_attribute_object(info, "standard::file", source);
    keep_key(info);
    // An entry may be told of twice (made, then changed): the newest answer stands.
    if (auto i = self->find(g_file_info_get_name(info))) {
      // Replaces the one matching item in place.
      g_list_store_splice(self->store_, *i, 1, reinterpret_cast<gpointer*>(&info), 1);
    } else {
      g_list_store_append(self->store_, info);
    }
  }

  // The monitor also reports on the folder itself; those events, and any change kinds not handled
  // below, such as content changes, are ignored.
  void changed(GFile* file, GFile* other, GFileMonitorEvent event) {
    if (!store_ || !file || g_file_equal(file, folder_.get())) return;
    switch (event) {
      case G_FILE_MONITOR_EVENT_CREATED:
      case G_FILE_MONITOR_EVENT_MOVED_IN: learn(file); break;
      case G_FILE_MONITOR_EVENT_DELETED:
      case G_FILE_MONITOR_EVENT_MOVED_OUT: forget(file); break;
      // file is the old name and other the new one, both inside this folder.
      case G_FILE_MONITOR_EVENT_RENAMED:
        forget(file);
        if (other) learn(other);
        break;
      default: break;
    }
  }

  Ref<GFile> folder_;
  GListStore* store_ = nullptr;  // owns this list; null once it has gone
  // One cancellable shared by enumeration and every query, so stop cancels them all together.
  Ref<GCancellable> cancel_;
  Ref<GFileMonitor> monitor_;
};

}  // namespace

// What the models' C callbacks need, alive as long as any model made from it.
struct FileTree::Shared {
  // Every relative path, and so every ignore lookup, is measured from this folder.
  Ref<GFile> root;
  ft::IgnoreTree rules;  // the root's .gitignore, and each opened folder's own

  // Empty when the info has no GFile or the file lies outside root.
  std::string rel(GFileInfo* info) const {
    GFile* f = file_of(info);
    char* r = f ? g_file_get_relative_path(root.get(), f) : nullptr;
    std::string out = r ? r : "";
    g_free(r);
    return out;
  }
  ft::Visibility visibility(GFileInfo* info) const { return ft::visibility(rel(info), is_folder(info), rules); }

  // Filter callback: data is the heap shared_ptr given to the filter; LeftOut entries are dropped,
  // Dimmed ones stay.
  static gboolean keep(gpointer item, gpointer data) {
    auto* self = static_cast<std::shared_ptr<Shared>*>(data)->get();
    return self->visibility(G_FILE_INFO(item)) != ft::Visibility::LeftOut;
  }
  // An info missing its key compares as an empty string, so it sorts before keyed ones.
  static int order(gconstpointer a, gconstpointer b, gpointer) {
    GFileInfo* x = G_FILE_INFO(const_cast<gpointer>(a));
    GFileInfo* y = G_FILE_INFO(const_cast<gpointer>(b));
    const char* xk = g_file_info_get_attribute_string(x, SORT_KEY);
    const char* yk = g_file_info_get_attribute_string(y, SORT_KEY);
    return std::strcmp(xk ? xk : "", yk ? yk : "");
  }
  // Destroy notify for each heap shared_ptr handed to GTK, so Shared lives until the last filter
  // or tree model using it goes.
  static void drop(gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); }

  // A folder's entries: listed in the background as the folder opens, watched for changes, filtered and sorted.
  static GListModel* folder_model(const std::shared_ptr<Shared>& shared, GFile* folder) {
    // Chains store, filter and sort model; each GTK4 wrapper takes ownership of the model and the
    // filter or sorter passed in, so only the sorted model needs keeping.
    GListModel* listing = FolderList::make(folder);
    GtkCustomFilter* filter = gtk_custom_filter_new(&Shared::keep, new std::shared_ptr<Shared>(shared), &Shared::drop);
    GtkFilterListModel* filtered = gtk_filter_list_model_new(listing, GTK_FILTER(filter));
    GtkCustomSorter* sorter = gtk_custom_sorter_new(&Shared::order, nullptr, nullptr);
    GtkSortListModel* sorted = gtk_sort_list_model_new(G_LIST_MODEL(filtered), GTK_SORTER(sorter));
    return G_LIST_MODEL(sorted);
  }
  // Called by the tree model when a row expands; non-folders return null, so their rows show no
  // expander.
  static GListModel* children(gpointer item, gpointer data) {
    auto& shared = *static_cast<std::shared_ptr<Shared>*>(data);
    GFileInfo* info = G_FILE_INFO(item);
    if (!is_folder(info) || !file_of(info)) return nullptr;
    // The folder's own .gitignore speaks for what is inside it, read as the folder opens.
    const std::string rel = shared->rel(info);
    // A folder's rules are read only the first time it opens under this Shared; reopening reuses
    // them.
    if (auto p = path_of(info); p && !shared->rules.has(rel)) shared->rules.add(rel, ft::IgnoreRules::read(*p));
    return folder_model(shared, file_of(info));
  }
};

void FileTree::set_trash_for_tests(bool available) { g_trash_available = available; }

// The shared_ptr is built before build runs, since build captures weak_from_this.
std::shared_ptr<FileTree> FileTree::make(GtkWindow* parent, Hooks hooks) {
  auto t = std::shared_ptr<FileTree>(new FileTree());
  t->hooks_ = std::move(hooks);
  t->build(parent);
  return t;
}

FileTree::~FileTree() { drop_popovers(); }

// exchange nulls each member before unparenting, so a second call, from the view's destroy and
// then the destructor, does nothing.
void FileTree::drop_popovers() {
  if (menu_) gtk_widget_unparent(std::exchange(menu_, nullptr));
  if (name_popover_) gtk_widget_unparent(std::exchange(name_popover_, nullptr));
}

// The tree starts showing only the empty note; the scrolled view stays hidden until set_folder.
void FileTree::build(GtkWindow* parent) {
  parent_ = parent;
  root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_add_css_class(root_, "orrery-file-tree");
  empty_ = dim_note("Open a folder to see its files here.");
  gtk_widget_set_margin_top(empty_, 8);
  gtk_box_append(GTK_BOX(root_), empty_);

  // setup builds an expander with icon and label once per row widget; bind fills it for whichever
  // item it is given; unbind detaches the row, since GTK reuses row widgets.
  GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
  std::weak_ptr<FileTree> weak = weak_from_this();
  connect<void(GtkSignalListItemFactory*, GtkListItem*)>(
      factory, "setup", [weak](GtkSignalListItemFactory*, GtkListItem* item) {
        GtkWidget* expander = gtk_tree_expander_new();
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        GtkWidget* icon = gtk_image_new();
        GtkWidget* label = gtk_label_new("");
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
        gtk_box_append(GTK_BOX(box), icon);
        gtk_box_append(GTK_BOX(box), label);
        gtk_tree_expander_set_child(GTK_TREE_EXPANDER(expander), box);
        gtk_list_item_set_child(item, expander);
        // A right click selects the row under the pointer and opens the menu there.
        GtkGesture* click = gtk_gesture_click_new();
        gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), GDK_BUTTON_SECONDARY);
        connect<void(GtkGestureClick*, int, double, double)>(
            click, "pressed", [weak, item, expander](GtkGestureClick*, int, double, double) {
              auto self = weak.lock();
              if (!self) return;
              const guint pos = gtk_list_item_get_position(item);
              // Selecting first makes the menu's actions act on the clicked row.
              if (pos != GTK_INVALID_LIST_POSITION) gtk_single_selection_set_selected(self->selection_, pos);
              self->open_menu(expander);
            });
        gtk_widget_add_controller(expander, GTK_EVENT_CONTROLLER(click));
      });
  connect<void(GtkSignalListItemFactory*, GtkListItem*)>(
      factory, "bind", [weak](GtkSignalListItemFactory*, GtkListItem* item) {
        auto self = weak.lock();
        // The list item's item is borrowed, but the row's item is a new reference, hence the adopt
        // below.
        GtkTreeListRow* row = GTK_TREE_LIST_ROW(gtk_list_item_get_item(item));
        GtkWidget* expander = gtk_list_item_get_child(item);
        if (!self || !row || !expander) return;
        gtk_tree_expander_set_list_row(GTK_TREE_EXPANDER(expander), row);
        Ref<GFileInfo> info = Ref<GFileInfo>::adopt(G_FILE_INFO(gtk_tree_list_row_get_item(row)));
        GtkWidget* box = gtk_tree_expander_get_child(GTK_TREE_EXPANDER(expander));
        // Icon and label are found by their order in the box, as setup appended them.
        GtkWidget* icon = gtk_widget_get_first_child(box);
        GtkWidget* label = gtk_widget_get_next_sibling(icon);
        gtk_label_set_text(GTK_LABEL(label), g_file_info_get_display_name(info.get()));
        if (GIcon* gi = g_file_info_get_symbolic_icon(info.get())) gtk_image_set_from_gicon(GTK_IMAGE(icon), gi);
        else gtk_image_clear(GTK_IMAGE(icon));
        // The class is removed as well as added because a recycled box may still carry it from
        // another row.
        const bool dim = self->shared_ && self->shared_->visibility(info.get()) == ft::Visibility::Dimmed;
        if (dim) gtk_widget_add_css_class(box, "dim-label");
        else gtk_widget_remove_css_class(box, "dim-label");
      });
  connect<void(GtkSignalListItemFactory*, GtkListItem*)>(
      factory, "unbind", [](GtkSignalListItemFactory*, GtkListItem* item) {
        if (GtkWidget* expander = gtk_list_item_get_child(item))
          gtk_tree_expander_set_list_row(GTK_TREE_EXPANDER(expander), nullptr);
      });

  // No model until set_folder. With autoselect off nothing is selected until clicked, and
  // unselecting lets target_folder fall back to the tree's folder.
  selection_ = gtk_single_selection_new(nullptr);
  gtk_single_selection_set_autoselect(selection_, FALSE);
  gtk_single_selection_set_can_unselect(selection_, TRUE);
  view_ = gtk_list_view_new(GTK_SELECTION_MODEL(selection_), factory);
  gtk_widget_add_css_class(view_, "navigation-sidebar");
  // Fires on Return or double-click of a row.
  connect<void(GtkListView*, guint)>(view_, "activate", [weak](GtkListView*, guint pos) {
    if (auto self = weak.lock()) self->activate(pos);
  });
  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), view_);
  gtk_widget_set_vexpand(scroll, TRUE);
  gtk_widget_set_visible(scroll, FALSE);
  gtk_box_append(GTK_BOX(root_), scroll);

  GtkEventController* keys = gtk_event_controller_key_new();
  connect<gboolean(GtkEventControllerKey*, guint, guint, GdkModifierType)>(
      keys, "key-pressed", [weak](GtkEventControllerKey*, guint keyval, guint, GdkModifierType state) -> gboolean {
        auto self = weak.lock();
        if (!self) return FALSE;
        // plain rejects all four modifiers; shift_only allows Shift alone. So the Menu key alone
        // and Shift+F10 open the menu, while F10 or Ctrl+Shift+F10 do not.
        const bool plain = (state & (GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SHIFT_MASK | GDK_SUPER_MASK)) == 0;
        const bool shift_only = (state & (GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SUPER_MASK)) == 0;
        if ((keyval == GDK_KEY_Menu && plain) || (keyval == GDK_KEY_F10 && shift_only && (state & GDK_SHIFT_MASK))) {
          self->open_menu(nullptr);
          return TRUE;
        }
        // F2 and Delete are taken even with nothing selected, so they never reach other handlers.
        if (keyval == GDK_KEY_F2 && plain) {
          if (auto p = self->selected_path()) {
            const fs::path path = *p;
            self->ask_name("Rename " + path.filename().string() + " to", path.filename().string(),
                           [weak, path](const std::string& name) -> std::optional<std::string> {
                             auto s = weak.lock();
                             return s ? s->rename(path, name) : std::nullopt;
                           });
          }
          return TRUE;
        }
        if (keyval == GDK_KEY_Delete && plain) {
          if (auto p = self->selected_path()) self->remove(*p);
          return TRUE;
        }
        return FALSE;
      });
  gtk_widget_add_controller(view_, keys);

  // The menu's actions act on the selected row (or the tree's folder when nothing is selected).
  GSimpleActionGroup* group = g_simple_action_group_new();
  // Each action captures the tree weakly and calls f on it; the action map holds the action, so
  // the local reference is dropped.
  auto add_action = [&group, weak](const char* name, std::function<void(FileTree&)> f) {
    GSimpleAction* a = g_simple_action_new(name, nullptr);
    connect<void(GSimpleAction*, GVariant*)>(a, "activate", [weak, f](GSimpleAction*, GVariant*) {
      if (auto self = weak.lock()) f(*self);
    });
    g_action_map_add_action(G_ACTION_MAP(group), G_ACTION(a));
    g_object_unref(a);
  };
  // The target folder is read when the action fires, so it follows the selection at that moment.
  auto make_new = [weak](bool folder) {
    return [weak, folder](FileTree& t) {
      const fs::path in = t.target_folder();
      t.ask_name(std::string(folder ? "New folder" : "New file") + " in " + in.filename().string(), "",
                 [weak, in, folder](const std::string& name) -> std::optional<std::string> {
                   auto s = weak.lock();
                   return s ? s->make_entry(in, name, folder) : std::nullopt;
                 });
    };
  };
  add_action("new-file", make_new(false));
  add_action("new-folder", make_new(true));
  add_action("rename", [weak](FileTree& t) {
    const auto p = t.selected_path();
    if (!p) return t.hooks_.status ? t.hooks_.status("Select a file or folder to rename first.") : void();
    const fs::path path = *p;
    t.ask_name("Rename " + path.filename().string() + " to", path.filename().string(),
               [weak, path](const std::string& name) -> std::optional<std::string> {
                 auto s = weak.lock();
                 return s ? s->rename(path, name) : std::nullopt;
               });
  });
  add_action("delete", [](FileTree& t) {
    if (auto p = t.selected_path()) t.remove(*p);
    else if (t.hooks_.status) t.hooks_.status("Select a file or folder to delete first.");
  });
  // Registered under the "tree" prefix that the menu items below name.
  gtk_widget_insert_action_group(root_, "tree", G_ACTION_GROUP(group));
  g_object_unref(group);

  GMenu* menu = g_menu_new();
  g_menu_append(menu, "New File\u2026", "tree.new-file");
  g_menu_append(menu, "New Folder\u2026", "tree.new-folder");
  g_menu_append(menu, "Rename\u2026", "tree.rename");
  g_menu_append(menu, "Move to Trash", "tree.delete");
  // The menu is parented to the view and repositioned at each open_menu.
  menu_ = gtk_popover_menu_new_from_model(G_MENU_MODEL(menu));
  g_object_unref(menu);
  gtk_popover_set_has_arrow(GTK_POPOVER(menu_), FALSE);
  gtk_widget_set_parent(menu_, view_);
  // Popovers are the view's children only by our say: they must go before it does.
  connect<void(GtkWidget*)>(view_, "destroy", [weak](GtkWidget*) {
    if (auto self = weak.lock()) self->drop_popovers();
  });
}

// Choosing the same folder again is a no-op, keeping expansion. A new folder gets a fresh Shared
// with the root's rules under the empty path. The tree model is made without passthrough, so its
// items are GtkTreeListRow, and without autoexpand, so folders list only when opened.
void FileTree::set_folder(const fs::path& folder) {
  if (folder_ && *folder_ == folder) return;
  folder_ = folder;
  auto shared = std::make_shared<Shared>();
  shared->root = Ref<GFile>::adopt(g_file_new_for_path(folder.c_str()));
  shared->rules.add("", ft::IgnoreRules::read(folder));
  shared_ = shared;
  GListModel* top = Shared::folder_model(shared, shared->root.get());
  model_ = gtk_tree_list_model_new(top, FALSE, FALSE, &Shared::children, new std::shared_ptr<Shared>(shared),
                                   &Shared::drop);
  gtk_single_selection_set_model(selection_, G_LIST_MODEL(model_));
  g_object_unref(model_);  // the selection holds it now
  gtk_widget_set_visible(empty_, FALSE);
  gtk_widget_set_visible(gtk_widget_get_parent(view_), TRUE);
  gtk_widget_set_tooltip_text(root_, folder.c_str());
}

// Before any folder the empty note takes focus, so focus stays inside the tree's widgets.
void FileTree::focus() {
  if (!folder_) return void(gtk_widget_grab_focus(empty_));
  gtk_widget_grab_focus(view_);
}

// True when the window's focus is root_ or any widget below it.
bool FileTree::has_focus() const {
  GtkRoot* r = gtk_widget_get_root(root_);
  GtkWidget* f = r ? gtk_root_get_focus(r) : nullptr;
  for (; f; f = gtk_widget_get_parent(f))
    if (f == root_) return true;
  return false;
}

bool FileTree::menu_open() const {
  return (menu_ && gtk_widget_get_visible(menu_)) || (name_popover_ && gtk_widget_get_visible(name_popover_));
}

void FileTree::close_menu() {
  if (menu_) gtk_popover_popdown(GTK_POPOVER(menu_));
  if (name_popover_) gtk_popover_popdown(GTK_POPOVER(name_popover_));
}

// Empty with no model, no selection, or an entry without a local path.
std::optional<fs::path> FileTree::selected_path() const {
  if (!model_) return std::nullopt;
  const guint pos = gtk_single_selection_get_selected(selection_);
  if (pos == GTK_INVALID_LIST_POSITION) return std::nullopt;
  Ref<GFileInfo> info = info_at(G_LIST_MODEL(model_), pos);
  return info ? path_of(info.get()) : std::nullopt;
}

// With /p/src/main.cpp selected this answers /p/src; with the folder /p/src selected, /p/src; with
// nothing selected, the tree's folder; before any folder, an empty path.
fs::path FileTree::target_folder() const {
  if (!model_) return folder_.value_or(fs::path());
  const guint pos = gtk_single_selection_get_selected(selection_);
  if (pos != GTK_INVALID_LIST_POSITION) {
    Ref<GFileInfo> info = info_at(G_LIST_MODEL(model_), pos);
    if (info) {
      if (auto p = path_of(info.get())) return is_folder(info.get()) ? *p : p->parent_path();
    }
  }
  return folder_.value_or(fs::path());
}

// Folders toggle open and shut; files go to the open hook.
void FileTree::activate(guint position) {
  if (!model_) return;
  Ref<GtkTreeListRow> row =
      Ref<GtkTreeListRow>::adopt(GTK_TREE_LIST_ROW(g_list_model_get_item(G_LIST_MODEL(model_), position)));
  if (!row) return;
  Ref<GFileInfo> info = Ref<GFileInfo>::adopt(G_FILE_INFO(gtk_tree_list_row_get_item(row.get())));
  if (!info) return;
  if (is_folder(info.get())) {
    gtk_tree_list_row_set_expanded(row.get(), !gtk_tree_list_row_get_expanded(row.get()));
  } else if (auto p = path_of(info.get()); p && hooks_.open) {
    hooks_.open(*p);
  }
}

// Where a popover points: below the row at (the focused row when at is null), else the view's corner.
GdkRectangle FileTree::row_point(GtkWidget* at) const {
  // Falls back to last_point_ when focus is outside the view, as when the menu holds it, so a
  // prompt opened from the menu points where the menu stood.
  if (!at) {
    GtkRoot* r = gtk_widget_get_root(view_);
    at = r ? gtk_root_get_focus(r) : nullptr;
  }
  graphene_rect_t bounds;
  if (at && gtk_widget_is_ancestor(at, view_) && gtk_widget_compute_bounds(at, view_, &bounds))
    return {static_cast<int>(bounds.origin.x) + 24, static_cast<int>(bounds.origin.y + bounds.size.height), 1, 1};
  return last_point_;  // from the menu: where the menu stood
}

// Before any folder there is nothing to act on, so the menu stays shut.
void FileTree::open_menu(GtkWidget* at) {
  if (!folder_) return;
  last_point_ = row_point(at);
  gtk_popover_set_pointing_to(GTK_POPOVER(menu_), &last_point_);
  gtk_popover_popup(GTK_POPOVER(menu_));
}

// Only one name prompt exists at a time; an earlier one is removed. done answers an error to show
// while the prompt stays open, or nothing to close it.
void FileTree::ask_name(const std::string& title, const std::string& initial,
                        std::function<std::optional<std::string>(const std::string&)> done) {
  if (name_popover_) gtk_widget_unparent(std::exchange(name_popover_, nullptr));
  GtkWidget* pop = gtk_popover_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget* heading = gtk_label_new(title.c_str());
  gtk_label_set_xalign(GTK_LABEL(heading), 0);
  GtkWidget* entry = gtk_entry_new();
  gtk_editable_set_text(GTK_EDITABLE(entry), initial.c_str());
  // Return goes only to the entry's own activate handler.
  gtk_entry_set_activates_default(GTK_ENTRY(entry), FALSE);
  GtkWidget* problem = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(problem), 0);
  gtk_label_set_wrap(GTK_LABEL(problem), TRUE);
  gtk_widget_add_css_class(problem, "error");
  gtk_widget_set_visible(problem, FALSE);
  for (GtkWidget* w : {heading, entry, problem}) gtk_box_append(GTK_BOX(box), w);
  gtk_popover_set_child(GTK_POPOVER(pop), box);
  gtk_widget_set_parent(pop, view_);
  const GdkRectangle rect = row_point(nullptr);
  gtk_popover_set_pointing_to(GTK_POPOVER(pop), &rect);
  name_popover_ = pop;
  connect<void(GtkEntry*)>(entry, "activate", [done, problem, pop](GtkEntry* e) {
    const std::string name = gtk_editable_get_text(GTK_EDITABLE(e));
    if (auto why = done(name)) {
      gtk_label_set_text(GTK_LABEL(problem), why->c_str());
      gtk_widget_set_visible(problem, TRUE);
      return;
    }
    gtk_popover_popdown(GTK_POPOVER(pop));
  });
  std::weak_ptr<FileTree> weak = weak_from_this();
  // Closing the prompt, by success or dismissal, returns focus to the tree.
  connect<void(GtkPopover*)>(pop, "closed", [weak](GtkPopover*) {
    if (auto self = weak.lock()) self->focus();
  });
  gtk_popover_popup(GTK_POPOVER(pop));
  gtk_widget_grab_focus(entry);
  // A rename selects the name without its extension, ready to type over.
  const std::size_t dot = initial.rfind('.');
  gtk_editable_select_region(GTK_EDITABLE(entry), 0,
                             dot != std::string::npos && dot > 0 ? static_cast<int>(g_utf8_strlen(initial.c_str(), dot))
                                                                 : -1);
}

// Errors come back as text for the prompt. O_EXCL makes the open fail on an existing name. The new
// entry reaches the tree through the folder's monitor, not from here; a new file is also opened.
std::optional<std::string> FileTree::make_entry(const fs::path& in_folder, const std::string& name, bool folder) {
  if (auto why = ft::name_problem(in_folder, name)) return why;
  const fs::path p = in_folder / name;
  if (folder) {
    if (::mkdir(p.c_str(), 0777) != 0) return "Couldn't make the folder " + name + ": " + errno_text(errno) + ".";
  } else {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return "Couldn't make the file " + name + ": " + errno_text(errno) + ".";
    ::close(fd);
  }
  if (hooks_.status) hooks_.status(std::string(folder ? "Made the folder " : "Made the file ") + name);
  if (!folder && hooks_.open) hooks_.open(p);
  return std::nullopt;
}

std::optional<std::string> FileTree::rename(const fs::path& path, const std::string& new_name) {
  // An unchanged name closes the prompt without touching the disk.
  if (new_name == path.filename().string()) return std::nullopt;
  if (auto why = ft::name_problem(path.parent_path(), new_name)) return why;
  const fs::path to = path.parent_path() / new_name;
  // Never over another file that appeared meanwhile.
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    const int e = errno;
    if (e != EINVAL && e != ENOSYS) return "Couldn't rename " + path.filename().string() + ": " + errno_text(e) + ".";
    std::error_code ec;
    fs::rename(path, to, ec);
    if (ec) return "Couldn't rename " + path.filename().string() + ": " + ec.message() + ".";
  }
  if (hooks_.renamed) hooks_.renamed(path, to);
  if (hooks_.status) hooks_.status("Renamed " + path.filename().string() + " to " + new_name);
  return std::nullopt;
}

void FileTree::remove(const fs::path& path) {
  const std::string name = path.filename().string();
  // The trash is tried first. Only a not-supported error falls through to permanent deletion; any
  // other error is reported and nothing is deleted.
  if (g_trash_available) {
    Ref<GFile> f = Ref<GFile>::adopt(g_file_new_for_path(path.c_str()));
    GError* err = nullptr;
    if (g_file_trash(f.get(), nullptr, &err)) {
      if (hooks_.removed) hooks_.removed(path);
      if (hooks_.status) hooks_.status("Moved " + name + " to the trash");
      return;
    }
    const bool no_trash = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED);
    const std::string why = err->message;
    g_error_free(err);
    if (!no_trash) {
      if (hooks_.status) hooks_.status("Couldn't move " + name + " to the trash: " + why + ".");
      return;
    }
  }
  std::error_code ec;
  // symlink_status makes a link to a folder count as a single item.
  const bool folder = fs::is_directory(fs::symlink_status(path, ec));
  ui::tabs::Alert alert{"Delete " + name + " for good?",
                        std::string("There is no trash here, so ") + (folder ? "the folder and everything in it" : "it") +
                            " can't be brought back.",
                        {"Delete", "Cancel"},
                        1,
                        1};
  std::weak_ptr<FileTree> weak = weak_from_this();
  // Choice 0 is the Delete button.
  show_alert(parent_, alert, [weak, path, name](int choice) {
    if (choice != 0) return;
    // A big folder takes a while to delete: off the window's thread, with the answer brought back to it.
    std::thread([weak, path, name] {
      std::error_code ec;
      fs::remove_all(path, ec);
      on_gui([weak, path, name, ec] {
        auto self = weak.lock();
        if (!self) return;
        if (ec) {
          if (self->hooks_.status) self->hooks_.status("Couldn't delete " + name + ": " + ec.message() + ".");
          return;
        }
        if (self->hooks_.removed) self->hooks_.removed(path);
        if (self->hooks_.status) self->hooks_.status("Deleted " + name);
      });
    }).detach();
  });
}

// Searches only rows currently listed, so a nested folder is found only after its parents are
// expanded.
bool FileTree::expand(const fs::path& folder) {
  if (!model_) return false;
  GListModel* rows = G_LIST_MODEL(model_);
  for (guint i = 0, n = g_list_model_get_n_items(rows); i < n; ++i) {
    Ref<GtkTreeListRow> row = Ref<GtkTreeListRow>::adopt(GTK_TREE_LIST_ROW(g_list_model_get_item(rows, i)));
    Ref<GFileInfo> info = Ref<GFileInfo>::adopt(G_FILE_INFO(gtk_tree_list_row_get_item(row.get())));
    if (info && path_of(info.get()) == folder) {
      gtk_tree_list_row_set_expanded(row.get(), TRUE);
      return true;
    }
  }
  return false;
}

// Each row becomes its name indented two spaces per depth, with "/" after folders and " (dimmed)"
// after dimmed entries; a folder src one level down reads "  src/".
std::vector<std::string> FileTree::lines() const {
  std::vector<std::string> out;
  if (!model_) return out;
  GListModel* rows = G_LIST_MODEL(model_);
  for (guint i = 0, n = g_list_model_get_n_items(rows); i < n; ++i) {
    Ref<GtkTreeListRow> row = Ref<GtkTreeListRow>::adopt(GTK_TREE_LIST_ROW(g_list_model_get_item(rows, i)));
    Ref<GFileInfo> info = Ref<GFileInfo>::adopt(G_FILE_INFO(gtk_tree_list_row_get_item(row.get())));
    if (!info) continue;
    std::string line(2 * gtk_tree_list_row_get_depth(row.get()), ' ');
    line += g_file_info_get_display_name(info.get());
    if (is_folder(info.get())) line += "/";
    if (shared_ && shared_->visibility(info.get()) == ft::Visibility::Dimmed) line += " (dimmed)";
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace orrery::gtk
