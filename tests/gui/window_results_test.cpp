// The console's result verbs act on the result line at the console's caret.
#include <gtest/gtest.h>

#include "gui/window_fixture.hpp"
#include "kelp/data/string.hpp"
#include "orrery/gtk/buffer.hpp"
#include "orrery/gtk/console_view.hpp"

namespace orrery::gui_test {
namespace {

using WindowResults = WindowFixture;

TEST_F(WindowResults, DefineMakesAVarOfAKeptResultUntilItLeavesTheRing) {
  open_window("a.clj", "(ns user)\n");
  auto enter = [&](const std::string& code) {
    w->console().set_input(code, 0);
    w->console().handle_return(false);
  };
  auto caret_on = [&](const std::string& line) {
    const std::string out = w->console().output_text();
    const size_t at = out.rfind(line);
    ASSERT_NE(at, std::string::npos) << out;
    gtk::place_caret(w->console().buffer(), static_cast<text::Offset>(kelp::to_u32(out.substr(0, at)).size()) + 1);
  };
  enter("(vector 1 2 3)");
  ASSERT_TRUE(pump_until([&] { return has("\n=> [1 2 3]"); })) << output();
  caret_on("=> [1 2 3]");
  w->run_command("result/define");
  const std::string input = w->console().input_text();
  EXPECT_EQ(input.rfind("(def  (orrery.results-rt/value! \"", 0), 0u) << input;
  w->console().set_input("(def kept" + input.substr(5), 0);
  w->console().handle_return(false);
  ASSERT_TRUE(pump_until([&] { return has("\n=> #'user/kept"); })) << output();
  enter("kept");
  ASSERT_TRUE(pump_until([&] { return output().rfind("=> [1 2 3]") > output().find("=> #'user/kept"); })) << output();
  // The doc of a var result goes to the console.
  enter("#'clojure.core/inc");
  ASSERT_TRUE(pump_until([&] { return has("\n=> #'clojure.core/inc"); })) << output();
  caret_on("\n=> #'clojure.core/inc");
  w->run_command("result/doc");
  EXPECT_TRUE(pump_until([&] { return has("; clojure.core/inc"); })) << output();
  // A hundred newer results push the first out: its Define now throws instead of defining the gone marker.
  for (int i = 0; i < 100; ++i) {
    enter(std::to_string(i));
    ASSERT_TRUE(pump_until([&] { return has("\n=> " + std::to_string(i) + "\n"); })) << output();
  }
  enter(input.substr(0, 5) + "gone-one" + input.substr(5));
  EXPECT_TRUE(pump_until([&] { return has("That result is gone."); })) << output();
}

}  // namespace
}  // namespace orrery::gui_test
