// The file tree: a folder's entries as it lists them (build folders left out, ignored files dimmed), files made,
// renamed and deleted from it with the tabs following, a file made outside showing up by itself, and a folder of
// thousands of files listed whole.
#include <gtest/gtest.h>

#include <algorithm>

#include "gui/window_fixture.hpp"
#include "orrery/gtk/parts/file_tree.hpp"

namespace orrery::gui_test {
namespace {

namespace fs = std::filesystem;

struct WindowTree : WindowFixture {
  void spit(const fs::path& rel, const std::string& text) {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << text;
  }
  void open_folder_window() {
    gtk::LaunchOptions o;
    o.cwd = dir;
    o.dir = dir;
    w = gtk::Window::make(nullptr, o);
    ASSERT_TRUE(pump_until([&] { return w->tree_shown() && !w->file_tree()->lines().empty(); }));
  }
  bool tree_has(const std::string& line) {
    const auto lines = w->file_tree()->lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  void TearDown() override {
    gtk::FileTree::set_trash_for_tests(true);
    WindowFixture::TearDown();
  }
};

TEST_F(WindowTree, ListsTheFolderAndCarriesTabsThroughItsOperations) {
  spit("src/demo/core.clj", "(ns demo.core)\n");
  spit("src/demo/scratch.tmp", "");
  spit("src/.gitignore", "*.tmp\n");
  spit(".gitignore", "*.log\n");
  spit("build.log", "");
  spit("README.md", "");
  spit("target/classes/x.class", "");
  spit(".git/HEAD", "");
  fs::create_directories(dir / "node_modules" / "left");
  open_folder_window();
  auto tree = w->file_tree();
  const std::vector<std::string> top = {"src/", ".gitignore (dimmed)", "build.log (dimmed)", "README.md"};
  ASSERT_TRUE(pump_until([&] { return tree->lines() == top; })) << ::testing::PrintToString(tree->lines());
  ASSERT_TRUE(tree->expand(dir / "src"));
  ASSERT_TRUE(pump_until([&] { return tree_has("  demo/"); }));
  ASSERT_TRUE(tree->expand(dir / "src" / "demo"));
  ASSERT_TRUE(pump_until([&] { return tree_has("    core.clj"); }));
  EXPECT_TRUE(tree_has("    scratch.tmp (dimmed)")) << "src's own .gitignore speaks for what is inside it";

  // A new file opens in a tab and shows in the tree; a name already taken is refused with a sentence.
  EXPECT_EQ(tree->make_entry(dir / "src" / "demo", "core.clj", false), "core.clj already exists in demo.");
  EXPECT_EQ(tree->make_entry(dir / "src" / "demo", "util.clj", false), std::nullopt);
  ASSERT_TRUE(pump_until([&] { return tree_has("    util.clj"); })) << ::testing::PrintToString(tree->lines());
  ASSERT_EQ(w->tab_labels()[w->active_index()], "util.clj");
  w->active_editor()->set_text("(ns demo.util)\n");
  w->save();
  ASSERT_TRUE(pump_until([&] { return !w->active_editor()->is_dirty(); }));

  // Renaming the file, then its folder: the tab follows both times and still saves to the right place.
  EXPECT_EQ(tree->rename(dir / "src" / "demo" / "util.clj", "helpers.clj"), std::nullopt);
  EXPECT_EQ(w->tab_labels()[w->active_index()], "helpers.clj");
  EXPECT_EQ(tree->rename(dir / "src" / "demo", "app"), std::nullopt);
  EXPECT_EQ(w->tab_path(w->active_index()), dir / "src" / "app" / "helpers.clj");
  ASSERT_TRUE(pump_until([&] { return tree_has("  app/") && !tree_has("  demo/"); }))
      << ::testing::PrintToString(tree->lines());
  w->active_editor()->set_text("(ns app.helpers)\n");
  w->save();
  ASSERT_TRUE(pump_until([&] { return !w->active_editor()->is_dirty(); }));
  EXPECT_EQ(slurp(dir / "src" / "app" / "helpers.clj"), "(ns app.helpers)\n");
  EXPECT_FALSE(fs::exists(dir / "src" / "demo"));

  // A file made outside Orrery shows up by itself.
  spit("NOTES.md", "");
  ASSERT_TRUE(pump_until([&] { return tree_has("NOTES.md"); })) << ::testing::PrintToString(tree->lines());

  // Where there is no trash, deleting asks first; the deleted file's tab says so and keeps its text.
  gtk::FileTree::set_trash_for_tests(false);
  int asked = 0;
  gtk::set_answerer([&](const gtk::Question& q, std::function<void(int)> alert, std::function<void(gtk::FileResult)>) {
    ++asked;
    EXPECT_EQ(q.alert->message, "Delete app for good?");
    alert(0);
  });
  tree->remove(dir / "src" / "app");
  ASSERT_TRUE(pump_until([&] { return !fs::exists(dir / "src" / "app") && w->tab_labels()[w->active_index()] ==
                                                                                "helpers.clj (deleted)"; }));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(w->active_editor()->text(), "(ns app.helpers)\n");
  ASSERT_TRUE(pump_until([&] { return !tree_has("  app/"); }));

  // The toggle hides the tree and brings it back.
  w->run_command("tree/toggle");
  EXPECT_FALSE(w->tree_shown());
  w->run_command("tree/toggle");
  EXPECT_TRUE(w->tree_shown());
}

TEST_F(WindowTree, AFolderOfManyFilesListsWhole) {
  constexpr int FILES = 20000;
  fs::create_directories(dir / "many");
  for (int i = 0; i < FILES; ++i) std::ofstream(dir / "many" / ("f" + std::to_string(i) + ".clj"));
  open_folder_window();
  ASSERT_TRUE(w->file_tree()->expand(dir / "many"));
  // Listed in batches and sorted in steps: wait for the whole folder in order.
  std::vector<std::string> lines;
  ASSERT_TRUE(pump_until(
      [&] {
        lines = w->file_tree()->lines();
        return lines.size() == FILES + 1 && lines[1] == "  f0.clj" && lines[2] == "  f1.clj" &&
               lines[3] == "  f10.clj" && lines.back() == "  f9999.clj";
      },
      std::chrono::seconds(60)))
      << lines.size() << " " << lines[1] << " " << lines[2] << " " << lines[3] << " " << lines.back();
}

TEST_F(WindowTree, AFileWindowKeepsTheTreeHiddenUntilAsked) {
  open_window("a.clj", "(+ 1 2)\n");
  EXPECT_FALSE(w->tree_shown());
  EXPECT_TRUE(w->file_tree()->lines().empty()) << "a hidden tree lists nothing";
  w->run_command("tree/toggle");
  ASSERT_TRUE(pump_until([&] {
    auto l = w->file_tree()->lines();
    return std::find(l.begin(), l.end(), "a.clj") != l.end();
  }));
}

}  // namespace
}  // namespace orrery::gui_test
