/*
 * Tests the MCP window registry: reading a process's start time, writing and parsing one entry,
 * finding which entries in a registry folder are live, what housekeep deletes, refusing a folder
 * whose permissions, owner or link make it untrusted, and picking one entry among several. The
 * helpers build entries with a fixed token and spawn real child processes, one kept sleeping and
 * one already waited on, so liveness is judged against real pids and start times. The Registry
 * fixture seeds a folder with each kind of entry and file, and kills its sleeping child when it is
 * destroyed.
 */
#include "orrery/mcp/registry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <set>

#include "orrery/app/process.hpp"
#include "support/temp_dir.hpp"

namespace orrery::mcp::listen {
namespace {

namespace fs = std::filesystem;

// A 64-character token that parse_entry accepts; the bad cases below show that a three-character
// token and a 64-character token of 'g' are both refused.
const std::string TOKEN(64, 'a');

// Fills every field the parser requires. dir defaults to no folder, which entry_text writes as
// nil, and port 4000 is within the accepted range.
Entry entry_of(int64_t pid, int64_t start_time, std::optional<fs::path> dir = std::nullopt, int port = 4000) {
  Entry e;
  e.dir = std::move(dir);
  e.port = port;
  e.pid = pid;
  e.start_time = start_time;
  e.token = TOKEN;
  return e;
}

// value() assumes the test's own start time can always be read.
int64_t own_start() { return app::process::process_start_time(::getpid()).value(); }

// A process that lives as long as the test needs it.
std::shared_ptr<app::process::Process> sleeper() {
  // sleep 60 outlives any test here, so each caller must end it with SIGKILL, as ProcessStartTime
  // and ~Registry do.
  auto p = app::process::spawn({"sleep", "60"});
  EXPECT_TRUE(p) << (p ? "" : p.failure().message);
  return p.value();
}

// A pid whose process has ended.
int64_t dead_pid() {
  // Waiting on the child reaps it, so afterward its pid names no running process unless the system
  // hands that pid out again.
  auto p = app::process::spawn({"true"});
  EXPECT_TRUE(p);
  p.value()->wait();
  return p.value()->pid();
}

std::vector<int64_t> pids(const std::vector<Entry>& entries) {
  std::vector<int64_t> out;
  for (const Entry& e : entries) out.push_back(e.pid);
  return out;
}

TEST(ProcessStartTime, NamesALiveProcessAndNoDeadOne) {
  auto child = sleeper();
  auto own = app::process::process_start_time(::getpid());
  auto theirs = app::process::process_start_time(child->pid());
  ASSERT_TRUE(own && theirs);
  EXPECT_EQ(app::process::process_start_time(::getpid()), own) << "the same process, the same start time";
  // Start times compare as plain numbers, so a child spawned here cannot have a smaller one than
  // the test process.
  EXPECT_GE(*theirs, *own) << "a child starts after its parent";
  // dead_pid returns int64_t but process_start_time takes a pid_t, hence the cast.
  EXPECT_EQ(app::process::process_start_time(static_cast<pid_t>(dead_pid())), std::nullopt);
  child->signal(SIGKILL);
}

TEST(RegistryEntry, ReadsBackWhatItWritesAndRefusesAnythingElse) {
  // The folder has spaces and embedded quotes so the round trip shows that entry_text escapes
  // strings, and 65535 is the highest port that is accepted.
  Entry e = entry_of(42, 7, fs::path("/home/ada/a \"quoted\" folder"), 65535);
  auto back = parse_entry(entry_text(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->dir, e.dir);
  EXPECT_EQ(back->port, 65535);
  EXPECT_EQ(back->pid, 42);
  EXPECT_EQ(back->start_time, 7);
  EXPECT_EQ(back->token, TOKEN);
  // The exact text fixes the key order and the trailing newline, and shows that a missing dir is
  // written as nil rather than left out.
  EXPECT_EQ(entry_text(entry_of(42, 7)),
            "{:dir nil :port 4000 :pid 42 :start-time 7 :token \"" + TOKEN + "\"}\n");

  const std::string t = "\"" + TOKEN + "\"";
  // Each text breaks one rule: empty input, a vector instead of a map, no closing brace, port 0 or
  // 70000 out of range, a string pid, no start-time, a short token, a token of 'g' characters, a
  // relative dir, and a dir that is a number.
  const std::string bad[] = {
      "",
      "[1 2]",
      "{:port 4000 :pid 42 :start-time 7 :token " + t,                       // unbalanced
      "{:port 0 :pid 42 :start-time 7 :token " + t + "}",                    // no port
      "{:port 70000 :pid 42 :start-time 7 :token " + t + "}",
      "{:port 4000 :pid \"42\" :start-time 7 :token " + t + "}",
      "{:port 4000 :pid 42 :token " + t + "}",                               // no start time
      "{:port 4000 :pid 42 :start-time 7 :token \"abc\"}",                   // a secret too short to guess at
      "{:port 4000 :pid 42 :start-time 7 :token \"" + std::string(64, 'g') + "\"}",
      "{:port 4000 :pid 42 :start-time 7 :token " + t + " :dir \"relative/x\"}",
      "{:port 4000 :pid 42 :start-time 7 :token " + t + " :dir 3}",
  };
  for (const std::string& text : bad) EXPECT_FALSE(parse_entry(text)) << text;
}

// A registry with a live entry (a child of ours), our own pid with the wrong start time (as when a pid is reused),
// a dead process's entry, and files that are no entries.
struct Registry {
  // Members initialize in declaration order, so tmp exists before dir is built from it, and child
  // and dead exist before the constructor body writes entries with their pids.
  testing::TempDir tmp{"orrery-registry"};
  fs::path dir = tmp.path() / "mcp";
  std::shared_ptr<app::process::Process> child = sleeper();
  int64_t dead = dead_pid();

  Registry() {
    ensure_registry_dir(dir);
    // This is the only entry that pairs a live pid with its true start time, and the only one that
    // carries a dir, so the test can check that dir is read back.
    write_entry(dir, entry_of(child->pid(), *app::process::process_start_time(child->pid()), tmp.path()));
    // Our own pid is alive, but a start time one past the real one makes it look like a reused
    // pid, so this entry must not count as live.
    write_entry(dir, entry_of(::getpid(), own_start() + 1));
    write_entry(dir, entry_of(dead, 1));
    // These four files are not entries: a name without .edn, a dot-prefixed temporary name,
    // malformed text, and a well-formed entry stored under a pid other than the one it contains.
    tmp.write("mcp/notes.txt", "mine");
    tmp.write("mcp/.123.edn.Ab12Cd", "a temporary file");
    tmp.write("mcp/999999.edn", "{not edn");
    tmp.write("mcp/" + std::to_string(dead + 1) + ".edn", entry_text(entry_of(dead, 1)));  // names another pid
  }
  ~Registry() { child->signal(SIGKILL); }
};

TEST(WindowRegistry, OnlyExactlyNamedLiveProcessesCountAndHousekeepDeletesTheRest) {
  Registry r;
  auto live = live_entries(r.dir);
  // Of the three entries written, only the child's passes the pid and start-time check, and the
  // four other files are skipped.
  EXPECT_EQ(pids(live), std::vector<int64_t>{r.child->pid()});
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].path, entry_path(r.dir, r.child->pid()));
  EXPECT_EQ(live[0].dir, r.tmp.path());

  // housekeep deletes the entry for our own pid and the entry for the dead pid. It keeps every
  // file it does not take for an entry, including the malformed 999999.edn and the file whose name
  // and pid disagree.
  housekeep(r.dir);
  std::set<std::string> left;
  for (const auto& f : fs::directory_iterator(r.dir)) left.insert(f.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{std::to_string(r.child->pid()) + ".edn", "notes.txt", ".123.edn.Ab12Cd",
                                         "999999.edn", std::to_string(r.dead + 1) + ".edn"}));
}

TEST(WindowRegistry, AFolderOthersCanWriteOrOwnIsNotRead) {
  Registry r;
  ASSERT_EQ(live_entries(r.dir).size(), 1u);
  const fs::path settings = r.tmp.path() / "settings.edn";
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::function<void()> mend;
    const char* why;
  };
  // Modes 0777 and 0770 let others or the group write the folder. Each mend puts 0700 back so the
  // next case starts from a folder that can be read.
  std::vector<Case> cases = {
      {"writable by others", [&] { ::chmod(r.dir.c_str(), 0777); }, [&] { ::chmod(r.dir.c_str(), 0700); },
       "can be written by other users"},
      {"writable by the group", [&] { ::chmod(r.dir.c_str(), 0770); }, [&] { ::chmod(r.dir.c_str(), 0700); },
       "can be written by other users"},
  };
  // Changing a folder's owner needs root, so that case is added only when the effective uid is 0.
  // Its mend gives the folder back to uid 0.
  if (::geteuid() == 0) {
    cases.push_back({"owned by another user", [&] { ASSERT_EQ(::chown(r.dir.c_str(), 65534, 65534), 0); },
                     [&] { ASSERT_EQ(::chown(r.dir.c_str(), 0, 0), 0); }, "belongs to another user"});
  }
  // For each spoiled folder, reading, housekeeping and discovery must all refuse it. mend runs at
  // the end of each pass so the next case sees a healthy folder.
  for (const Case& c : cases) {
    c.spoil();
    EXPECT_TRUE(live_entries(r.dir).empty()) << c.what;
    housekeep(r.dir);
    // The dead entry, which housekeep deleted in the previous test, is still here, so housekeep
    // left the untrusted folder alone.
    EXPECT_TRUE(fs::exists(entry_path(r.dir, r.dead))) << c.what << ": housekeep stays out";
    Pick pick = discover(settings, std::nullopt);
    EXPECT_FALSE(pick.entry) << c.what;
    // The message names r.dir, so discover finds the registry folder from the settings path it is
    // given, here the mcp folder beside settings.edn.
    EXPECT_EQ(pick.error, "cannot read the window registry: " + r.dir.string() + " " + c.why +
                              ", so its entries are not trusted.")
        << c.what;
    c.mend();
  }

  // A link to a registry folder is not the folder itself.
  const fs::path linked = r.tmp.path() / "linked";
  fs::create_directories(linked);
  // linked/mcp is a symlink to the healthy folder, so this refusal rests only on the path being a
  // link.
  fs::create_directory_symlink(r.dir, linked / "mcp");
  EXPECT_TRUE(live_entries(linked / "mcp").empty());
  EXPECT_NE(discover(linked / "settings.edn", std::nullopt).error.find("is not a folder of its own"),
            std::string::npos);
  // Every case has been mended by now, so the same settings path finds the child's entry again.
  EXPECT_EQ(discover(settings, std::nullopt).entry->pid, r.child->pid()) << "mended, it is read again";
}

TEST(Discovery, PicksTheOnlyWindowOrTheOneWithTheFolder) {
  testing::TempDir tmp("orrery-discovery");
  const fs::path a = tmp.path() / "a";
  const fs::path b = tmp.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  fs::create_directory_symlink(a, tmp.path() / "link-to-a");
  // All file times are offsets from one now, so which entry is newer is fixed: newer_in_a is 1 s
  // old and in_a is 10 s old.
  const auto now = fs::file_time_type::clock::now();
  auto at = [&](Entry e, int seconds_ago) {
    e.file_mtime = now - std::chrono::seconds(seconds_ago);
    return e;
  };
  // pick_entry is given these entries directly, with no registry or liveness check, and the
  // distinct ports show which entry was picked.
  const Entry in_a = at(entry_of(1, 1, a, 5001), 10);
  const Entry newer_in_a = at(entry_of(2, 1, a, 5002), 1);
  const Entry in_b = at(entry_of(3, 1, b, 5003), 5);
  const Entry no_folder = at(entry_of(4, 1, std::nullopt, 5004), 5);
  const std::string none = "no Orrery window is listening. Open one with :mcp-listen? true in settings.edn.";

  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::optional<fs::path> dir;
    int port;  // of the pick; 0 for none
    std::string error;
  };
  // With no folder named, one entry is picked and two give an error that lists each as folder and
  // port. With a folder, the newest entry for it wins in either list order. b/../link-to-a
  // resolves to a, so folders are compared after links and dots are resolved.
  const Case cases[] = {
      {"none", {}, std::nullopt, 0, none},
      {"none with a folder", {}, a, 0, none},
      {"one", {in_b}, std::nullopt, 5003, ""},
      {"one without a folder", {no_folder}, std::nullopt, 5004, ""},
      {"two",
       {in_a, no_folder},
       std::nullopt,
       0,
       "several Orrery windows are listening, so name a directory: " + a.string() +
           " (port 5001), (no folder) (port 5004)"},
      {"by folder", {in_a, in_b}, b, 5003, ""},
      {"by folder, the newest", {in_a, newer_in_a, in_b}, a, 5002, ""},
      {"by folder, the newest listed last", {newer_in_a, in_a}, a, 5002, ""},
      {"by folder through a link and dots", {in_b, in_a}, tmp.path() / "b" / ".." / "link-to-a", 5001, ""},
      {"by folder, none has it",
       {in_a, no_folder},
       b,
       0,
       "no Orrery window has " + b.string() + " open. Open windows: " + a.string() +
           " (port 5001), (no folder) (port 5004)"},
  };
  for (const Case& c : cases) {
    Pick pick = pick_entry(c.entries, c.dir);
    // Port 0 stands for no pick, since every entry here has a nonzero port.
    EXPECT_EQ(pick.entry ? pick.entry->port : 0, c.port) << c.what;
    EXPECT_EQ(pick.error, c.error) << c.what;
  }
}

}  // namespace
}  // namespace orrery::mcp::listen
