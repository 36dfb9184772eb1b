// Compare with git HEAD against a real repository: the changed lines of an edited text, and the sentences for a
// file outside any repository, one not committed, and a tab never saved.
#include "orrery/project/git.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.hpp"

namespace orrery::project::git {
namespace {

void sh(const std::filesystem::path& dir, const std::string& cmd) {
  ASSERT_EQ(std::system(("cd '" + dir.string() + "' && " + cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
}

TEST(Git, TheTabsTextIsComparedWithHeadAndEveryOtherCaseIsSaid) {
  orrery::testing::TempDir dir{"orrery-git"};
  const auto committed = dir.write("repo/src/demo/core.clj", "(ns demo.core)\n(defn f [x]\n  (* x 2))\n(f 1)\n");
  sh(dir.path() / "repo",
     "git init -q . && git -c user.name=t -c user.email=t@t add -A && "
     "git -c user.name=t -c user.email=t@t commit -q -m first");
  const auto added = dir.write("repo/src/demo/new.clj", "(ns demo.new)\n");
  const auto outside = dir.write("loose/a.clj", "(+ 1 2)\n");

  const Comparison edited = compare_with_head(committed, "(ns demo.core)\n(defn f [x]\n  (* x 3))\n(f 1)\n(f 2)\n");
  EXPECT_EQ(edited.error, "");
  EXPECT_EQ(edited.places, (std::vector<text::line_diff::Place>{{3, "-   (* x 2))"}, {3, "  (* x 3))"}, {5, "(f 2)"}}));
  EXPECT_TRUE(compare_with_head(committed, "(ns demo.core)\n(defn f [x]\n  (* x 2))\n(f 1)\n").places.empty());
  EXPECT_EQ(compare_with_head(added, "").error, NOT_COMMITTED);
  EXPECT_EQ(compare_with_head(outside, "").error, NOT_A_REPOSITORY);
  EXPECT_EQ(compare_with_head(std::nullopt, "x").error, UNSAVED);
  EXPECT_EQ(head_text(dir.path() / "repo" / "gone.clj").error, UNSAVED);
}

}  // namespace
}  // namespace orrery::project::git
