/*
 * Tests text_file. read_for_tab either loads a file as text, replacing invalid UTF-8, or refuses
 * it with a sentence. resolve_links follows symbolic links one at a time. save replaces a file
 * while keeping its mode, owner and links and cleaning up temporaries left by killed saves. The
 * helpers slurp, entries, mode_of and Umask read back what a save left on disk. The last test
 * kills a separate saver program at random moments and checks the file always holds one whole
 * text.
 */
#include "orrery/app/text_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace orrery::app::text_file {
namespace {

namespace fs = std::filesystem;
using orrery::testing::TempDir;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // This reads the whole file as bytes, with no newline translation; a missing file gives an empty
  // string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  // This lists only the direct entries of the folder, by name, in sorted order, so a test can
  // compare whole folder listings, hidden temporaries included.
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits.
  return st.st_mode & 07777;
}

// Sets the umask for one scope.
class Umask {
 public:
  // umask returns the previous mask, which the destructor puts back when the scope ends.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Each byte that cannot start or continue a valid UTF-8 character becomes one U+FFFD. "\xe9t\xe9"
// gives two replacements. The encoded surrogate ED A0 80 gives three, one per byte. Valid
// multibyte text and CRLF endings come back unchanged, and an empty file loads as empty text with
// no flag.
TEST(TextFileRead, LoadsTextAndReplacesInvalidUtf8) {
  struct Case {
    std::string bytes;
    std::string text;
    bool had_invalid;
  };
  const std::vector<Case> cases = {
      {"", "", false},
      {"(ns a)\r\n(def λ \"→ 🌍\")\n", "(ns a)\r\n(def λ \"→ 🌍\")\n", false},
      {"a\xff" "b\n", "a\uFFFD" "b\n", true},
      {"(def x \"\xe9t\xe9\")", "(def x \"\uFFFDt\uFFFD\")", true},
      {"ok\xed\xa0\x80", "ok\uFFFD\uFFFD\uFFFD", true},  // a UTF-16 surrogate is not a character
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Each case rewrites the same file, so one case's bytes never linger into the next.
    const auto path = dir.write("a.clj", c.bytes);
    const auto result = read_for_tab(path);
    // On a refusal the failure prints its message. std::get<Refused> is evaluated only when the
    // ASSERT fails, when the result does hold a Refused.
    ASSERT_TRUE(std::holds_alternative<Loaded>(result)) << std::get<Refused>(result).message;
    const auto& loaded = std::get<Loaded>(result);
    EXPECT_EQ(loaded.text, c.text) << c.bytes;
    EXPECT_EQ(loaded.had_invalid_utf8, c.had_invalid) << c.bytes;
  }
}

TEST(TextFileRead, RefusesWhatTheEditorCannotHold) {
  TempDir dir;
  const std::string nul(1, '\0');
  const auto lf = dir.write("lf.clj", "(ns a)\n(def b 1)\n(def" + nul + " c)\n");
  const auto crlf = dir.write("crlf.clj", "(ns a)\r\n(def b 1)\r\n(def" + nul + " c)\r\n");
  const auto first = dir.write("first.bin", nul + "\n\n");
  fs::create_directory(dir.path() / "src");
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto missing = dir.path() / "missing.clj";

  // A folder, a FIFO and a missing file each get a sentence of their own. Only the missing file's
  // sentence carries the system's error text.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {lf, lf.string() + " holds a NUL byte on line 3, which Orrery can't edit, so it wasn't opened."},
      {crlf, crlf.string() + " holds a NUL byte on line 3, which Orrery can't edit, so it wasn't opened."},
      {first, first.string() + " holds a NUL byte on line 1, which Orrery can't edit, so it wasn't opened."},
      {dir.path() / "src", (dir.path() / "src").string() + " is a folder, so it wasn't opened."},
      {fifo, fifo.string() + " isn't a regular file, so it wasn't opened."},
      {missing, "Couldn't open " + missing.string() + ": No such file or directory."},
  };
  for (const auto& [path, message] : cases) {
    const auto result = read_for_tab(path);
    ASSERT_TRUE(std::holds_alternative<Refused>(result)) << path;
    EXPECT_EQ(std::get<Refused>(result).message, message);
  }
}

TEST(TextFileResolve, FollowsLinksOneAtATime) {
  TempDir dir;
  const fs::path d = dir.path();
  const auto real = dir.write("src/real.clj", "x");
  fs::create_symlink(real, d / "absolute");
  fs::create_symlink("src/real.clj", d / "relative");
  // The stored target "../relative" counts from src, the link's own folder. The chain src/chain →
  // src/up → ../relative → relative → src/real.clj ends at the real file.
  fs::create_symlink("../relative", d / "src/up");  // counts from the link's own folder, not the first link's
  fs::create_symlink("up", d / "src/chain");
  fs::create_symlink("gone/new.clj", d / "src/dangling");

  // A dangling link resolves to the path it names, src/gone/new.clj, and a path that is no link
  // comes back as it was.
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {real, real},
      {d / "absolute", real},
      {d / "relative", d / "src/real.clj"},
      {d / "src/chain", d / "src/real.clj"},
      {d / "src/dangling", d / "src/gone/new.clj"},
      {d / "nothing.clj", d / "nothing.clj"},
  };
  // Results are compared after weakly_canonical, so a resolved path holding ".." or "." still
  // equals its plain form.
  for (const auto& [from, to] : cases) EXPECT_EQ(fs::weakly_canonical(resolve_links(from)), to) << from;

  fs::create_symlink("loop-b", d / "loop-a");
  fs::create_symlink("loop-a", d / "loop-b");
  // Two links pointing at each other never reach a file, and resolve_links throws
  // std::runtime_error for them.
  EXPECT_THROW(resolve_links(d / "loop-a"), std::runtime_error);
}

TEST(TextFileSave, NewFileGetsTheUmasksMode) {
  // A new file gets 0666 minus the umask: 022 gives 0644, 077 gives 0600 and 002 gives 0664.
  const std::vector<std::pair<mode_t, mode_t>> cases = {{022, 0644}, {077, 0600}, {002, 0664}};
  for (const auto& [mask, mode] : cases) {
    TempDir dir;
    const auto path = dir.path() / "new.clj";
    {
      Umask umask(mask);
      ASSERT_EQ(save(path, "(ns new)\n"), std::nullopt);
    }
    EXPECT_EQ(slurp(path), "(ns new)\n");
    EXPECT_EQ(mode_of(path), mode) << std::oct << mask;
    // Only the new file remains, so the save leaves no temporary behind.
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"new.clj"});
  }
}

TEST(TextFileSave, ReplacesTextAndKeepsTheMode) {
  // The old mode is kept whatever it is, executable 0755 and read-only 0444 among them.
  for (const mode_t mode : {0755, 0600, 0640, 0444}) {
    TempDir dir;
    // The old text is longer than the new one, so a leftover tail of old bytes would show up in
    // slurp.
    const auto path = dir.write("run.sh", "a much longer old text than the new one\n");
    fs::permissions(path, static_cast<fs::perms>(mode));
    ASSERT_EQ(save(path, "new\n"), std::nullopt);
    EXPECT_EQ(slurp(path), "new\n");
    EXPECT_EQ(mode_of(path), mode) << std::oct << mode;
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"run.sh"});
  }
}

TEST(TextFileSave, KeepsAnotherUsersOwnership) {
  // Only root can give the file to uid and gid 65534, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  TempDir dir;
  const auto path = dir.write("theirs.clj", "old\n");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(save(path, "new\n"), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(slurp(path), "new\n");
}

// A save through a link writes the file the link points to and leaves the link in place with the
// same stored target. For a dangling link the save creates src/new.clj and leaves real.clj as it
// was.
TEST(TextFileSave, ThroughALinkChangesTheTargetAndKeepsTheLink) {
  struct Case {
    std::string name;
    fs::path link_target;  // as stored in the link
    std::string written;   // the file, relative to the folder, that gets the text
  };
  const std::vector<Case> cases = {
      {"absolute", "", "src/real.clj"},  // empty: the real file's absolute path
      {"relative", "src/real.clj", "src/real.clj"},
      {"dangling", "src/new.clj", "src/new.clj"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto real = dir.write("src/real.clj", "old\n");
    const fs::path stored = c.link_target.empty() ? real : c.link_target;
    const auto link = dir.path() / "link.clj";
    fs::create_symlink(stored, link);

    ASSERT_EQ(save(link, "new\n"), std::nullopt) << c.name;
    EXPECT_TRUE(fs::is_symlink(link)) << c.name;
    EXPECT_EQ(fs::read_symlink(link), stored) << c.name;
    EXPECT_EQ(slurp(dir.path() / c.written), "new\n") << c.name;
    if (c.written != "src/real.clj") {
      EXPECT_EQ(slurp(real), "old\n") << c.name;
    }
    std::set<std::string> expected = {"real.clj"};
    expected.insert(fs::path(c.written).filename().string());
    // The src folder must hold only real.clj and the file that got the text, so no temporary is
    // left beside the target.
    EXPECT_EQ(entries(dir.path() / "src"), expected) << c.name;
  }
}

TEST(TextFileSave, ReadOnlyFolderReportsTheUsersPathAndLeavesTheFile) {
  TempDir dir;
  const auto ro = dir.path() / "ro";
  const auto real = dir.write("ro/a.clj", "old\n");
  const auto link = dir.path() / "link.clj";
  fs::create_symlink(real, link);
  fs::permissions(ro, fs::perms(0555));
  // Writing a probe into the 0555 folder shows whether this process ignores folder permissions, as
  // root does. In that case the test restores the mode and skips, since nothing would refuse the
  // save.
  const bool writable = std::ofstream(ro / "probe").good();
  if (writable) {
    fs::permissions(ro, fs::perms(0755));
    GTEST_SKIP() << "this process may write into a read-only folder (it runs as root), so nothing refuses the save";
  }
  // Both the real path and the link are refused with the path the caller gave. The file's text and
  // the folder's listing stay unchanged.
  for (const auto& path : {real, link}) {
    const auto error = save(path, "new\n");
    ASSERT_TRUE(error.has_value()) << path;
    // Through the link, the message names the link, not the folder the user never mentioned.
    EXPECT_EQ(*error, "Couldn't save " + path.string() + ": Permission denied.");
    EXPECT_EQ(slurp(real), "old\n");
    EXPECT_EQ(entries(ro), std::set<std::string>{"a.clj"});
  }
  // The write bit is put back so that TempDir can remove the folder afterwards.
  fs::permissions(ro, fs::perms(0755));
}

TEST(TextFileSave, RefusalsLeaveNoTemporaryFile) {
  TempDir dir;
  const fs::path d = dir.path();
  fs::create_directory(d / "src");
  fs::create_symlink("loop-b", d / "loop-a");
  fs::create_symlink("loop-a", d / "loop-b");
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  fs::create_symlink("src", d / "folder-link");

  // A folder, a link to a folder, a link loop, a FIFO and a file in a missing folder are each
  // refused with the reason after "Couldn't save <path>: ". No refusal may add an entry to either
  // folder.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {d / "src", "Is a directory"},
      {d / "folder-link", "Is a directory"},
      {d / "loop-a", "Too many levels of symbolic links"},
      {d / "pipe", "it isn't a regular file"},
      {d / "gone/a.clj", "No such file or directory"},
  };
  const auto before = entries(d);
  for (const auto& [path, reason] : cases) {
    EXPECT_EQ(save(path, "text"), "Couldn't save " + path.string() + ": " + reason + ".");
    EXPECT_EQ(entries(d), before) << path;
    EXPECT_TRUE(entries(d / "src").empty()) << path;
  }
}

// Temporaries that killed saves left beside a file go at its next save or open once they are a minute old; a
// fresh one (a save under way elsewhere), another file's, a link and a name off the pattern stay.
TEST(TextFileSave, StaleTemporariesOfTheFileGoOnItsNextSaveOrOpen) {
  // The same clean-up is checked twice, once through save and once through read_for_tab.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> entry_points = {
      {"save", [](const fs::path& f) { EXPECT_EQ(save(f, "(ns a)\n"), std::nullopt); }},
      {"open", [](const fs::path& f) { EXPECT_TRUE(std::holds_alternative<Loaded>(read_for_tab(f))); }},
  };
  for (const auto& [what, touch] : entry_points) {
    TempDir dir;
    const fs::path file = dir.write("a.clj", "(ns a)\n");
    const auto aged = [&](const std::string& name) {
      // Each aged entry gets 1000 bytes, and its access and change times are set 120 s back, past
      // the minute.
      const fs::path p = dir.write(name, std::string(1000, 'x'));
      const timespec old[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
      EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
    };
    // Only these two aged names, the file's own name behind a dot with ten hex digits after it,
    // are expected to go. The rest keep a longer or shorter tail, are fresh, belong to another
    // file or are a link.
    aged(".a.clj.0123456789");
    aged(".a.clj.fedcba9876");
    dir.write(".a.clj.00000fresh0", "x");  // off the pattern
    dir.write(".a.clj.0000000001", "a save under way");
    aged(".b.clj.0123456789");
    aged(".a.clj.01234567");
    fs::create_symlink("a.clj", dir.path() / ".a.clj.aaaaaaaaaa");
    touch(file);
    // The listing after touch must hold the file and each entry that should stay, and nothing
    // else.
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"a.clj", ".a.clj.00000fresh0", ".a.clj.0000000001",
                                                          ".b.clj.0123456789", ".a.clj.01234567",
                                                          ".a.clj.aaaaaaaaaa"}))
        << what;
  }
}

// A save killed at any moment leaves the file holding one whole text or the other. The saver is a process of its
// own, killed with SIGKILL at random moments once its saves are under way.
TEST(TextFileSave, AKilledSaveNeverLosesText) {
  TempDir dir;
  std::string a, b;
  // The two texts are at least 64 KiB and 100 KiB and differ in every line, so a file holding a
  // mix of them or a cut text equals neither.
  for (int i = 0; a.size() < 64 * 1024; ++i) a += "(def a-" + std::to_string(i) + " \"first text\")\n";
  for (int i = 0; b.size() < 100 * 1024; ++i) b += ";; second text, line " + std::to_string(i) + "\n";
  const auto a_file = dir.write("texts/a", a);
  const auto b_file = dir.write("texts/b", b);
  const auto work = dir.path() / "work";
  fs::create_directory(work);
  const auto target = dir.write("work/core.clj", a);

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 4000);
  // TEXT_FILE_SAVE_LOOP names the saver program. It gets the target, then the files holding the
  // two texts.
  std::string program = TEXT_FILE_SAVE_LOOP;
  std::vector<std::string> args = {program, target.string(), a_file.string(), b_file.string()};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  for (int round = 0; round < 200; ++round) {
    int ready[2];
    // The pipe is close-on-exec. The dup2 gives the saver its write end as standard output without
    // that flag, so only the saver holds it once the parent closes its own copy.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    ASSERT_EQ(spawned, 0) << program;

    char byte = 0;
    ssize_t n;
    // The read is retried when a signal interrupts it. One byte means the saver has started
    // saving, and end of file means it died first.
    do n = ::read(ready[0], &byte, 1);
    while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    if (n != 1) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      FAIL() << "the saver stopped before its first save (wait status " << status << ")";
    }
    // Each round kills the saver after a random 0 to 4 ms, and the 200 rounds land the kill at
    // many points of a save.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    // The saver is reaped before the file is read, so no write can still be under way.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    const std::string now = slurp(target);
    // After every kill the target must hold exactly one of the two texts.
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": the file holds " << now.size() << " bytes";
  }
  // After all rounds, any entry in the work folder other than core.clj must be hidden, starting
  // with '.'.
  for (const auto& name : entries(work)) {
    if (name != "core.clj") {
      EXPECT_EQ(name[0], '.') << name;
    }
  }
}

}  // namespace
}  // namespace orrery::app::text_file
