/*
 * Tests process::spawn and the Process handle it returns by starting real shell and system
 * programs. The cases cover exit codes, including 128 plus the signal for a killed child, and
 * stdin and stdout pipes. They also cover the working folder, environment edits, output sent to a
 * file, and spawn failures given as sentences. Other cases check signalling the child's process
 * group, the signal mask, descriptors and group the child starts with, and reaping a child whose
 * handle was dropped. spawn_ok, is_gone and becomes_gone are the helpers these tests share.
 */
#include "orrery/app/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"
#include "support/child_process.hpp"

namespace orrery::app::process {
namespace {

using testing::read_all;

using namespace std::chrono_literals;

// spawn returns a result that is either ok, holding the Process, or a failure with a message. A
// failed spawn records a non-fatal failure with that message and returns nullptr, so each caller
// follows with ASSERT_TRUE.
std::shared_ptr<Process> spawn_ok(const std::vector<std::string>& argv, Options options = {}) {
  auto spawned = spawn(argv, options);
  EXPECT_TRUE(spawned.ok()) << (spawned.ok() ? "" : spawned.failure().message);
  return spawned.ok() ? *spawned : nullptr;
}

// Running, or a zombie nobody reaps yet, counts as still there; gone means no such process.
bool is_gone(pid_t pid) {
  // This reads the whole /proc/<pid>/stat line; the text is empty when no such process exists.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return true;
  // The state letter comes two characters after the last ')', since the program name in
  // parentheses may itself hold ')' or spaces. In "123 (sh) Z ..." text[paren + 2] is 'Z'. A
  // missing entry or state Z returns true, and any other state false.
  auto paren = text.rfind(')');
  return paren != std::string::npos && text.size() > paren + 2 && text[paren + 2] == 'Z';
}

bool becomes_gone(pid_t pid) {
  // This polls up to 200 times at 25 ms, about five seconds, then gives the result of one last
  // check.
  for (int i = 0; i < 200 && !is_gone(pid); ++i) ::usleep(25000);
  return is_gone(pid);
}

// A child killed by a signal reports 128 plus the signal number; SIGKILL (9) gives 137 and SIGTERM
// (15) gives 143. Once wait_for has reaped the child, exit_code() gives the same value and
// signal_group fails.
TEST(Process, ExitCodes) {
  struct Case {
    std::string script;
    int code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 7", 7},
      {"kill -9 $$", 128 + SIGKILL},
      {"kill -TERM $$", 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    auto proc = spawn_ok({"/bin/sh", "-c", c.script});
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->wait_for(10s), c.code) << c.script;
    EXPECT_FALSE(proc->is_alive());
    EXPECT_EQ(proc->exit_code(), c.code);
    EXPECT_FALSE(proc->signal_group(SIGTERM)) << "a reaped child's group id is no longer ours to signal";
  }
}

TEST(Process, StdinPipeAndStdoutPipe) {
  Options options;
  options.stdin_pipe = true;
  options.out = Output::pipe();
  // With both pipes asked for, the test writes the child's input and reads its output through
  // stdin_fd and stdout_fd.
  auto proc = spawn_ok({"cat"}, options);  // a bare name is found on our PATH
  ASSERT_TRUE(proc);
  EXPECT_TRUE(proc->write_stdin("hello\n"));
  EXPECT_TRUE(proc->write_stdin("world\n"));
  // A 100 ms wait ends with no exit code while cat is still waiting on its open input.
  EXPECT_FALSE(proc->wait_for(100ms)) << "cat waits while we hold its input open";
  // Closing stdin gives cat end of input. read_all then reads until cat closes its output, and
  // only after that is the exit awaited.
  proc->close_stdin();
  EXPECT_EQ(read_all(proc->stdout_fd()), "hello\nworld\n");
  EXPECT_EQ(proc->wait_for(10s), 0);
  EXPECT_FALSE(proc->write_stdin("late")) << "the pipe is closed once the child has ended";
}

// The stdin pipe is closed once the child ends, even if the test never closed it, so a later write
// reports failure.
TEST(Process, StdinPipeIsClosedWhenTheChildEnds) {
  Options options;
  options.stdin_pipe = true;
  auto proc = spawn_ok({"/bin/sh", "-c", "exit 0"}, options);
  ASSERT_TRUE(proc);
  ASSERT_EQ(proc->wait_for(10s), 0);
  EXPECT_FALSE(proc->write_stdin("x"));
}

TEST(Process, WorkingFolderEnvironmentAndFileOutput) {
  orrery::testing::TempDir dir;
  ::setenv("ORRERY_PROCESS_TEST_DROP", "dropped", 1);
  Options options;
  options.cwd = dir.path();
  // options.env maps names to optional values: a value sets the variable, and std::nullopt drops
  // one the child would inherit. The shell's ${VAR-unset} prints "unset" only when the variable is
  // absent.
  options.env["ORRERY_PROCESS_TEST_SET"] = "set";
  options.env["ORRERY_PROCESS_TEST_DROP"] = std::nullopt;
  auto log = dir.path() / "out.log";
  options.out = Output::to_file(log);
  // Both streams go to the same file. The expected text then holds the pwd line, the echo line and
  // "err" in the order the script wrote them.
  options.err = Output::to_file(log);
  auto proc = spawn_ok({"/bin/sh", "-c",
                        "pwd; echo \"[$ORRERY_PROCESS_TEST_SET][${ORRERY_PROCESS_TEST_DROP-unset}]\"; echo err >&2"},
                       options);
  ::unsetenv("ORRERY_PROCESS_TEST_DROP");
  ASSERT_TRUE(proc);
  ASSERT_EQ(proc->wait_for(10s), 0);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), dir.path().string() + "\n[set][unset]\nerr\n");
}

// Each refused spawn must carry a message containing the given part. The cases are an empty argv,
// a relative working folder, a missing one and one that is a file. The last two are an absolute
// program that does not exist and a bare name not found on PATH. An empty cwd takes no part in the
// check.
TEST(Process, SpawnErrorsAreSentences) {
  orrery::testing::TempDir dir;
  dir.write("file", "");
  struct Case {
    std::vector<std::string> argv;
    std::filesystem::path cwd;
    std::string says;
  } cases[] = {
      {{}, "", "no program was given to start"},
      {{"/bin/true"}, "relative/dir", "is not an absolute path"},
      {{"/bin/true"}, dir.path() / "missing", "can't be used: No such file or directory"},
      {{"/bin/true"}, dir.path() / "file", "is not a folder"},
      {{"/no/such/program"}, "", "couldn't start /no/such/program: No such file or directory"},
      {{"orrery-no-such-program-anywhere"}, "", "couldn't start orrery-no-such-program-anywhere"},
  };
  for (const auto& c : cases) {
    Options options;
    options.cwd = c.cwd;
    auto spawned = spawn(c.argv, options);
    ASSERT_FALSE(spawned.ok()) << c.says;
    EXPECT_NE(spawned.failure().message.find(c.says), std::string::npos) << spawned.failure().message;
  }
}

TEST(Process, GroupSignalEndsWhatTheChildStarted) {
  Options options;
  options.out = Output::pipe();
  // The shell starts sleep in the background, prints its pid and waits, so the sleep is a
  // grandchild in the shell's process group.
  auto proc = spawn_ok({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, options);
  ASSERT_TRUE(proc);
  std::string line;
  char c;
  while (::read(proc->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  pid_t grandchild = std::stoi(line);
  // A SIGTERM sent to the group reaches both the shell and the sleep. The shell ends with 128 + 15
  // = 143, and the sleep must also end within becomes_gone's five seconds.
  EXPECT_TRUE(proc->signal_group(SIGTERM));
  EXPECT_EQ(proc->wait_for(10s), 128 + SIGTERM);
  EXPECT_TRUE(becomes_gone(grandchild));
}

// The child starts clean: no signal blocked or ignored (we ignore SIGPIPE; the calling thread may block some), no
// descriptor of ours but its three streams, and a process group of its own.
TEST(Process, ChildStartsWithCleanSignalsDescriptorsAndItsOwnGroup) {
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // SIGUSR1 is blocked in this thread only around the spawn and restored right after. A non-empty
  // SigBlk in the child would show that the mask was inherited.
  pthread_sigmask(SIG_BLOCK, &usr1, &old);
  int leaked = ::dup2(::open("/dev/null", O_RDONLY), 100);  // not close-on-exec, as careless code would open it
  Options options;
  options.out = Output::pipe();
  // The script prints the SigBlk and SigIgn lines of the shell's own status, lists the shell's
  // open descriptors, and prints its process group id.
  auto proc = spawn_ok({"/bin/sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/$$/fd; ps -o pgid= -p $$"},
                       options);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);
  ASSERT_TRUE(proc);
  std::string out = read_all(proc->stdout_fd());
  EXPECT_EQ(proc->wait_for(10s), 0);
  // The blocked mask must be all zero even though SIGUSR1 was blocked in the spawning thread.
  EXPECT_NE(out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out;
  // Standard signals (1-31) only: glibc's spawn keeps its own internal real-time signals ignored.
  auto ign = out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << out;
  // The 16 hex digits after "SigIgn:\t" (8 characters) are parsed. The mask 0x7fffffff keeps bits
  // 0 to 30, which are signals 1 to 31, so real-time signals are not checked. SIGPIPE, bit 12,
  // must be clear in the child.
  EXPECT_EQ(std::stoull(out.substr(ign + 8, 16), nullptr, 16) & 0x7fffffffull, 0u) << "SIGPIPE stays ignored: " << out;
  // Descriptor 100 must not appear as a line of the child's descriptor listing.
  EXPECT_EQ(out.find("\n100\n"), std::string::npos) << out;
  // The group id printed by ps must contain the child's pid, so the child leads a group of its
  // own.
  EXPECT_NE(out.find(std::to_string(proc->pid())), std::string::npos) << "its group id is its own pid: " << out;
}

TEST(Process, ChildrenAreReapedWithoutAWait) {
  pid_t pid;
  {
    // The handle is dropped inside this scope while the child may still run, and nothing calls
    // wait_for.
    auto proc = spawn_ok({"/bin/sh", "-c", "exit 0"});
    ASSERT_TRUE(proc);
    pid = proc->pid();
  }  // dropped while running: the reaper still reaps it
  // Reaped, not a zombie: the /proc entry itself goes.
  auto entry = "/proc/" + std::to_string(pid);
  // This polls for up to five seconds for the /proc entry to vanish; a zombie would keep it.
  for (int i = 0; i < 200 && std::filesystem::exists(entry); ++i) ::usleep(25000);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

}  // namespace
}  // namespace orrery::app::process
