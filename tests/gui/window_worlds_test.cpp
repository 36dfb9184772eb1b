// Save World and Restore World in a real window, in process and through a kelp child: the data comes back and the
// functions are left alone, the data before a restore is kept as an earlier world, an open stream stops a save with
// its var named, a damaged world file answers a sentence, and a restore waits for a running evaluation.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gui/window_fixture.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/gtk/palette_view.hpp"
#include "orrery/project/project_folder.hpp"
#include "orrery/project/worlds.hpp"

namespace orrery::gui_test {
namespace {

namespace fs = std::filesystem;
using WindowWorlds = WindowFixture;

constexpr const char* CODE = "(ns w.demo)\n(def a 1)\n(def b {:x [1 2 3]})\n(defn f [] a)\n";

class Scenario {
 public:
  Scenario(WindowFixture& f, const fs::path& project) : f_(f), project_(project) {}

  void repl(const std::string& code, const std::string& answer) {
    f_.w->console().set_input(code, 0);
    f_.w->console().handle_return(false);
    ASSERT_TRUE(pump_until([&] { return f_.has(answer); }, std::chrono::seconds(10))) << code << "\n" << f_.output();
  }
  void command(const std::string& id, const std::string& answer) {
    f_.w->run_command(id);
    ASSERT_TRUE(pump_until([&] { return f_.has(answer); }, std::chrono::seconds(10))) << id << "\n" << f_.output();
  }
  fs::path folder() {
    return project::project_folder::folder(f_.dir / "cfg" / "settings.edn", "worlds", project_);
  }

  void run() {
    f_.w->run();
    ASSERT_TRUE(pump_until([&] { return f_.has("=> #'w.demo/f"); }, std::chrono::seconds(20))) << f_.output();
    command("world/restore", "; No saved world for this project yet: Save World makes one.");

    command("world/save", "; Saved 2 vars to this project's world history.");
    EXPECT_TRUE(f_.has("; Saving the world..."));
    repl("(do (intern 'w.demo 'a 5) (intern 'w.demo 'b nil) :changed)", "=> :changed");
    command("world/restore", "; Restored 2 vars from this project's world.");
    EXPECT_EQ(f_.w->status(), "Restored 2 vars from this project's world. What you had first is saved: Restore an "
                              "Earlier World brings it back.");
    repl("[w.demo/a w.demo/b (w.demo/f)]", "=> [1 {:x [1 2 3]} 1]");

    // Both saves are kept, owner-only: the user's and the one made before the restore.
    const auto entries = project::worlds::entries(folder());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0].before_restore);
    for (const auto& e : entries) {
      struct stat st {};
      ASSERT_EQ(::stat(e.path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path;
    }

    // Restore an Earlier World brings back what there was before the restore.
    f_.w->run_command("world/restore-earlier");
    gtk::PaletteView& chooser = f_.w->reader_chooser();
    ASSERT_TRUE(pump_until([&] { return chooser.rows().size() == 2; })) << ::testing::PrintToString(chooser.rows());
    EXPECT_NE(chooser.rows()[0].find("saved before a restore: 2 vars"), std::string::npos) << chooser.rows()[0];
    chooser.run_selected();
    ASSERT_TRUE(pump_until([&] { return f_.output().find("; Restored 2 vars") != f_.output().rfind("; Restored 2 vars"); },
                              std::chrono::seconds(10)))
        << f_.output();
    repl("[:now w.demo/a w.demo/b]", "=> [:now 5 nil]");

    // An open stream stops the save, naming its var; no world file is left behind.
    const size_t before = std::distance(fs::directory_iterator(folder()), fs::directory_iterator());
    const std::string out = (f_.dir / "out.txt").string();
    repl("(do (intern 'w.demo 'log (clojure.java.io/writer \"" + out + "\")) :opened)", "=> :opened");
    command("world/save", "; Save World: Nothing was saved: w.demo/log can't be written, even as a placeholder.");
    EXPECT_TRUE(f_.has(";   w.demo/log (java.io.BufferedWriter)")) << f_.output();
    EXPECT_EQ(f_.w->status(), "; Save World: nothing was saved (see the console).");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), static_cast<long>(before));
    repl("(do (.close w.demo/log) (ns-unmap 'w.demo 'log) :closed)", "=> :closed");

    // A damaged world answers a sentence, and the window goes on.
    const fs::path newest = project::worlds::newest_save(project::worlds::entries(folder()))->path;
    fs::resize_file(newest, fs::file_size(newest) - 3);
    command("world/restore", "; Restore World: The world file is cut short");
    repl("(+ 1 2)", "=> 3");

    // A restore waits for a running evaluation to be stopped.
    f_.w->console().set_input("(Thread/sleep 20000)", 0);
    f_.w->console().handle_return(false);
    ASSERT_TRUE(pump_until([&] { return f_.w->evaluator()->is_evaluating(); }));
    command("world/restore", "; Something is already running: Stop it first.");
    f_.w->run_command("run/stop");
    ASSERT_TRUE(pump_until([&] { return !f_.w->evaluator()->is_evaluating(); }, std::chrono::seconds(10)));
  }

 private:
  WindowFixture& f_;
  fs::path project_;
};

TEST_F(WindowWorlds, InProcess) {
  gtk::LaunchOptions o;
  o.settings_path = dir / "cfg" / "settings.edn";
  o.dir = dir;
  open_window("demo.clj", CODE, o);
  Scenario(*this, dir).run();
}

TEST_F(WindowWorlds, InAKelpChild) {
  fs::create_directories(dir / "proj" / "src" / "w");
  std::ofstream(dir / "proj" / "deps.edn") << "{:paths [\"src\"]}\n";
  std::ofstream(dir / "proj" / "src" / "w" / "demo.clj") << CODE;
  gtk::LaunchOptions o;
  o.settings_path = dir / "cfg" / "settings.edn";
  o.cwd = dir / "proj";
  o.file = dir / "proj" / "src" / "w" / "demo.clj";
  w = gtk::Window::make(nullptr, o);
  ASSERT_TRUE(pump_until([&] { return has(" is running (pid "); }, std::chrono::seconds(20))) << output();
  Scenario(*this, dir / "proj").run();
}

}  // namespace
}  // namespace orrery::gui_test
