// The window shell: the one class behind Window, a thin owner of the window's widgets and of each concept's state.
// Its member functions live with their concept, one file each in this folder:
//   shell.cpp     building the window from its parts, the window's own signals, closing
//   layout.cpp    the header bar, the status bar and the console widget
//   tabs.cpp      tabs: making, showing, naming, closing, switching; Parinfer per tab; jumps
//   files.cpp     the first tab, opening, saving and following files on disk
//   runtime.cpp   choosing, starting, swapping and stopping the evaluator; the prompt and the Reset on Run toggle
//   run.cpp       Run, Run Form, Run Selection, console entries and Stop
//   commands.cpp  the command and key glue: contexts, key handlers, command tables, Describe Key, key hints
//   palette.cpp   the palette's entries and the console's `!` line
//   panels.cpp    the right-hand panel area, the Switch to panel commands and the Messages panel's rows
//   agent.cpp     the window as agents reach it: the functions behind their window tools
//   prefs.cpp     settings, themes, font size, layouts, your keys file and the Preferences window
//   terminal.cpp  the terminals in the bottom half beside the console, and a terminal of the system's own
//   time_form.cpp Time Form
//   test_runs.cpp running a tab's tests, its summary on the console and its failures in Locations
//   tree.cpp      the file tree beside the editor, and the tabs following what it renames and deletes
//   locations.cpp uses, definitions and comparisons in the Locations panel; Take from a comparison
//   find_files.cpp Find in Project and List Every Match
//   reader.cpp    the Reader panel: a var's documentation, the guide and bookmarks
//   plugins.cpp   plugins: loading and reloading on the plugin worker, their commands, keys and effects
//   app.cpp       the GtkApplication and the launch paths
// Only this folder includes this header; everything else sees Window (orrery/gtk/window.hpp).
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelp/data/value.hpp"
#include "orrery/app/text_file.hpp"
#include "orrery/eval/console.hpp"
#include "orrery/eval/dialect.hpp"
#include "orrery/eval/eval.hpp"
#include "orrery/eval/evaluator.hpp"
#include "orrery/gtk/window.hpp"
#include "orrery/gtk/window/commands.hpp"
#include "orrery/gtk/window/prefs.hpp"
#include "orrery/gtk/window/runtime.hpp"
#include "orrery/gtk/window/session.hpp"
#include "orrery/eval/results.hpp"
#include "orrery/gtk/window/tabs.hpp"
#include "orrery/keys/palette.hpp"
#include "orrery/mcp/window.hpp"
#include "orrery/plugins/hooks.hpp"
#include "orrery/plugins/loader.hpp"
#include "orrery/plugins/registry.hpp"
#include "orrery/text/format.hpp"

namespace orrery::gtk {

class AgentPort;
class ConsoleView;
class Editor;
class EditorHelp;
class MenuBar;
class FramesPanel;
class MessagesPanel;
class TracePanel;
class InspectorPanel;
class ProcessesPanel;
class LocationsPanel;
class FileTree;
class PaletteView;
class TerminalView;
class ReaderPanel;
class PluginListPanel;
class ChangeSetsPanel;
class PluginReviewPanel;
class PluginHistoryPanel;

inline constexpr int PANEL_WIDTH = 340;

// The right-hand panel area and its panels.
struct PanelState {
  GtkWidget* outer = nullptr;  // the horizontal split: the editor and console, then the panel
  GtkWidget* box = nullptr;    // the panel's column: its title and close button over the pages
  GtkWidget* title = nullptr;
  GtkWidget* stack = nullptr;
  std::map<std::string, GtkWidget*> pages;
  std::string shown;  // the panel showing; empty when none
  std::shared_ptr<MessagesPanel> messages;
  std::shared_ptr<FramesPanel> frames;
  std::shared_ptr<TracePanel> trace;
  std::shared_ptr<InspectorPanel> inspector;
  std::shared_ptr<ProcessesPanel> processes;
  std::shared_ptr<LocationsPanel> locations;
  std::shared_ptr<PluginListPanel> plugin_list;
  std::shared_ptr<PluginReviewPanel> plugin_review;
  std::shared_ptr<PluginHistoryPanel> plugin_history;
  guint processes_timer = 0;
  guint trace_timer = 0;  // asks for new calls while the Trace panel shows
  std::set<std::string> traced;  // what this window traced and hasn't untraced: one that goes missing was redefined
};

// Small helpers the window's files share.
std::filesystem::path home_dir();
std::string display_folder(const std::filesystem::path& folder);  // "~/..." inside the home folder
std::string plural(size_t n, const char* one, const char* many);  // "1 file", "3 files"
// A string field of a runtime's answer map, or "" when there is none.
std::string text_of(const kelp::Value& m, const char* key);


// A run whose keys the tab records once it ends ok: the tab, what kind of run, and the text that was sent.
struct RanRecord {
  int tab_id = 0;
  text::RunKind kind = text::RunKind::Run;
  std::u32string text;
};

// An agent's view of one evaluation it started: its output as it arrives and its result, on the evaluation's worker.
struct AgentTap {
  std::function<void(eval::OutputKind, std::string_view)> on_output;
  std::function<void(const eval::Result&)> on_complete;
};

// How a Run or Run Selection that was asked for went: started (its result comes later), or why nothing ran.
struct RunOutcome {
  enum class Kind { Started, Busy, Refused, Problem, None };
  Kind kind = Kind::Started;
  std::string text;
};

class WindowImpl final : public Window, public std::enable_shared_from_this<WindowImpl> {
 public:
  WindowImpl(GtkApplication* app, LaunchOptions options) : app_(app), options_(std::move(options)) {}

  void build();

  GtkWindow* gtk_window() override { return window_; }
  ConsoleView& console() override { return *console_; }
  std::shared_ptr<Editor> active_editor() override;
  eval::evaluator::EvaluatorPtr evaluator() override { return rt_.ev; }
  std::string status() override { return gtk_label_get_text(GTK_LABEL(status_label_)); }
  std::string title() override {
    const char* t = gtk_window_get_title(window_);
    return t ? t : "";
  }
  bool is_closed() override { return closed_; }

  // --- Tabs (tabs.cpp, files.cpp) ---
  std::size_t tab_count() override { return tabs_.all.size(); }
  std::size_t active_index() override { return index_of(tabs_.active_id).value_or(0); }
  std::vector<std::string> tab_labels() override { return shown_labels(); }
  std::optional<std::filesystem::path> tab_path(std::size_t i) override {
    return i < tabs_.all.size() ? tabs_.all[i].path : std::nullopt;
  }
  std::shared_ptr<Editor> tab_editor(std::size_t i) override;
  std::shared_ptr<EditorHelp> active_help() override;
  std::shared_ptr<FindBar> active_find_bar() override;
  std::shared_ptr<EditorHelp> console_help() override { return console_help_; }
  void new_tab() override;
  void select_tab(std::size_t index) override;
  void close_active_tab() override;
  std::optional<std::string> open_file(const std::filesystem::path& path) override;
  void open_dialog() override;
  void save() override;
  void save_as() override;
  std::optional<std::string> save_to(const std::filesystem::path& path) override;
  void poll_disk() override;

  // --- Running (run.cpp) ---
  void run() override;
  void run_form() override;
  void run_selection() override;
  void run_changed();
  void stop() override;
  RunOutcome run_tab(std::shared_ptr<AgentTap> tap);
  RunOutcome run_selection_tab(std::shared_ptr<AgentTap> tap);

  // --- Appearance (prefs.cpp) ---
  void set_theme(const std::string& choice) override;
  void cycle_theme() override;
  void zoom_to(int px);
  void toggle_line_numbers();
  bool line_numbers_shown() override;
  std::string theme_choice() override { return prefs_.theme_choice; }

  // --- Commands and keys (commands.cpp, palette.cpp) ---
  int press_key(guint keyval, GdkModifierType state) override { return handle_window_key(keyval, state); }
  void set_key_layers(const keys::command_registry::Layers& window,
                      const keys::command_registry::Layers& editor) override;
  void run_command(const std::string& id) override;
  PaletteView& palette() override { return *palette_; }
  MenuBar& menu_bar() override { return *menu_bar_; }
  std::string key_hint() override {
    return gtk_widget_get_visible(hint_label_) ? gtk_label_get_text(GTK_LABEL(hint_label_)) : "";
  }
  std::string last_command() override { return cmds_.last_command; }
  void stub_commands(std::function<bool(std::string_view)> stub) override { cmds_.stub = std::move(stub); }

  void request_close() override {
    if (!closed_) gtk_window_close(window_);
  }

  // --- Panels (panels.cpp) and agents (agent.cpp) ---
  std::string shown_panel() override { return panels_.shown; }
  void show_panel(const std::string& id) override;
  void hide_panel();
  std::vector<std::string> messages() override;
  std::vector<std::string> frames_lines() override;
  std::string eval_in_frame(const std::string& code) override;
  std::string frame_answer() override;
  // Show Frames: the last error's frames in the Frames panel. Debug mode: whether code keeps its locals.
  void show_frames();
  void toggle_debug_mode();
  // Breakpoints (breakpoints.cpp): a dot on a line of a tab, toggled by F9 at the caret or a click in the gutter.
  void toggle_breakpoint(int tab_id, int line);
  void resend_for_toggle(int tab_id, text::breakpoints::Toggle toggle);
  std::vector<int> breakpoint_lines() override;
  // The debugger (debugger.cpp): break on error, a pause shown in the Frames panel with an arrow in the gutter,
  // Continue, and the steps of a breakpoint's pause.
  void attach_debugger();
  void toggle_break_on_error();
  void continue_pause();
  void step_pause(eval::evaluator::Breakpoints::StepMode mode);
  bool breakpoint_paused() const { return pause_.data && pause_.breakpoint; }
  bool paused() override { return pause_.data.has_value(); }
  std::optional<int> breakpoint_arrow() override;
  // The text a Run of tab t sends: with its breakpoints in while the runtime's hook is armed.
  std::u32string run_text(TabRec& t, const std::u32string& text);
  void refresh_heads(int tab_id);
  // Tracing (trace.cpp): the function at the caret traced or not, and the Trace panel kept up to date while it shows.
  void toggle_trace();
  void trace_command(const std::string& op);
  void refresh_trace();
  std::vector<std::string> trace_lines() override;
  void trace_open(int row, const std::string& part) override;
  // The console result at the caret (results.cpp): copy it, define a var for it, jump to or show the doc of the var
  // it names, open the place it names.
  void result_verb(eval::results::Verb verb);
  // The inspector (inspector.cpp): op :start (the last value), :start-result, :start-trace or :start-local opens a
  // value in the Inspector panel; Inspect Form runs the form at the caret first.
  void inspect_start(const std::string& op, kelp::Value args);
  void inspect_form();
  bool inspector_focused();
  // The Processes panel (processes.cpp): watching starts when it first shows; it lists again each second it shows.
  void show_processes();
  // Line counts (debugger.cpp): toggled and cleared; after a Run of a saved file, its tab's gutter shows them.
  void toggle_line_counts();
  void clear_line_counts();
  void show_line_counts(int tab_id);
  std::map<int, std::string> line_count_labels() override;
  void refresh_processes();
  void fiber_op(const std::string& op, int64_t id);
  std::vector<std::string> processes_lines() override;
  std::vector<std::string> inspector_lines() override;
  void inspector_key(const inspect::KeyPress& key) override;
  // Instrument this tab for stepping, or stop: its functions' step points come and go at its next Run.
  void instrument_tab(bool on);
  bool tab_has_breakpoints(int tab_id);
  // The Locations panel (locations.cpp): the uses of the var at the caret, in the tab or the project; the
  // differences of the tab's text from git HEAD, the file on disk or its last Run; F8 steps through them.
  void list_places(bool whole_project, bool definitions);
  void compare_with(const std::string& other, bool form_only = false);
  void list_differences(int tab_id, const std::string& against, const std::optional<std::string>& other,
                        const std::string& error, bool form_only);
  void compare_take();
  struct Compared {
    int tab_id = 0;
    std::string against;  // "git HEAD", "the file on disk", "its last Run"
    std::string other;    // that version's text
  };
  std::optional<Compared> compared_;
  void locations_step(int delta);
  // Find in Project (find_files.cpp): the find bar's query over the project's files, streamed into Locations as
  // each file is searched, stopped by a new search or the panel's Stop; List Every Match: the query's matches in
  // the tab (or the selection's when the bar is closed).
  void find_in_project();
  void list_matches();
  std::vector<std::string> locations_lines() override;
  // The file tree (tree.cpp): left of the editor, rooted at the window's folder; its renames and deletions carry
  // the open tabs along.
  std::shared_ptr<FileTree> file_tree() override { return tree_; }
  bool tree_shown() override;
  void show_tree(bool on, bool save);
  void tree_renamed(const std::filesystem::path& from, const std::filesystem::path& to);
  void tree_removed(const std::filesystem::path& path);
  // A runtime's answer brought to the GTK thread: f runs with the window while it is open, unless the answer
  // carries an :error, which is said on the console instead.
  std::function<void(const kelp::Value&)> on_answer(std::function<void(WindowImpl&, const kelp::Value&)> f);
  void log_message(const std::string& what, const std::string& detail, const std::string& target);
  std::shared_ptr<mcp::window::WindowPort> agent_port() override;

 private:
  // --- Shell (shell.cpp) and its widgets (layout.cpp) ---
  void build_header();
  void build_status_bar();
  void build_console();
  void connect_window();
  // The status line. A message that is not the runtime's state ("Ready", "Running…", ...) is a note that goes
  // back to the state after STATUS_NOTE_MS, so it never stays after it stops being true.
  void set_status(const std::string& s);
  std::string state_status();
  void say(eval::console::Kind kind, std::string text);
  void print_lines(const std::vector<std::string>& lines);
  gboolean on_close_request();
  void close_choice(int choice, std::vector<int> dirty_ids);
  void save_all(std::vector<int> ids);
  void close_later();
  void real_quit();
  void restore_geometry();
  void save_geometry();

  GtkWidget* build_panels(GtkWidget* work);
  GtkWidget* build_tree(GtkWidget* work);
  void root_tree();
  GtkWidget* panel_page(const std::string& id, const std::string& label);
  friend class AgentPort;

  // --- Commands, palette, menus and keys (commands.cpp, palette.cpp) ---
  int handle_window_key(guint keyval, GdkModifierType state);
  keys::command_registry::Ctx window_ctx();
  keys::command_registry::Ctx editor_ctx(const std::shared_ptr<Editor>& ed);
  int handle_editor_key(const std::shared_ptr<Editor>& ed, guint keyval, GdkModifierType state);
  void build_commands();
  keys::command_registry::Command recorded(keys::command_registry::Command c);
  keys::command_registry::Ctxs ctxs();
  std::vector<keys::palette::Entry> palette_entries();
  void run_entry_id(const kelp::Value& id);
  void open_palette();
  void run_bang(const std::string& text);
  void describe_key(const keys::keymap::Key& key);
  void update_hint();
  void watch_key_seq();
  std::vector<std::string> load_keys();

  // --- Settings and preferences (prefs.cpp) ---
  // The settings file this window reads and writes; throws a sentence when the window was given none.
  const std::filesystem::path& settings_file() const;
  void load_prefs();
  void open_prefs();
  void open_keys_file();
  // Reads keys.edn and the key set again, prints the report (a forced load says when there is no file) and lays the
  // keys out anew.
  void reload_keys(bool forced);
  void save_setting(const char* key, kelp::Value value);
  // Saves what shows (this window: the split between editor and console) under the layout's name.
  void save_layout();

  // --- Tabs (tabs.cpp) ---
  TabRec* active();
  std::optional<std::size_t> index_of(int id) const;
  std::vector<ui::tabs::Tab> tab_views();
  TabRec& add_tab(const std::optional<std::filesystem::path>& path, const std::string& text,
                  std::optional<std::size_t> after);
  void remove_tab(std::size_t index);
  void activate_tab(int id);
  void relabel();
  std::vector<std::string> shown_labels();
  void update_title();
  static std::string tab_name(const TabRec& t);
  // Parinfer: the project's pin for a tab (a loose tab follows the window's project), its effective mode, the
  // status bar's label for the active tab, and a mode choice from the commands.
  std::optional<std::string> parinfer_pin(const TabRec& t) const;
  std::string parinfer_mode(const TabRec& t) const;
  // Format All and Format Selection stabilize with Parinfer's Paren-stable pass when the project asks for it
  // (:format-style :paren-stable), never for :plain, and otherwise exactly when Parinfer runs as one types.
  text::FormatOptions format_options(const std::shared_ptr<Editor>& ed) const;
  void refresh_parinfer_label();
  void choose_parinfer(const std::string& choice);
  std::shared_ptr<EditorHelp> help_of(const std::shared_ptr<Editor>& ed);
  // Opens path (or selects its tab) with the caret at the start of the 1-based line; false when it can't be opened.
  bool open_at(const std::filesystem::path& path, int64_t line);
  bool open_ref(const eval::console::FileRef& ref);
  // Back to where the last jump left from; false with nowhere to go back to.
  bool jump_back();

  // --- Files (files.cpp) ---
  void open_first_tab();
  void fill_tab(TabRec& t, const std::filesystem::path& path, const app::text_file::Loaded& loaded);
  void follow_disk(TabRec& t);
  void save_tab(int id, std::function<void(bool saved)> done);
  std::optional<std::string> save_tab_to(TabRec& t, const std::filesystem::path& path);

  // --- Runtime (runtime.cpp) and running (run.cpp) ---
  eval::dialect::Selection select_for(const std::optional<std::filesystem::path>& path);
  void enter_folder(const std::optional<std::filesystem::path>& folder);
  void make_runtime();
  void start_runtime();
  void say_login_path();
  void start_and_report(const eval::evaluator::EvaluatorPtr& ev, const eval::dialect::Selection& sel);
  void apply_selection(const eval::dialect::Selection& sel);
  // A file of another project shown in the only tab: the window follows it to that project's runtime.
  void adopt_if_alone(const TabRec& t);
  void refresh_prompt();
  void refresh_dialect_label();
  void apply_reset_toggle();
  void toggle_reset_on_run();
  void sync_reset_tick();
  // ran: what the tab records when the run ends ok; tap: an agent's view of the evaluation.
  eval::evaluator::EvalOptions eval_options(bool is_run, std::optional<RanRecord> ran = std::nullopt,
                                            std::shared_ptr<AgentTap> tap = nullptr);
  // start: where a tab's code starts in its buffer, so the code reads as that part of the tab's file. Answers the
  // busy warning when the runtime was busy.
  std::optional<std::string> eval_entry(const std::string& code, const eval::evaluator::Owner& owner, bool echo,
                                        std::optional<text::Offset> start = std::nullopt,
                                        std::optional<RanRecord> ran = std::nullopt,
                                        std::shared_ptr<AgentTap> tap = nullptr);
  void record_ran(const RanRecord& r);
  void fire_eval_hooks(const std::optional<RanRecord>& ran, const std::string& status, const std::string& printed,
                       const std::optional<std::string>& error);

  // --- Session (session.cpp, reopen.cpp) ---
  // The tabs each root folder had open, saved whenever the tab list changes and on quit, reopened by the next
  // window on that folder once its first frame is painted.
 public:
  void open_folder(const std::filesystem::path& folder) override;
  bool reopen_waiting() override { return session_.restoring; }
  std::optional<std::filesystem::path> root() override {
    if (options_.dir) return options_.dir;
    if (options_.cwd.is_absolute()) return options_.cwd;
    return std::nullopt;
  }
  void watch_root(std::function<void(const std::filesystem::path&)> f) override { root_watch_ = std::move(f); }

 private:
  bool reopens_tabs() const;  // false only for the settings' :reopen-tabs? false
  std::optional<std::filesystem::path> sessions_file() const;
  std::optional<std::string> session_root() const;
  project::last_session::Entry session_snapshot();
  // Every change of the tab list calls this: saves the snapshot when it differs from what was last written.
  void session_changed();
  void save_session_on_quit();
  // At start-up, before the runtime is made: picks the entry to reopen (and, for a launch that named no folder,
  // its root), or makes saving live at once when there is nothing to reopen.
  void begin_session();
  void reopen_pending();
  void reopen_entry(const project::last_session::Entry& entry);
  void make_root(const std::filesystem::path& folder, bool follow_runtime);
  bool is_untouched();
  SessionState session_;
  std::shared_ptr<std::atomic<bool>> find_cancel_;  // the running project search's stop flag
  unsigned find_generation_ = 0;

  GtkApplication* app_;
  LaunchOptions options_;

  // The widgets.
  GtkWindow* window_ = nullptr;
  GtkWidget* notebook_ = nullptr;
  GtkWidget* paned_ = nullptr;
  GtkWidget* run_button_ = nullptr;
  GtkWidget* stop_button_ = nullptr;
  GtkWidget* open_button_ = nullptr;
  GtkWidget* save_button_ = nullptr;
  GtkWidget* new_tab_button_ = nullptr;
  GtkWidget* reset_check_ = nullptr;
  GtkWidget* files_toggle_ = nullptr;
  GtkWidget* tree_paned_ = nullptr;  // the file tree, then everything else
  std::shared_ptr<FileTree> tree_;
  GtkWidget* title_label_ = nullptr;
  GtkWidget* subtitle_label_ = nullptr;
  GtkWidget* status_label_ = nullptr;
  unsigned status_generation_ = 0;
  GtkWidget* position_label_ = nullptr;
  GtkWidget* dialect_label_ = nullptr;
  GtkWidget* parinfer_label_ = nullptr;
  GtkWidget* hint_label_ = nullptr;
  std::shared_ptr<ConsoleView> console_;
  std::shared_ptr<EditorHelp> console_help_;  // the input line's completion popup and quick docs
  std::shared_ptr<PaletteView> palette_;
  std::shared_ptr<MenuBar> menu_bar_;

  // Each concept's state.
  TabsState tabs_;
  RuntimeState rt_;
  CommandState cmds_;
  PrefsState prefs_;
  PanelState panels_;
  struct PauseState {
    std::optional<kelp::Value> data;  // the pause showing: its frames data
    bool breakpoint = false;
    int arrow_tab = 0;                // the tab whose gutter shows the arrow, 0 for none
  } pause_;
  std::function<void(const std::filesystem::path&)> root_watch_;
  std::shared_ptr<AgentPort> agent_;

  // Closing.
  bool confirmed_close_ = false;
  bool alert_pending_ = false;
  bool closed_ = false;
  guint disk_timer_ = 0;

  // --- Terminals (terminal.cpp), Time Form (time_form.cpp) and test runs (test_runs.cpp) ---
 public:
  // Ctrl+`: to the terminal (the first opens then) or, from it, back to the editor. A new terminal opens beside
  // the others ("Terminal 2"); a shell that ends closes its page.
  void terminal_show();
  void terminal_new();
  bool terminal_focused();
  // A terminal of the system's own in the project folder: $ORRERY_OPEN_TERMINAL, the settings' :terminal, or
  // x-terminal-emulator, run by /bin/sh -c.
  void open_external_terminal();
  std::string terminal_text() override;
  void terminal_input(const std::string& text) override;
  void restyle_terminals(const ui::theme::Theme& theme);
  void time_form();
  // Runs the tab, then its tests (at_caret: the one deftest around the caret) once the Run ends well.
  void run_tests(bool at_caret);

 private:
  struct TerminalPage {
    std::shared_ptr<TerminalView> view;
    int number = 0;  // "Terminal", "Terminal 2", ...
  };
  struct TerminalState {
    GtkWidget* slot = nullptr;      // the bottom half once a terminal opened: the switcher over the stack
    GtkWidget* stack = nullptr;     // the console's page and the terminals'
    GtkWidget* switcher = nullptr;  // shows only while a terminal is open
    std::vector<TerminalPage> pages;
    TerminalView* last = nullptr;   // the one Ctrl+` goes back to
    bool close_confirmed = false;   // closing with a program running in one was agreed to
  } terminals_;
  std::filesystem::path terminal_folder();
  void make_terminal_slot();
  void close_terminal(TerminalView* view);
  TerminalView* shown_terminal();
  // Asks before the window closes while a program runs in a terminal; true while the question waits.
  bool ask_about_busy_terminals();
  // Evaluates code as an entry of tab tab_id (its namespace, at start in its file), its output on the console; the
  // status line says running meanwhile. on_value gets the printed value when it ends well; an error or a Stop shows
  // as any entry's does. Answers the busy warning when the runtime was busy.
  std::optional<std::string> eval_for_value(int tab_id, const std::string& code, std::optional<text::Offset> start,
                                            const std::string& running,
                                            std::function<void(WindowImpl&, const std::string&)> on_value);
  void start_tests(int tab_id, const std::string& ns, const std::optional<std::string>& test, const std::string& code,
                   int attempt);

  // --- The Reader panel (reader.cpp) ---
 public:
  // Show the documentation: the var at the caret of the editor or the console as a page, else the page shown last
  // or the guide's index. Bookmark This Page and the choosers of bookmarks and guide pages.
  void docs_show();
  void docs_bookmark();
  void docs_bookmarks();
  void docs_guide();
  // Opens an orrery-doc: or orrery-guide: address in the Reader; throws a sentence for one it can't open.
  void reader_open(const std::string& url);
  std::vector<std::string> reader_lines() override;
  bool reader_follow(const std::string& link_text) override;
  bool reader_step(int delta) override;
  PaletteView& reader_chooser() override { return *reader_chooser_; }

 private:
  ReaderPanel& reader();  // made the first time it is needed
  void reader_lookup(const std::string& sym);
  void reader_answer(unsigned gen, const std::string& sym, const std::string& ns, const kelp::Value& r);
  void open_reader_chooser(std::vector<keys::palette::Entry> choices);
  using ChooserRun = std::function<void(WindowImpl&, const keys::palette::Entry&)>;
  void open_chooser(std::vector<keys::palette::Entry> choices, ChooserRun run);
  ChooserRun chooser_run_;
  std::shared_ptr<ReaderPanel> reader_;
  std::shared_ptr<PaletteView> reader_chooser_;      // lists guide pages or bookmarks
  std::vector<keys::palette::Entry> reader_choices_;  // what it lists
  unsigned reader_generation_ = 0;                   // a lookup's answer shows only while it is the latest

  // --- Change sets (change_sets.cpp) ---
 public:
  void change_set_make();
  void change_set_browse();
  void change_set_open(const std::string& name) override;
  // The panel's buttons: "save" (with the name), "apply", "revert", "delete", "close".
  void change_set_act(const std::string& act, const std::string& name) override;
  std::string change_set_text() override;

 private:
  std::filesystem::path change_set_dir();
  ChangeSetsPanel& change_sets_panel();
  void show_change_set(const kelp::Value& set, int mode, const std::string& kept);
  void change_set_revert();
  void change_set_apply_checked(kelp::Value set);
  void change_set_apply(size_t i, kelp::Value set);
  struct ChangeSetState {
    std::shared_ptr<ChangeSetsPanel> panel;
    kelp::Value set;
    int mode = -1;     // ChangeSetsPanel::Mode of the set showing; -1 before any
    std::string kept;  // the file name of a kept set; empty for a draft
  } change_sets_;

  // --- Worlds (worlds.cpp) ---
 public:
  void world_save();
  void world_restore();
  void world_restore_earlier();

 private:
  std::filesystem::path world_dir();
  // Saves the session's data under a new name in the project's world history, records and prunes it (sparing
  // protect), reports, then calls then(saved, placeholders) on the GTK thread.
  using WorldThen = std::function<void(WindowImpl&, bool saved, int64_t placeholders)>;
  void world_save_then(bool before_restore, std::filesystem::path protect, WorldThen then);
  void world_restore_path(const std::filesystem::path& world, bool picked);
  // Whether the runtime keeps worlds, saying so when it doesn't.
  eval::evaluator::World* world_capability();
  bool world_busy_ = false;  // a save or a restore is on its way

  // --- Plugins (plugins.cpp) ---
 public:
  // Loads every plugin on the plugin worker; called once the first frame is up.
  void start_plugins();
  // Reloads the plugin files that changed (only: that plugin's).
  void reload_plugins(const std::optional<std::string>& only = std::nullopt);
  // A saved file in the plugins folder reloads its plugin.
  void plugin_file_saved(const std::filesystem::path& path);
  bool plugins_loaded() override { return plugins_.loaded; }
  // The hooks at :after-save, :after-run or :on-error, given event; tab is the tab it concerns.
  void fire_hooks(const std::string& point, kelp::Value event, int tab);
  // The :before-run hooks' say on a Run of tab; false when one stopped it.
  bool before_run_allows(const TabRec& t, std::string_view kind, const std::u32string& text);
  // The plugins as agents reach them, from any thread.
  std::shared_ptr<const mcp::window::PluginAccess> plugin_access();
  // The Plugins panel, the proposals waiting for review, and a plugin's history.
  void show_plugin_list();
  void show_reviews();
  void review_act(const std::string& act) override;
  void show_plugin_history(const std::string& id) override;
  void history_revert(int64_t n) override;
  std::string plugin_review_text() override;
  std::vector<std::string> plugin_list_lines() override;
  std::vector<std::string> plugin_history_lines() override;

 private:
  using PluginStep = std::function<plugins::loader::Step(const plugins::registry::Ptr&, const plugins::loader::Options&)>;
  // then runs on the GTK thread once the step's lines are printed.
  void plugin_step(PluginStep f, std::function<void(WindowImpl&)> then = nullptr);
  void refresh_plugin_panels();
  // At close: the plugin worker finishes the step in hand on a thread of its own, never holding up the GTK thread.
  void release_plugins();
  void lay_out_plugins();
  plugins::loader::Options plugin_options();
  keys::keymap::Outcome run_plugin_edit(const plugins::registry::CommandRow& row);
  keys::keymap::Outcome run_plugin_command(const plugins::registry::CommandRow& row);
  kelp::Value plugin_ctx(const std::set<std::string>& effects, int tab);
  static kelp::Value plugin_eval(const std::weak_ptr<WindowImpl>& weak, int tab, const std::string& code,
                                 const kelp::Value& opts, bool quiet);
  struct PluginState {
    std::shared_ptr<plugins::registry::Live> live = std::make_shared<plugins::registry::Live>();
    std::shared_ptr<eval::evaluator::HelpWorker> worker;  // the plugin worker: loads run on it one at a time
    std::set<std::string> running;  // the :run commands under way
    bool loaded = false;            // the first load has finished
    std::shared_ptr<plugins::hooks::Chains> chains;
    plugins::hooks::BeforeRun before_run;
    std::vector<kelp::Value> pending;  // the proposals the review goes through
    size_t review_index = 0;
    std::optional<size_t> review_hash;  // of the source the review shows
    std::string history_id;             // the plugin the History panel shows
  } plugins_;
};

// Every open window, so a window lives as long as its GtkWindow whoever else holds it.
std::vector<std::shared_ptr<WindowImpl>>& open_windows();

}  // namespace orrery::gtk
