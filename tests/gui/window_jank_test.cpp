// A .jank file in a real window, against the stand-in jank (tests/e2e/standins/jank): the first Run starts jank and
// streams its output, values and errors reach the console, Stop kills every process of the child, and the next
// evaluation starts jank again.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gui/window_fixture.hpp"
#include "orrery/app/process.hpp"
#include "orrery/gtk/console_view.hpp"
#include "orrery/nrepl/jank.hpp"

namespace orrery::gui_test {
namespace {

namespace fs = std::filesystem;
using WindowJank = WindowFixture;

TEST_F(WindowJank, RunsStopsAndStartsJankAgain) {
  ::setenv("ORRERY_JANK", (std::string(ORRERY_SOURCE_DIR) + "/tests/e2e/standins/jank").c_str(), 1);
  ::setenv("KELP", KELP_BIN, 1);
  fs::create_directories(dir / "src" / "talk");
  const std::string code = "(ns talk.core)\n(defn greet \"Says hi.\" [n] (str \"hi \" n))\n(println (greet \"jank\"))\n";
  std::ofstream(dir / "src" / "talk" / "core.jank") << code;
  gtk::LaunchOptions o;
  o.cwd = dir;
  o.file = dir / "src" / "talk" / "core.jank";
  w = gtk::Window::make(nullptr, o);
  // Waits on the startup note rather than a result, so the next check can see that opening the
  // file alone starts no jank.
  pump_until([&] { return has("; Limit: Stop restarts jank"); });
  EXPECT_FALSE(has("is running")) << "nothing runs before the first evaluation";

  w->run();
  ASSERT_TRUE(pump_until([&] { return has("=> nil"); }, std::chrono::seconds(20))) << output();
  EXPECT_TRUE(has("; Starting jank (")) << output();
  EXPECT_TRUE(has("\nhi jank\n")) << output();

  repl("(greet \"you\")", "=> \"hi you\"");
  repl("(no-such-fn)", "Unable to resolve symbol: no-such-fn");

  auto* jank = dynamic_cast<nrepl::Jank*>(w->evaluator().get());
  ASSERT_NE(jank, nullptr);
  // Kept before Stop, so the old process can be checked gone and told apart from the restarted
  // child.
  const pid_t pid = *jank->child_pid();
  w->console().set_input("(Thread/sleep 30000)", 0);
  w->console().handle_return(false);
  // Stop must arrive while the sleep is still evaluating, or nothing would be killed.
  ASSERT_TRUE(pump_until([&] { return w->evaluator()->is_evaluating(); }));
  w->run_command("run/stop");
  ASSERT_TRUE(pump_until([&] { return has("; Stopped. jank restarted, so earlier definitions are gone."); })) << output();
  // Signal 0 sends nothing; kill fails once the process no longer exists.
  EXPECT_TRUE(pump_until([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_TRUE(app::process::descendants(pid).empty());


  w->run();
  // Counted, because the first Run's "=> nil" is still in the console.
  ASSERT_TRUE(pump_until([&] { return count("=> nil") == 2; }, std::chrono::seconds(20))) << output();
  EXPECT_EQ(count("; Starting jank ("), 2u) << output();
  EXPECT_NE(*jank->child_pid(), pid);
  ::unsetenv("ORRERY_JANK");
  ::unsetenv("KELP");
}

}  // namespace
}  // namespace orrery::gui_test
