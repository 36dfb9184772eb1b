// Time Form: the form at the caret runs for about a second and its mean and fastest times show on the console.
#include <gtest/gtest.h>

#include <regex>

#include "gui/window_fixture.hpp"
#include "orrery/gtk/buffer.hpp"

namespace orrery::gui_test {
namespace {

using WindowTimeForm = WindowFixture;

TEST_F(WindowTimeForm, TheFormAtTheCaretIsTimedOrTheStatusSaysThereIsNone) {
  const std::string text = "(ns demo.t)\n(defn f [] (+ 1 2))\n\n(f)\n";
  open_window("t.clj", text);
  w->run();
  ASSERT_TRUE(pump_until([&] { return has("=> 3") && w->evaluator()->is_settled(); })) << output();
  gtk::place_caret(w->active_editor()->buffer(), static_cast<text::Offset>(text.find("(f)\n")) + 1);
  w->run_command("run/time-form");
  ASSERT_TRUE(pump_until([&] { return has("; (f): mean "); }, std::chrono::seconds(20))) << output();
  const std::string out = output();
  const std::string line = out.substr(out.find("; (f): mean "), out.find('\n', out.find("; (f): mean ")) -
                                                                       out.find("; (f): mean "));
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(; \(f\): mean [0-9.]+ (ns|µs|ms), min [0-9.]+ (ns|µs|ms), )"
                                                R"([0-9]+ runs in [0-9]\.[0-9]{2} s)")))
      << line;
  EXPECT_EQ(out.find("=> ["), std::string::npos) << "the timing's raw value isn't printed";

  // A form that throws shows its error as any run does.
  w->active_editor()->set_text("(ns demo.t)\n(/ 1 0)\n");
  gtk::place_caret(w->active_editor()->buffer(), 13);
  w->run_command("run/time-form");
  EXPECT_TRUE(pump_until([&] { return has("Divide by zero"); })) << output();

  w->active_editor()->set_text("(ns demo.t)\n\n\n");
  gtk::place_caret(w->active_editor()->buffer(), 13);
  w->run_command("run/time-form");
  EXPECT_EQ(w->status(), "Nothing to time: put the caret in a form.");
}

}  // namespace
}  // namespace orrery::gui_test
