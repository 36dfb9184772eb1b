/*
 * Tests a plugin's history file: record stores hand-made and reverted versions, record_proposal
 * stores proposals with their check results, and record_status adds entries that change a
 * proposal's status. read_entries, status_of, latest_accepted, version_source and all_pending read
 * that file back. Numbers go up and aren't handed out twice, even after the file is deleted or
 * with sixteen threads writing at once. A file that doesn't read is kept as it is, and record
 * reports it.
 */
#include "orrery/plugins/history.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "kelp/data/map.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"

namespace orrery::plugins::history {
namespace {

namespace fs = std::filesystem;

// Each test gets its own plugins folder from mkdtemp, with the "wrap" plugin's history folder
// under it; TearDown removes all of it.
struct PluginHistory : ::testing::Test {
  fs::path plugins;
  fs::path dir;
  void SetUp() override {
    kelp::boot();
    std::string pattern = (fs::temp_directory_path() / "history-test-XXXXXX").string();
    plugins = ::mkdtemp(pattern.data());
    dir = dir_of(plugins, "wrap");
  }
  void TearDown() override { fs::remove_all(plugins); }
  std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // field prints key k of the first entry numbered n, or "absent" when that entry lacks it.
  std::string field(int64_t n, std::string_view k) {
    kelp::Value e = first_entry(read_entries(dir).entries, n);
    const kelp::Value* v = kelp::get(e, kelp::keyword(k));
    return v ? kelp::pr_str(*v) : "absent";
  }
};

TEST_F(PluginHistory, VersionsAndProposalsKeepTheirStatusesInOneAppendOnlyFile) {
  EXPECT_EQ(record(dir, "v1", Source::hand, HAND_REASON).n, 1);
  // The same source again reports same with the existing number rather than taking a new one.
  Recorded again = record(dir, "v1", Source::hand, HAND_REASON);
  EXPECT_TRUE(again.same);
  EXPECT_EQ(again.n, 1);
  // A revert takes a new number even when its source equals the latest version.
  EXPECT_EQ(record(dir, "v1", Source::revert, "revert to v1").n, 2);  // a revert is a version even then

  // Proposal fields in order: source, summary, whether the checks passed, the checked plugin, the
  // version it is based on, the problems and the check log.
  Recorded p3 = record_proposal(dir, {"v3", "adds a key", true, kelp::make_map({}), 2, {}, {}});
  Recorded p4 = record_proposal(dir, {"v4", "better", true, kelp::make_map({}), 2, {}, {}});
  Recorded p5 = record_proposal(dir, {"v5", "broken", false, {}, 2, {"line 3: boom"}, "/tmp/x/check.log"});
  EXPECT_EQ(p3.n, 3);
  // A passing proposal supersedes the pending one before it; a failing one supersedes nothing and
  // is marked rejected-by-checks.
  EXPECT_EQ(p4.superseded, std::optional<int64_t>(3));
  EXPECT_FALSE(p5.superseded);

  auto entries = read_entries(dir).entries;
  EXPECT_EQ(status_of(entries, 3), "superseded");
  EXPECT_EQ(status_of(entries, 4), "pending");
  EXPECT_EQ(status_of(entries, 5), "rejected-by-checks");
  EXPECT_EQ(field(5, "problems"), "[\"line 3: boom\"]");
  EXPECT_EQ(field(5, "check-log"), "\"/tmp/x/check.log\"");
  EXPECT_EQ(field(4, "based-on"), "2");
  EXPECT_EQ(field(2, "source"), ":revert");
  EXPECT_EQ(version_source(dir, 4), std::optional<std::string>("v4"));

  // Only v4 is still pending, so the plugins folder lists one proposal, by plugin id.
  auto pending = all_pending(plugins);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(kelp::pr_str(*kelp::get(pending[0], kelp::keyword("id"))), "\"wrap\"");

  EXPECT_EQ(record_status(dir, 4, "accepted", "thanks"), std::nullopt);
  entries = read_entries(dir).entries;
  EXPECT_EQ(latest_accepted(entries), std::optional<int64_t>(4));
  EXPECT_TRUE(all_pending(plugins).empty());
  // Seven entries: five numbered ones and two status entries, none rewritten in place.
  EXPECT_EQ(entries.size(), 7u);  // five versions, then v3 superseded and v4 accepted, each a short entry
}

TEST_F(PluginHistory, ANumberIsNeverUsedTwiceNotAfterALostHistoryNorByTwoWritersAtOnce) {
  record(dir, "a", Source::hand, HAND_REASON);
  record(dir, "b", Source::hand, HAND_REASON);
  fs::remove(dir / FILE_NAME);
  // Numbering continues at 3 after the file is deleted, and version 1's source still reads back,
  // so both outlive the file.
  EXPECT_EQ(record(dir, "c", Source::hand, HAND_REASON).n, 3);
  EXPECT_EQ(version_source(dir, 1), std::optional<std::string>("a"));

  std::vector<std::thread> writers;
  std::vector<int64_t> taken(16);
  // Sixteen threads record at once; each number must differ, and the file must hold c plus all
  // sixteen.
  for (int i = 0; i < 16; ++i)
    writers.emplace_back([&, i] { taken[i] = record(dir, "w" + std::to_string(i), Source::hand, HAND_REASON).n; });
  for (auto& t : writers) t.join();
  EXPECT_EQ(std::set<int64_t>(taken.begin(), taken.end()).size(), 16u);
  EXPECT_EQ(read_entries(dir).entries.size(), 17u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(version_source(dir, taken[i]), "w" + std::to_string(i));
}

TEST_F(PluginHistory, AHistoryThatDoesntReadIsLeftAsItIs) {
  // Three files that don't read: cut short, a map instead of a vector, and an entry with a string
  // number.
  const struct {
    const char* text;
    const char* ending;
  } cases[] = {
      {"[{:n 1 :status", " can't be read, so it was left as it is: "},
      {"{:n 1}", " isn't a vector of entries, so it was left as it is"},
      {"[{:n \"1\"}]", " isn't a vector of entries, so it was left as it is"},
  };
  for (const auto& c : cases) {
    fs::create_directories(dir);
    { std::ofstream(dir / FILE_NAME) << c.text; }
    Recorded r = record(dir, "x", Source::hand, HAND_REASON);
    ASSERT_TRUE(r.error) << c.text;
    EXPECT_TRUE(r.error->starts_with((dir / FILE_NAME).string())) << *r.error;
    EXPECT_NE(r.error->find(c.ending), std::string::npos) << *r.error;
    // The file is left byte for byte, and nothing in it counts as pending.
    EXPECT_EQ(slurp(dir / FILE_NAME), c.text);
    EXPECT_TRUE(all_pending(plugins).empty());
  }
}

}  // namespace
}  // namespace orrery::plugins::history
