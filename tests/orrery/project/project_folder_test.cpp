#include "orrery/project/project_folder.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/child_process.hpp"

namespace orrery::project::project_folder {
namespace {

TEST(ProjectFolder, NamesAreSafeAndTheHashIsTheJvmsStringHash) {
  EXPECT_EQ(safe_name("my proj/\u00e9"), "my_proj__");
  EXPECT_EQ(safe_name("a.b_c-D9"), "a.b_c-D9");
  EXPECT_EQ(safe_name("\U0001F600x"), "_x");  // one character, one replacement
  EXPECT_EQ(string_hash(""), 0u);
  EXPECT_EQ(string_hash("a"), 97u);
  EXPECT_EQ(folder_name("/tmp/my proj \u00e9"), "my_proj__-" + [] {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", string_hash("/tmp/my proj \u00e9"));
    return std::string(hex);
  }());
  EXPECT_EQ(folder("/c/orrery/settings.edn", "worlds", std::nullopt), "/c/orrery/worlds/no-folder");
  EXPECT_EQ(folder("/c/orrery/settings.edn", "change-sets", "/w/app").string(),
            "/c/orrery/change-sets/app-" + folder_name("/w/app").substr(4));
}

// Two projects that come to the same folder name never share it: the first keeps it, the other gets "-2".
TEST(ProjectFolder, AClaimedFolderRecordsItsRootAndAnotherRootGetsOneOfItsOwn) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "project-folder-test-XXXXXX").string();
  const fs::path cfg = ::mkdtemp(pattern.data());
  const fs::path settings = cfg / "settings.edn";
  const fs::path mine = folder(settings, "worlds", "/w/app");
  EXPECT_EQ(claim(settings, "worlds", "/w/app"), mine);
  EXPECT_EQ(claim(settings, "worlds", "/w/app"), mine);
  std::ifstream in(mine / ".root");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "/w/app\n");
  EXPECT_EQ(fs::status(mine).permissions() & fs::perms::all, fs::perms::owner_all);
  // As a root with the same name and hash would find it.
  { std::ofstream(mine / ".root", std::ios::trunc) << "/elsewhere/app\n"; }
  EXPECT_EQ(claim(settings, "worlds", "/w/app"), fs::path(mine.string() + "-2"));
  EXPECT_EQ(claim(settings, "worlds", "/w/app"), fs::path(mine.string() + "-2"));
  EXPECT_EQ(claim(settings, "worlds", std::nullopt), cfg / "worlds" / "no-folder");
  fs::remove_all(cfg);
}

// What Debian's JVM Clojure answers for the same paths, non-ASCII letters and a character outside the BMP included.
TEST(ProjectFolder, TheHashMatchesJvmClojure) {
  auto clojure = testing::on_path("clojure");
  if (!clojure) GTEST_SKIP() << "Debian's clojure isn't installed";
  const std::vector<std::string> paths = {"/tmp/my proj/\u00e9", "/home/ana/Projekte/\u00fcber app",
                                          "/x/\U0001F600 emoji", "/a/very/long/path/that/wraps/the/hash/many/times"};
  // The paths go in as the expression's own strings (none holds a quote or a backslash).
  std::string literal = "(doseq [p [";
  for (const auto& p : paths) literal += "\"" + p + "\" ";
  literal += "]] (println (Integer/toHexString (.hashCode p))))";
  auto run = testing::run_program({clojure->string(), "-e", literal});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::string expected;
  for (const auto& p : paths) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x\n", string_hash(p));
    expected += hex;
  }
  EXPECT_EQ(run.out, expected);
}

}  // namespace
}  // namespace orrery::project::project_folder
