// The ClojureScript-on-node evaluator against the stand-in Clojure CLI in its prepl mode (a real JVM io-prepl
// speaking the launcher's line-EDN protocol): the start, values, streamed output, output after an evaluation ended,
// errors, code that would swallow the sentinel, entries in the buffer's namespace, and Stop that restarts.
#include "orrery/nrepl/cljs_node.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "e2e/nrepl_peer.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "orrery/mcp/tools.hpp"
#include "orrery/nrepl/cljs_node_files.hpp"
#include "orrery/nrepl/cljs_node_text.hpp"
#include "support/agent_eval.hpp"
#include "support/eval_outcome.hpp"
#include "support/settle.hpp"
#include "support/temp_dir.hpp"

namespace orrery::nrepl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Env {
  std::string name;
  Env(std::string n, const std::string& v) : name(std::move(n)) { ::setenv(name.c_str(), v.c_str(), 1); }
  ~Env() { ::unsetenv(name.c_str()); }
};

// Starts an evaluation that sleeps, Stops it, and answers what it printed (once it ended as interrupted).
std::string stop_during_sleep(const std::shared_ptr<CljsNode>& ev) {
  testing::EvalOutcome slow;
  auto stopped = slow.done.get_future();
  EXPECT_EQ(ev->eval("(Thread/sleep 30000)", slow.options()), std::nullopt);
  std::this_thread::sleep_for(300ms);
  ev->interrupt();
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stopped.get().status, eval::Status::Interrupted);
  std::this_thread::sleep_for(50ms);
  return slow.output();
}

class CljsNodeEval : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = testing::NreplPeer::jvm_missing()) GTEST_SKIP() << *missing;
    kelp::boot();
  }
  testing::TempDir dir_{"cljs-node"};
  Env mode_{"CLJ_STANDIN_MODE", "prepl"};

  std::shared_ptr<CljsNode> make(std::optional<std::string> clojure = std::string(ORRERY_SOURCE_DIR) +
                                                                      "/tests/e2e/standins/clojure") {
    eval::dialect::Selection sel;
    sel.runtime = eval::dialect::Runtime::Launch;
    CljsNode::Hooks hooks;
    hooks.find_clojure = [clojure] { return clojure; };
    hooks.ensure_launcher = [this] { return cljs_node_files::ensure_launcher(dir_.path() / "cache").string(); };
    return make_cljs_node(sel, hooks);
  }
  struct Ran {
    eval::Result result;
    std::string out;
  };
  static Ran run(const std::shared_ptr<CljsNode>& ev, const std::string& code, std::optional<std::string> ns_source = {}) {
    testing::EvalOutcome o;
    eval::evaluator::EvalOptions opts = o.options();
    opts.ns_source = ns_source;
    auto f = o.done.get_future();
    EXPECT_EQ(ev->eval(code, opts), std::nullopt);
    if (f.wait_for(60s) != std::future_status::ready) return {eval::Result{}, "timed out: " + o.output()};
    Ran r{f.get(), ""};
    std::this_thread::sleep_for(20ms);
    r.out = o.output();
    return r;
  }
};

TEST_F(CljsNodeEval, StartsEvaluatesStreamsAndStopRestarts) {
  auto ev = make();
  // Code that would swallow the sentinel is refused before anything starts.
  Ran refused = run(ev, "(str \"open");
  EXPECT_EQ(refused.result.error_text, "Error: EOF while reading string");
  EXPECT_EQ(ev->child_pid(), std::nullopt);

  Ran first = run(ev, "(+ 1 2)");
  EXPECT_EQ(first.result.printed, "3") << first.out << first.result.text << first.result.error_text.value_or("");
  EXPECT_NE(first.out.find("; Starting ClojureScript (node)..."), std::string::npos) << first.out;

  Ran printed = run(ev, "(println :hi) (+ 2 2)");
  EXPECT_EQ(printed.result.printed, "4");
  EXPECT_NE(printed.out.find(":hi\n"), std::string::npos) << printed.out;

  Ran bad = run(ev, "(/ 1 0)");
  EXPECT_EQ(bad.result.status, eval::Status::Error);
  EXPECT_EQ(bad.result.error_text, "Error: Divide by zero");

  // An entry runs in its buffer's namespace and leaves the prompt where it was.
  const std::string prompt = ev->prompt_ns();
  Ran entry = run(ev, "(clojure.core/str clojure.core/*ns*)", "(ns app.core)\n");
  EXPECT_EQ(entry.result.printed, "\"app.core\"");
  EXPECT_EQ(ev->prompt_ns(), prompt);

  // Output printed after an evaluation ended (a timer) still reaches the console.
  testing::EvalOutcome later;
  auto done = later.done.get_future();
  ASSERT_EQ(ev->eval("(clojure.core/future (Thread/sleep 300) (clojure.core/println :later)) :now", later.options()),
            std::nullopt);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  for (int i = 0; i < 100 && later.output().find(":later") == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(later.output().find(":later"), std::string::npos) << later.output();

  // Stop: the child and its tree go, and the next evaluation starts a fresh one.
  const pid_t pid = *ev->child_pid();
  const std::string said = stop_during_sleep(ev);
  EXPECT_NE(said.find(std::string(cljs_node_text::STOPPED)), std::string::npos) << said;
  for (int i = 0; i < 250 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(pid, 0), 0) << "the child outlived Stop";
  Ran again = run(ev, "(+ 1 1)");
  EXPECT_EQ(again.result.printed, "2") << again.out << again.result.text;
  EXPECT_NE(again.out.find("; Starting ClojureScript (node)..."), std::string::npos);
  testing::stop_and_settle(ev);
}

TEST_F(CljsNodeEval, WithoutTheClojureCliItSaysHowToGetIt) {
  auto ev = make(std::nullopt);
  Ran r = run(ev, "(+ 1 2)");
  EXPECT_EQ(r.result.text, std::string(cljs_node_text::NO_CLOJURE));
}

// read-line's half in Orrery: a line typed goes to the launcher, which relays it into the pipe, only while a read
// waits; a second quick Return is dropped, and end of input answers one read. The JVM stand-in has no node to run
// Orrery's read-line, so the session says so, and the test's own reader (JVM code reading the launcher's pipe and
// printing the same markers) plays node's part.
TEST_F(CljsNodeEval, ALineTypedReachesTheWaitingReadOnlyOnce) {
  auto ev = make();
  Ran first = run(ev, "(+ 1 1)");
  ASSERT_EQ(first.result.printed, "2") << first.out;
  EXPECT_NE(first.out.find(std::string(cljs_node_text::READ_LINE_UNAVAILABLE)), std::string::npos) << first.out;
  EXPECT_FALSE(ev->is_waiting_for_input());

  testing::EvalOutcome reads;
  auto done = reads.done.get_future();
  const std::string code =
      "(letfn [(rl [] (binding [*out* *err*] (println \"\\u0001orrery:need-input\\u0001\"))"
      "  (let [l (with-open [r (clojure.java.io/reader (str (orrery.cljs-node-launch/work-dir) \"/input\"))]"
      "            (.readLine ^java.io.BufferedReader r))]"
      "    (binding [*out* *err*] (println \"\\u0001orrery:got-input\\u0001\"))"
      "    (when-not (= l \"\\u0001orrery:eof\\u0001\") l)))]"
      "  (binding [*out* *err*] (println \"err text\"))"
      "  [(rl) (rl)])";
  ASSERT_EQ(ev->eval(code, reads.options()), std::nullopt);
  auto wait_until = [&](bool waiting) {
    for (int i = 0; i < 500 && ev->is_waiting_for_input() != waiting; ++i) std::this_thread::sleep_for(10ms);
    return ev->is_waiting_for_input() == waiting;
  };
  ASSERT_TRUE(wait_until(true));
  ev->send_input("first\nignored");
  ev->send_input("dropped: no read waits for it");
  ASSERT_TRUE(wait_until(false) && wait_until(true));
  ev->send_eof();
  ev->send_eof();  // a second quick Ctrl+D has no read to end
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(done.get().printed, "[\"first\" nil]") << reads.output();
  EXPECT_EQ(reads.output(), "err text\n") << "the markers never reach the console";
  EXPECT_EQ(reads.waits, (std::vector<bool>{true, false, true, false}));

  // Nothing was left in the pipe for a later read.
  Ran later = run(ev, code.substr(0, code.find("(binding [*out* *err*] (println \"err text\"))")) + "(future (Thread/sleep 300) (clojure.core/spit (str (orrery.cljs-node-launch/work-dir) \"/input\") \"fresh\\n\")) (rl))");
  EXPECT_EQ(later.result.printed, "\"fresh\"") << later.out << later.result.error_text.value_or("");
  testing::stop_and_settle(ev);
}

// Docs and the compiler's names, asked only while the child is idle; a doc lookup that times out leaves its
// sentinel draining, so its late (failing) answer is never taken for the next evaluation's.
TEST_F(CljsNodeEval, DocsAndNamesComeFromTheIdleChild) {
  auto ev = make();
  auto full_doc = [&](std::string_view sym) {
    std::promise<kelp::Value> p;
    auto f = p.get_future();
    ev->full_doc(sym, "", [&p](const kelp::Value& v) { p.set_value(v); });
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    return kelp::pr_str(f.get());
  };
  EXPECT_EQ(full_doc("map"), "{:status :sentence, :text \"" + std::string(cljs_node_text::DOCS_NOT_RUNNING) + "\"}");
  EXPECT_EQ(kelp::pr_str(ev->lookup("map", 0)),
            "{:status :message, :symbol \"map\", :doc \"" + std::string(cljs_node_text::DOCS_NOT_RUNNING) + "\"}");

  ASSERT_EQ(run(ev, "(def my-thing 1)").result.status, eval::Status::Ok);
  const kelp::Value doc = ev->lookup("map", 0);
  const kelp::Value* text = kelp::get(doc, kelp::keyword("doc"));
  ASSERT_TRUE(text && text->is(kelp::Kind::String)) << kelp::pr_str(doc);
  EXPECT_NE(std::string(kelp::str_view(*text)).find("lazy sequence"), std::string::npos);
  EXPECT_EQ(full_doc("no-such-thing"), "{:status :sentence, :text \"No docs for no-such-thing\"}");
  EXPECT_EQ(full_doc("(System/exit 0)"), "{:status :sentence, :text \"No docs for (System/exit 0)\"}");

  auto names = [&](std::string prefix) {
    eval::evaluator::CompleteRequest req;
    req.prefix = std::move(prefix);
    req.text = "(ns cljs.user (:require [clojure.string :as s]))\n";
    return kelp::pr_str(ev->complete(req));
  };
  EXPECT_NE(names("my-").find("{:candidate \"my-thing\", :type :user"), std::string::npos) << names("my-");
  EXPECT_NE(names("s/jo").find("{:candidate \"s/join\", :type :user"), std::string::npos) << names("s/jo");
  EXPECT_NE(names("clojure.string/jo").find("{:candidate \"clojure.string/join\", :type :remote"), std::string::npos);
  EXPECT_EQ(names("clojure.string/jo").find("\"s/join\""), std::string::npos);

  {
    eval::evaluator::HelpTimeoutScope hurry(0ms);
    const kelp::Value late = ev->lookup("nope.ns/x", 0);  // its answer, a failure, comes late
    EXPECT_NE(kelp::pr_str(late).find(std::string(cljs_node_text::DOCS_TIMEOUT)), std::string::npos);
  }
  Ran next = run(ev, "(+ 40 2)");
  EXPECT_EQ(next.result.printed, "42") << next.result.error_text.value_or("");
  EXPECT_EQ(run(ev, "(+ 1 2)").result.printed, "3");
  testing::stop_and_settle(ev);
}

// An agent's orrery_eval on a .cljs file outside a shadow-cljs project goes through the same evaluator.
TEST_F(CljsNodeEval, TheAgentServersEvalRunsInClojureScript) {
  Env program("ORRERY_CLOJURE", std::string(ORRERY_SOURCE_DIR) + "/tests/e2e/standins/clojure");
  Env cache("XDG_CACHE_HOME", (dir_.path() / "xdg-cache").string());
  register_cljs_node();
  const fs::path file = dir_.write("src/calc.cljs", "(ns calc)\n");
  const std::string text = testing::agent_eval(dir_.path(), file, "(+ 1 2)");
  EXPECT_NE(text.find("=> 3"), std::string::npos) << text;
  EXPECT_NE(text.find("Starting ClojureScript (node)"), std::string::npos) << text;
}

// The browser target against the stand-in's browser-prepl mode (its HTTP port bound as the launcher binds it; a
// request on it is the page connecting; until then the prepl says it waits for a browser, as ClojureScript does).
class CljsBrowser : public CljsNodeEval {
 protected:
  Env browser_mode_{"CLJ_STANDIN_MODE", "browser-prepl"};
  bool opener_works_ = true;
  fs::path opened_file_;
  void TearDown() override { ::unsetenv("ORRERY_OPEN_URL"); }
  // The URLs the opener was given, one a line.
  std::vector<std::string> opened() {
    std::vector<std::string> out;
    std::ifstream in(opened_file_);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  std::shared_ptr<CljsNode> make_browser(std::function<int()> pick_port = {},
                                         std::chrono::milliseconds page_timeout = 30s) {
    eval::dialect::Selection sel;
    sel.runtime = eval::dialect::Runtime::Launch;
    sel.cljs_target = "browser";
    CljsNode::Hooks hooks;
    hooks.find_clojure = [] { return std::optional<std::string>(std::string(ORRERY_SOURCE_DIR) + "/tests/e2e/standins/clojure"); };
    hooks.ensure_launcher = [this] { return cljs_node_files::ensure_launcher(dir_.path() / "cache").string(); };
    hooks.page_timeout = page_timeout;
    // The default opener, through ORRERY_OPEN_URL: a script that notes the URL, or one that fails.
    const fs::path noted = dir_.path() / "opened";
    const fs::path opener = dir_.write("opener", "#!/bin/sh\necho \"$1\" >> '" + noted.string() + "'\n" +
                                                     (opener_works_ ? "exit 0\n" : "exit 1\n"));
    fs::permissions(opener, fs::perms::owner_all);
    ::setenv("ORRERY_OPEN_URL", opener.c_str(), 1);
    hooks.open_url = {};
    opened_file_ = noted;
    if (pick_port) hooks.pick_port = std::move(pick_port);
    return make_cljs_node(sel, hooks);
  }
  // The tab: asks for the page until it answers, as a tab that reloads itself does.
  static std::thread tab(std::string url) {
    return std::thread([url] {
      const std::string hostport = url.substr(std::string("http://").size(), url.find('/', 7) - 7);
      const int port = std::stoi(hostport.substr(hostport.find(':') + 1));
      for (int i = 0; i < 300; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          const std::string req = "GET " + url.substr(url.find('/', 7)) + " HTTP/1.0\r\n\r\n";
          if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
            char buf[64];
            if (::read(fd, buf, sizeof buf) > 0) {
              ::close(fd);
              return;
            }
          }
        }
        ::close(fd);
        std::this_thread::sleep_for(100ms);
      }
    });
  }
};

TEST_F(CljsBrowser, OpensThePageWaitsForItAndStopReloadsTheTab) {
  auto ev = make_browser();
  EXPECT_EQ(ev->limitations().front(),
            "Orrery starts and stops its own ClojureScript process; your code runs in the browser tab it opened.");
  testing::EvalOutcome first;
  auto done = first.done.get_future();
  ASSERT_EQ(ev->eval("(+ 1 2)", first.options()), std::nullopt);
  std::string url;
  for (int i = 0; i < 1500 && url.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    if (!opened().empty()) url = opened().front();
  }
  ASSERT_FALSE(url.empty()) << first.output();
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:") && url.find("/?t=") != std::string::npos) << url;
  EXPECT_FALSE(ev->is_connected()) << "no page yet";
  std::thread page = tab(url);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(done.get().printed, "3") << first.output();
  page.join();
  EXPECT_NE(first.output().find("; Starting ClojureScript (browser)...\n"), std::string::npos) << first.output();
  EXPECT_NE(first.output().find(cljs_node_text::page_opened(url)), std::string::npos) << first.output();
  EXPECT_TRUE(ev->is_connected());

  // Stop restarts ClojureScript; the same tab (same port, same token) reloads itself and the next Run finds it.
  const std::string said = stop_during_sleep(ev);
  EXPECT_NE(said.find(cljs_node_text::restarted_browser(url)), std::string::npos) << said;
  std::thread reload = tab(url);
  Ran again = run(ev, "(+ 2 2)");
  reload.join();
  EXPECT_EQ(again.result.printed, "4") << again.out;
  EXPECT_EQ(again.out.find("reloads itself"), std::string::npos) << "said once, at the Stop";
  EXPECT_EQ(opened().size(), 1u) << "the tab is opened once";
  testing::stop_and_settle(ev);
}

TEST_F(CljsBrowser, WithoutAPageItSaysHowToOpenOneAndTheNextRunWaitsAgain) {
  opener_works_ = false;
  auto ev = make_browser({}, 1500ms);
  Ran first = run(ev, "(+ 1 2)");
  ASSERT_EQ(opened().size(), 1u);
  const std::string url = opened().front();
  EXPECT_NE(first.out.find(cljs_node_text::page_to_open(url)), std::string::npos) << first.out;
  EXPECT_EQ(first.result.status, eval::Status::Notice);
  EXPECT_EQ(first.result.text, cljs_node_text::no_page(url));
  EXPECT_EQ(run(ev, "(+ 1 2)").result.text, cljs_node_text::no_page(url)) << "still no page";
  std::thread page = tab(url);
  Ran later = run(ev, "(+ 1 2)");
  page.join();
  EXPECT_EQ(later.result.printed, "3") << later.out << later.result.text;
  EXPECT_EQ(later.out.find("Starting"), std::string::npos) << "the same child, whose setup was waiting";
  testing::stop_and_settle(ev);
}

TEST_F(CljsBrowser, APortTakenIsChosenAgainOnce) {
  // A port someone else holds, handed out first (and, for the second evaluator, every time).
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int taken = ntohs(a.sin_port);
  std::atomic<int> picks{0};
  auto once = make_browser([&] { return picks++ == 0 ? taken : 0; }, 1000ms);
  opener_works_ = false;
  Ran moved = run(once, "(+ 1 2)");
  EXPECT_EQ(picks.load(), 2);
  EXPECT_EQ(moved.result.text.find("ClojureScript couldn't start"), std::string::npos) << moved.result.text;
  testing::stop_and_settle(once);
  auto always = make_browser([&] { return taken; });
  EXPECT_EQ(run(always, "(+ 1 2)").result.text, std::string(cljs_node_text::PORT_TAKEN_TWICE));
  ::close(held);
  testing::stop_and_settle(always);
}

// read-line's half in node, the text Orrery sends, run on real node (nbb): it reads one line from the pipe, says
// it waits and got it in markers the console strips to nothing, and answers the end-of-input line with nil.
TEST(CljsNodeReadLine, TheReaderRunsOnNode) {
  if (auto missing = testing::NreplPeer::nbb_missing()) GTEST_SKIP() << *missing;
  testing::TempDir dir("cljs-read-line");
  const fs::path pipe = dir.path() / "input";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int fd = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);  // the launcher's own end, held open
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "hello there\n", 12), 12);
  const fs::path script = dir.write("reads.cljs", "(let [f " + cljs_node_text::reader_fn_text(pipe.string()) +
                                                      "]\n  (prn (f))\n  (prn (f)))\n");
  const fs::path out = dir.path() / "out", err = dir.path() / "err";
  auto ran = std::async(std::launch::async, [&] {
    return std::system(("timeout 60 node '" + testing::NreplPeer::nbb_cli().string() + "' '" + script.string() +
                        "' > '" + out.string() + "' 2> '" + err.string() + "'")
                           .c_str());
  });
  auto read_file = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto needs = [&] {
    const std::string e = read_file(err);
    size_t n = 0;
    for (size_t at = e.find(cljs_node_text::NEED_INPUT); at != std::string::npos;
         at = e.find(cljs_node_text::NEED_INPUT, at + 1))
      ++n;
    return n;
  };
  for (int i = 0; i < 1500 && needs() < 2; ++i) std::this_thread::sleep_for(20ms);
  const std::string eof = std::string(cljs_node_text::EOF_LINE) + "\n";
  ASSERT_EQ(::write(fd, eof.data(), eof.size()), static_cast<ssize_t>(eof.size()));
  EXPECT_EQ(ran.get(), 0) << read_file(err);
  ::close(fd);
  EXPECT_EQ(read_file(out), "\"hello there\"\nnil\n");
  auto [clean, events] = cljs_node_text::strip_input_markers(read_file(err));
  EXPECT_EQ(clean, "");
  EXPECT_EQ(events, (std::vector<bool>{true, false, true, false}));
}

}  // namespace
}  // namespace orrery::nrepl
