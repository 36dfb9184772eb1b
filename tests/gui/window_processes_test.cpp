// The Processes panel lists the fibers a program spawns once it shows, newest first, and follows their states.
#include <gtest/gtest.h>

#include "gui/window_fixture.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/symbol.hpp"
#include "orrery/gtk/console_view.hpp"

namespace orrery::gui_test {
namespace {

using WindowProcesses = WindowFixture;

// Three fibers wait on one promise, so they stay running until the gate is delivered.
TEST_F(WindowProcesses, SpawnedFibersListNewestFirstAndAKilledOneShowsDead) {
  open_window("a.clj", "(ns user)\n");
  w->run_command("processes/show");
  ASSERT_TRUE(pump_until([&] { return w->shown_panel() == "processes"; }));
  // A condition that never holds makes this a plain 300 ms wait, so the panel is watching before
  // any fiber spawns.
  pump_until([] { return false; }, std::chrono::milliseconds(300));  // the panel starts watching
  w->console().set_input("(def gate (promise)) (def fs (vec (for [_ (range 3)] (kelp.fibers/spawn (fn [] @gate)))))", 0);
  w->console().handle_return(false);
  ASSERT_TRUE(pump_until([&] { return w->processes_lines().size() == 3; }, std::chrono::seconds(15))) << output();
  const auto lines = w->processes_lines();
  EXPECT_TRUE(lines[0].find("  running  ") != std::string::npos) << lines[0];
  // substr(1) skips the line's first character, and stoll stops at the first non-digit, which
  // leaves the id.
  const int64_t newest = std::stoll(lines[0].substr(1));
  // Newest first with ids one apart: if the top line reads 12, the third line reads 10.
  EXPECT_EQ(std::stoll(lines[2].substr(1)), newest - 2);
  auto* fibers = eval::evaluator::capability<eval::evaluator::Fibers>(w->evaluator());
  ASSERT_NE(fibers, nullptr);
  fibers->fibers_op("kill", kelp::make_map({kelp::keyword("id"), kelp::Value::integer(newest)}), [](auto&&) {});
  EXPECT_TRUE(pump_until([&] { return w->processes_lines()[0].find("  dead  ") != std::string::npos; },
                         std::chrono::seconds(15)));
  // Delivering the gate lets the fibers that weren't killed finish, so the oldest, last in the
  // list, shows done.
  w->console().set_input("(deliver gate :go)", 0);
  w->console().handle_return(false);
  EXPECT_TRUE(pump_until([&] { return w->processes_lines()[2].find("  done  ") != std::string::npos; },
                         std::chrono::seconds(15)));
}

}  // namespace
}  // namespace orrery::gui_test
