// shadow-cljs's attach: choosing the build, selecting it, Run summaries, quitting ClojureScript, errors and Stop,
// against a scripted shadow-cljs server.
#include "orrery/nrepl/shadow.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "kelp/kelp.hpp"
#include "kelp/data/map.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"
#include "orrery/nrepl/cljs.hpp"
#include "orrery/nrepl/fake_server.hpp"
#include "support/eval_outcome.hpp"
#include "support/temp_dir.hpp"

namespace orrery::nrepl {
namespace {

using namespace std::chrono_literals;
using Outcome = testing::EvalOutcome;

// Each case pairs an optional .orrery.edn config with optional shadow-cljs.edn text and the build
// name or notice expected. The config key wins over the file: case one gives "web" although the
// file only has :app. A string value gives BAD_BUILD_KEY. A reader tag such as #shadow/env doesn't
// stop a lone build being found. Two builds give a notice listing them sorted and suggesting the
// first. An empty map, unreadable text and no file all give NO_BUILD.
TEST(ShadowCljs, ChoosesTheBuildAndReadsWhatShadowAnswers) {
  // cfg calls value() on the read, so a malformed literal in this table fails here rather than
  // inside shadow_build.
  auto cfg = [](const char* edn) { return std::optional<kelp::Value>(kelp::read_edn(edn).value()); };
  struct Case {
    std::optional<kelp::Value> config;
    std::optional<std::string> shadow_edn;
    std::string answer;  // the build's name, or the notice
  };
  const Case cases[] = {
      {cfg("{:shadow-build :web}"), "{:builds {:app {}}}", "web"},
      {cfg("{:shadow-build \"web\"}"), std::nullopt, std::string(cljs::BAD_BUILD_KEY)},
      {std::nullopt, "{:nrepl {:port #shadow/env \"PORT\"} :builds {:app {:target :browser}}}", "app"},
      {std::nullopt, "{:builds {:test {} :app {}}}", "; Several shadow-cljs builds: :app, :test. Pick one with "
                                                    "{:cljs {:shadow-build :app}} in .orrery.edn."},
      {std::nullopt, "{:builds {}}", std::string(cljs::NO_BUILD)},
      {std::nullopt, "{:builds", std::string(cljs::NO_BUILD)},
      {std::nullopt, std::nullopt, std::string(cljs::NO_BUILD)},
  };
  for (const Case& c : cases) {
    // shadow_build answers with a variant of Build or Notice, and the next line flattens either
    // one to text, so one column of answers covers both kinds.
    auto got = cljs::shadow_build(c.config, c.shadow_edn);
    const std::string text =
        std::holds_alternative<cljs::Build>(got) ? std::get<cljs::Build>(got).name : std::get<cljs::Notice>(got).text;
    // The shadow-cljs.edn text is streamed so a failure names its case.
    EXPECT_EQ(text, c.answer) << c.shadow_edn.value_or("");
  }

  // error_line takes the class from the "Execution error (X)" header and the message from the line
  // after it; later paragraphs are dropped.
  EXPECT_EQ(cljs::error_line("Execution error (Error) at (<cljs repl>:1).\nboom\n\nmore"), "Error: boom");
  // With several headers the last one wins and its message is trimmed of leading spaces.
  EXPECT_EQ(cljs::error_line("Execution error (TypeError) at x.\nfirst\nExecution error (ReferenceError) at y.\n  nope is not defined\n"),
            "ReferenceError: nope is not defined");
  // Text without a header comes back trimmed; whitespace alone gives the bare word "Error".
  EXPECT_EQ(cljs::error_line("  plain failure  "), "plain failure");
  EXPECT_EQ(cljs::error_line(" \n"), "Error");
  // select_failed_message keeps the message up to its trailing dots and adds the watch command for
  // the named build.
  EXPECT_EQ(cljs::select_failed_message("Execution error (ExceptionInfo) at shadow.cljs.devtools.api/nrepl-select.\n"
                                        "watch for build not running...\n",
                                        "app"),
            "; watch for build not running. Start it with npx shadow-cljs watch app");
  // Every value counts as a form and each :repl/exception! as an error, giving 5 forms and 2
  // errors. With no namespace the summary says "the buffer" and uses the singular for one form.
  EXPECT_EQ(cljs::run_summary("my.ns", {"nil", ":repl/exception!", "1", ":repl/exception!", "#'my.ns/x"}),
            "; Ran my.ns (5 forms, 2 errors); an error doesn't stop the rest of the file");
  EXPECT_EQ(cljs::run_summary(std::nullopt, {"1"}), "; Ran the buffer (1 form)");
  EXPECT_TRUE(cljs::quit_value(":cljs/quit"));
  EXPECT_TRUE(cljs::quit_err("Exited CLJS session. You are now in CLJ again."));
  // selected_value is true only when the keyword in the reply is the build asked for.
  EXPECT_TRUE(cljs::selected_value("[:selected :app]", "app"));
  EXPECT_FALSE(cljs::selected_value("[:selected :test]", "app"));
}

// Messages without a code key, such as describe and clone, give "", which codes() uses to skip
// them.
std::string code_of(const kelp::Value& msg) {
  const kelp::Value* c = kelp::get(msg, kelp::make_string("code"));
  return c ? std::string(kelp::str_view(*c)) : "";
}

// run sends one eval, expects eval to return nullopt, and waits up to 20 s for the outcome's done
// promise. Only run and ns_source are copied from extra; the other options come from the Outcome
// so its callbacks collect the reply. Passing seen lets the caller read the output afterwards.
eval::Result run(Shadow& ev, const std::string& code, eval::evaluator::EvalOptions extra = {}, Outcome* seen = nullptr) {
  Outcome local;
  Outcome& o = seen ? *seen : local;
  eval::evaluator::EvalOptions opts = o.options();
  opts.run = extra.run;
  opts.ns_source = extra.ns_source;
  auto f = o.done.get_future();
  EXPECT_EQ(ev.eval(code, opts), std::nullopt);
  EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
  return f.get();
}

// Each test gets a project folder, a count of select evals, a flag for whether the build's watch
// is running, and a scripted server.
class ShadowAttach : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kelp::boot(); }
  testing::TempDir dir{"shadow"};
  std::atomic<int> selects{0};
  std::atomic<bool> watch_running{true};
  // The handler answers the handshake ops, gives nothing for other non-eval ops, and otherwise
  // replies by the eval's code; each string is one message, sent in order.
  testing::FakeNrepl server{[this](const std::string& op, const kelp::Value& msg) -> std::vector<std::string> {
    if (op == "describe" || op == "clone") return testing::handshake(op, R"("clone" {} "eval" {} "load-file" {})");
    if (op != "eval") return {};
    const std::string code = code_of(msg);
    if (code == "(shadow.cljs.devtools.api/nrepl-select :app)") {
      // Counting selects lets tests assert when the attach selects the build again.
      ++selects;
      // With no watch, shadow answers an err, a :no-worker value and done; the attach has to turn
      // that into select_failed_message's line.
      if (!watch_running)
        return {R"({:err "Execution error (ExceptionInfo) at shadow.cljs.devtools.api/nrepl-select.\nwatch for build not running...\n"})",
                R"({:value "[:no-worker :app]"})", R"({:status ["done"]})"};
      return {R"({:value "[:selected :app]" :ns "cljs.user"})", R"({:status ["done"]})"};
    }
    // A Run of the file gets one value per form, two of them :repl/exception! and one err, and the
    // first value moves the namespace to my.ns.
    if (code.starts_with("(ns my.ns)"))
      return {R"({:value "nil" :ns "my.ns"})", R"({:value "1"})", R"({:err "Execution error (Error) at (<cljs repl>:1).\nboom\n"})",
              R"({:value ":repl/exception!"})", R"({:value "3"})", R"({:value ":repl/exception!"})", R"({:status ["done"]})"};
    // Quitting answers in namespace user, so the session is back in Clojure.
    if (code == ":cljs/quit") return {R"({:value ":cljs/quit" :ns "user"})", R"({:status ["done"]})"};
    if (code == "(js/boom)")
      return {R"({:err "Execution error (TypeError) at (<cljs repl>:1).\nboom is not a function\n"})",
              R"({:value ":repl/exception!"})", R"({:status ["done"]})"};
    if (code == "(no-runtime)") return {R"({:err "No available JS runtime.\nSee https://shadow-cljs.github.io/docs"})", R"({:status ["done"]})"};
    // No reply at all, so only Stop can end this eval.
    if (code == "(forever)") return {};
    return {R"({:value "42" :ns "cljs.user"})", R"({:status ["done"]})"};
  }};

  // make writes a one-build shadow-cljs.edn and the port file pointing at the fake server, then
  // builds an attach selection for the cljs profile in that folder.
  std::shared_ptr<Shadow> make() {
    dir.write("shadow-cljs.edn", "{:builds {:app {:target :browser}}}");
    dir.write(".shadow-cljs/nrepl.port", std::to_string(server.port()));
    eval::dialect::Selection s;
    s.profile = eval::dialect::profile(eval::dialect::profiles(), "cljs");
    s.runtime = eval::dialect::Runtime::Attach;
    s.project_dir = dir.path();
    return make_shadow(s);
  }
  // codes gathers the code text of every message the server received, skipping messages without
  // one.
  std::vector<std::string> codes() {
    std::vector<std::string> out;
    for (const kelp::Value& m : server.received())
      if (std::string c = code_of(m); !c.empty()) out.push_back(c);
    return out;
  }
};

TEST_F(ShadowAttach, SelectsTheBuildRunsAFileAndSelectsAgainAfterAQuit) {
  auto ev = make();
  // A build that isn't running: the select's line, and the next Run tries again.
  watch_running = false;
  eval::Result r = run(*ev, "(+ 1 2)");
  EXPECT_EQ(r.text, "; watch for build not running. Start it with npx shadow-cljs watch app");
  watch_running = true;
  // The second eval selects again, so a failed select leaves the session unselected: two selects
  // so far.
  EXPECT_EQ(run(*ev, "(+ 1 2)").printed, "42");
  EXPECT_EQ(selects.load(), 2);

  eval::evaluator::EvalOptions as_run;
  as_run.run = true;
  // Five forms sent as a Run; the summary comes from the per-form values above.
  r = run(*ev, "(ns my.ns)\n(def x 1)\n(js/throw 1)\n(+ 1 2)\n(js/throw 2)\n", as_run);
  EXPECT_EQ(r.status, eval::Status::Notice);
  EXPECT_EQ(r.text, "; Ran my.ns (5 forms, 2 errors); an error doesn't stop the rest of the file");
  // The session is already in the build, so no third select.
  EXPECT_EQ(selects.load(), 2) << "one select per session";
  // The prompt follows the :ns of the replies.
  EXPECT_EQ(ev->prompt_ns(), "my.ns");

  r = run(*ev, "(js/boom)");
  EXPECT_EQ(r.error_text, "TypeError: boom is not a function");
  // The "No available JS runtime" err becomes the NO_JS_RUNTIME notice.
  EXPECT_EQ(run(*ev, "(no-runtime)").text, std::string(cljs::NO_JS_RUNTIME));

  // After :cljs/quit the next eval selects again, making three.
  run(*ev, ":cljs/quit");
  EXPECT_EQ(run(*ev, "(+ 1 2)").printed, "42");
  EXPECT_EQ(selects.load(), 3) << "the session left ClojureScript, so the build is selected again";
}

// Stop while (forever) is outstanding: the attach drops the session and ends the eval as
// Interrupted rather than sending an interrupt op.
TEST_F(ShadowAttach, StopDetachesAndNeverInterrupts) {
  auto ev = make();
  run(*ev, "(+ 1 2)");
  Outcome o;
  auto f = o.done.get_future();
  ASSERT_EQ(ev->eval("(forever)", o.options()), std::nullopt);
  // Three evals are the select, (+ 1 2) and (forever), so Stop comes only once (forever) has
  // reached the server.
  ASSERT_TRUE(server.wait_for("eval", 3));
  ev->interrupt();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get().status, eval::Status::Interrupted);
  // The detach notice goes to the eval's output.
  EXPECT_NE(o.output().find(std::string(cljs::DETACHED)), std::string::npos);
  EXPECT_EQ(run(*ev, "(+ 1 2)").printed, "42");
  // The dropped session's selection is gone, so the next eval selects in its new session.
  EXPECT_EQ(selects.load(), 2) << "a new session selects again";
  for (const std::string& op : server.ops()) EXPECT_NE(op, "interrupt");
}

TEST_F(ShadowAttach, SeveralBuildsEndTheRunNamingThem) {
  auto ev = make();
  // shadow-cljs.edn is rewritten after make, so the build is read when an eval starts, not when
  // the attach is made.
  dir.write("shadow-cljs.edn", "{:builds {:app {} :test {}}}");
  EXPECT_EQ(run(*ev, "(+ 1 2)").text,
            "; Several shadow-cljs builds: :app, :test. Pick one with {:cljs {:shadow-build :app}} in .orrery.edn.");
  // A notice about the build ends the eval before any op reaches the server.
  EXPECT_TRUE(server.ops().empty()) << "nothing connects before a build is known";
}

TEST_F(ShadowAttach, DocsComeFromEldoc) {
  // A second server that also offers eldoc: it documents greet and answers no-eldoc for every
  // other symbol.
  testing::FakeNrepl eldoc_server([](const std::string& op, const kelp::Value& msg) -> std::vector<std::string> {
    if (op == "describe" || op == "clone") return testing::handshake(op, R"("clone" {} "eval" {} "load-file" {} "eldoc" {})");
    if (op == "eval" && code_of(msg).starts_with("(shadow.cljs.devtools.api/nrepl-select"))
      return {R"({:value "[:selected :app]" :ns "cljs.user"})", R"({:status ["done"]})"};
    if (op == "eval") return {R"({:value "1"})", R"({:status ["done"]})"};
    const kelp::Value* sym = kelp::get(msg, kelp::make_string("sym"));
    if (op == "eldoc" && sym && kelp::str_view(*sym) == "greet")
      return {R"({:name "greet" :ns "app.core" :eldoc [["n"] ["n" "greeting"]] :docstring "Says hi." :status ["done"]})"};
    if (op == "eldoc") return {R"({:status ["done" "no-eldoc"]})"};
    return {};
  });
  dir.write("shadow-cljs.edn", "{:builds {:app {}}}");
  dir.write(".shadow-cljs/nrepl.port", std::to_string(eldoc_server.port()));
  eval::dialect::Selection s;
  s.profile = eval::dialect::profile(eval::dialect::profiles(), "cljs");
  s.runtime = eval::dialect::Runtime::Attach;
  s.project_dir = dir.path();
  auto ev = make_shadow(s);
  // full waits up to 10 s for full_doc's callback and prints the value it got.
  auto full = [&](const std::string& sym) {
    std::promise<kelp::Value> p;
    auto f = p.get_future();
    ev->full_doc(sym, "", [&p](const kelp::Value& v) { p.set_value(v); });
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return kelp::pr_str(f.get());
  };
  // Before any eval there is no session, so full_doc reports not-attached instead of asking.
  EXPECT_EQ(full("greet"), "{:status :not-attached}");
  run(*ev, "(+ 1 2)");
  const kelp::Value doc = ev->lookup("greet", 0);
  ASSERT_TRUE(kelp::is_map(doc)) << kelp::pr_str(doc);
  // The arglists from eldoc come back as one printed string.
  EXPECT_EQ(kelp::pr_str(*kelp::get(doc, kelp::keyword("arglists"))), "\"([n] [n greeting])\"");
  EXPECT_EQ(kelp::pr_str(*kelp::get(doc, kelp::keyword("doc"))), "\"Says hi.\"");
  // The full text is the qualified name, the arglists, then the docstring indented by two spaces.
  EXPECT_EQ(full("greet"), "{:status :ok, :text \"app.core/greet\\n([n] [n greeting])\\n  Says hi.\"}");
  // A no-eldoc status becomes not-found.
  EXPECT_EQ(full("nothing"), "{:status :not-found}");
}

}  // namespace
}  // namespace orrery::nrepl
