// A .cljs file outside a shadow-cljs project in a real window, against the stand-in Clojure CLI running Orrery's own
// launcher (tests/e2e/standins/clojure, prepl mode): the first Run starts ClojureScript, output and values reach the
// console, an error gives its text, Stop kills every process of the child, and the next Run starts it again.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gui/window_fixture.hpp"
#include "orrery/app/process.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/nrepl/cljs_node.hpp"

namespace orrery::gui_test {
namespace {

namespace fs = std::filesystem;
using WindowCljsNode = WindowFixture;

TEST_F(WindowCljsNode, RunsStopsAndStartsClojureScriptAgain) {
  if (std::system("command -v java >/dev/null 2>&1 && command -v node >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "java or node is not installed";
  ::setenv("ORRERY_CLOJURE", (std::string(ORRERY_SOURCE_DIR) + "/tests/e2e/standins/clojure").c_str(), 1);
  ::setenv("CLJ_STANDIN_MODE", "prepl", 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  fs::create_directories(dir / "src" / "app");
  const std::string code = "(ns app.core)\n(defn greet [n] (str \"hi \" n))\n(println (greet \"node\"))\n";
  std::ofstream(dir / "src" / "app" / "core.cljs") << code;
  gtk::LaunchOptions o;
  o.cwd = dir;
  o.file = dir / "src" / "app" / "core.cljs";
  w = gtk::Window::make(nullptr, o);
  pump_until([&] { return has("; Limit: Orrery starts and stops its own ClojureScript process."); });
  EXPECT_TRUE(has("; Limit: Orrery starts and stops its own ClojureScript process.")) << output();

  w->run();
  ASSERT_TRUE(pump_until([&] { return has("=> nil"); }, std::chrono::seconds(40))) << output();
  EXPECT_TRUE(has("; Starting ClojureScript (node)...")) << output();
  EXPECT_TRUE(has("\nhi node\n")) << output();

  repl("(greet \"you\")", "=> \"hi you\"");
  repl("(/ 1 0)", "Error: Divide by zero");

  auto* cljs = dynamic_cast<nrepl::CljsNode*>(w->evaluator().get());
  ASSERT_NE(cljs, nullptr);
  const pid_t pid = *cljs->child_pid();
  w->console().set_input("(Thread/sleep 30000)", 0);
  w->console().handle_return(false);
  ASSERT_TRUE(pump_until([&] { return w->evaluator()->is_evaluating(); }));
  w->run_command("run/stop");
  ASSERT_TRUE(pump_until([&] { return has("; Stopped. ClojureScript restarted, so earlier definitions are gone."); }))
      << output();
  EXPECT_TRUE(pump_until([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(5)));
  EXPECT_TRUE(app::process::descendants(pid).empty());
  EXPECT_FALSE(cljs->is_connected()) << "the status bar reads not running";
  EXPECT_EQ(cljs->prompt_ns(), "cljs.user");


  w->run();
  ASSERT_TRUE(pump_until([&] { return count("=> nil") == 2; }, std::chrono::seconds(40))) << output();
  EXPECT_EQ(count("; Starting ClojureScript (node)..."), 2u) << output();
  EXPECT_NE(*cljs->child_pid(), pid);
  for (const char* v : {"ORRERY_CLOJURE", "CLJ_STANDIN_MODE", "XDG_CACHE_HOME"}) ::unsetenv(v);
}

}  // namespace
}  // namespace orrery::gui_test
