// The application and its one window: a header bar (Run, Stop, Reset on Run, Files, Open, Save, New Tab) over a
// vertical split holding the Definitions editor's tabs above the Interactions console (and any terminals), the file
// tree to the left, a panel to the right, and a status bar. The window chooses
// its evaluator from the launch file's project, starts it off the GTK thread, runs the editor's text in it, and on
// close asks about unsaved text, stops the runtime and quits.
//
// The functions below are what the window's buttons and keys call; tests drive the window through them.
#pragma once

#include "orrery/inspect/pane.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orrery/eval/evaluator.hpp"

namespace orrery::keys::command_registry {
struct Layers;
}
namespace orrery::mcp::window {
class WindowPort;
}

namespace orrery::gtk {

class ConsoleView;
class Editor;
class Window;
class EditorHelp;
class FileTree;
class FindBar;
class MenuBar;
class PaletteView;

inline constexpr int DEFAULT_WIDTH = 900;
inline constexpr int DEFAULT_HEIGHT = 700;
inline constexpr int SPLIT_POSITION = 430;
inline constexpr unsigned DISK_POLL_MS = 2000;

struct LaunchOptions {
  std::filesystem::path cwd;
  std::optional<std::filesystem::path> file;  // opens in the first tab (a missing file: an empty tab that Save creates)
  std::optional<std::filesystem::path> dir;   // the project folder the window starts in
  std::optional<std::filesystem::path> settings_path;
  bool plugins = true;
  // Called on the GTK thread once the application's window exists.
  std::function<void(const std::shared_ptr<Window>&)> on_ready;
};

struct LaunchSplit {
  LaunchOptions launch;
  std::vector<std::filesystem::path> rest;  // open as further tabs
};

// The first path is the launch option (dir when first_is_dir, else file, a missing file included); the rest open
// as tabs.
LaunchSplit launch_split(LaunchOptions base, const std::vector<std::filesystem::path>& paths, bool first_is_dir);

// Builds the application and runs its main loop until the window closes. argv: the program name, then absolute
// paths to open. Answers the exit status.
int start_application(const std::vector<std::string>& argv, LaunchOptions base);

class Window {
 public:
  // GTK thread. app may be null (tests): the window is a plain GtkWindow and closing it only destroys it.
  static std::shared_ptr<Window> make(GtkApplication* app, LaunchOptions options);
  virtual ~Window() = default;

  virtual GtkWindow* gtk_window() = 0;
  virtual ConsoleView& console() = 0;
  virtual std::shared_ptr<Editor> active_editor() = 0;
  virtual eval::evaluator::EvaluatorPtr evaluator() = 0;
  virtual std::string status() = 0;
  virtual std::string title() = 0;
  virtual bool is_closed() = 0;

  // Tabs.
  virtual std::size_t tab_count() = 0;
  virtual std::size_t active_index() = 0;
  virtual std::vector<std::string> tab_labels() = 0;
  virtual std::optional<std::filesystem::path> tab_path(std::size_t index) = 0;
  virtual std::shared_ptr<Editor> tab_editor(std::size_t index) = 0;
  // The active tab's completion popup, quick docs and jumps.
  virtual std::shared_ptr<EditorHelp> active_help() = 0;
  // The active tab's find bar.
  virtual std::shared_ptr<FindBar> active_find_bar() = 0;
  virtual std::shared_ptr<EditorHelp> console_help() = 0;  // the console input's completion and quick docs
  virtual void new_tab() = 0;
  virtual void select_tab(std::size_t index) = 0;
  virtual void close_active_tab() = 0;
  // Open: selects the tab already showing path, fills an untouched Untitled tab, or opens a new tab. Answers the
  // sentence when the file can't be opened (also said on the console).
  virtual std::optional<std::string> open_file(const std::filesystem::path& path) = 0;
  // Opens the Open dialog.
  virtual void open_dialog() = 0;
  // Save: to the tab's file, or through the Save dialog for an Untitled tab. Save As: always the dialog.
  virtual void save() = 0;
  virtual void save_as() = 0;
  // The atomic save of the active tab to path. Answers the failure's sentence (also said on the console).
  virtual std::optional<std::string> save_to(const std::filesystem::path& path) = 0;
  // One tick of following open files on disk (the 2-second timer calls it).
  virtual void poll_disk() = 0;
  // A folder handed to the open window (the desktop's Open): it becomes the window's root, and its remembered tabs
  // open when the window has none of its own yet.
  virtual void open_folder(const std::filesystem::path& folder) = 0;
  // The window's root folder (the launch folder, else the working one), and a function told each time it changes.
  virtual std::optional<std::filesystem::path> root() = 0;
  virtual void watch_root(std::function<void(const std::filesystem::path&)> f) = 0;

  // Running.
  virtual void run() = 0;
  virtual void run_form() = 0;
  virtual void run_selection() = 0;
  virtual void stop() = 0;

  // Appearance.
  virtual void set_theme(const std::string& choice) = 0;
  virtual void cycle_theme() = 0;
  virtual std::string theme_choice() = 0;

  // A key press as the window's key controller gets it (capture phase, before the focused widget): 1 when used.
  virtual int press_key(guint keyval, GdkModifierType state) = 0;

  // Keys: lays the window's and the editor's bindings out anew from their layers (your own, the key set's, the
  // plugins', the shipped ones less those removed); the menus, the palette, Describe Key and the key hints follow.
  virtual void set_key_layers(const keys::command_registry::Layers& window,
                              const keys::command_registry::Layers& editor) = 0;
  // Runs a command by id ("file/save") with the context its own key would give it; throws what the command throws.
  virtual void run_command(const std::string& id) = 0;

  // The command palette, the menus and the status bar's key hint (empty when hidden or with nothing to say).
  virtual PaletteView& palette() = 0;
  virtual MenuBar& menu_bar() = 0;
  virtual std::string key_hint() = 0;

  // The right-hand panels: the id of the one showing ("messages"), or "" when none shows; show_panel throws a
  // sentence for an id the window has no panel for.
  virtual std::string shown_panel() = 0;
  virtual void show_panel(const std::string& id) = 0;
  // The Messages panel's rows, oldest first.
  virtual std::vector<std::string> messages() = 0;
  // The Frames panel's title and rows.
  virtual std::vector<std::string> frames_lines() = 0;
  // Evaluates code in the Frames panel's selected frame as its entry does; the answer arrives later (frame_answer).
  virtual std::string eval_in_frame(const std::string& code) = 0;
  virtual std::string frame_answer() = 0;
  // The active tab's breakpoint lines, 1-based.
  virtual std::vector<int> breakpoint_lines() = 0;
  // Whether a pause (an error's or a breakpoint's) shows; the line of the active tab's arrow, if it shows one.
  virtual bool paused() = 0;
  virtual std::optional<int> breakpoint_arrow() = 0;
  // The Inspector panel's lines, and a key pressed in it.
  virtual std::vector<std::string> inspector_lines() = 0;
  virtual void inspector_key(const inspect::KeyPress& key) = 0;
  // Whether the active tab's gutter shows line numbers.
  virtual bool line_numbers_shown() = 0;
  // The active tab's line-count labels by line.
  virtual std::map<int, std::string> line_count_labels() = 0;
  // The Locations panel's title, then its rows ("file:line: text").
  virtual std::vector<std::string> locations_lines() = 0;
  // The file tree beside the editor (there whether it shows or not), and whether it shows.
  virtual std::shared_ptr<FileTree> file_tree() = 0;
  virtual bool tree_shown() = 0;
  // The Processes panel's rows, newest first.
  virtual std::vector<std::string> processes_lines() = 0;
  // The Trace panel's rows, oldest first; opening row i's "ret" or "args" in the inspector as the panel's keys do.
  virtual std::vector<std::string> trace_lines() = 0;
  // The Reader panel: its title, then its text a line each; following a link by its text; Back (-1) and Forward
  // (1); the chooser of guide pages and bookmarks (made by their first command).
  virtual std::vector<std::string> reader_lines() = 0;
  virtual bool reader_follow(const std::string& link_text) = 0;
  virtual bool reader_step(int delta) = 0;
  virtual PaletteView& reader_chooser() = 0;
  virtual void trace_open(int row, const std::string& part) = 0;
  // The window as agents reach it (their tools call it on the GTK thread only).
  virtual std::shared_ptr<mcp::window::WindowPort> agent_port() = 0;

  // --- For tests ------------------------------------------------------------------------------------------------
  // The id of the last command the window's keys, palette, menus or `!` line started ("run/run"); empty before any.
  virtual std::string last_command() = 0;
  // Commands for which stub answers true are recorded as started and answer handled without running.
  virtual void stub_commands(std::function<bool(std::string_view id)> stub) = 0;
  // The last session's tabs wait for the window's first frame to open.
  virtual bool reopen_waiting() = 0;
  // The terminal showing (else the last one used): what it shows on screen, and text given to its shell as if
  // typed; "" and nothing without a terminal.
  virtual std::string terminal_text() = 0;
  // The first load of the plugins has finished (or there was nothing to load).
  virtual bool plugins_loaded() = 0;
  // The plugin panels as a person reads them, and their buttons: "accept", "reject" or "next" in the review, and
  // Revert to version n in the history.
  virtual std::string plugin_review_text() = 0;
  virtual std::vector<std::string> plugin_list_lines() = 0;
  virtual std::vector<std::string> plugin_history_lines() = 0;
  virtual void review_act(const std::string& act) = 0;
  // The Change Sets panel: a kept set shown as picking it in Browse does, its buttons, and what it shows.
  virtual void change_set_open(const std::string& name) = 0;
  virtual void change_set_act(const std::string& act, const std::string& name) = 0;
  virtual std::string change_set_text() = 0;
  virtual void show_plugin_history(const std::string& id) = 0;
  virtual void history_revert(int64_t n) = 0;
  virtual void terminal_input(const std::string& text) = 0;

  // Closing: the close button's path (asks about unsaved text first).
  virtual void request_close() = 0;
};

}  // namespace orrery::gtk
