/*
 * Drives a real GTK Window end to end: each test writes files into a fresh temporary folder,
 * launches a window on them, then types, runs, saves, polls the disk or presses keys and checks
 * titles, console output, tabs and files on disk. The fixture keeps the window in one shared
 * pointer and closes it in TearDown. TearDown first installs an answerer that replies 1 to every
 * question, so a window with unsaved edits can finish closing. Between tests the answerer is
 * cleared to null. Console output is read only after a drain, and asynchronous results are awaited
 * by pumping the GTK loop with a timeout.
 */
#include "orrery/gtk/window.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "gui/support.hpp"
#include "orrery/app/main.hpp"
#include "orrery/gtk/buffer.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/gtk/dialogs.hpp"
#include "orrery/gtk/editor.hpp"

namespace fs = std::filesystem;

namespace orrery::gtk {
namespace {

using gui_test::pump_until;

// Reads the whole file in binary mode so that comparisons see the exact bytes, with no newline
// translation.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates before writing, so shorter new content replaces longer old content completely; the
// change-on-disk test depends on this.
void spit(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// A fresh folder per test, with a file in it.
struct Fixture : ::testing::Test {
  // The folder made by mkdtemp in SetUp and removed recursively in TearDown.
  fs::path dir;
  // The window under test; TearDown closes it if it is still open and then releases it.
  std::shared_ptr<Window> w;

  // Registers the runtimes once for the whole suite, before any test makes a window.
  static void SetUpTestSuite() { app::register_runtimes(); }

  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable char array
    // rather than a string literal.
    char templ[] = "/tmp/orrery-window-XXXXXX";
    dir = ::mkdtemp(templ);
    set_answerer(nullptr);
  }
  void TearDown() override {
    // Every question is answered with 1, which the close test shows is Don't Save, so closing a
    // dirty window cannot hang on a dialog.
    set_answerer([](const Question&, std::function<void(int)> a, std::function<void(FileResult)>) { a(1); });
    if (w && !w->is_closed()) {
      // Closing is asynchronous: the request only starts it, so the loop is pumped for up to 5 s
      // until is_closed reports true.
      w->request_close();
      pump_until([&] { return w->is_closed(); }, std::chrono::seconds(5));
    }
    w.reset();
    set_answerer(nullptr);
    // The error_code overloads stop a failure here from throwing out of TearDown.
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);  // a window works in its project's folder
    // Gives the owner write permission again, so the read-only "ro" folder made by the save test
    // can be removed.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
  }

  // Writes the file, then launches with both cwd and file in the test folder; storing the window
  // in w lets TearDown close it.
  std::shared_ptr<Window> open(const std::string& name, const std::string& text) {
    spit(dir / name, text);
    LaunchOptions o;
    o.cwd = dir;
    o.file = dir / name;
    w = Window::make(nullptr, o);
    return w;
  }

  std::string output() {
    // Draining first pulls output that is still queued into the console, so output_text is up to
    // date.
    w->console().drain();
    return w->console().output_text();
  }

  bool wait_output(const std::string& needle, std::chrono::milliseconds t = std::chrono::seconds(20)) {
    // Pumps the GTK loop until the needle appears or the timeout passes (20 s by default), and
    // returns whether it was found.
    return pump_until([&] { return output().find(needle) != std::string::npos; }, t);
  }

  // Types text the way keys do: the editor's own handling first, else the character goes in as GTK would put it.
  void type(const std::string& text) {
    auto ed = w->active_editor();
    for (char c : text) {
      // A newline is sent as Return and every other byte as its Unicode keyval, so each byte
      // stands for one character, as in the ASCII text the tests type.
      guint keyval = c == '\n' ? GDK_KEY_Return : gdk_unicode_to_keyval(static_cast<guint32>(c));
      // A result of 0 means the editor did not handle the key. In the first test, typing "(+ 1 2"
      // with no closing bracket still leaves "(+ 1 2)", which comes from this path.
      if (ed->dispatch_key(keyval, GdkModifierType(0)) == 0) {
        gtk_text_buffer_insert_interactive_at_cursor(ed->buffer(), &c, 1, TRUE);
      }
    }
  }

  void replace_text(const std::string& text) {
    auto ed = w->active_editor();
    // Swaps the whole text in one action; the tests rely on this marking the tab dirty.
    ed->replace_buffer_as_one_action(text, 0);
  }
};

using WindowRun = Fixture;

TEST_F(WindowRun, TypedCodeRunsAndTheConsoleShowsOutputValuesAndErrors) {
  open("a.clj", "");
  EXPECT_EQ(w->title(), "a.clj - Orrery");
  type("(println \"hi\")\n(+ 1 2");
  EXPECT_EQ(w->active_editor()->text(), "(println \"hi\")\n(+ 1 2)");
  // The title gains its "* " mark asynchronously, so the test waits for it instead of checking at
  // once.
  EXPECT_TRUE(pump_until([&] { return w->title() == "* a.clj - Orrery"; })) << w->title();
  w->run();
  ASSERT_TRUE(wait_output("=> 3")) << output();
  std::string out = output();
  EXPECT_NE(out.find("; --- Running a.clj ---\n"), std::string::npos) << out;
  // Printed output must come before the value line of the same run.
  EXPECT_LT(out.find("hi\n"), out.find("=> 3")) << out;
  // Status returns to "Ready" only after the run has finished, so this waits as well.
  EXPECT_TRUE(pump_until([&] { return w->status() == "Ready"; }));

  replace_text("(defn f [] (throw (ex-info \"boom\" {})))\n(f)");
  w->run();
  ASSERT_TRUE(wait_output("boom")) << output();

  // A bracket left open is named before anything runs.
  replace_text("(println \"never\")\n(+ 1");
  w->run();
  ASSERT_TRUE(wait_output("is never closed.")) << output();
  // The absence of "never\n" shows that the unclosed-bracket check stopped the whole run,
  // including the first, well-formed form.
  EXPECT_EQ(output().find("never\n"), std::string::npos);
}

TEST_F(WindowRun, StopEndsABusyLoopAndReadLineIsAnsweredFromTheConsole) {
  open("loop.clj", "(loop [] (recur))");
  w->run();
  // Waits until evaluation has really started, so Stop has something to interrupt.
  ASSERT_TRUE(pump_until([&] { return w->evaluator()->is_evaluating(); }));
  w->stop();
  ASSERT_TRUE(pump_until([&] { return !w->evaluator()->is_evaluating(); }));
  EXPECT_TRUE(pump_until([&] { return w->status() == "Stopped"; })) << w->status();

  replace_text("(println (str \"got \" (read-line)))");
  w->run();
  ASSERT_TRUE(pump_until([&] { return w->evaluator()->is_waiting_for_input(); }));
  w->console().set_input("abc", 3);
  // A result of 1 means the console took the Return and sent the line to the waiting read-line.
  EXPECT_EQ(w->console().handle_return(false), 1);
  ASSERT_TRUE(wait_output("got abc")) << output();
}

TEST_F(WindowRun, ARunFormAndASelectionEchoAndEvaluateInTheConsole) {
  open("forms.clj", "(def x 20)\n\n(* x 2)\n");
  w->run();
  ASSERT_TRUE(wait_output("=> 40")) << output();
  ASSERT_TRUE(pump_until([&] { return !w->evaluator()->is_evaluating(); }));
  auto ed = w->active_editor();
  // Offset 3 is inside "(def x 20)", so Run Form runs that form alone.
  place_caret(ed->buffer(), 3);
  w->run_form();
  ASSERT_TRUE(wait_output("(def x 20)\n=> #'user/x")) << output();
  ASSERT_TRUE(pump_until([&] { return !w->evaluator()->is_evaluating(); }));

  // Run Selection: the caret's line when nothing is selected.
  place_caret(ed->buffer(), 13);
  w->run_selection();
  ASSERT_TRUE(wait_output("(* x 2)\n=> 40")) << output();
}

using WindowFiles = Fixture;

TEST_F(WindowFiles, SaveWritesTheFileAndAReadOnlyFolderKeepsTheTabDirty) {
  open("s.clj", "(old)");
  replace_text("(new)");
  EXPECT_TRUE(w->active_editor()->is_dirty());
  w->save();
  EXPECT_EQ(slurp(dir / "s.clj"), "(new)");
  EXPECT_FALSE(w->active_editor()->is_dirty());
  EXPECT_EQ(w->title(), "s.clj - Orrery");

  // A folder this process can't write to: a read-only folder, or, for root, the kernel's read-only file system.
  fs::path target;
  // Root ignores permission bits, so a read-only folder only blocks other users; root is pointed
  // at /proc instead.
  if (::geteuid() != 0) {
    fs::create_directory(dir / "ro");
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    target = dir / "ro" / "s.clj";
  } else {
    target = "/proc/orrery-cannot-write-here.clj";
  }
  replace_text("(newer)");
  auto problem = w->save_to(target);
  ASSERT_TRUE(problem.has_value());
  // The problem message names the path that could not be written.
  EXPECT_NE(problem->find(target.string()), std::string::npos) << *problem;
  EXPECT_TRUE(w->active_editor()->is_dirty());
  // A failed save_to keeps the tab on its old path and leaves it dirty.
  EXPECT_EQ(w->tab_path(0), dir / "s.clj");
  EXPECT_NE(output().find("; save: "), std::string::npos);
}

TEST_F(WindowFiles, ClosingWithUnsavedChangesAsksOnceAndDontSaveLeavesTheFile) {
  open("c.clj", "(keep)");
  replace_text("(edited)");
  std::vector<ui::tabs::Alert> asked;
  std::function<void(int)> answer;
  // Records the question and keeps its callback without answering, so the question stays open
  // until the test answers it.
  set_answerer([&](const Question& q, std::function<void(int)> a, std::function<void(FileResult)>) {
    asked.push_back(*q.alert);
    answer = a;
  });
  w->request_close();
  // A second close request while the first question is still open must not ask again; this is
  // checked by the count of 1.
  w->request_close();
  gui_test::pump_for(std::chrono::milliseconds(50));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].message, "Save changes to c.clj before closing?");
  answer(2);  // Cancel
  EXPECT_FALSE(w->is_closed());
  // After Cancel, a new close request asks again, which gives the count of 2.
  w->request_close();
  ASSERT_EQ(asked.size(), 2u);
  answer(1);  // Don't Save
  EXPECT_TRUE(pump_until([&] { return w->is_closed(); }));
  EXPECT_EQ(slurp(dir / "c.clj"), "(keep)");
}

TEST_F(WindowFiles, AFileChangedOnDiskIsFollowedAndUnsavedEditsAreNeverSilentlyOverwritten) {
  open("d.clj", "(one)");
  spit(dir / "d.clj", "(two, longer)");
  w->poll_disk();  // the stat moved: wait a tick for the writer to finish
  EXPECT_EQ(w->active_editor()->text(), "(one)");
  // The tab had no edits, so the second poll loads the new content and the tab stays clean.
  w->poll_disk();
  EXPECT_EQ(w->active_editor()->text(), "(two, longer)");
  EXPECT_FALSE(w->active_editor()->is_dirty());

  replace_text("(mine)");
  spit(dir / "d.clj", "(theirs, changed)");
  w->poll_disk();
  // With unsaved edits, even two polls leave the buffer and its dirty mark alone.
  w->poll_disk();
  EXPECT_EQ(w->active_editor()->text(), "(mine)");
  EXPECT_TRUE(w->active_editor()->is_dirty());

  std::vector<std::string> asked;
  set_answerer([&](const Question& q, std::function<void(int)> a, std::function<void(FileResult)>) {
    asked.push_back(q.alert->message);
    a(1);  // Cancel
  });
  // Saving over a file that changed on disk asks exactly once; answer 1 leaves the disk content as
  // it is.
  w->save();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(slurp(dir / "d.clj"), "(theirs, changed)");
  // Answer 0 goes ahead and overwrites the file with the tab's text.
  set_answerer([&](const Question&, std::function<void(int)> a, std::function<void(FileResult)>) { a(0); });
  w->save();
  EXPECT_EQ(slurp(dir / "d.clj"), "(mine)");
}

TEST_F(WindowFiles, OpeningFillsTheUntouchedTabSelectsAnOpenFileAndRefusesNul) {
  spit(dir / "b.clj", "(b)");
  spit(dir / "bin.clj", std::string("a\nb\nc\0d", 7));
  LaunchOptions o;
  o.cwd = dir;
  w = Window::make(nullptr, o);
  EXPECT_EQ(w->title(), "Untitled - Orrery");
  // An empty optional means success; the untouched Untitled tab is reused, so the tab count stays
  // at 1.
  EXPECT_FALSE(w->open_file(dir / "b.clj"));
  EXPECT_EQ(w->tab_count(), 1u);
  EXPECT_EQ(w->active_editor()->text(), "(b)");
  w->new_tab();
  EXPECT_EQ(w->tab_count(), 2u);
  EXPECT_EQ(w->active_index(), 1u);
  // Opening a file that is already open selects its tab, index 0, instead of adding a new one.
  EXPECT_FALSE(w->open_file(dir / "b.clj"));
  EXPECT_EQ(w->active_index(), 0u);
  auto refused = w->open_file(dir / "bin.clj");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("line 3"), std::string::npos) << *refused;
  EXPECT_EQ(w->tab_count(), 2u);
  // The refused file adds no tab, and the empty second tab keeps its Untitled label.
  EXPECT_EQ(w->tab_labels(), (std::vector<std::string>{"b.clj", "Untitled"}));
}

TEST_F(WindowRun, AKelpProjectRunsInAKelpChildAndAnotherProjectsTabIsRefused) {
  fs::create_directory(dir / "proj");
  // The deps.edn file makes proj a project, so the window starts a child process for it; the test
  // waits for its pid line before running.
  spit(dir / "proj" / "deps.edn", "{:paths [\"src\"]}");
  fs::create_directory(dir / "proj" / "src");
  spit(dir / "proj" / "src" / "core.clj", "(ns core)\n(println \"from the child\")\n(+ 40 2)\n");
  LaunchOptions o;
  o.cwd = dir;
  o.file = dir / "proj" / "src" / "core.clj";
  w = Window::make(nullptr, o);
  ASSERT_TRUE(wait_output(" is running (pid ")) << output();
  w->run();
  ASSERT_TRUE(wait_output("=> 42")) << output();
  EXPECT_NE(output().find("from the child\n"), std::string::npos) << output();
  ASSERT_TRUE(pump_until([&] { return !w->evaluator()->is_evaluating(); }));

  // A loose file of another dialect in a second tab belongs elsewhere: Run says so and runs nothing.
  spit(dir / "other.cljs", "(+ 1 1)");
  w->new_tab();
  // Opening the .cljs file succeeds; only the Run that follows is refused.
  ASSERT_FALSE(w->open_file(dir / "other.cljs"));
  w->run();
  ASSERT_TRUE(wait_output("so it can't run here.")) << output();
  EXPECT_EQ(output().find("=> 2\n"), std::string::npos);
}

TEST_F(WindowRun, OpeningAnotherRuntimesFileIntoTheOnlyTabSwitchesTheEvaluator) {
  fs::create_directory(dir / "proj");
  spit(dir / "proj" / "deps.edn", "{}");
  spit(dir / "proj" / "a.clj", "(+ 1 2)");
  fs::create_directory(dir / "loose");
  LaunchOptions o;
  o.cwd = dir / "loose";
  w = Window::make(nullptr, o);
  // Kept so the evaluator can be compared after the switch.
  auto first = w->evaluator();
  // The only tab is still untouched and the launch folder is loose, so opening a project's file
  // there switches to that project's evaluator.
  ASSERT_FALSE(w->open_file(dir / "proj" / "a.clj"));
  ASSERT_TRUE(wait_output("; Switched to ")) << output();
  EXPECT_NE(w->evaluator(), first);
  ASSERT_TRUE(wait_output(" is running (pid ")) << output();
  w->run();
  ASSERT_TRUE(wait_output("=> 3")) << output();
}

TEST_F(WindowRun, TheShippedKeysReachTheirCommands) {
  open("k.clj", "(loop [] (recur))");
  const auto ctrl = GDK_CONTROL_MASK;
  // press_key returns 1 when a command took the key.
  EXPECT_EQ(w->press_key(GDK_KEY_F5, GdkModifierType(0)), 1);  // Run
  ASSERT_TRUE(pump_until([&] { return w->evaluator()->is_evaluating(); }));
  EXPECT_NE(output().find("; --- Running k.clj ---"), std::string::npos) << output();
  EXPECT_EQ(w->press_key(GDK_KEY_Escape, GdkModifierType(0)), 1);  // Stop, while evaluating
  ASSERT_TRUE(pump_until([&] { return !w->evaluator()->is_evaluating(); }));
  EXPECT_EQ(w->press_key(GDK_KEY_Escape, GdkModifierType(0)), 0);  // nothing to stop: GTK's

  EXPECT_EQ(w->press_key(GDK_KEY_t, ctrl), 1);  // New Tab
  EXPECT_EQ(w->tab_count(), 2u);
  EXPECT_EQ(w->active_index(), 1u);
  // Ctrl+1 selects the first tab.
  EXPECT_EQ(w->press_key(GDK_KEY_1, ctrl), 1);
  EXPECT_EQ(w->active_index(), 0u);
  EXPECT_EQ(w->press_key(GDK_KEY_braceright, GdkModifierType(ctrl | GDK_SHIFT_MASK)), 1);  // next tab
  EXPECT_EQ(w->active_index(), 1u);
  EXPECT_EQ(w->press_key(GDK_KEY_w, ctrl), 1);  // Close Tab (clean)
  EXPECT_EQ(w->tab_count(), 1u);

  const std::string before = w->theme_choice();
  EXPECT_EQ(w->press_key(GDK_KEY_M, GdkModifierType(ctrl | GDK_SHIFT_MASK)), 1);  // Caps: the key comes lowered
  EXPECT_NE(w->theme_choice(), before);

  // The file tree comes and goes on its key.
  EXPECT_FALSE(w->tree_shown());
  EXPECT_EQ(w->press_key(GDK_KEY_E, GdkModifierType(ctrl | GDK_SHIFT_MASK)), 1);
  EXPECT_TRUE(w->tree_shown());
  EXPECT_EQ(w->press_key(GDK_KEY_E, GdkModifierType(ctrl | GDK_SHIFT_MASK)), 1);
  EXPECT_FALSE(w->tree_shown());

  // The editor's keys: Ctrl+/ comments the line, Ctrl+Enter runs the form at the caret.
  auto ed = w->active_editor();
  // Ctrl+/ puts "; " in front of the line.
  EXPECT_EQ(ed->dispatch_key(GDK_KEY_slash, ctrl), 1);
  EXPECT_EQ(ed->text(), "; (loop [] (recur))");
  replace_text("(+ 20 22)");
  EXPECT_EQ(ed->dispatch_key(GDK_KEY_Return, ctrl), 1);
  ASSERT_TRUE(wait_output("=> 42")) << output();
}

// From the two calls: with the flag true, the first path becomes the launch folder; with the flag
// false, it becomes the launch file. The remaining paths go to rest, in order.
TEST(LaunchSplit, TheFirstPathLaunchesAsFolderOrFileAndTheRestOpenAsTabs) {
  LaunchOptions base;
  base.cwd = "/w";
  auto split = launch_split(base, {"/w/proj", "/w/a.clj", "/w/b.clj"}, true);
  EXPECT_EQ(split.launch.dir, fs::path("/w/proj"));
  EXPECT_FALSE(split.launch.file);
  EXPECT_EQ(split.rest, (std::vector<fs::path>{"/w/a.clj", "/w/b.clj"}));
  split = launch_split(base, {"/w/missing.clj"}, false);
  EXPECT_EQ(split.launch.file, fs::path("/w/missing.clj"));
  EXPECT_TRUE(split.rest.empty());
}

// A launch file that does not exist opens as an empty tab that keeps its path, so the first save
// creates the file.
TEST_F(WindowFiles, AMissingLaunchFileOpensEmptyAndSaveCreatesIt) {
  LaunchOptions o;
  o.cwd = dir;
  o.file = dir / "new.clj";
  w = Window::make(nullptr, o);
  EXPECT_EQ(w->active_editor()->text(), "");
  EXPECT_EQ(w->tab_path(0), dir / "new.clj");
  replace_text("(created)");
  w->save();
  EXPECT_EQ(slurp(dir / "new.clj"), "(created)");
}

}  // namespace
}  // namespace orrery::gtk
