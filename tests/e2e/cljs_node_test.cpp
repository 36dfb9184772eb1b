// The ClojureScript-on-node evaluator against the stand-in Clojure CLI in its prepl mode (a real JVM io-prepl
// speaking the launcher's line-EDN protocol): the start, values, streamed output, output after an evaluation ended,
// errors, code that would swallow the sentinel, entries in the buffer's namespace, and Stop that restarts.
#include "orrery/nrepl/cljs_node.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "e2e/nrepl_peer.hpp"
#include "kelp/kelp.hpp"
#include "orrery/nrepl/cljs_node_files.hpp"
#include "orrery/nrepl/cljs_node_text.hpp"
#include "support/eval_outcome.hpp"
#include "support/temp_dir.hpp"

namespace orrery::nrepl {
namespace {

using namespace std::chrono_literals;

struct Env {
  std::string name;
  Env(std::string n, const std::string& v) : name(std::move(n)) { ::setenv(name.c_str(), v.c_str(), 1); }
  ~Env() { ::unsetenv(name.c_str()); }
};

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
  testing::EvalOutcome slow;
  auto stopped = slow.done.get_future();
  ASSERT_EQ(ev->eval("(Thread/sleep 30000)", slow.options()), std::nullopt);
  std::this_thread::sleep_for(300ms);
  ev->interrupt();
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stopped.get().status, eval::Status::Interrupted);
  std::this_thread::sleep_for(50ms);
  EXPECT_NE(slow.output().find(std::string(cljs_node_text::STOPPED)), std::string::npos) << slow.output();
  for (int i = 0; i < 250 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(pid, 0), 0) << "the child outlived Stop";
  Ran again = run(ev, "(+ 1 1)");
  EXPECT_EQ(again.result.printed, "2") << again.out << again.result.text;
  EXPECT_NE(again.out.find("; Starting ClojureScript (node)..."), std::string::npos);
  ev->stop();
  for (int i = 0; i < 250 && !ev->is_settled(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(ev->is_settled());
}

TEST_F(CljsNodeEval, WithoutTheClojureCliItSaysHowToGetIt) {
  auto ev = make(std::nullopt);
  Ran r = run(ev, "(+ 1 2)");
  EXPECT_EQ(r.result.text, std::string(cljs_node_text::NO_CLOJURE));
}

}  // namespace
}  // namespace orrery::nrepl
