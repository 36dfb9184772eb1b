/*
 * Tests the folder of saved worlds. free_entry_path reserves a unique .world file per millisecond,
 * and write_record adds the record that makes that entry list. prune trims old entries, and the
 * report functions turn the runtime's EDN answers into console lines and status text. The fixture
 * gives each test a fresh temporary folder, nested two levels deep, which the code under test
 * creates.
 */
#include "orrery/project/worlds.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "kelp/kelp.hpp"
#include "kelp/read/edn.hpp"

namespace orrery::project::worlds {
namespace {

namespace fs = std::filesystem;

// Boots kelp before reading and unwraps the read, so text that doesn't parse stops the test with
// an exception.
kelp::Value edn(std::string_view text) {
  kelp::boot();
  return kelp::read_edn(text).value();
}

struct WorldFolder : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "worlds-test-XXXXXX").string();
    // Only the mkdtemp folder exists; worlds/proj-1a2b is left for free_entry_path to make, which
    // lets the test check the permissions it gets.
    dir = fs::path(::mkdtemp(pattern.data())) / "worlds" / "proj-1a2b";
  }
  // Removes the whole mkdtemp folder, two levels above dir.
  void TearDown() override { fs::remove_all(dir.parent_path().parent_path()); }
  // Reserves a name for the time ms and writes its record, either as a user's save or as a
  // before-restore save, with 3 vars and no placeholders.
  fs::path save(int64_t ms, bool before_restore) {
    Taken t = free_entry_path(dir, ms);
    EXPECT_FALSE(t.error);
    EXPECT_EQ(write_record(t.path, edn("{:at " + std::to_string(ms) + " :kind " +
                                       (before_restore ? ":before-restore" : ":save") + " :saved 3 :placeholders []}")),
              std::nullopt);
    return t.path;
  }
};

TEST_F(WorldFolder, NamesAreTakenOnceAndOnlyRecordedSavesList) {
  // Two reservations at the same millisecond: the second is named one millisecond later. Smaller
  // times are padded with zeros to 13 digits, as the pruning test's names show.
  Taken a = free_entry_path(dir, 1700000000000);
  Taken b = free_entry_path(dir, 1700000000000);
  EXPECT_EQ(a.path.filename(), "1700000000000.world");
  EXPECT_EQ(b.path.filename(), "1700000000001.world");
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(a.path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(entries(dir).empty());  // no record yet: a save that hasn't landed
  ASSERT_EQ(write_record(a.path, edn("{:at 1700000000000 :kind :save :saved 12 :placeholders [{:var \"u/s\" :kind \"a stream\"}]}")),
            std::nullopt);
  auto all = entries(dir);
  ASSERT_EQ(all.size(), 1u);
  // Five minutes after the save, the label gives the time, the var count and the placeholder
  // count.
  EXPECT_EQ(entry_label(all[0], 1700000000000 + 5 * 60000), "5 minutes ago: 12 vars, 1 placeholder");
  EXPECT_EQ(fs::status(record_path(a.path)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(WorldFolder, PruningKeepsTenOfEachKindAndSparesTheOneAboutToBeRestored) {
  // These are twelve user saves at 1000 to 1011 and three before-restore saves at 2000 to 2002.
  // With ten kept per kind, 1000 and 1001 would both go; sparing 1001 leaves only 1000 and its
  // record to be removed.
  for (int i = 0; i < 12; ++i) save(1000 + i, false);
  for (int i = 0; i < 3; ++i) save(2000 + i, true);
  const fs::path oldest = dir / "0000000001000.world";
  const fs::path second = dir / "0000000001001.world";
  prune(dir, {second}, 3000);
  auto all = entries(dir);
  EXPECT_EQ(all.size(), 14u);  // 11 of the user's (one spared) and 3 before-restore
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_FALSE(fs::exists(record_path(oldest)));
  EXPECT_TRUE(fs::exists(second));
  // The newest save is the last user save, not one of the later before-restore saves.
  EXPECT_EQ(newest_save(all)->path.filename(), "0000000001011.world");
  // A world file that never got its record goes once it is an hour old.
  Taken orphan = free_entry_path(dir, 5000);
  // The two prunes run one millisecond either side of ORPHAN_MS past the reservation.
  prune(dir, {}, 5000 + ORPHAN_MS - 1);
  EXPECT_TRUE(fs::exists(orphan.path));
  prune(dir, {}, 5000 + ORPHAN_MS + 1);
  EXPECT_FALSE(fs::exists(orphan.path));
}

// newest_save skips before-restore entries.
TEST_F(WorldFolder, OnlyBeforeRestoreSavesMeanThereIsNothingToRestore) {
  save(1000, true);
  EXPECT_FALSE(newest_save(entries(dir)));
}

TEST(Worlds, TimesAndReportsReadAsSentences) {
  const struct {
    int64_t ago_ms;
    const char* text;
  } times[] = {{0, "just now"}, {59999, "just now"}, {60000, "1 minute ago"}, {59 * 60000, "59 minutes ago"},
               {3600000, "1 hour ago"}, {5 * 3600000, "5 hours ago"}, {86400000, "1 day ago"}, {3 * 86400000LL, "3 days ago"}};
  // Each case is checked ago_ms after the same base time: up to 59999 ms is "just now", then come
  // whole minutes, hours and days, singular for one.
  for (const auto& t : times) EXPECT_EQ(ago_text(1000000000000 + t.ago_ms, 1000000000000), t.text) << t.ago_ms;

  // With no placeholders a save gives one line. With placeholders the status counts them and a
  // later line names each var with its kind. An :error answer gives a status saying nothing was
  // saved, plus lines with the error and each unwritable var.
  Report ok = save_report(edn("{:saved 2 :placeholders []}"));
  EXPECT_EQ(ok.lines, std::vector<std::string>{"; Saved 2 vars to this project's world history."});
  Report some = save_report(edn("{:saved 3 :placeholders [{:var \"u/in\" :kind \"a stream\"}]}"));
  EXPECT_EQ(some.status, "Saved 3 vars to this project's world history, 1 as a placeholder (see the console).");
  EXPECT_EQ(some.lines[2], ";   u/in (a stream)");
  Report failed = save_report(edn("{:error \"u/s holds an open stream\" :unwritable [{:var \"u/s\" :kind \"a stream\"}]}"));
  EXPECT_EQ(failed.status, "; Save World: nothing was saved (see the console).");
  EXPECT_EQ(failed.lines, (std::vector<std::string>{"; Save World: u/s holds an open stream", ";   u/s (a stream)"}));

  // With true as the second argument, the status adds that the world you had first was saved;
  // :missing and :error answers each give one console line.
  Report back = restore_report(edn("{:restored 1 :placeholders []}"), true, 0);
  EXPECT_EQ(back.lines, std::vector<std::string>{"; Restored 1 var from this project's world."});
  EXPECT_EQ(back.status,
            "Restored 1 var from this project's world. What you had first is saved: Restore an Earlier World brings it back.");
  EXPECT_EQ(restore_report(edn("{:missing true}"), false, 0).lines,
            std::vector<std::string>{"; That saved world is gone: Restore an Earlier World lists what's left."});
  Report damaged = restore_report(edn("{:error \"The world file is damaged, so nothing was restored.\"}"), true, 0);
  EXPECT_EQ(damaged.lines,
            std::vector<std::string>{"; Restore World: The world file is damaged, so nothing was restored."});
  EXPECT_EQ(damaged.status, "; Restore World: nothing was restored (see the console).");
}

}  // namespace
}  // namespace orrery::project::worlds
