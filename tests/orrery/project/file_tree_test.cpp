// What the file tree shows and how its operations read: .gitignore rules checked against git's own answer on a
// real folder, the entries left out or dimmed, the order, new names, and open files following a rename.
#include "orrery/project/file_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "support/temp_dir.hpp"

namespace orrery::project::file_tree {
namespace {

namespace fs = std::filesystem;

TEST(FileTree, GlobsMatchAsGitDoes) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"*.log", "a.log", true},         {"*.log", "dir/a.log", false},  {"a?c", "abc", true},
      {"a?c", "a/c", false},            {"**/x", "x", true},            {"**/x", "a/b/x", true},
      {"a/**", "a/b/c", true},          {"a/**/b", "a/b", true},        {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},        {"[abc].txt", "b.txt", true},   {"[!abc].txt", "b.txt", false},
      {"[a-c]x", "bx", true},           {"[a-c]x", "dx", false},        {"\\*.txt", "*.txt", true},
      {"\\*.txt", "a.txt", false},      {"[unclosed", "[unclosed", true}, {"*", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

// Git is the reference here: `check-ignore --no-index` prints each path from paths.txt that the
// .gitignore ignores, and `IgnoreRules` must give the same answer for every entry.
TEST(FileTree, IgnoreRulesAgreeWithGitOnARealFolder) {
  const char* gitignore =
      "# build output\n"
      "*.class\n"
      "/classes/\n"
      "logs/\n"
      "!logs/keep.log\n"
      "docs/**/draft.md\n"
      "*.tmp\n"
      "!important.tmp\n"
      "\\#literal\n"
      "trailing   \n"
      "out\n";
  orrery::testing::TempDir dir{"orrery-ignore"};
  dir.write(".gitignore", gitignore);
  // The flag marks folders, which are created empty. Plain files are written with no content.
  const std::vector<std::pair<std::string, bool>> entries = {
      {"src/a.clj", false},      {"src/A.class", false},      {"classes", true},
      {"classes/x.clj", false},  {"src/classes", true},       {"src/classes/y.clj", false},
      {"logs", true},            {"logs/keep.log", false},    {"src/logs", true},
      {"logs.txt", false},       {"docs/a/b/draft.md", false}, {"docs/draft.md", false},
      {"other/docs/draft.md", false}, {"x.tmp", false},       {"important.tmp", false},
      {"#literal", false},       {"trailing", false},         {"out", false},
      {"src/out", true},         {"src/out/z.clj", false},    {"outer", false},
  };
  std::string paths;
  for (const auto& [rel, is_dir] : entries) {
    if (is_dir) fs::create_directories(dir.path() / rel);
    else dir.write(rel, "");
    paths += rel + "\n";
  }
  dir.write("paths.txt", paths);
  const std::string cmd = "cd '" + dir.path().string() +
                          "' && git init -q . && git check-ignore --no-index --stdin < paths.txt 2>/dev/null";
  std::set<std::string> git_says;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '/')) s.pop_back();
      git_says.insert(s);
    }
    ::pclose(p);
  }
  // Without git the set stays empty, and every "not ignored" case would pass for nothing.
  ASSERT_FALSE(git_says.empty()) << "git answered nothing";
  const IgnoreRules rules = IgnoreRules::read(dir.path());
  for (const auto& [rel, is_dir] : entries)
    EXPECT_EQ(rules.ignored(rel, is_dir), git_says.count(rel) == 1) << rel;
}

// Rules added for "web" apply only below web. Its negation overrides the root `*.log`, but it
// cannot reach into the ignored build folder.
TEST(FileTree, ADeeperGitignoreSpeaksForItsFolder) {
  IgnoreTree tree;
  tree.add("", IgnoreRules::parse("*.log\nbuild/\n"));
  tree.add("web", IgnoreRules::parse("!keep.log\n*.tmp\n"));
  struct Case {
    const char* rel;
    bool is_dir;
    bool ignored;
  } cases[] = {
      {"a.log", false, true},          {"web/keep.log", false, false},  // the deeper file wins
      {"web/other.log", false, true},  {"web/x.tmp", false, true},      {"x.tmp", false, false},
      {"build/web/keep.log", false, true},  // an ignored folder takes its files along
      {"web", true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(tree.ignored(c.rel, c.is_dir), c.ignored) << c.rel;
}

// Some folders are always left out, whatever the rules say. Ignored files and dotfiles are dimmed
// rather than hidden.
TEST(FileTree, WhatShowsAndInWhatOrder) {
  const IgnoreRules rules = IgnoreRules::parse("*.log\n");
  EXPECT_EQ(visibility(".git", true, rules), Visibility::LeftOut);
  EXPECT_EQ(visibility("web/node_modules", true, rules), Visibility::LeftOut);
  EXPECT_EQ(visibility("target", true, rules), Visibility::LeftOut);
  EXPECT_EQ(visibility("target", false, rules), Visibility::Shown) << "only a folder named target is build output";
  EXPECT_EQ(visibility(".cpcache", true, rules), Visibility::LeftOut);
  EXPECT_EQ(visibility(".gitignore", false, rules), Visibility::Dimmed);
  EXPECT_EQ(visibility("run.log", false, rules), Visibility::Dimmed);
  EXPECT_EQ(visibility("src/app.clj", false, rules), Visibility::Shown);

  // Folders come before files. Names are compared without case, and the tie between B.clj and
  // b.clj falls to byte order, uppercase first.
  std::vector<std::pair<std::string, bool>> names = {
      {"b.clj", false}, {"Zeta", true}, {"a.clj", false}, {"alpha", true}, {"B.clj", false}};
  std::sort(names.begin(), names.end(),
            [](const auto& a, const auto& b) { return lists_before(a.first, a.second, b.first, b.second); });
  EXPECT_EQ(names, (std::vector<std::pair<std::string, bool>>{
                       {"alpha", true}, {"Zeta", true}, {"a.clj", false}, {"B.clj", false}, {"b.clj", false}}));
}

TEST(FileTree, NewNamesAndRenamesFollowingOpenFiles) {
  orrery::testing::TempDir dir{"orrery-tree-names"};
  dir.write("src/core.clj", "");
  // Each problem is reported as a sentence. nullopt means the name can be used.
  EXPECT_EQ(name_problem(dir.path() / "src", ""), "Give the new name.");
  EXPECT_EQ(name_problem(dir.path() / "src", "a/b.clj"), "A name can't hold a slash.");
  EXPECT_EQ(name_problem(dir.path() / "src", ".."), "The name \"..\" isn't allowed.");
  EXPECT_EQ(name_problem(dir.path() / "src", "core.clj"), "core.clj already exists in src.");
  EXPECT_EQ(name_problem(dir.path() / "src", "util.clj"), std::nullopt);

  const fs::path from = "/p/src/demo", to = "/p/src/app";
  EXPECT_EQ(follow_rename("/p/src/demo/core.clj", from, to), fs::path("/p/src/app/core.clj"));
  EXPECT_EQ(follow_rename("/p/src/demo", from, to), to);
  // A match requires a whole path component: "demolition.clj" only shares the text prefix.
  EXPECT_EQ(follow_rename("/p/src/demolition.clj", from, to), std::nullopt) << "a name that only starts the same";
  EXPECT_EQ(follow_rename("/p/src/other.clj", from, to), std::nullopt);
  // A trailing slash on the folder is accepted. A parent never lies in its child.
  EXPECT_TRUE(lies_in("/p/src/demo/x/y.clj", "/p/src/demo/"));
  EXPECT_FALSE(lies_in("/p/src", "/p/src/demo"));
}

}  // namespace
}  // namespace orrery::project::file_tree
