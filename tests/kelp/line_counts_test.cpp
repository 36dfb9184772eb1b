// Line counts as the gutter uses them: exact hits for a saved file (also reached through a symlinked folder), code
// without a file never matching one, what code compiled with counting off counts (nothing), the labels, and the
// rules that keep counting and debug mode from ending each other.
#include "kelp/rt/line_counts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/instrument.hpp"

namespace {

using namespace kelp;
namespace lc = kelp::rt::line_counts;
namespace fs = std::filesystem;

// The runtime boots once for the suite. Each test gets a fresh temp folder holding src/, plus
// link/, a symlink to src/, so one file can be reached by two paths.
class LineCounts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kelp::boot(); }
  void SetUp() override {
    char tmpl[] = "/tmp/kelp-line-counts-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ / "src");
    fs::create_directory_symlink(dir_ / "src", dir_ / "link");
    // Counts are global, so they are cleared here to keep one test's hits out of the next one's
    // totals.
    lc::clear();
  }
  void TearDown() override {
    // The mode is put back to NONE so that a test leaving counting or debug mode on does not
    // change how the next test's code compiles.
    rt::set_instrument_mode(rt::InstrumentMode::NONE);
    fs::remove_all(dir_);
  }

  // Writes text to src/name and answers its path.
  std::string save(const std::string& name, const std::string& text) {
    fs::path p = dir_ / "src" / name;
    std::ofstream(p) << text;
    return p.string();
  }
  // Answers the fetch result printed as EDN, so each test compares it as text.
  std::string counts_of(const std::string& path) { return pr_str(lc::fetch(path)); }

  fs::path dir_;
};

constexpr const char* LOOP =
    "(ns lc.loop)\n"
    "(defn run []\n"
    "  (dotimes [i 10]\n"
    "    (str i)))\n"
    "(run)\n"
    "(loop [i 0]\n"
    "  (when (< i 3)\n"
    "    (recur (inc i))))\n";

TEST_F(LineCounts, ASavedFileCountsEachLineExactlyWhereverItIsLoadedFrom) {
  const std::string real = save("loop.clj", LOOP);
  const std::string linked = (dir_ / "link" / "loop.clj").string();
  ASSERT_EQ(pr_str(lc::set_counting(true)), "{:on? true}");
  eval_string("(load-file \"" + linked + "\")");
  const std::string once = "{:counts {1 1, 2 1, 3 1, 4 10, 5 1, 6 1, 7 4, 8 3}, :mode :counts}";
  EXPECT_EQ(counts_of(real), once);
  EXPECT_EQ(counts_of(linked), once) << "the link names the same file";

  eval_string("(load-file \"" + real + "\")");
  EXPECT_EQ(counts_of(linked), "{:counts {1 2, 2 2, 3 2, 4 20, 5 2, 6 2, 7 8, 8 6}, :mode :counts}") << "both loads, summed";

  lc::set_counting(false);
  EXPECT_EQ(pr_str(lc::clear()), "{:ok true}");
  // After clear, with counting off, the file has no counts and the mode shows as false.
  EXPECT_EQ(counts_of(real), "{:counts {}, :mode false}");
}

// The same text evaluated without a file counts under no file: it never shows in a file's gutter.
TEST_F(LineCounts, CodeWithoutAFileNeverMatchesOne) {
  const std::string path = save("loop.clj", LOOP);
  lc::set_counting(true);
  eval_string(LOOP);
  EXPECT_EQ(counts_of(path), "{:counts {}, :mode :counts}");
  EXPECT_EQ(pr_str(eval_string("(some #(and (= 4 (:line %)) (not (contains? % :file)) (:hits %))"
                               "      (kelp.profile/line-counts))")),
            "10");

  // The entries have no :file, a nil :file or an empty :file. Neither an empty path nor
  // NO_SOURCE_PATH picks up any of them.
  const Value fixture = eval_string("[{:line 3 :hits 7} {:file nil :line 3 :hits 1} {:file \"\" :line 3 :hits 1}]");
  for (const char* p : {"", "NO_SOURCE_PATH"}) EXPECT_EQ(pr_str(lc::for_file(fixture, p)), "{}") << p;
}

TEST_F(LineCounts, ForFileSumsTheEntriesOfOneFileSortedByLine) {
  const std::string real = save("a.clj", "");
  const std::string linked = (dir_ / "link" / "a.clj").string();
  const Value counts = eval_string("[{:file \"" + linked + "\" :line 9 :hits 2} {:file \"" + real +
                                   "\" :line 9 :hits 3} {:file \"" + real + "\" :line 2 :hits 1}"
                                   " {:file \"/elsewhere/a.clj\" :line 2 :hits 50} {:line 2 :hits 50}]");
  EXPECT_EQ(pr_str(lc::for_file(counts, real)), "{2 1, 9 5}");
}

TEST_F(LineCounts, CodeCompiledWithCountingOffCountsNothing) {
  const std::string path = save("plain.clj", "(ns lc.plain)\n(defn f []\n  (str 1))\n");
  // f is loaded while counting is off, so its code has no counting. Turning counting on afterwards
  // and calling f five times adds nothing.
  eval_string("(load-file \"" + path + "\")");
  lc::set_counting(true);
  eval_string("(dotimes [_ 5] (lc.plain/f))");
  EXPECT_EQ(counts_of(path), "{:counts {}, :mode :counts}");
}

TEST_F(LineCounts, LabelsTruncateNeverRoundUp) {
  const std::pair<int64_t, const char*> cases[] = {{0, "0"},           {999, "999"},      {1000, "1.0k"},
                                                   {1999, "1.9k"},     {9999, "9.9k"},    {10000, "10k"},
                                                   {12345, "12k"},     {999999, "999k"},  {1000000, "1.0M"},
                                                   {1250000, "1.2M"},  {19999999, "19.9M"}};
  // The table shows truncation: 1999 gives "1.9k", not "2.0k". 12345 drops its decimal to "12k",
  // while 19999999 still gives "19.9M".
  for (const auto& [n, text] : cases) EXPECT_EQ(lc::label(n), text) << n;
}

// One mode at a time; each side turns off only its own mode.
TEST_F(LineCounts, CountingAndDebugModeNeverEndEachOther) {
  auto mode = [] { return pr_str(eval_string("(kelp.profile/instrument-mode)")); };
  // from is the mode set directly before act runs. answer is act's return value, printed. mode is
  // the mode kelp.profile reports afterwards.
  struct Case {
    const char* name;
    rt::InstrumentMode from;
    std::function<Value()> act;
    const char* answer;
    const char* mode;
  } cases[] = {
      {"counting on", rt::InstrumentMode::NONE, [] { return lc::set_counting(true); }, "{:on? true}", ":counts"},
      {"counting on over debug mode ends it", rt::InstrumentMode::DEBUG, [] { return lc::set_counting(true); },
       "{:on? true, :was-debug? true}", ":counts"},
      {"counting off leaves debug mode", rt::InstrumentMode::DEBUG, [] { return lc::set_counting(false); },
       "{:on? false}", ":debug"},
      {"counting off", rt::InstrumentMode::COUNTS, [] { return lc::set_counting(false); }, "{:on? false}", "false"},
      {"off-if-counting in debug mode", rt::InstrumentMode::DEBUG, [] { return lc::off_if_counting(); }, "nil",
       ":debug"},
      {"off-if-counting while counting", rt::InstrumentMode::COUNTS, [] { return lc::off_if_counting(); },
       "{:on? false}", "false"},
      {"toggle in debug mode", rt::InstrumentMode::DEBUG, [] { return lc::toggle(); },
       "{:on? true, :was-debug? true}", ":counts"},
      {"toggle while counting", rt::InstrumentMode::COUNTS, [] { return lc::toggle(); }, "{:on? false}", "false"},
      {"debug mode off by name leaves counting", rt::InstrumentMode::COUNTS,
       [] { return eval_string("(kelp.profile/instrument! false :debug)"); }, ":counts", ":counts"},
      {"counting off by name leaves debug mode", rt::InstrumentMode::DEBUG,
       [] { return eval_string("(kelp.profile/instrument! false :counts)"); }, ":debug", ":debug"},
      {"counting off by name", rt::InstrumentMode::COUNTS,
       [] { return eval_string("(kelp.profile/instrument! false :counts)"); }, "false", "false"},
      {"debug mode on ends counting", rt::InstrumentMode::COUNTS,
       [] { return eval_string("(kelp.profile/instrument! :debug)"); }, ":debug", ":debug"},
  };
  for (const Case& c : cases) {
    // Each case starts from its own mode, not from the mode the previous case left.
    rt::set_instrument_mode(c.from);
    EXPECT_EQ(pr_str(c.act()), c.answer) << c.name;
    EXPECT_EQ(mode(), c.mode) << c.name;
  }
}

// Each round starts from NONE, and two concurrent toggles should flip the mode twice, back to
// NONE. If both threads saw the mode off and both turned it on, counting would stay on and the
// assert would fail.
TEST_F(LineCounts, TwoTogglesAtOnceFlipTwice) {
  for (int round = 0; round < 50; ++round) {
    std::thread a([] { lc::toggle(); });
    std::thread b([] { lc::toggle(); });
    a.join();
    b.join();
    ASSERT_EQ(rt::instrument_mode(), rt::InstrumentMode::NONE) << "round " << round;
  }
}

}  // namespace
