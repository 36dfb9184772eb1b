// The window remembers each folder's tabs in sessions.edn beside the settings and opens them again in the next
// window on that folder, after its first frame.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gui/support.hpp"
#include "gui/window_fixture.hpp"
#include "orrery/gtk/editor.hpp"
#include "orrery/gtk/window.hpp"
#include "orrery/project/last_session.hpp"

namespace fs = std::filesystem;

namespace orrery::gtk {
namespace {

namespace ls = project::last_session;
using gui_test::pump_until;
using gui_test::slurp;

// Each test gets a config folder, where settings.edn and sessions.edn live side by side, and an
// empty proj folder; windows are created by the tests themselves, through launch or Window::make.
struct Session : gui_test::WindowFixture {
  fs::path proj;

  void SetUp() override {
    WindowFixture::SetUp();
    fs::create_directories(dir / "config");
    proj = dir / "proj";
    fs::create_directories(proj);
  }

  fs::path settings() const { return dir / "config" / "settings.edn"; }
  fs::path sessions() const { return dir / "config" / "sessions.edn"; }

  fs::path file(const std::string& name, const fs::path& in) const {
    // Each file prints its own name, so a reopened tab's text shows which file it came from.
    std::ofstream(in / name) << "(println \"" << name << "\")\n";
    return in / name;
  }

  // A window on folder (none: a launch naming nothing), once its remembered tabs are open.
  void launch(std::optional<fs::path> folder) {
    LaunchOptions o;
    o.cwd = dir;
    o.dir = std::move(folder);
    o.settings_path = settings();
    w = Window::make(nullptr, o);
    // First the remembered tabs finish opening, then the editor's view is mapped, so the window
    // has shown its frame before the test goes on.
    ASSERT_TRUE(pump_until([&] { return !w->reopen_waiting(); }));
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w->active_editor()->view())); }));
  }

  std::vector<std::string> tab_names() {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < w->tab_count(); ++i) {
      auto p = w->tab_path(i);
      // A tab with no path is named Untitled.
      names.push_back(p ? p->filename().string() : "Untitled");
    }
    return names;
  }

  std::optional<ls::Entry> saved(const fs::path& root) {
    const ls::Loaded loaded = ls::load_sessions(sessions());
    // Each read here expects a file that parses, so any warning fails the calling test.
    EXPECT_EQ(loaded.warning, std::nullopt);
    // Looks up the entry whose root is this folder; nullopt when there is none.
    return ls::entry_for(loaded.sessions, root.string());
  }
};

TEST_F(Session, TabsComeBackInOrderWithTheActiveOneAndTheGoneOnesNamed) {
  const fs::path a = file("a.clj", proj), b = file("b.clj", proj), c = file("c.clj", proj);
  launch(proj);
  // open_file gives nullopt when the file opened.
  for (const fs::path& p : {a, b, c}) ASSERT_EQ(w->open_file(p), std::nullopt);
  w->select_tab(1);
  // The entry is checked before the window closes, so it is saved as the tabs change: the paths in
  // tab order, with b as the active one.
  EXPECT_EQ(saved(proj), (ls::Entry{proj.string(), {a.string(), b.string(), c.string()}, b.string()}));
  close_window();

  // The second window on proj reopens all three tabs and makes b active again.
  launch(proj);
  EXPECT_EQ(tab_names(), (std::vector<std::string>{"a.clj", "b.clj", "c.clj"}));
  EXPECT_EQ(w->active_index(), 1u);
  EXPECT_EQ(w->tab_editor(2)->text(), "(println \"c.clj\")\n");
  EXPECT_FALSE(has("Couldn't reopen")) << output();
  close_window();

  // A launch naming no folder goes back to the last window's folder; a file gone since is named, the rest open.
  fs::remove(b);
  launch(std::nullopt);
  // b is skipped and the other two open in their old order.
  EXPECT_EQ(tab_names(), (std::vector<std::string>{"a.clj", "c.clj"}));
  EXPECT_TRUE(has("; Couldn't reopen b.clj from last time.\n")) << output();
  close_window();
  // b was the active tab; with it gone, the saved entry lists a and c and names a as active.
  EXPECT_EQ(saved(proj), (ls::Entry{proj.string(), {a.string(), c.string()}, a.string()}));
}

TEST_F(Session, OnlyUntitledTabsSaveAnEntryWithNoTabs) {
  const fs::path a = file("a.clj", proj);
  launch(proj);
  ASSERT_EQ(w->open_file(a), std::nullopt);
  w->new_tab();
  w->select_tab(0);
  // Closing a.clj leaves only the untitled tab, which has no path to save.
  w->close_active_tab();
  ASSERT_EQ(tab_names(), (std::vector<std::string>{"Untitled"}));
  close_window();
  // The entry for proj stays, but with no tabs and no active path.
  EXPECT_EQ(saved(proj), (ls::Entry{proj.string(), {}, std::nullopt}));

  launch(proj);
  EXPECT_EQ(tab_names(), (std::vector<std::string>{"Untitled"}));
}

// Closing before the remembered tabs were shown keeps them for the next window.
TEST_F(Session, AQuitBeforeTheReopenForgetsNothing) {
  const fs::path a = file("a.clj", proj);
  // The entry is written directly so the window has something to reopen; save_sessions gives
  // nullopt on success.
  ASSERT_EQ(ls::save_sessions(sessions(), {{proj.string(), {a.string()}, a.string()}}), std::nullopt);
  const std::string before = slurp(sessions());
  LaunchOptions o;
  o.cwd = dir;
  o.dir = proj;
  o.settings_path = settings();
  // Nothing is pumped after make, so the reopen is still waiting when the window closes.
  w = Window::make(nullptr, o);
  EXPECT_TRUE(w->reopen_waiting());
  close_window();
  // Byte for byte the same: the waiting reopen's tabs aren't overwritten by the window's lone
  // untitled tab.
  EXPECT_EQ(slurp(sessions()), before);
}

TEST_F(Session, AnUnreadableSessionsFileIsSaidOnceAndNeverOverwritten) {
  const fs::path a = file("a.clj", proj), b = file("b.clj", proj);
  // The outer map never closes, so the file doesn't parse.
  const std::string text = "{:version 1 :sessions [{:root \"/x\" :tabs [\"/x/y.clj\"]}";
  std::ofstream(sessions()) << text;
  launch(proj);
  EXPECT_TRUE(has("; Couldn't read sessions.edn, so no tabs were reopened.")) << output();
  ASSERT_EQ(w->open_file(a), std::nullopt);
  ASSERT_EQ(w->open_file(b), std::nullopt);
  // Each tab change here is a chance to save; the refusal must appear only once across all of
  // them.
  w->select_tab(0);
  const std::string refusal = "; sessions: couldn't save " + sessions().string() + ": it isn't valid EDN";
  EXPECT_TRUE(has(refusal)) << output();
  // The first and last occurrence at one position means the refusal was printed exactly once.
  EXPECT_EQ(output().find(refusal), output().rfind(refusal)) << output();
  close_window();
  // The unreadable file is left exactly as it was written.
  EXPECT_EQ(slurp(sessions()), text);
}

TEST_F(Session, ReopenTabsOffWritesAndReopensNothing) {
  const fs::path a = file("a.clj", proj), b = file("b.clj", proj);
  // With this setting off, the session is neither read at launch nor written later.
  std::ofstream(settings()) << "{:reopen-tabs? false}\n";
  ASSERT_EQ(ls::save_sessions(sessions(), {{proj.string(), {a.string()}, a.string()}}), std::nullopt);
  const std::string before = slurp(sessions());
  launch(proj);
  // a.clj is saved for proj but isn't reopened.
  EXPECT_EQ(tab_names(), (std::vector<std::string>{"Untitled"}));
  ASSERT_EQ(w->open_file(b), std::nullopt);
  w->new_tab();
  close_window();
  // Opening b and adding a tab changed nothing on disk.
  EXPECT_EQ(slurp(sessions()), before);
}

TEST_F(Session, AFolderArrivingSwapsReopensOrKeeps) {
  const fs::path other = dir / "other";
  fs::create_directories(other);
  const fs::path a = file("a.clj", proj), b = file("b.clj", other);
  ASSERT_EQ(ls::save_sessions(sessions(), {{proj.string(), {a.string()}, a.string()},
                                           {other.string(), {b.string()}, b.string()}}),
            std::nullopt);

  // While the start-up reopen waits, the arriving folder's tabs open instead.
  LaunchOptions o;
  o.cwd = dir;
  o.dir = proj;
  o.settings_path = settings();
  // Make without pumping, so proj's reopen is still pending when the other folder arrives.
  w = Window::make(nullptr, o);
  ASSERT_TRUE(w->reopen_waiting());
  w->open_folder(other);
  ASSERT_TRUE(pump_until([&] { return !w->reopen_waiting(); }));
  // Only the arriving folder's tab opens; proj's a.clj never does.
  EXPECT_EQ(tab_names(), (std::vector<std::string>{"b.clj"}));

  // A window in use keeps its tabs.
  w->open_folder(proj);
  // The window now has a file tab, so the newly arriving proj adds none of its saved tabs.
  EXPECT_EQ(tab_names(), (std::vector<std::string>{"b.clj"}));
  close_window();

  // An untouched window opens the folder's tabs.
  launch(dir);
  ASSERT_EQ(tab_names(), (std::vector<std::string>{"Untitled"}));
  w->open_folder(other);
  // A window holding only an untitled tab counts as untouched, so other's tabs replace it.
  EXPECT_EQ(tab_names(), (std::vector<std::string>{"b.clj"}));
}

}  // namespace
}  // namespace orrery::gtk
