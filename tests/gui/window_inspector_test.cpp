// The Inspector panel: the last result opens page by page, as a table when its entries are uniform maps, and the
// panel's keys go in, out, switch the view and define the value as a var.
#include <gtest/gtest.h>

#include "gui/window_fixture.hpp"
#include "orrery/gtk/buffer.hpp"
#include "orrery/gtk/console_view.hpp"

namespace orrery::gui_test {
namespace {

using WindowInspector = WindowFixture;
using inspect::Key;

TEST_F(WindowInspector, TheLastResultOpensAsATableAndTheKeysWalkIt) {
  open_window("a.clj", "(ns user)\n");
  w->console().set_input("(vec (for [i (range 30)] {:a i :b (* i i)}))", 0);
  w->console().handle_return(false);
  ASSERT_TRUE(pump_until([&] { return has("\n=> [{:a 0, :b 0}"); })) << output();
  w->run_command("inspect/last");
  ASSERT_TRUE(pump_until([&] { return w->shown_panel() == "inspector" && w->inspector_lines().size() > 4; }))
      << output();
  auto lines = w->inspector_lines();
  ASSERT_EQ(lines.size(), 24u);  // path, info, header, 20 rows, footer
  EXPECT_EQ(lines[0], "*1");
  EXPECT_EQ(lines[1], "PersistentVector \u00b7 30 items");
  EXPECT_EQ(lines[2].substr(0, 6), "   :a ");
  EXPECT_EQ(lines[3].substr(0, 5), "> 0  ");
  EXPECT_TRUE(lines.back().starts_with("1-20 of 30 \u00b7 ")) << lines.back();
  auto settles = [&](auto pred) { return pump_until([&] { return pred(w->inspector_lines()); }); };
  // v: a list of the maps instead.
  w->inspector_key(Key::Table);
  ASSERT_TRUE(settles([](const auto& l) { return l[2] == "> 0 \u00b7 {:a 0, :b 0}"; }));
  // Paging past the end stays on the last page.
  w->inspector_key(Key::PageDown);
  ASSERT_TRUE(settles([](const auto& l) { return l.back().starts_with("21-30 of 30"); }));
  w->inspector_key(Key::PageDown);
  ASSERT_TRUE(settles([](const auto& l) { return l.back().starts_with("21-30 of 30"); }));
  w->inspector_key(Key::PageUp);
  ASSERT_TRUE(settles([](const auto& l) { return l.back().starts_with("1-20 of 30"); }));
  // In on the second row, define it, and out again onto the same row.
  w->inspector_key(Key::Down);
  w->inspector_key(Key::Return);
  ASSERT_TRUE(settles([](const auto& l) { return l[0] == "*1 / 1"; }));
  EXPECT_EQ(w->inspector_lines()[1], "PersistentArrayMap \u00b7 2 items");
  w->inspector_key(inspect::KeyPress(Key::Def, "second"));
  ASSERT_TRUE(settles([](const auto& l) { return l[l.size() - 2] == "Defined #'user/second."; }));
  w->inspector_key(Key::Left);
  ASSERT_TRUE(settles([](const auto& l) { return l[0] == "*1"; }));
  EXPECT_EQ(w->inspector_lines()[3], "> 1 \u00b7 {:a 1, :b 1}");
  w->console().set_input("(meta #'second)", 0);
  w->console().handle_return(false);
  ASSERT_TRUE(pump_until([&] { return has(":orrery.inspect/path [1]"); })) << output();
  // A console result's Inspect opens that result, labelled with its line.
  w->console().set_input("(vec (range 5))", 0);
  w->console().handle_return(false);
  ASSERT_TRUE(pump_until([&] { return has("\n=> [0 1 2 3 4]"); })) << output();
  const std::string out = w->console().output_text();
  w->console().focus();
  gtk::place_caret(w->console().buffer(), static_cast<text::Offset>(out.rfind("\n=> [0 1 2 3 4]") + 2));
  w->run_command("result/inspect");
  ASSERT_TRUE(settles([](const auto& l) { return l[0] == "[0 1 2 3 4]"; })) << w->inspector_lines()[0];
  EXPECT_NE(w->inspector_lines().back().find("object 2 of 2"), std::string::npos) << w->inspector_lines().back();
  w->inspector_key(Key::Earlier);
  ASSERT_TRUE(settles([](const auto& l) { return l[0] == "*1"; }));
}

}  // namespace
}  // namespace orrery::gui_test
