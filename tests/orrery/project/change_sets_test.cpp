#include "orrery/project/change_sets.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "kelp/data/string.hpp"
#include "kelp/kelp.hpp"
#include "kelp/read/edn.hpp"

namespace orrery::project::change_sets {
namespace {

namespace fs = std::filesystem;

kelp::Value edn(std::string_view text) {
  kelp::boot();
  return kelp::read_edn(text).value();
}

kelp::Value entry(std::string_view path, std::string_view text) {
  return edn("{:path \"" + std::string(path) + "\" :sig \"(defn f\" :index 0 :text \"" + std::string(text) +
             "\" :before nil}");
}

struct ChangeSetFiles : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "change-sets-test-XXXXXX").string();
    dir = fs::path(::mkdtemp(pattern.data())) / "sets";
  }
  void TearDown() override { fs::remove_all(dir.parent_path()); }
  std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

TEST(ChangeSets, SafeNamesKeepLettersDigitsAndDotsAndNothingElse) {
  const struct {
    const char* name;
    std::optional<std::string> file;
  } cases[] = {
      {"My Set!!", "My-Set"},       {"..hidden", "hidden"},        {"-a--b-", "a--b"},
      {"\u00e9t\u00e9 fix", "t-fix"}, {"../../etc/passwd", "etc-passwd"}, {"!!!", std::nullopt},
      {"", std::nullopt},           {"v1.2_final", "v1.2_final"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_name(c.name), c.file) << c.name;
  EXPECT_EQ(safe_name(std::string(70, 'x'))->size(), MAX_NAME_CHARS);
  EXPECT_EQ(clean_client_name("  Claude\x01 Code\x7f  "), "Claude Code");
}

TEST_F(ChangeSetFiles, ASetIsWrittenWholeListedReadBackAndDeleted) {
  kelp::Value set = make_set("My Set!!", {entry("/p/a.clj", "(defn f [] 1)"), entry("/p/b.clj", "(defn g [] 2)")}, 1,
                             "Claude");
  ASSERT_EQ(write_set(dir, set, true), std::nullopt);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "My-Set.edn").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string before = slurp(dir / "My-Set.edn");
  // A proposal never replaces a set; a person's save does.
  kelp::Value other = make_set("My Set", {entry("/p/a.clj", "(x)")}, 2);
  EXPECT_EQ(write_set(dir, other, true), "a change set called My Set exists already; pick another name");
  EXPECT_EQ(slurp(dir / "My-Set.edn"), before);
  std::ofstream(dir / "broken.edn") << "{:name \"b\" :entries []}";
  std::ofstream(dir / "junk.edn") << "{:name";
  auto listed = list_sets(dir);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].name, "My-Set");
  EXPECT_EQ(summary_text(listed[0].read.set, false),
            "Change set \u201cMy Set!!\u201d: 2 forms in 2 files, proposed by a client calling itself \u201cClaude\u201d");
  EXPECT_EQ(listed[1].read.broken, "It is not a valid change set.");
  EXPECT_TRUE(listed[2].read.broken->starts_with("It is not EDN: ")) << *listed[2].read.broken;
  EXPECT_EQ(write_set(dir, other, false), std::nullopt);
  EXPECT_EQ(summary_text(read_set(dir / "My-Set.edn").set, true), "Change set \u201cMy Set\u201d (not kept yet): 1 form in 1 file");

  EXPECT_EQ(delete_set(dir, "../sets/My-Set"), "That isn't the name of a kept change set.");
  EXPECT_EQ(delete_set(dir, "nothing"), "There is no change set called nothing");
  EXPECT_EQ(delete_set(dir, "My-Set"), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "My-Set.edn"));
  EXPECT_TRUE(list_sets(dir / "missing").empty());
}

TEST_F(ChangeSetFiles, WhatCouldNeverBeReadBackIsNotWritten) {
  EXPECT_EQ(write_set(dir, make_set("?!", {entry("/p/a.clj", "(a)")}, 1), false),
            "The change set needs a name with some letters or digits in it.");
  const std::string big(MAX_SET_BYTES, 'x');
  EXPECT_EQ(write_set(dir, make_set("big", {entry("/p/a.clj", big)}, 1), false),
            "The change set is over 1 MB, so it wasn't saved.");
  EXPECT_FALSE(fs::exists(dir / "big.edn"));
  fs::create_directories(dir);
  { std::ofstream(dir / "huge.edn") << std::string(MAX_SET_BYTES + 1, ' '); }
  EXPECT_EQ(read_set(dir / "huge.edn").broken, "It is over 1 MB, so it is not read.");
  EXPECT_FALSE(valid_set(edn("{:name \"x\" :at 1 :entries [{:path \"rel.clj\" :sig \"s\" :index 0 :text \"t\"}]}")));
  EXPECT_TRUE(valid_set(edn("{:name \"x\" :at 1 :entries [{:path \"/a.clj\" :sig \"s\" :index 0 :text \"t\"}]}")));
}

}  // namespace
}  // namespace orrery::project::change_sets
