// Line counts in the gutter: with counting on, a Run of the saved file labels each line with how often it ran.
#include <gtest/gtest.h>

#include "gui/window_fixture.hpp"
#include "kelp/rt/instrument.hpp"

namespace orrery::gui_test {
namespace {

class WindowLineCounts : public WindowFixture {
 protected:
  void TearDown() override {
    WindowFixture::TearDown();
    kelp::rt::set_instrument_mode(kelp::rt::InstrumentMode::NONE);
  }
};

TEST_F(WindowLineCounts, ARunOfTheSavedFileLabelsEachLineWithItsHits) {
  open_window("a.clj", "(defn f [x]\n  (* x 2))\n(dotimes [i 10]\n  (f i))\n");
  w->run_command("run/line-counts");
  ASSERT_TRUE(pump_until([&] { return has("; Line counts are on"); })) << output();
  w->run();
  ASSERT_TRUE(pump_until([&] { return !w->line_count_labels().empty(); })) << output();
  EXPECT_EQ(w->line_count_labels(), (std::map<int, std::string>{{1, "1"}, {2, "10"}, {3, "1"}, {4, "10"}}));
  w->run_command("run/clear-line-counts");
  EXPECT_TRUE(w->line_count_labels().empty());
  w->run_command("run/line-counts");
  ASSERT_TRUE(pump_until([&] { return has("; Line counts are off"); })) << output();
}

}  // namespace
}  // namespace orrery::gui_test
