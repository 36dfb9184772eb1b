/*
 * Tests the attaching JVM evaluator against a FakeNrepl server whose handler maps each op name to
 * canned response strings. Most tests write a .nrepl-port file through Project so the evaluator
 * finds the server's port. Evaluation is asynchronous: the Outcome's done promise receives the
 * Result, and tests wait on its future for at most 20 seconds. The cases cover a missing server,
 * an unloaded namespace, Stop that the server ignores, EOF on stdin by nREPL version, lookup
 * retry, a generic server lacking ops, and a refused remote host.
 */
#include "orrery/nrepl/jvm.hpp"

#include <gtest/gtest.h>

#include <future>

#include "kelp/kelp.hpp"
#include "orrery/nrepl/clj.hpp"
#include "orrery/nrepl/fake_server.hpp"
#include "orrery/nrepl/generic.hpp"
#include "support/eval_outcome.hpp"
#include "support/temp_dir.hpp"

namespace orrery::nrepl {
namespace {

using namespace std::chrono_literals;

using Outcome = testing::EvalOutcome;

// Takes the future first, requires eval to return nullopt, then waits up to 20s for the Result the
// evaluator delivers through the Outcome.
eval::Result run(Jvm& ev, const std::string& code, Outcome& o, eval::evaluator::EvalOptions opts) {
  auto f = o.done.get_future();
  EXPECT_EQ(ev.eval(code, std::move(opts)), std::nullopt);
  EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
  return f.get();
}
// Uses the Outcome's own default options.
eval::Result run(Jvm& ev, const std::string& code, Outcome& o) { return run(ev, code, o, o.options()); }

// Writes the given port plus a newline to .nrepl-port and returns an Attach selection for the
// dialect rooted at that directory. Each test declares it before the evaluator, so the directory
// outlives it.
struct Project {
  testing::TempDir dir;
  eval::dialect::Selection selection(const char* dialect_id, int port) {
    dir.write(".nrepl-port", std::to_string(port) + "\n");
    eval::dialect::Selection s;
    s.profile = eval::dialect::profile(eval::dialect::profiles(), dialect_id);
    s.runtime = eval::dialect::Runtime::Attach;
    s.project_dir = dir.path();
    return s;
  }
};

class JvmAttach : public ::testing::Test {
 protected:
  // Boots kelp once for the suite, before any test builds kelp values.
  static void SetUpTestSuite() { kelp::boot(); }
};

TEST_F(JvmAttach, RunWithoutAServerEndsWithTheNotRunningNotice) {
  testing::TempDir dir;
  eval::dialect::Selection s;
  s.profile = eval::dialect::profile(eval::dialect::profiles(), "clj");
  s.runtime = eval::dialect::Runtime::Attach;
  s.project_dir = dir.path();
  // The temp directory has no .nrepl-port, so the eval is expected to end as a Notice carrying
  // clj::not_running for that directory, with nothing left evaluating.
  auto ev = make_jvm(s);
  Outcome o;
  eval::Result r = run(*ev, "(+ 1 2)", o);
  EXPECT_EQ(r.status, eval::Status::Notice);
  EXPECT_EQ(r.text, nrepl::clj::not_running(dir.path()));
  EXPECT_FALSE(ev->is_evaluating());
}

TEST_F(JvmAttach, SelectionInAnUnloadedNamespaceSaysSoAndSendsNothingElse) {
  testing::FakeNrepl server([](const std::string& op, const kelp::Value& msg) -> std::vector<std::string> {
    if (op == "eval") {
      const kelp::Value* ns = kelp::get(msg, kelp::make_string("ns"));
      // Only an eval sent in app.core gets namespace-not-found; any other namespace evaluates to
      // "3".
      if (ns && kelp::str_view(*ns) == "app.core") return {R"({:status ["namespace-not-found" "done" "error"]})"};
      return {R"({:ns "user" :value "3"})", R"({:status ["done"]})"};
    }
    return testing::handshake(op, testing::JVM_OPS);
  });
  Project p;
  auto ev = make_jvm(p.selection("clj", server.port()));
  Outcome a;
  eval::evaluator::EvalOptions opts = a.options();
  opts.ns_source = "(ns app.core)\n(defn f [] 1)";
  // Because ns_source declares app.core, the eval is sent in that namespace. The expected result
  // is the not_loaded error, the server sees nothing beyond describe, clone and eval, and the
  // prompt stays in user.
  eval::Result r = run(*ev, "(f)", a, opts);
  EXPECT_EQ(r.status, eval::Status::Error);
  EXPECT_EQ(r.error_text, nrepl::clj::not_loaded("app.core"));
  EXPECT_EQ(server.ops(), (std::vector<std::string>{"describe", "clone", "eval"}));
  EXPECT_EQ(ev->prompt_ns(), "user");

  // An idle Stop sends nothing and keeps the connection.
  ev->interrupt();
  // The pause gives a stray interrupt time to reach the server before the ops are counted.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ev->is_connected());
  EXPECT_EQ(server.ops().size(), 3u);
  Outcome b;
  EXPECT_EQ(run(*ev, "(+ 1 2)", b).printed, "3");
}

TEST_F(JvmAttach, StopThatTheServerIgnoresDetachesAfterTheFallbackClock) {
  testing::FakeNrepl server([](const std::string& op, const kelp::Value&) -> std::vector<std::string> {
    // Neither eval nor interrupt ever gets a reply, so only the evaluator's own clock can end the
    // eval.
    if (op == "eval" || op == "interrupt") return {};  // a busy loop the interrupt doesn't reach
    return testing::handshake(op, testing::JVM_OPS);
  });
  Project p;
  Timings t;
  // A 200ms interrupt timing keeps the fallback short. After it the result is expected to be
  // Interrupted, the output to carry INTERRUPT_FAILED, and the connection to be dropped.
  t.interrupt = 200ms;
  auto ev = make_jvm(p.selection("clj", server.port()), t);
  Outcome o;
  auto f = o.done.get_future();
  ASSERT_EQ(ev->eval("(loop [] (recur))", o.options()), std::nullopt);
  // The eval must reach the server first so that Stop has something in flight to interrupt.
  ASSERT_TRUE(server.wait_for("eval"));
  ev->interrupt();
  ev->interrupt();  // a second press starts nothing more
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get().status, eval::Status::Interrupted);
  EXPECT_TRUE(server.wait_for("interrupt"));
  EXPECT_NE(o.output().find(nrepl::clj::INTERRUPT_FAILED), std::string::npos) << o.output();
  EXPECT_FALSE(ev->is_connected());
  EXPECT_FALSE(ev->is_evaluating());
  // After a pause, exactly one interrupt op is expected despite the two presses.
  std::this_thread::sleep_for(50ms);
  auto ops = server.ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "interrupt"), 1);
}

TEST_F(JvmAttach, EofClosesStdinOnlyOnNrepl18) {
  for (const auto& [version, sends] : std::vector<std::pair<std::string, bool>>{
           {R"({"major" 1 "minor" 7})", false}, {R"({"major" 1 "minor" 8})", true}}) {
    testing::FakeNrepl server([version](const std::string& op, const kelp::Value&) -> std::vector<std::string> {
      // need-input without done leaves the eval pending and asking for input.
      if (op == "eval") return {R"({:status ["need-input"]})"};
      if (op == "stdin") return {R"({:status ["done"]})"};
      return testing::handshake(op, testing::JVM_OPS, version);
    });
    Project p;
    auto ev = make_jvm(p.selection("clj", server.port()));
    Outcome o;
    auto f = o.done.get_future();
    ASSERT_EQ(ev->eval("(read-line)", o.options()), std::nullopt);
    // Polls for up to 500 × 10ms, about 5s, until the evaluator reports it is waiting for input.
    for (int i = 0; i < 500 && !ev->is_waiting_for_input(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(ev->is_waiting_for_input());
    ev->send_eof();
    ev->send_eof();
    // On 1.8 the last message is a stdin carrying an empty string. On 1.7 the eof_unsupported line
    // appears once, at the very end of the output, input is still awaited, and no stdin op is
    // sent.
    if (sends) {
      ASSERT_TRUE(server.wait_for("stdin"));
      auto msgs = server.received();
      EXPECT_EQ(kelp::str_view(*kelp::get(msgs.back(), kelp::make_string("stdin"))), "");
      EXPECT_EQ(o.output().find("can't close stdin"), std::string::npos);
    } else {
      std::string said = nrepl::clj::eof_unsupported(1, 7) + "\n";
      EXPECT_EQ(o.output().substr(o.output().size() - said.size()), said);
      EXPECT_EQ(o.output().find(said), o.output().rfind(said));  // said once
      EXPECT_TRUE(ev->is_waiting_for_input());
      auto ops = server.ops();
      EXPECT_EQ(std::count(ops.begin(), ops.end(), "stdin"), 0);
    }
    // stop ends the pending eval as Interrupted, and the last recorded wait state is false.
    ev->stop();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get().status, eval::Status::Interrupted);
    EXPECT_FALSE(ev->is_waiting_for_input());
    EXPECT_EQ(o.waits.back(), false);
  }
}

TEST_F(JvmAttach, LookupRetriesInThePromptNamespaceThenAnswersNotLoaded) {
  testing::FakeNrepl server([](const std::string& op, const kelp::Value& msg) -> std::vector<std::string> {
    if (op == "lookup") {
      std::string ns(kelp::str_view(*kelp::get(msg, kelp::make_string("ns"))));
      // app.core answers lookup-error, while any other namespace returns an empty info map.
      if (ns == "app.core") return {R"({:status ["done" "lookup-error"]})"};
      return {R"({:info {} :status ["done"]})"};  // the prompt's namespace knows nothing of it
    }
    if (op == "eval") return {R"({:ns "user" :value "nil"})", R"({:status ["done"]})"};
    return testing::handshake(op, testing::JVM_OPS);
  });
  Project p;
  auto ev = make_jvm(p.selection("clj", server.port()));
  // Before any eval, the lookup answers NotAttached.
  EXPECT_EQ(ev->resolve_lookup("f", "(ns app.core)", 2s).status, Resolved::Status::NotAttached);
  Outcome o;
  run(*ev, "nil", o);
  // After an eval, two lookups are expected, first in app.core and then in the prompt's namespace,
  // ending as NotLoaded for app.core.
  Resolved r = ev->resolve_lookup("f", "(ns app.core)", 2s);
  EXPECT_EQ(r.status, Resolved::Status::NotLoaded);
  EXPECT_EQ(r.ns, "app.core");
  auto ops = server.ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "lookup"), 2);
}

TEST_F(JvmAttach, GenericServerWithoutInterruptOrStdin) {
  // Shaped like nbb and babashka: fuzzy completion, a lookup naming a file that isn't here, no interrupt or stdin.
  testing::FakeNrepl server([](const std::string& op, const kelp::Value&) -> std::vector<std::string> {
    if (op == "completions")
      return {R"({:completions [{"candidate" "map-indexed" "ns" "clojure.core"}
                                {"candidate" "sorted-map-by" "ns" "clojure.core"}] :status ["done"]})"};
    if (op == "lookup")
      return {R"({:name "map" :ns "clojure.core" :file "cljs/core.cljs" :line 4902 :status ["done"]})"};
    if (op == "eval") return {};  // runs until Stop
    // The advertised ops leave out interrupt and stdin, and the version argument is nil.
    return testing::handshake(op, R"("clone" {} "eval" {} "load-file" {} "completions" {} "lookup" {})", "nil");
  });
  testing::TempDir dir;
  eval::dialect::Selection s;
  s.profile = eval::dialect::profile(eval::dialect::profiles(), "nrepl");
  s.runtime = eval::dialect::Runtime::Attach;
  s.project_dir = dir.path();
  // The port comes straight from the :nrepl map rather than from a port file.
  s.nrepl = kelp::read_edn("{:port " + std::to_string(server.port()) + "}").value();
  auto ev = make_jvm(s);
  Outcome o;
  auto f = o.done.get_future();
  ASSERT_EQ(ev->eval("(read-line)", o.options()), std::nullopt);
  ASSERT_TRUE(server.wait_for("eval"));
  // Since the server lacks stdin, the evaluator is expected to print STDIN_NOTICE once the eval
  // starts.
  EXPECT_NE(o.output().find(generic::STDIN_NOTICE), std::string::npos);

  eval::evaluator::CompleteRequest req;
  req.prefix = "map-";
  // The server returns both candidates, but only the one starting with "map-" is expected back.
  kelp::Value got = ev->complete(req);
  std::string printed = kelp::pr_str(got);
  EXPECT_NE(printed.find("map-indexed"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("sorted-map-by"), std::string::npos) << printed;
  kelp::Value doc = ev->lookup("map", 0);
  EXPECT_EQ(kelp::str_view(*kelp::get(doc, kelp::keyword("ns"))), "clojure.core");
  // :file is expected to be dropped because cljs/core.cljs does not open locally.
  EXPECT_EQ(kelp::get(doc, kelp::keyword("file")), nullptr);

  auto limits = ev->limitations();
  EXPECT_NE(std::find(limits.begin(), limits.end(), std::string(generic::NO_INTERRUPT)), limits.end());
  EXPECT_NE(std::find(limits.begin(), limits.end(), std::string(generic::NO_STDIN)), limits.end());

  // With no interrupt op advertised, Stop sends none: the eval still ends as Interrupted and the
  // connection is closed.
  ev->interrupt();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get().status, eval::Status::Interrupted);
  EXPECT_FALSE(ev->is_connected());
  auto ops = server.ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "interrupt"), 0);
}

TEST_F(JvmAttach, RemoteHostIsRefusedUnlessAllowed) {
  eval::dialect::Selection s;
  s.profile = eval::dialect::profile(eval::dialect::profiles(), "nrepl");
  s.runtime = eval::dialect::Runtime::Attach;
  s.nrepl = kelp::read_edn(R"({:host "192.0.2.1" :port 1667})").value();
  Outcome o;
  eval::Result r = run(*make_jvm(s), "1", o);
  EXPECT_EQ(r.status, eval::Status::Notice);
  EXPECT_EQ(r.text, generic::remote_refused("192.0.2.1"));
}

}  // namespace
}  // namespace orrery::nrepl
