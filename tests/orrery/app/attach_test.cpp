// orrery-bin --mcp-attach as an agent runs it: a real process relaying its standard input and output to a window's
// listener (here one started in the test process, serving the real protocol).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orrery/app/line_input.hpp"
#include "orrery/app/process.hpp"
#include "orrery/mcp/listen.hpp"
#include "support/agent_listener.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace orrery::app {
namespace {

using testing::read_all;

namespace fs = std::filesystem;
using testing::ping_answer;
using testing::ping_line;
using testing::touch_call;

// A configuration folder (XDG_CONFIG_HOME) whose registry the bridge reads.
struct Config {
  testing::TempDir tmp{"orrery-attach"};
  fs::path settings = tmp.path() / "orrery" / "settings.edn";
  fs::path project = tmp.path() / "project";
  fs::path marker = tmp.path() / "marker";
  Config() { fs::create_directories(project); }

  std::shared_ptr<process::Process> attach(std::vector<std::string> args = {}) const {
    process::Options o;
    o.env["XDG_CONFIG_HOME"] = tmp.path().string();
    o.stdin_pipe = true;
    o.out = process::Output::pipe();
    o.err = process::Output::pipe();
    std::vector<std::string> argv{ORRERY_BIN, "--mcp-attach"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = process::spawn(argv, o);
    EXPECT_TRUE(p) << (p ? "" : p.failure().message);
    return p.value();
  }
  testing::Finished attach_without_input(std::vector<std::string> args = {}) const {
    std::vector<std::string> argv{ORRERY_BIN, "--mcp-attach"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_program(argv, {{"XDG_CONFIG_HOME", tmp.path().c_str()}});
  }
};

TEST(Attach, RelaysLinesBothWaysAndEndsWithItsInput) {
  Config c;
  auto window = testing::start_touch_listener(c.settings, c.project, c.marker);
  auto bridge = c.attach();
  LineInput out(bridge->stdout_fd());
  auto next = [&] {
    auto line = out.next();
    return line ? line->text : "(end)";
  };
  ASSERT_TRUE(bridge->write_stdin(ping_line(1) + "\n"));
  EXPECT_EQ(next(), ping_answer(1));
  ASSERT_TRUE(bridge->write_stdin(touch_call(2) + "\n"));
  EXPECT_EQ(next(), testing::touch_answer(2));
  EXPECT_TRUE(fs::exists(c.marker));
  // The last request comes with the end of input: its answer still arrives before the relay ends.
  ASSERT_TRUE(bridge->write_stdin(ping_line(3) + "\n"));
  bridge->close_stdin();
  EXPECT_EQ(next(), ping_answer(3));
  EXPECT_EQ(next(), "(end)");
  EXPECT_EQ(bridge->wait(), 0);
  EXPECT_EQ(read_all(bridge->stderr_fd()), "");

  // The window took the next agent after the first left.
  auto again = c.attach({c.project.string()});
  ASSERT_TRUE(again->write_stdin(ping_line(4) + "\n"));
  again->close_stdin();
  EXPECT_EQ(read_all(again->stdout_fd()), ping_answer(4) + "\n");
  EXPECT_EQ(again->wait(), 0);
}

TEST(Attach, EndsWhenTheWindowStopsListening) {
  Config c;
  auto window = testing::start_touch_listener(c.settings, c.project, c.marker);
  auto bridge = c.attach();
  LineInput out(bridge->stdout_fd());
  ASSERT_TRUE(bridge->write_stdin(ping_line(1) + "\n"));
  ASSERT_EQ(out.next()->text, ping_answer(1));
  window->stop();
  EXPECT_FALSE(out.next());
  EXPECT_EQ(bridge->wait(), 0) << "the agent's input is still open";
}

TEST(Attach, SaysWhyThereIsNoWindowToAttachTo) {
  Config c;
  auto none = c.attach_without_input();
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "orrery: no Orrery window is listening. Open one with :mcp-listen? true in settings.edn.\n");

  // A second window: another live process with an entry of its own.
  auto window = testing::start_touch_listener(c.settings, c.project, c.marker);
  auto other = process::spawn({"sleep", "60"});
  ASSERT_TRUE(other);
  mcp::listen::Entry e;
  e.dir = c.tmp.path() / "other";
  e.port = window->port();
  e.pid = other.value()->pid();
  e.start_time = *process::process_start_time(other.value()->pid());
  e.token = std::string(64, 'f');
  mcp::listen::write_entry(mcp::listen::registry_dir(c.settings), e);

  auto several = c.attach_without_input();
  EXPECT_EQ(several.exit_code, 1);
  EXPECT_EQ(several.out, "");
  EXPECT_EQ(several.err.rfind("orrery: several Orrery windows are listening, so name a directory: ", 0), 0u)
      << several.err;
  EXPECT_NE(several.err.find(c.project.string() + " (port " + std::to_string(window->port()) + ")"),
            std::string::npos);
  EXPECT_NE(several.err.find(e.dir->string() + " (port "), std::string::npos);

  auto elsewhere = c.attach_without_input({(c.tmp.path() / "nowhere").string()});
  EXPECT_EQ(elsewhere.exit_code, 1);
  EXPECT_EQ(elsewhere.err.rfind("orrery: no Orrery window has " + (c.tmp.path() / "nowhere").string() +
                                    " open. Open windows: ",
                                0),
            0u)
      << elsewhere.err;

  // Naming the folder picks the window; its input at an end at once ends the relay.
  auto named = c.attach_without_input({c.project.string()});
  EXPECT_EQ(named.exit_code, 0) << named.err;
  EXPECT_EQ(named.err, "");

  // A live window whose port takes no connection.
  Config lone;
  int closed_port = testing::start_touch_listener(lone.settings, lone.project, lone.marker)->port();
  e.port = closed_port;
  mcp::listen::write_entry(mcp::listen::registry_dir(lone.settings), e);
  auto refused = lone.attach_without_input();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "orrery: cannot connect to the window on port " + std::to_string(closed_port) +
                             ": Connection refused\n");
  other.value()->signal(SIGKILL);
}

}  // namespace
}  // namespace orrery::app
