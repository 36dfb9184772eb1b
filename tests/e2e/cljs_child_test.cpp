// The ClojureScript child against the stand-in Clojure CLI (tests/e2e/standins/clojure): the launch arguments, the
// ready line, each way a start fails, the tree kill, and a real JVM io-prepl reached through the ready line.
#include "orrery/nrepl/cljs_child.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "e2e/nrepl_peer.hpp"
#include "orrery/app/process.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "orrery/nrepl/cljs_node_files.hpp"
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

// A prepl connection to the child that keeps every reply's :val, in order.
struct Vals {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> vals;
  std::shared_ptr<prepl::Connection> conn;
  explicit Vals(int port) {
    conn = prepl::Connection::connect("127.0.0.1", port, [this](const kelp::Value& r) {
      std::lock_guard lock(m);
      if (const kelp::Value* v = kelp::get(r, kelp::keyword("val")); v && v->is(kelp::Kind::String))
        vals.emplace_back(kelp::str_view(*v));
      cv.notify_all();
    });
  }
  ~Vals() { conn->close(); }
  // Waits for n vals in all; the first n, or fewer when they didn't come within 30 s.
  std::vector<std::string> wait(size_t n) {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return vals.size() >= n; });
    return vals;
  }
};

// The launcher itself, on Debian's JVM with stand-ins for ClojureScript's namespaces: node is started on the patched
// script and found through its port file, the prepl answers, a line written to the child's input comes out of the
// private pipe, and the kill leaves neither node nor the launcher's folder behind.
TEST_F(CljsStandIn, TheLauncherServesAPreplAndRelaysInputIntoItsPipe) {
  if (auto missing = orrery::testing::NreplPeer::jvm_missing()) GTEST_SKIP() << *missing;
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  kelp::boot();
  Env mode("CLJ_STANDIN_MODE", "prepl");
  StartOptions o = options(60000ms);
  o.launcher = cljs_node_files::ensure_launcher(dir_.path() / "cache").string();
  auto started = start(o);
  ASSERT_TRUE(std::holds_alternative<Child>(started)) << std::get_if<Failed>(&started)->text;
  Child child = std::get<Child>(started);
  ASSERT_TRUE(child.stdin_path);
  const fs::path pipe = *child.stdin_path;
  struct stat st {};
  ASSERT_EQ(::stat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::stat(pipe.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the pipe's folder is the launcher's own";

  Vals replies(child.port);
  auto& conn = replies.conn;
  conn->send("(+ 1 2)");
  conn->send("(boolean (some #(.endsWith ^String (.orElse (.command (.info ^java.lang.ProcessHandle %)) \"\") \"node\") "
             "(iterator-seq (.iterator (.descendants (java.lang.ProcessHandle/current))))))");
  const std::vector<std::string> vals = replies.wait(2);
  ASSERT_EQ(vals.size(), 2u);
  EXPECT_EQ(vals[0], "3");
  EXPECT_EQ(vals[1], "true") << "node was started and reached through its port file";

  ASSERT_TRUE(child.proc->write_stdin("typed line\n"));
  const int fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string got;
  for (int i = 0; i < 250 && got.find('\n') == std::string::npos; ++i) {
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    else std::this_thread::sleep_for(20ms);
  }
  ::close(fd);
  EXPECT_EQ(got, "typed line\n");

  const pid_t pid = child.pid;
  kill(child);
  EXPECT_TRUE(gone_soon(pid));
  for (int i = 0; i < 150 && fs::exists(pipe.parent_path()); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(pipe.parent_path()));
  auto node_left = [] { return std::system("pgrep -f '^node .*node_repl.*\\.js' >/dev/null") == 0; };
  for (int i = 0; i < 150 && node_left(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(node_left()) << "node outlived the launcher";
}

// One HTTP exchange with 127.0.0.1:port: the whole answer, or "" when nothing answered.
std::string http(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

std::string post(int port, const std::string& body) {
  return http(port, "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The launcher's browser target, on Debian's JVM with stand-ins for ClojureScript's browser REPL: the HTTP port
// bound on loopback before the ready line, the page at / with Orrery's scripts for this session's tab and the
// stale page for another's, the keep-fresh ping answered with this launcher's generation, and a taken port.
TEST_F(CljsStandIn, TheLauncherServesTheBrowserPageProtocol) {
  if (auto missing = orrery::testing::NreplPeer::jvm_missing()) GTEST_SKIP() << *missing;
  kelp::boot();
  Env mode("CLJ_STANDIN_MODE", "prepl");
  StartOptions o = options(60000ms);
  o.launcher = cljs_node_files::ensure_launcher(dir_.path() / "cache").string();
  o.browser = true;
  o.page_token = "tok-1";
  o.http_port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return static_cast<int>(ntohs(a.sin_port));
  }();
  auto started = start(o);
  ASSERT_TRUE(std::holds_alternative<Child>(started)) << std::get_if<Failed>(&started)->text;
  Child child = std::get<Child>(started);
  EXPECT_EQ(child.url, "http://127.0.0.1:" + std::to_string(o.http_port));
  EXPECT_EQ(child.stdin_path, std::nullopt);

  // A port already taken ends a second launch with its own line.
  StartOptions again = o;
  EXPECT_TRUE(std::holds_alternative<HttpPortTaken>(start(again)));

  // The prepl's setup starts ClojureScript's HTTP server, on the socket bound before the ready line.
  Vals replies(child.port);
  auto& conn = replies.conn;
  conn->send("(+ 1 2)");
  ASSERT_FALSE(replies.wait(1).empty());
  EXPECT_EQ(replies.wait(1).front(), "3");

  const std::string stale = http(o.http_port, "GET /?t=another HTTP/1.1\r\n\r\n");
  EXPECT_NE(stale.find("This tab belongs to an older Orrery session."), std::string::npos) << stale;
  EXPECT_EQ(stale.find("<script"), std::string::npos) << "nothing pings, nothing reconnects";

  const std::string page = http(o.http_port, "GET /?t=tok-1 HTTP/1.1\r\n\r\n");
  EXPECT_NE(page.find("<script src=\"out/main.js\"></script><script>"), std::string::npos) << page;
  EXPECT_NE(page.find("__orreryConsole"), std::string::npos);
  EXPECT_NE(page.find("__orreryPing"), std::string::npos);
  EXPECT_NE(page.find(":gen 1}"), std::string::npos) << "the first page to connect";
  if (std::system("command -v node >/dev/null 2>&1") == 0) {
    // The scripts are JavaScript node can parse.
    const size_t from = page.find("<script>") + 8;
    const fs::path js = dir_.write("page.js", page.substr(from, page.find("</script>", from) - from));
    EXPECT_EQ(std::system(("node --check '" + js.string() + "'").c_str()), 0) << page;
  }
  const size_t gen_at = page.find("'orrery-gen:");
  ASSERT_NE(gen_at, std::string::npos);
  const std::string gen = page.substr(gen_at + 1, page.find('\'', gen_at + 1) - gen_at - 1);
  EXPECT_NE(http(o.http_port, "GET / HTTP/1.1\r\n\r\n").find(":gen 2}"), std::string::npos) << "no token: the page";

  const std::string ping = post(o.http_port, "{:type :orrery/ping}");
  EXPECT_TRUE(ping.starts_with("HTTP/1.1 200")) << ping;
  EXPECT_TRUE(ping.ends_with("\r\n\r\n" + gen)) << ping << "\n" << gen;
  // An evaluation waiting for the page's answer (its return-value function set, as the browser REPL sets it) fails
  // with the gone message when the current page says goodbye; a goodbye from an older page or another launcher
  // changes nothing.
  auto answered = [&](size_t n) { return replies.wait(n).size() >= n; };
  conn->send("(do (def answer (promise)) (swap! (:browser-state (:env @@#'orrery.cljs-node-launch/browser)) assoc "
             ":return-value-fn (fn [v] (deliver answer v))) :waiting)");
  ASSERT_TRUE(answered(2));
  auto bye = [&](const std::string& srv, int n) {
    return post(o.http_port, "{:type :orrery/bye :srv \"" + srv + "\" :gen " + std::to_string(n) + "}");
  };
  EXPECT_TRUE(bye(gen, 1).ends_with("ok")) << "an older page";
  EXPECT_TRUE(bye("orrery-gen:another", 2).ends_with("ok")) << "another launcher's page";
  conn->send("(realized? answer)");
  ASSERT_TRUE(answered(3));
  EXPECT_TRUE(bye(gen, 2).ends_with("ok"));
  conn->send("(deref answer 5000 :never)");
  ASSERT_TRUE(answered(4));
  {
    const std::vector<std::string> vals = replies.wait(4);
    EXPECT_EQ(vals[2], "false");
    EXPECT_EQ(vals[3], "\"{:status :error, :value \\\"the page is gone (its tab closed or left the page): reload "
                       "http://127.0.0.1:" + std::to_string(o.http_port) + "/?t=tok-1 and evaluate again\\\"}\"");
  }

  // The connection hand-out: a queued connection whose page went away is closed and skipped; with none left and the
  // page known to be gone, a page that comes back within the grace is used, and otherwise the evaluation fails with
  // the gone message instead of waiting until Stop. Each step is a pair of sockets made in the launcher's JVM.
  conn->send(R"((do
    (def hold (java.net.ServerSocket. 0 50 (java.net.InetAddress/getByName "127.0.0.1")))
    (defn page-side [] (let [c (java.net.Socket. "127.0.0.1" (.getLocalPort hold))] [c (.accept hold)]))
    (def gone (let [[c s] (page-side)] (.close c) s))
    (def live (second (page-side)))
    (reset! @#'orrery.cljs-node-launch/page-gone? false)
    (.offer cljs.repl.server/connq gone)
    (let [p (cljs.repl.server/connection)]
      [(.isClosed gone) (realized? p) (some? @cljs.repl.server/promised-conn)])))");
  ASSERT_TRUE(answered(5));
  conn->send(R"((do
    (reset! cljs.repl.server/promised-conn nil)
    (reset! @#'orrery.cljs-node-launch/page-gone? true)
    (future (Thread/sleep 300) (cljs.repl.server/set-connection live))
    (= live (deref (cljs.repl.server/connection) 5000 :none))))");
  conn->send(R"((do
    (def late (promise))
    (swap! (:browser-state (:env @@#'orrery.cljs-node-launch/browser)) assoc :return-value-fn #(deliver late %))
    (let [t (System/nanoTime) p (cljs.repl.server/connection)]
      [(instance? java.net.Socket (deref p 5000 :none)) (>= (- (System/nanoTime) t) 1500000000)
       (subs (deref late 0 "") 0 41)])))");
  ASSERT_TRUE(answered(7));
  {
    const std::vector<std::string> vals = replies.wait(7);
    EXPECT_EQ(vals[4], "[true false true]") << "the gone one closed; nothing else queued: it waits as before";
    EXPECT_EQ(vals[5], "true") << "a page back within the grace";
    EXPECT_EQ(vals[6], "[true true \"{:status :error, :value \\\"the page is gone\"]");
  }

  const pid_t pid = child.pid;
  kill(child);
  EXPECT_TRUE(gone_soon(pid));
}

// Without ClojureScript, or with one of another shape, the launcher ends with one line and status 2.
TEST_F(CljsStandIn, TheLauncherRefusesAClojureScriptItWasNotWrittenFor) {
  if (auto missing = orrery::testing::NreplPeer::jvm_missing()) GTEST_SKIP() << *missing;
  const std::string launcher = cljs_node_files::ensure_launcher(dir_.path() / "cache").string();
  // A ClojureScript whose create-socket takes other arguments.
  dir_.write("odd/cljs/repl/node.clj", "(ns cljs.repl.node)\n(defn repl-env [& _])\n(defn create-socket [opts] opts)\n");
  dir_.write("odd/cljs/core/server.clj", "(ns cljs.core.server)\n(defn io-prepl [& _])\n");
  struct Case {
    std::string classpath;
    std::string said;
  };
  for (const Case& c : std::vector<Case>{
           {"/usr/share/java/clojure.jar", "orrery: couldn't load cljs.core.server"},
           {"/usr/share/java/clojure.jar:" + (dir_.path() / "odd").string(),
            "orrery: cljs.repl.node/create-socket takes ([opts]) instead of 2 arguments"}}) {
    const std::string cmd = "java -cp '" + c.classpath + "' clojure.main -i '" + launcher +
                            "' -m orrery.cljs-node-launch < /dev/null 2>&1; echo \"exit $?\"";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    EXPECT_NE(out.find("; this ClojureScript version isn't supported\nexit 2\n"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace orrery::nrepl::cljs_child
