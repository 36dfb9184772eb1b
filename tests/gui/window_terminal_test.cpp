// The terminal in the bottom half: a login shell in the project folder that takes typed keys while Orrery's own
// still work, and closes its page when it ends; a machine without VTE told why with the window working on; and a
// terminal of the system's own opened in the project folder.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "gui/window_fixture.hpp"
#include "orrery/gtk/parts/terminal.hpp"

namespace orrery::gui_test {
namespace {

using WindowTerminal = WindowFixture;

bool has_vte() {
  void* lib = ::dlopen(gtk::VTE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (lib) ::dlclose(lib);
  return lib != nullptr;
}

// Sets an environment variable for one test.
struct ScopedEnv {
  std::string name;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) { ::setenv(name.c_str(), value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

TEST_F(WindowTerminal, AShellInTheProjectFolderTakesTypedKeysAndClosesWhenItEnds) {
  if (!has_vte()) GTEST_SKIP() << "VTE for GTK 4 (" << gtk::VTE_LIBRARY << ") isn't installed here.";
  open_window("a.clj", "(+ 1 2)\n");
  w->run_command("terminal/show");
  ASSERT_TRUE(pump_until([&] { return !w->terminal_text().empty(); })) << w->status();
  // Keys typed before the shell's prompt are echoed ahead of it, so each check looks for the output line's end only.
  w->terminal_input("pwd\n");
  ASSERT_TRUE(pump_until([&] { return w->terminal_text().find(dir.string() + "\n") != std::string::npos; }))
      << w->terminal_text();

  // While the terminal has the focus a plain key is the shell's, and Ctrl+` still goes back to the editor.
  EXPECT_EQ(w->press_key(GDK_KEY_a, GdkModifierType(0)), 0);
  EXPECT_EQ(w->press_key(GDK_KEY_grave, GDK_CONTROL_MASK), 1);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_has_focus(GTK_WIDGET(w->active_editor()->view())); }));
  EXPECT_EQ(w->press_key(GDK_KEY_grave, GDK_CONTROL_MASK), 1);  // and back to the terminal
  EXPECT_FALSE(gtk_widget_has_focus(GTK_WIDGET(w->active_editor()->view())));

  w->run_command("terminal/new");
  EXPECT_EQ(w->status(), "Terminal 2 in " + dir.string());
  w->terminal_input("exit\n");
  // Terminal 2's page goes; the first terminal, with its pwd, shows again.
  ASSERT_TRUE(pump_until([&] { return w->terminal_text().find(dir.string() + "\n") != std::string::npos; }))
      << w->terminal_text();
  w->terminal_input("exit\n");
  ASSERT_TRUE(pump_until([&] { return w->terminal_text().empty(); }));
  w->run();
  EXPECT_TRUE(pump_until([&] { return has("=> 3"); })) << output();
}

TEST_F(WindowTerminal, ClosingAsksOnlyWhileAProgramRunsInATerminal) {
  if (!has_vte()) GTEST_SKIP() << "VTE for GTK 4 (" << gtk::VTE_LIBRARY << ") isn't installed here.";
  // Kept by the answerer, which may outlive the test's body when the window closes after it.
  auto asked = std::make_shared<std::vector<std::string>>();
  gtk::set_answerer([asked](const gtk::Question& q, std::function<void(int)> alert, std::function<void(gtk::FileResult)>) {
    asked->push_back(q.alert ? q.alert->message : "");
    alert(1);  // Cancel
  });
  open_window("a.clj", "(+ 1 2)\n");
  w->run_command("terminal/show");
  ASSERT_TRUE(pump_until([&] { return !w->terminal_text().empty(); })) << w->status();
  // The job holds the terminal by the time it prints: exec keeps it the same process.
  w->terminal_input("sh -c 'echo st''arted; exec sleep 60'\n");
  ASSERT_TRUE(pump_until([&] { return w->terminal_text().find("started\n") != std::string::npos; }))
      << w->terminal_text();
  w->request_close();
  pump_until([&] { return !asked->empty(); });
  EXPECT_EQ(*asked, std::vector<std::string>{"A program is still running in the terminal."});
  EXPECT_FALSE(w->is_closed());

  w->terminal_input("\x03" "echo ba''ck\n");
  ASSERT_TRUE(pump_until([&] { return w->terminal_text().find("back\n") != std::string::npos; }))
      << w->terminal_text();
  w->request_close();
  EXPECT_TRUE(pump_until([&] { return w->is_closed(); }));
  EXPECT_EQ(asked->size(), 1u);
}

TEST_F(WindowTerminal, WithoutVteTheTerminalSaysWhyAndTheWindowWorksOn) {
  ScopedEnv lib("ORRERY_VTE_LIBRARY", "libvte-absent-gtk4.so.0");
  open_window("a.clj", "(+ 1 2)\n");
  w->run_command("terminal/show");
  const std::string why = "The terminal needs VTE for GTK 4 (libvte-absent-gtk4.so.0), which isn't installed: ";
  EXPECT_TRUE(w->status().starts_with(why)) << w->status();
  EXPECT_TRUE(has("; " + why)) << output();
  EXPECT_EQ(w->terminal_text(), "");
  w->run();
  EXPECT_TRUE(pump_until([&] { return has("=> 3"); })) << output();
}

TEST_F(WindowTerminal, TheSystemsTerminalOpensInTheProjectFolderOrSaysItFailed) {
  const std::filesystem::path out = dir / "opened-in.txt";
  open_window("a.clj", "(+ 1 2)\n");
  {
    ScopedEnv command("ORRERY_OPEN_TERMINAL", "pwd > '" + out.string() + "'");
    w->run_command("tools/open-terminal");
    ASSERT_TRUE(pump_until([&] { return slurp(out).ends_with("\n"); })) << w->status();
    EXPECT_EQ(slurp(out), dir.string() + "\n");
  }
  ScopedEnv command("ORRERY_OPEN_TERMINAL", "exit 3");
  w->run_command("tools/open-terminal");
  EXPECT_TRUE(pump_until([&] { return w->status() == "The terminal command \u201cexit 3\u201d failed (exit code 3)."; }))
      << w->status();
}

}  // namespace
}  // namespace orrery::gui_test
