// The ClojureScript child against the stand-in Clojure CLI (tests/e2e/standins/clojure): the launch arguments, the
// ready line, each way a start fails, the tree kill, and a real JVM io-prepl reached through the ready line.
#include "orrery/nrepl/cljs_child.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "e2e/nrepl_peer.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "orrery/nrepl/cljs_node_text.hpp"
#include "orrery/nrepl/prepl.hpp"
#include "support/temp_dir.hpp"

namespace orrery::nrepl::cljs_child {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string STANDIN = std::string(ORRERY_SOURCE_DIR) + "/tests/e2e/standins/clojure";

struct Env {
  std::string name;
  Env(std::string n, const std::string& v) : name(std::move(n)) { ::setenv(name.c_str(), v.c_str(), 1); }
  ~Env() { ::unsetenv(name.c_str()); }
};

bool gone_soon(pid_t pid) {
  for (int i = 0; i < 150 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  return ::kill(pid, 0) != 0;
}

TEST(CljsChild, LaunchArgumentsAndReadyLines) {
  auto exists = [](const std::string& p) { return p == "/usr/bin/clojure" || p == "/opt/clj"; };
  EXPECT_EQ(find_clojure({{"ORRERY_CLOJURE", "/opt/clj"}}, {"/usr/bin"}, exists), "/opt/clj");
  EXPECT_EQ(find_clojure({{"ORRERY_CLOJURE", "/nope"}}, {"/usr/bin"}, exists), std::nullopt);
  EXPECT_EQ(find_clojure({}, {"/bin", "/usr/bin"}, exists), "/usr/bin/clojure");
  EXPECT_EQ(find_clojure({}, {"relative"}, [](const std::string&) { return true; }), std::nullopt);

  EXPECT_TRUE(needs_cljs_dep(std::nullopt));
  EXPECT_TRUE(needs_cljs_dep("{:deps {org.clojure/clojure {:mvn/version \"1.11.1\"}}}"));
  EXPECT_TRUE(needs_cljs_dep("{:deps"));
  EXPECT_FALSE(needs_cljs_dep("{:deps {org.clojure/clojurescript {:mvn/version \"1.11.132\"}}}"));

  EXPECT_EQ(launch_args({"/c", "/l.clj", true}),
            (std::vector<std::string>{"/c", "-Sdeps", std::string(CLJS_DEPS), "-M", "-i", "/l.clj", "-m",
                                      "orrery.cljs-node-launch"}));
  EXPECT_EQ(launch_args({"/c", "/l.clj", false, true, 9630, false, "tok"}),
            (std::vector<std::string>{"/c", "-M", "-i", "/l.clj", "-m", "orrery.cljs-node-launch", "browser", "9630",
                                      "no-console", "token:tok"}));
  EXPECT_EQ(page_url(9630, "tok"), "http://127.0.0.1:9630/?t=tok");

  const std::string log = "Compiling...\norrery-cljs-prepl 111 stdin:none\nagain\norrery-cljs-prepl 222 stdin:/tmp/x/input\n";
  EXPECT_EQ(ready_port(log), 222);
  EXPECT_EQ(ready_stdin(log), "/tmp/x/input");
  EXPECT_EQ(ready_url("orrery-cljs-prepl 7 http://127.0.0.1:9630\n"), "http://127.0.0.1:9630");
  EXPECT_EQ(ready_port("nothing yet"), std::nullopt);
  EXPECT_TRUE(port_taken("orrery-cljs-http-port-taken 9630\n"));
  EXPECT_FALSE(port_taken("WARNING: java.net.BindException in orrery-cljs-http-port-taken-ish text"));
}

class CljsStandIn : public ::testing::Test {
 protected:
  orrery::testing::TempDir dir_{"cljs-child"};
  fs::path args_ = dir_.path() / "args";
  Env args_env_{"CLJ_STANDIN_ARGS", args_.string()};

  StartOptions options(std::chrono::milliseconds timeout = 15000ms) {
    StartOptions o;
    o.clojure = STANDIN;
    o.launcher = (dir_.path() / "orrery" / "cljs_node_launch.clj").string();
    o.timeout = timeout;
    return o;
  }
};

TEST_F(CljsStandIn, StartsReadsTheReadyLineAndKillsTheWholeTree) {
  Env mode("CLJ_STANDIN_MODE", "grandchild");
  auto started = start(options());
  ASSERT_TRUE(std::holds_alternative<Child>(started));
  Child child = std::get<Child>(started);
  EXPECT_EQ(child.port, 45678);
  EXPECT_EQ(child.stdin_path, std::nullopt);
  EXPECT_TRUE(child.run_dir.filename().string().starts_with("orrery-cljs-run-"));
  std::ifstream a(args_);
  std::string first;
  std::getline(a, first);
  EXPECT_EQ(first, "-Sdeps") << "no project, so ClojureScript comes as a dependency";
  pid_t grandchild = 0;
  std::ifstream(args_.string() + ".grandchild") >> grandchild;
  const pid_t pid = child.pid;
  const fs::path run = child.run_dir;
  kill(child);
  EXPECT_TRUE(gone_soon(pid));
  EXPECT_TRUE(gone_soon(grandchild));
  EXPECT_FALSE(fs::exists(run));
  kill(child);
}

TEST_F(CljsStandIn, AChildThatIgnoresTermIsForced) {
  Env mode("CLJ_STANDIN_MODE", "ignore-term");
  auto started = start(options());
  ASSERT_TRUE(std::holds_alternative<Child>(started));
  Child child = std::get<Child>(started);
  const pid_t pid = child.pid;
  kill(child);
  EXPECT_TRUE(gone_soon(pid));
}

TEST_F(CljsStandIn, EachWayAStartFailsHasItsAnswer) {
  {
    Env mode("CLJ_STANDIN_MODE", "port-taken");
    StartOptions o = options();
    o.browser = true;
    o.http_port = 9630;
    EXPECT_TRUE(std::holds_alternative<HttpPortTaken>(start(o)));
  }
  {
    Env mode("CLJ_STANDIN_MODE", "exit");
    auto started = start(options());
    ASSERT_TRUE(std::holds_alternative<Failed>(started));
    const Failed& f = std::get<Failed>(started);
    EXPECT_TRUE(f.text.starts_with("clojure exited (exit 4): compile line 3\n")) << f.text;
    ASSERT_TRUE(f.log);
    EXPECT_NE(f.text.find(". The log: " + f.log->string()), std::string::npos);
    EXPECT_TRUE(fs::exists(*f.log)) << "the log named in the sentence is kept";
  }
  {
    // Debian's clojure is the plain clojure.main wrapper, not the Clojure CLI.
    Env mode("CLJ_STANDIN_MODE", "wrapper");
    auto started = start(options());
    ASSERT_TRUE(std::holds_alternative<Failed>(started));
    EXPECT_EQ("; " + std::get<Failed>(started).text, std::string(cljs_node_text::NO_CLOJURE));
  }
  {
    Env mode("CLJ_STANDIN_MODE", "ready");
    StartOptions o = options();
    o.cancelled = [] { return true; };
    EXPECT_TRUE(std::holds_alternative<Cancelled>(start(o)));
  }
}

TEST_F(CljsStandIn, TheReadyLineLeadsToARealPrepl) {
  if (auto missing = orrery::testing::NreplPeer::jvm_missing()) GTEST_SKIP() << *missing;
  kelp::boot();
  Env mode("CLJ_STANDIN_MODE", "prepl");
  auto started = start(options(60000ms));
  ASSERT_TRUE(std::holds_alternative<Child>(started));
  Child child = std::get<Child>(started);
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> vals;
  auto conn = prepl::Connection::connect("127.0.0.1", child.port, [&](const kelp::Value& r) {
    std::lock_guard lock(m);
    if (const kelp::Value* v = kelp::get(r, kelp::keyword("val")); v && v->is(kelp::Kind::String))
      vals.emplace_back(kelp::str_view(*v));
    cv.notify_all();
  });
  conn->send("(+ 1 2)");
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !vals.empty(); }));
    EXPECT_EQ(vals.front(), "3");
  }
  const pid_t pid = child.pid;
  kill(child);
  EXPECT_TRUE(gone_soon(pid));
  conn->close();
}

}  // namespace
}  // namespace orrery::nrepl::cljs_child
