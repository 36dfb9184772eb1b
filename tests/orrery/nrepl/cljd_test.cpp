// ClojureDart's attach: the buffer's ns form, the wake-up probe, loads and their summaries, entries in the buffer's
// namespace, Stop that only detaches, and the NREPL.lock sentences, against a scripted app server.
#include "orrery/nrepl/cljd_attach.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "orrery/nrepl/cljd.hpp"
#include "orrery/nrepl/fake_server.hpp"
#include "orrery/text/syntax_defs.hpp"
#include "support/eval_outcome.hpp"
#include "support/temp_dir.hpp"

namespace orrery::nrepl {
namespace {

using namespace std::chrono_literals;
using Outcome = testing::EvalOutcome;

// The op table the scripted server advertises in its handshake. A server listing only clone and
// describe gets the not_server sentence, as the lock-file test shows.
const std::string CLJD_OPS = R"("clone" {} "eval" {} "load-file" {} "lookup" {})";

TEST(Cljd, FindsTheBuffersNsForm) {
  struct Case {
    const char* text;
    std::optional<std::string> name;
  };
  // ns_form skips forms hidden by #_ (with or without a space), quoted forms, comments, strings
  // and forms nested in another form. It reads past metadata to the name, and it gives nothing for
  // an unclosed ns form or a buffer without one.
  const Case cases[] = {
      {"(ns app.core (:require [a.b :as b]))\n(def x 1)", "app.core"},
      {"(ns ^:no-doc ^{:author \"me\" :x {:y 1}} ^Tag app.meta)", "app.meta"},
      {"#_(ns other)\n(ns real)", "real"},
      {"#_ (ns other)\n(ns real)", "real"},
      {"'(ns quoted)\n`(ns syntax)\n(ns real)", "real"},
      {"; a comment that ends in a quote '\n(ns real)", "real"},
      {"(comment (ns inner))\n(ns outer)", "outer"},
      {"\"(ns in-a-string)\"\n(ns real)", "real"},
      {"(ns never.closed (:require [a]", std::nullopt},
      {"(def x 1)", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<cljd::NsForm> f = cljd::ns_form(c.text);
    EXPECT_EQ(f ? std::optional<std::string>(f->name) : std::nullopt, c.name) << c.text;
  }
  // text is the ns form alone, without what comes before or after it.
  EXPECT_EQ(cljd::ns_form("x (ns a.b (:require [c]))\n")->text, "(ns a.b (:require [c]))");
  // A buffer without an ns form targets cljd.user.
  EXPECT_EQ(cljd::target_ns("(def x 1)").text, "(ns cljd.user)");

  // The string libspec and the :as-alias one give aliases, and :refer [helper] gives a refer.
  // :refer :all adds nothing, and :as with no name is left out.
  cljd::NsRefs refs = cljd::buffer_ns_refs(
      "(ns app (:require [\"package:flutter/material.dart\" :as m] [app.util :as-alias u :refer [helper]]"
      " [app.all :refer :all] [broken :as]))");
  EXPECT_EQ(refs.aliases, (std::map<std::string, std::string>{{"m", "package:flutter/material.dart"}, {"u", "app.util"}}));
  EXPECT_EQ(refs.refers, (std::map<std::string, std::string>{{"helper", "app.util"}}));
  // An unfinished ns form yields no aliases rather than failing.
  EXPECT_EQ(cljd::buffer_ns_refs("(ns").aliases.size(), 0u);

  const eval::dialect::Profile* p = eval::dialect::profile(eval::dialect::profiles(), "cljd");
  // The alias w/ comes first, then the buffer's own wire, then when. Width, defined in the third
  // argument, matches only when case is ignored.
  kelp::Value c = cljd::candidates("(ns app (:require [app.widgets :as w]))\n(defn wire [] 1)", "w", "(def Width 2)", p);
  std::vector<std::string> names;
  c.obj()->each([&](const kelp::Value& m) {
    names.push_back(std::string(kelp::str_view(*kelp::get(m, kelp::keyword("candidate")))));
    return true;
  });
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3), (std::vector<std::string>{"w/", "wire", "when"}))
      << ::testing::PrintToString(names);
  EXPECT_NE(std::find(names.begin(), names.end(), "Width"), names.end()) << "case-insensitive, after the exact ones";
}

struct App {
  testing::TempDir dir{"cljd"};
  std::atomic<int> probes{0};
  // Answers every op other than describe and clone; each string returned is sent as one reply
  // message.
  std::function<std::vector<std::string>(const std::string&, const kelp::Value&)> answer;
  std::unique_ptr<testing::FakeNrepl> server;

  explicit App(std::function<std::vector<std::string>(const std::string&, const kelp::Value&)> a) : answer(std::move(a)) {
    // The handler captures this, so an App must stay where it was built.
    server = std::make_unique<testing::FakeNrepl>([this](const std::string& op, const kelp::Value& msg) {
      if (op == "describe" || op == "clone") return testing::handshake(op, CLJD_OPS);
      return answer(op, msg);
    });
    dir.write("pubspec.yaml", "name: app\n");
    // Written after the server exists, because it needs the port the server bound.
    dir.write("NREPL.lock", std::to_string(server->port()) + "\n");
  }
  // The attach runtime of the cljd profile, rooted at the temp project.
  eval::dialect::Selection selection() {
    eval::dialect::Selection s;
    s.profile = eval::dialect::profile(eval::dialect::profiles(), "cljd");
    s.runtime = eval::dialect::Runtime::Attach;
    s.project_dir = dir.path();
    return s;
  }
  // Lists the code of every received message that carries one, in order, so tests can check
  // exactly which forms reached the app.
  std::vector<std::string> codes() {
    std::vector<std::string> out;
    for (const kelp::Value& m : server->received())
      if (const kelp::Value* c = kelp::get(m, kelp::make_string("code"))) out.push_back(std::string(kelp::str_view(*c)));
    return out;
  }
};

// Empty when the message has no code, so ops like lookup fall through to their own branches.
std::string code_of(const kelp::Value& msg) {
  const kelp::Value* c = kelp::get(msg, kelp::make_string("code"));
  return c ? std::string(kelp::str_view(*c)) : "";
}

// eval must answer nullopt and finish through the outcome's done promise within 20 s. Only run,
// path and ns_source come from extra; the other options belong to the outcome, whose output a
// caller can read through seen.
eval::Result run(CljdAttach& ev, const std::string& code, eval::evaluator::EvalOptions extra = {}, Outcome* seen = nullptr) {
  Outcome local;
  Outcome& o = seen ? *seen : local;
  eval::evaluator::EvalOptions opts = o.options();
  opts.run = extra.run;
  opts.path = extra.path;
  opts.ns_source = extra.ns_source;
  auto f = o.done.get_future();
  EXPECT_EQ(ev.eval(code, opts), std::nullopt);
  EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
  return f.get();
}

class CljdAttachTest : public ::testing::Test {
 protected:
  // Boots kelp once for the suite, before any test builds or reads values.
  static void SetUpTestSuite() { kelp::boot(); }
};

TEST_F(CljdAttachTest, WakesTheAppThenRunsAndLoads) {
  App app([](const std::string& op, const kelp::Value& msg) -> std::vector<std::string> {
    // The static counter makes the first probe answer nil and every later probe 3; it lives for
    // the whole test process.
    static int probes = 0;
    const std::string code = code_of(msg);
    if (op == "eval" && code == "(+ 1 2)")
      return {++probes == 1 ? R"({:value "nil" :ns "cljd.user"})" : R"({:value "3" :ns "cljd.user"})", R"({:status ["done"]})"};
    if (op == "eval" && code.starts_with("(ns ")) return {R"({:value "nil" :ns "app.core"})", R"({:status ["done"]})"};
    if (op == "eval") return {R"({:out "hello\n"})", R"({:value ":ok"})", R"({:status ["done"]})"};
    // A load answers nine forms, then an error on stderr, then eval-error with done, so the
    // failure falls on form 10.
    if (op == "load-file") {
      std::vector<std::string> r;
      for (int i = 0; i < 9; ++i) r.push_back(R"({:value "#'app.core/x" :ns "app.core"})");
      r.push_back(R"({:err "Compile error: Unable to resolve symbol: nope\n"})");
      r.push_back(R"({:status ["eval-error" "done"]})");
      return r;
    }
    return {};
  });
  auto ev = make_cljd_attach(app.selection());

  // An unsaved buffer's Run is refused before any connection.
  eval::evaluator::EvalOptions unsaved;
  unsaved.run = true;
  eval::Result r = run(*ev, "(ns app.core)", unsaved);
  EXPECT_EQ(r.error_text, std::string(cljd::SAVE_FIRST));
  // No op at all reached the server, not even the handshake.
  EXPECT_TRUE(app.server->ops().empty());

  // The first evaluation probes first: nil, then 3, then the person's code, exactly once.
  Outcome o;
  r = run(*ev, "(greet)", {}, &o);
  EXPECT_EQ(r.printed, ":ok");
  // The :out text is collected in the outcome's output, while the :value becomes the printed
  // result.
  EXPECT_NE(o.output().find("hello"), std::string::npos);
  EXPECT_EQ(app.codes(), (std::vector<std::string>{"(+ 1 2)", "(+ 1 2)", "(greet)"}));

  // A Run Form in a buffer whose namespace isn't the session's moves it there first.
  eval::evaluator::EvalOptions in_buffer;
  in_buffer.ns_source = "(ns app.core)\n(defn greet [] :ok)";
  run(*ev, "(greet)", in_buffer);
  EXPECT_EQ(app.codes().back(), "(greet)");
  // The ns form goes out as its own eval just before the code.
  EXPECT_EQ(app.codes()[app.codes().size() - 2], "(ns app.core)");

  // A load of ten forms whose tenth fails names form 10 and carries the app's error.
  const std::string file = app.dir.write("lib/app/core.cljd", "(ns app.core)").string();
  eval::evaluator::EvalOptions as_run;
  as_run.run = true;
  as_run.path = file;
  r = run(*ev, "(ns app.core)\n(def x 1)", as_run);
  EXPECT_EQ(r.status, eval::Status::Error);
  // The sentence gives the failing form's number and the namespace, and the app's error text
  // follows it.
  EXPECT_TRUE(r.error_text.value_or("").starts_with("Load stopped at form 10 of app.core: ")) << r.error_text.value_or("");
  EXPECT_NE(r.error_text.value_or("").find("Unable to resolve symbol: nope"), std::string::npos);
  // A failed load must neither interrupt nor close the session.
  for (const std::string& op : app.server->ops()) EXPECT_TRUE(op != "interrupt" && op != "close") << op;
}

TEST_F(CljdAttachTest, AnAppThatStaysAsleepGetsNoCode) {
  App app([](const std::string& op, const kelp::Value&) -> std::vector<std::string> {
    // Every eval answers nil, so no probe ever sees 3.
    if (op == "eval") return {R"({:value "nil"})", R"({:status ["done"]})"};
    return {};
  });
  auto ev = make_cljd_attach(app.selection());
  eval::Result r = run(*ev, "(launch-missiles)");
  EXPECT_EQ(r.status, eval::Status::Notice);
  EXPECT_EQ(r.text, std::string(cljd::NOT_AWAKE));
  // Two probes and no user code: the attach stops after the second nil.
  EXPECT_EQ(app.codes(), (std::vector<std::string>{"(+ 1 2)", "(+ 1 2)"}));
  // Still fresh: the next evaluation probes again.
  run(*ev, "(launch-missiles)");
  // Two more probes, and still no user code.
  EXPECT_EQ(app.codes().size(), 4u);
}

// Quick docs answer the var's doc, or a sentence that says why there is none: shown, never a definition.
TEST_F(CljdAttachTest, QuickDocsSayWhyThereAreNone) {
  App app([](const std::string& op, const kelp::Value& msg) -> std::vector<std::string> {
    if (op == "eval") return {R"({:value "3" :ns "cljd.user"})", R"({:status ["done"]})"};
    if (op != "lookup") return {};
    const kelp::Value* sym = kelp::get(msg, kelp::make_string("sym"));
    const std::string s = sym ? std::string(kelp::str_view(*sym)) : "";
    if (s == "greet")
      return {R"x({:info {"ns" "app.core" "name" "greet" "doc" "Says hi." "arglists-str" "([n])"} :status ["done"]})x"};
    if (s == "gone") return {R"({:status ["no-info" "done"]})"};
    if (s == "broken") return {R"({:status ["lookup-error" "done"]})"};
    if (s == "unknown") return {R"({:status ["unknown-op" "done"]})"};
    return {};  // "slow": no answer
  });
  auto ev = make_cljd_attach(app.selection());
  auto said = [&](std::string_view sym) {
    std::optional<text::DocMap> d = text::doc_map_of(ev->lookup(sym, 0));
    if (!d) return std::string("nil");
    if (d->status == text::DocStatus::Found) return "found: " + d->doc.value_or("");
    return d->status == text::DocStatus::Message ? d->doc.value_or("") : std::string("not a message");
  };
  // Before the first evaluation attaches, a lookup gets the DOCS_NOT_ATTACHED message, even for a
  // var the server knows.
  EXPECT_EQ(said("greet"), std::string(cljd::DOCS_NOT_ATTACHED));
  ASSERT_EQ(run(*ev, "(+ 1 2)").printed, "3");
  // Shortens the help wait to 300 ms for this scope, so the unanswered slow lookup ends quickly
  // with DOCS_TIMEOUT.
  eval::evaluator::HelpTimeoutScope quick(std::chrono::milliseconds(300));
  struct Case {
    const char* sym;
    std::string want;
  };
  // no-info gives a sentence naming the symbol, while lookup-error and unknown-op share the same
  // DOCS_OLD_FORK sentence.
  for (const Case& c : std::vector<Case>{{"greet", "found: Says hi."},
                                         {"gone", "No docs for gone"},
                                         {"broken", std::string(cljd::DOCS_OLD_FORK)},
                                         {"unknown", std::string(cljd::DOCS_OLD_FORK)},
                                         {"slow", std::string(cljd::DOCS_TIMEOUT)}})
    EXPECT_EQ(said(c.sym), c.want) << c.sym;
}

TEST_F(CljdAttachTest, StopDetachesAndTheNextRunClonesAndProbesAgain) {
  App app([](const std::string& op, const kelp::Value& msg) -> std::vector<std::string> {
    if (op == "eval" && code_of(msg) == "(+ 1 2)") return {R"({:value "3"})", R"({:status ["done"]})"};
    if (op == "eval" && code_of(msg) == "(forever)") return {};  // never answers
    if (op == "eval") return {R"({:value "1"})", R"({:status ["done"]})"};
    return {};
  });
  auto ev = make_cljd_attach(app.selection());
  Outcome o;
  auto f = o.done.get_future();
  ASSERT_EQ(ev->eval("(forever)", o.options()), std::nullopt);
  // Waits until the server has seen two evals, the probe and (forever), so the interrupt lands
  // while the second is pending.
  ASSERT_TRUE(app.server->wait_for("eval", 2));
  // The result is Interrupted and the DETACHED notice reaches output, yet no interrupt or close op
  // goes to the server.
  ev->interrupt();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get().status, eval::Status::Interrupted);
  EXPECT_NE(o.output().find(std::string(cljd::DETACHED)), std::string::npos);
  EXPECT_EQ(run(*ev, "(x)").printed, "1");
  std::vector<std::string> ops = app.server->ops();
  // The next run clones a new session and probes again before (x), so there are two clones and two
  // probes.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "clone"), 2);
  EXPECT_EQ(app.codes(), (std::vector<std::string>{"(+ 1 2)", "(forever)", "(+ 1 2)", "(x)"}));
  for (const std::string& op : ops) EXPECT_TRUE(op != "interrupt" && op != "close") << op;
}

TEST_F(CljdAttachTest, TheLockFileIsOnlyReadAndEachWayItFailsHasItsSentence) {
  testing::TempDir dir("cljd-lock");
  dir.write("pubspec.yaml", "name: app\n");
  eval::dialect::Selection s;
  s.profile = eval::dialect::profile(eval::dialect::profiles(), "cljd");
  s.runtime = eval::dialect::Runtime::Attach;
  s.project_dir = dir.path();
  // Advertises only clone and describe, so it answers like a server without the cljd ops.
  testing::FakeNrepl not_cljd([](const std::string& op, const kelp::Value&) {
    return testing::handshake(op, R"("clone" {} "describe" {})");
  });
  // Binding a server and letting it close at the end of the block leaves a port where a connection
  // is expected to be refused.
  int free_port;
  {
    testing::FakeNrepl gone([](const std::string&, const kelp::Value&) { return std::vector<std::string>{}; });
    free_port = gone.port();
  }
  struct Case {
    std::optional<std::string> lock;
    std::string sentence;
  };
  // A missing lock, an unreadable port, a refused connection and the wrong server each give their
  // own sentence.
  const Case cases[] = {
      {std::nullopt, std::string(cljd::NOT_RUNNING)},
      {"not a port\n", std::string(cljd::BAD_PORT_FILE)},
      {std::to_string(free_port), cljd::refused(std::to_string(free_port))},
      {std::to_string(not_cljd.port()), cljd::not_server(std::to_string(not_cljd.port()))},
  };
  for (const Case& c : cases) {
    // Removed before each case, so the no-lock case really has none and every other case starts
    // from what it writes.
    std::filesystem::remove(dir.path() / "NREPL.lock");
    if (c.lock) dir.write("NREPL.lock", *c.lock);
    // A fresh attach per case, so no case reuses an earlier connection.
    auto ev = make_cljd_attach(s);
    eval::Result r = run(*ev, "(+ 1 1)");
    EXPECT_EQ(r.text, c.sentence);
    if (c.lock) {
      std::ifstream in(dir.path() / "NREPL.lock");
      // The bytes must match exactly what was written, including the case without a trailing
      // newline.
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *c.lock) << "the lock file is never written";
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "NREPL.lock"));
    }
  }
}

}  // namespace
}  // namespace orrery::nrepl
