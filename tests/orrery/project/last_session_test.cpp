/*
 * Tests the memory of last sessions kept in sessions.edn. load_sessions reads what it can and
 * gives one warning for the rest, remember and entry_for keep and look up entries by root, and
 * save_sessions and update_sessions write the list back. update_sessions reads the file, hands the
 * entries to a change function and writes the answer, so a file that couldn't be read must stop it
 * before the change is called. Each test works in its own TempDir, and the last test forks two
 * processes to check that updates running at once don't lose each other's entries.
 */
#include "orrery/project/last_session.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "kelp/print/printer.hpp"
#include "support/temp_dir.hpp"

namespace orrery::project::last_session {

// gtest uses this PrintTo to show an Entry in failure messages, printed as EDN through
// entry_value.
void PrintTo(const Entry& e, std::ostream* os) { *os << kelp::print_edn(entry_value(e)); }

namespace {

namespace fs = std::filesystem;
using orrery::testing::TempDir;

// Reads the file's exact bytes, so a test can check that a file was left byte for byte as it was.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds an Entry from root, tabs and active tab, in that order; with the defaults an entry has no
// tabs and no active tab.
Entry entry(std::optional<std::string> root, std::vector<std::string> tabs = {},
            std::optional<std::string> active = std::nullopt) {
  return {std::move(root), std::move(tabs), std::move(active)};
}

// The one warning load_sessions gives for any file it couldn't read, matched word for word.
const char* const UNREADABLE = "Couldn't read sessions.edn, so no tabs were reopened.";

TEST(LastSessionLoad, ReadsWhatItCanAndWarnsAboutTheRest) {
  struct Case {
    std::optional<std::string> text;  // none: no file
    std::vector<Entry> sessions;
    bool warns;
  };
  // The last case shows what is kept piece by piece. The relative tab and the number 7 go, and so
  // do an entry whose root is relative, one whose :tabs is a map, and 42. A nil root stays as no
  // root, a list works as :tabs, and an :active that is no string becomes none. The file as a
  // whole still reads, so there is no warning.
  const Case cases[] = {
      {std::nullopt, {}, false},
      {";; nothing yet\n", {}, false},
      {"{:version 1}", {}, false},
      {"{:version 1 :sessions [", {}, true},
      {"[{:root \"/a\"}]", {}, true},
      {"{:version 1 :sessions {:root \"/a\"}}", {}, true},
      {"{:version 2 :sessions []}", {}, true},
      {"{:version 1 :sessions [\"\xff\xfe\"]}", {}, true},
      {"{:version 1 :sessions [{:root \"/a\" :tabs [\"/a/x.clj\" \"rel.clj\" 7 \"/a/y.clj\"] :active \"/a/y.clj\"}\n"
       "                       {:root \"rel\" :tabs [\"/r.clj\"]} {:root \"/b\" :tabs {:x 1}} 42\n"
       "                       {:root nil :tabs (\"/n.clj\") :active 5}]}",
       {entry("/a", {"/a/x.clj", "/a/y.clj"}, "/a/y.clj"), entry(std::nullopt, {"/n.clj"})},
       false},
  };
  // A fresh TempDir per case keeps one case's file from being seen by the next.
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path path = dir.path() / "sessions.edn";
    // With no text the path is never made, which is the missing-file case.
    if (c.text) dir.write("sessions.edn", *c.text);
    const Loaded loaded = load_sessions(path);
    const std::string shown = c.text.value_or("(no file)");
    EXPECT_EQ(loaded.sessions, c.sessions) << shown;
    EXPECT_EQ(loaded.warning, c.warns ? std::optional<std::string>(UNREADABLE) : std::nullopt) << shown;
  }
}

// A folder where the file should be is reported as unreadable, not taken as a missing file.
TEST(LastSessionLoad, AFolderIsUnreadable) {
  TempDir dir;
  fs::create_directories(dir.path() / "sessions.edn");
  EXPECT_EQ(load_sessions(dir.path() / "sessions.edn").warning, UNREADABLE);
}

TEST(LastSessionRemember, NewestFirstOnePerRootAtMostTwenty) {
  std::vector<Entry> s;
  // Twenty-one distinct roots are each put in front of the last: the list stops at MAX_ENTRIES,
  // newest first, and the first root falls off the end.
  for (int i = 0; i < 21; ++i) s = remember(s, entry("/p" + std::to_string(i)));
  ASSERT_EQ(s.size(), MAX_ENTRIES);
  EXPECT_EQ(s.front().root, "/p20");
  EXPECT_EQ(s.back().root, "/p1");  // /p0, the oldest, dropped

  // Remembering a root that is already listed moves it to the front with its new tabs and removes
  // the old entry, so the size stays the same.
  s = remember(s, entry("/p5", {"/p5/a.clj"}, "/p5/a.clj"));
  ASSERT_EQ(s.size(), MAX_ENTRIES);
  EXPECT_EQ(s[0], entry("/p5", {"/p5/a.clj"}, "/p5/a.clj"));
  EXPECT_EQ(s[1].root, "/p20");
  EXPECT_EQ(std::count_if(s.begin(), s.end(), [](const Entry& e) { return e.root == "/p5"; }), 1);

  // Only one entry without a root is kept: the second replaces the first, and /p5 is right behind
  // it.
  s = remember(remember(s, entry(std::nullopt, {"/x.clj"})), entry(std::nullopt, {"/y.clj"}));
  EXPECT_EQ(s[0], entry(std::nullopt, {"/y.clj"}));
  EXPECT_EQ(s[1].root, "/p5");
}

// Asking with no root answers the newest entry, even when an entry without a root is further down;
// an empty list answers none.
TEST(LastSessionLookup, EntryForArrivalStepAndMissingLine) {
  const std::vector<Entry> s = {entry("/b", {"/b/1.clj"}), entry("/a", {"/a/1.clj"}), entry(std::nullopt)};
  EXPECT_EQ(entry_for(s, "/a"), s[1]);
  EXPECT_EQ(entry_for(s, "/c"), std::nullopt);
  EXPECT_EQ(entry_for(s, std::nullopt), s[0]);
  EXPECT_EQ(entry_for({}, std::nullopt), std::nullopt);

  // The first argument to arrival_step decides Swap on its own; only when it is false does the
  // second choose between Reopen and Keep.
  EXPECT_EQ(arrival_step(true, true), Step::Swap);
  EXPECT_EQ(arrival_step(true, false), Step::Swap);
  EXPECT_EQ(arrival_step(false, true), Step::Reopen);
  EXPECT_EQ(arrival_step(false, false), Step::Keep);

  // missing_line gives nothing for no names and one sentence naming a single file; for several
  // files it gives a count followed by the names.
  EXPECT_EQ(missing_line({}), std::nullopt);
  EXPECT_EQ(missing_line({"a.clj"}), "; Couldn't reopen a.clj from last time.\n");
  EXPECT_EQ(missing_line({"a.clj", "b.clj", "c.edn"}),
            "; Couldn't reopen 3 files from last time: a.clj, b.clj, c.edn.\n");
}

// Saving through a symlink writes the target and keeps the link. What load reads back equals what
// was saved, quotes inside names and an empty entry included, and the file must start with the
// version, with :sessions on the next line.
TEST(LastSessionSave, WritesWhatLoadReadsBackThroughALink) {
  TempDir dir;
  const fs::path target = dir.path() / "dotfiles" / "sessions.edn";
  const fs::path link = dir.path() / "config" / "sessions.edn";
  fs::create_directories(target.parent_path());
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
  const std::vector<Entry> s = {entry("/a", {"/a/x \"y\".clj", "/a/z.clj"}, "/a/z.clj"),
                                entry(std::nullopt, {}, std::nullopt)};
  ASSERT_EQ(save_sessions(link, s), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(load_sessions(link).sessions, s);
  EXPECT_EQ(slurp(target).rfind("{:version 1\n :sessions [", 0), 0u) << slurp(target);

  // File names that aren't UTF-8 are left out rather than written into a file nothing could read back.
  const std::vector<Entry> odd_names = {entry("/a", {"/a/\xff.clj", "/a/b.clj"}, "/a/\xff.clj"),
                                       entry("/r\xfe", {"/r.clj"})};
  // The tab whose name holds a byte that isn't UTF-8 is dropped, the active tab naming it becomes
  // none, and the entry whose root isn't UTF-8 is dropped as a whole; the rest reads without a
  // warning.
  ASSERT_EQ(save_sessions(link, odd_names), std::nullopt);
  const Loaded odd = load_sessions(link);
  EXPECT_EQ(odd.warning, std::nullopt);
  EXPECT_EQ(odd.sessions, std::vector<Entry>{entry("/a", {"/a/b.clj"})});

  // A missing folder is made; the list is kept to MAX_ENTRIES whatever the change answers.
  const fs::path fresh = dir.path() / "new" / "sessions.edn";
  // The "new" folder doesn't exist yet; the change answers MAX_ENTRIES + 3 copies, and only
  // MAX_ENTRIES are written.
  ASSERT_EQ(update_sessions(fresh,
                            [](std::vector<Entry>) { return std::vector<Entry>(MAX_ENTRIES + 3, entry("/a")); }),
            std::nullopt);
  EXPECT_EQ(load_sessions(fresh).sessions.size(), MAX_ENTRIES);
}

TEST(LastSessionSave, AFileThatCouldNotBeReadIsNeverOverwritten) {
  // Each case pairs a file's text with the reason the error must give.
  const std::pair<std::string, std::string> cases[] = {
      {"{:version 1 :sessions [", "it isn't valid EDN"},
      {"{:version 1 :sessions [\"\xff\"]}", "it isn't valid EDN"},
      {"(:version 1)", "it isn't a map"},
      {"{:version 1 :sessions {:root \"/a\"}}", "its :sessions isn't a list"},
      {"{:version 3 :sessions [] :later {:kept true}}", "it was written for another version of Orrery"},
  };
  for (const auto& [text, why] : cases) {
    TempDir dir;
    const fs::path path = dir.write("sessions.edn", text);
    // asked records whether the change ran; it must stay false, because the change should never
    // see entries from a file that didn't read.
    bool asked = false;
    EXPECT_EQ(update_sessions(path,
                              [&](std::vector<Entry> s) {
                                asked = true;
                                return remember(std::move(s), entry("/a"));
                              }),
              "couldn't save " + path.string() + ": " + why + ", so it was left as it is; fix or delete it");
    EXPECT_FALSE(asked) << text;
    // The bytes are compared with what was written, so even a reformatted file would count as
    // overwritten.
    EXPECT_EQ(slurp(path), text);
  }
}

// Each process remembers its own roots over and over, each time with a new tab, so a save that worked from a
// stale read would put back an older entry of the other's.
TEST(LastSessionSave, TwoProcessesUpdatingAtOnceKeepBothProjects) {
  TempDir dir;
  const fs::path path = dir.path() / "sessions.edn";
  constexpr int ROOTS = 5, ROUNDS = 40;
  auto tab = [](const std::string& root, int round) { return root + "/f" + std::to_string(round) + ".clj"; };
  // Each call forks. The parent gets the child's pid back at once, while the child runs ROUNDS
  // updates and ends with _exit, so it never returns into the test body. Its exit status says
  // whether any update failed.
  auto updater = [&](const std::string& prefix) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    int failures = 0;
    for (int round = 0; round < ROUNDS; ++round) {
      // Roots cycle through prefix0 to prefix4, so each root is remembered ROUNDS / ROOTS = 8
      // times, each time with a tab named after its round.
      const std::string root = prefix + std::to_string(round % ROOTS);
      if (update_sessions(path, [&](std::vector<Entry> s) {
            return remember(std::move(s), entry(root, {tab(root, round)}, tab(root, round)));
          }))
        ++failures;
    }
    ::_exit(failures == 0 ? 0 : 1);
  };
  const pid_t a = updater("/a"), b = updater("/b");
  for (pid_t pid : {a, b}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Loaded loaded = load_sessions(path);
  ASSERT_EQ(loaded.warning, std::nullopt);
  // The two processes have five roots each, ten entries in all, which is under MAX_ENTRIES, so
  // none may have been pushed out.
  EXPECT_EQ(loaded.sessions.size(), std::size_t(2 * ROOTS));
  for (const char* prefix : {"/a", "/b"}) {
    for (int k = 0; k < ROOTS; ++k) {
      const std::string root = prefix + std::to_string(k);
      // A root's last round is the largest round with round % ROOTS == k: for k = 0 that is 35,
      // and for k = 4 it is 39.
      const int last = ROUNDS - ROOTS + k;
      EXPECT_EQ(entry_for(loaded.sessions, root), entry(root, {tab(root, last)}, tab(root, last))) << slurp(path);
    }
  }
}

}  // namespace
}  // namespace orrery::project::last_session
