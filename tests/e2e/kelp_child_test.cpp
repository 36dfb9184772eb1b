// The kelp-child evaluator against a real kelp child: the kelp tool this build made, started as an nREPL server.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/debugger.hpp"
#include "orrery/nrepl/evaluator.hpp"
#include "orrery/text/breakpoints.hpp"
#include "support/break_heard.hpp"
#include "support/temp_dir.hpp"

namespace orrery::nrepl {
namespace {

using namespace std::chrono_literals;
using kelp::Value;

// What one evaluation's callbacks saw.
struct Seen {
  // Guards out and err, which the evaluator's output callback fills from another thread.
  std::mutex mutex;
  std::string out, err;
  std::promise<eval::Result> done;
  // Shared, so result() may be called more than once; declared after done, so done is built first.
  std::shared_future<eval::Result> result_future = done.get_future().share();

  // Both callbacks hold the shared_ptr, so the Seen lives as long as the evaluator may still call
  // them.
  static eval::evaluator::EvalOptions options(const std::shared_ptr<Seen>& s, eval::evaluator::EvalOptions o = {}) {
    o.on_output = [s](eval::OutputKind k, std::string_view text) {
      std::lock_guard lock(s->mutex);
      (k == eval::OutputKind::Out ? s->out : s->err) += text;
    };
    // A promise takes one value, so a second on_complete for the same evaluation would throw.
    o.on_complete = [s](const eval::Result& r) { s->done.set_value(r); };
    return o;
  }
  eval::Result result() {
    // Waits up to 30 s, then returns the result.
    EXPECT_EQ(result_future.wait_for(30s), std::future_status::ready);
    return result_future.get();
  }
  // Only stdout; err is kept but no test reads it.
  std::string output() {
    std::lock_guard lock(mutex);
    return out;
  }
};

class KelpChild : public ::testing::Test {
 protected:
  // Set once for the whole suite and never unset, so make_nrepl starts the kelp tool this build
  // made.
  static void SetUpTestSuite() { ::setenv("ORRERY_KELP", KELP_BIN, 1); }

  // Each test gets a fresh evaluator and so a fresh child, started on its first evaluation.
  void SetUp() override {
    eval::dialect::Selection sel;
    sel.runtime = eval::dialect::Runtime::Nrepl;
    sel.project_dir = project.path();
    ev = make_nrepl(sel);
  }
  // Stop, then poll up to about 5 s for the evaluator to settle before the project folder is
  // removed.
  void TearDown() override {
    ev->stop();
    for (int i = 0; i < 500 && !ev->is_settled(); ++i) std::this_thread::sleep_for(10ms);
  }

  std::shared_ptr<Seen> start_eval(std::string code, eval::evaluator::EvalOptions o = {}) {
    auto s = std::make_shared<Seen>();
    EXPECT_EQ(ev->eval(std::move(code), Seen::options(s, std::move(o))), std::nullopt);
    return s;
  }
  eval::Result repl(std::string code) { return start_eval(std::move(code))->result(); }
  eval::Result run(std::string code) {
    eval::evaluator::EvalOptions o;
    o.run = true;
    return start_eval(std::move(code), o)->result();
  }
  // Until the evaluation has surely reached the child.
  void let_it_start() { std::this_thread::sleep_for(300ms); }

  // Declared before ev, and SetUp reads its path when building the evaluator.
  orrery::testing::TempDir project{"orrery-kelp-child"};
  std::shared_ptr<NRepl> ev;
};

TEST_F(KelpChild, RunThenReplThenAQuietEvaluationThatLeavesNoTrace) {
  auto loaded = std::make_shared<Seen>();
  eval::evaluator::EvalOptions o;
  o.run = true;
  ASSERT_EQ(ev->eval("(ns demo.core)\n(defn twice [x] (* 2 x))\n(println \"loaded\")\n", Seen::options(loaded, o)),
            std::nullopt);
  eval::Result r = loaded->result();
  ASSERT_EQ(r.status, eval::Status::Ok) << r.error_text.value_or("");
  // Only the println's output reaches stdout; the defn and ns forms print nothing.
  EXPECT_EQ(loaded->output(), "loaded\n");
  EXPECT_EQ(ev->prompt_ns(), "demo.core");
  ASSERT_TRUE(ev->child_pid());

  EXPECT_EQ(repl("(twice 21)").printed, "42");

  eval::evaluator::EvalOptions quiet;
  quiet.quiet = true;
  // A quiet evaluation still shows its own output but none of its wrapping, and its ns switch
  // doesn't move the prompt.
  auto q = start_eval("(println \"aside\") (ns elsewhere) (+ 1 1)", quiet);
  eval::Result qr = q->result();
  EXPECT_EQ(qr.status, eval::Status::Ok) << qr.error_text.value_or("");
  EXPECT_EQ(qr.printed, "2");
  EXPECT_EQ(q->output().find("orrery-quiet"), std::string::npos) << q->output();
  EXPECT_NE(q->output().find("aside"), std::string::npos);
  EXPECT_EQ(ev->prompt_ns(), "demo.core");
  // *1 still holds 42 and *ns* is still demo.core, so the quiet evaluation left the history and
  // namespace as they were.
  EXPECT_EQ(repl("*1").printed, "42");
  EXPECT_EQ(repl("(str *ns*)").printed, "\"demo.core\"");
}

TEST_F(KelpChild, StopInterruptsASleepAndABusyLoopWithoutARestart) {
  ASSERT_EQ(repl("(+ 1 2)").printed, "3");
  std::optional<pid_t> pid = ev->child_pid();
  for (const char* code : {"(Thread/sleep 100000)", "(loop [] (recur))"}) {
    SCOPED_TRACE(code);
    auto s = start_eval(code);
    let_it_start();
    ev->interrupt();
    // The stop ends the code inside the child: no restart notice, the same pid, and the next line
    // answers.
    EXPECT_EQ(s->result().status, eval::Status::Interrupted);
    EXPECT_EQ(s->output().find(STOP_RESTARTED), std::string::npos);
    EXPECT_EQ(repl("(+ 1 2)").printed, "3");
    EXPECT_EQ(ev->child_pid(), pid) << "Stop restarted the child";
  }
}

TEST_F(KelpChild, ReadLineIsAnsweredFromTheConsole) {
  auto s = start_eval("(str \"got \" (read-line))");
  // Polls up to about 15 s for the read to reach the child and wait for input.
  for (int i = 0; i < 3000 && !ev->is_waiting_for_input(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(ev->is_waiting_for_input());
  ev->send_input("abc");
  eval::Result r = s->result();
  EXPECT_EQ(r.status, eval::Status::Ok) << r.error_text.value_or("");
  EXPECT_EQ(r.printed, "\"got abc\"");
}

TEST_F(KelpChild, AKilledChildEndsTheRunAndTheNextRunStartsANewOne) {
  ASSERT_EQ(repl("(+ 1 1)").status, eval::Status::Ok);
  std::optional<pid_t> pid = ev->child_pid();
  ASSERT_TRUE(pid);
  auto s = start_eval("(Thread/sleep 100000)");
  let_it_start();
  // Killing the child mid-evaluation ends that evaluation as an Error with LOST_TEXT.
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  eval::Result lost = s->result();
  EXPECT_EQ(lost.status, eval::Status::Error);
  EXPECT_EQ(lost.error_text, std::string(LOST_TEXT));

  auto next = std::make_shared<Seen>();
  eval::evaluator::EvalOptions o;
  o.run = true;
  ASSERT_EQ(ev->eval("(+ 1 2)", Seen::options(next, o)), std::nullopt);
  EXPECT_EQ(next->result().printed, "3");
  // The next Run starts a new child, and the restart notice is its only output.
  EXPECT_EQ(next->output(), std::string(RESTARTED_NOTICE));
  EXPECT_NE(ev->child_pid(), pid);
}

TEST_F(KelpChild, ResetModeRunsRemoveWhatTheLastRunMadeAndAccumulateKeepsIt) {
  ASSERT_EQ(run("(ns a.core)\n(def x 1)\n").status, eval::Status::Ok);
  ASSERT_EQ(run("(ns b.core)\n").status, eval::Status::Ok);
  // In the default reset mode the second Run removed a.core, which the first Run made.
  EXPECT_EQ(repl("(find-ns 'a.core)").printed, "nil");
  EXPECT_EQ(repl("(some? (find-ns 'b.core))").printed, "true");

  ev->set_mode(eval::evaluator::Mode::Accumulate);
  ASSERT_EQ(run("(ns c.core)\n").status, eval::Status::Ok);
  // After switching to Accumulate, a Run keeps what earlier Runs made: b.core and c.core both
  // exist.
  EXPECT_EQ(repl("(mapv #(some? (find-ns %)) '[b.core c.core])").printed, "[true true]");
}

TEST_F(KelpChild, AThrowingRunLeavesThePromptInTheBuffersNamespaceOrUser) {
  struct Case {
    const char* code;
    const char* prompt;
  };
  // When the buffer's ns form ran before the throw, the prompt is in boom.core; when the throw
  // comes first, never.made is never made and the prompt is user.
  for (const Case& c : {Case{"(ns boom.core)\n(defn f [] (/ 1 0))\n(f)\n", "boom.core"},
                        Case{"(/ 1 0)\n(ns never.made)\n", "user"}}) {
    SCOPED_TRACE(c.code);
    eval::Result r = run(c.code);
    EXPECT_EQ(r.status, eval::Status::Error);
    EXPECT_TRUE(r.error_text && r.error_text->starts_with("Error: ")) << r.error_text.value_or("");
    // The result carries the same namespace the prompt shows.
    EXPECT_EQ(r.ns, c.prompt);
    EXPECT_EQ(ev->prompt_ns(), c.prompt);
  }
}

// --- The runtime tools over the wire -------------------------------------------------------------------------------

std::string text_at(const Value& m, const char* key) {
  // Returns the string under key; otherwise the whole value printed, so a failed check shows what
  // came back.
  const Value* v = kelp::is_map(m) ? kelp::get(m, kelp::keyword(key)) : nullptr;
  return v && v->is(kelp::Kind::String) ? std::string(kelp::str_view(*v)) : kelp::pr_str(m);
}

using orrery::testing::answer_of;
using orrery::testing::Heard;

TEST_F(KelpChild, FramesLocalsAndFrameEvaluationComeFromTheChild) {
  // With no child yet, error_frames answers with an :error map rather than waiting for one.
  EXPECT_EQ(kelp::pr_str(answer_of([&](auto cb) { ev->error_frames(cb); })),
            "{:error \"The Kelp child isn't running yet: Run something first.\"}");
  ASSERT_EQ(repl("(+ 1 1)").status, eval::Status::Ok);
  EXPECT_EQ(kelp::pr_str(answer_of([&](auto cb) { ev->error_frames(cb); })), "{:note \"No error yet.\"}");
  // Debug mode lets the frames of the next error carry their locals.
  EXPECT_EQ(kelp::pr_str(answer_of([&](auto cb) { ev->toggle_debug_mode(cb); })), "{:on? true}");
  EXPECT_EQ(run("(defn inner [x] (/ x 0))\n(defn outer [y] (inner (+ y 1)))\n(outer 1)\n").status,
            eval::Status::Error);
  const Value data = answer_of([&](auto cb) { ev->error_frames(cb); });
  EXPECT_EQ(text_at(data, "title"), "ArithmeticException: Divide by zero");
  std::vector<std::string> rows;
  // (outer 1) calls inner with (+ 1 1), so the inner frame's x is 2 and the outer frame's y is 1;
  // rows 1 and 3 are those locals.
  for (const auto& row : kelp::rt::debugger::rows(data)) rows.push_back(row.text);
  ASSERT_GE(rows.size(), 4u) << kelp::pr_str(data);
  EXPECT_EQ(rows[1], "    x = 2");
  EXPECT_EQ(rows[3], "    y = 1");
  // Frame 0 is inner, so (* x 10) with x = 2 gives 20; the error-id ties the request to this
  // error.
  const Value req = kelp::make_map({kelp::keyword("frame"), Value::integer(0), kelp::keyword("code"),
                                    kelp::make_string("(* x 10)"), kelp::keyword("error-id"),
                                    kelp::make_string(text_at(data, "error-id"))});
  EXPECT_EQ(text_at(answer_of([&](auto cb) { ev->eval_in_frame(req, cb); }), "text"), "20");
  // The inspector opens a local of those frames, and a console result kept by the child.
  const Value view = answer_of([&](auto cb) {
    ev->inspect("start-local",
                kelp::make_map({kelp::keyword("frame"), Value::integer(1), kelp::keyword("local"),
                                kelp::make_string("y"), kelp::keyword("error-id"),
                                kelp::make_string(text_at(data, "error-id")), kelp::keyword("rows"),
                                Value::integer(10), kelp::keyword("cols"), Value::integer(60)}),
                cb);
  });
  // Frame 1 is outer, and its local y opens in the inspector as the leaf 1.
  EXPECT_EQ(text_at(view, "leaf"), "1") << kelp::pr_str(view);
  eval::Result kept = repl("(vec (range 2500))");
  // A result this large comes back with a ref map, which the inspector can open in the child.
  ASSERT_TRUE(kelp::is_map(kept.ref)) << kelp::pr_str(kept.ref);
  const Value page = answer_of([&](auto cb) {
    ev->inspect("start-result",
                kelp::assoc(kelp::assoc(kept.ref, kelp::keyword("rows"), Value::integer(20)), kelp::keyword("cols"),
                            Value::integer(80)),
                cb);
  });
  // The first page's info shows more than 1000 items rather than the full count.
  EXPECT_NE(text_at(page, "info").find("1000+"), std::string::npos) << kelp::pr_str(page);
  // *1 still counts 2500, so opening the result did not go through the history.
  EXPECT_EQ(repl("(count *1)").printed, "2500") << "the inspector left *1 alone";
}

TEST_F(KelpChild, BreakOnErrorPausesTheChildUntilContinueOrStop) {
  Heard heard;
  // Heard turns each break event into a line of text; next() waits for the following one.
  ev->set_break_handlers(heard.handlers());
  EXPECT_EQ(kelp::pr_str(answer_of([&](auto cb) { ev->toggle_break(cb); })), "{:on? true}");
  EXPECT_EQ(kelp::pr_str(answer_of([&](auto cb) { ev->toggle_debug_mode(cb); })), "{:on? true}");
  // The finally clause records :unwound only when the stack really unwinds, which shows when the
  // paused throw goes on.
  ASSERT_EQ(run("(def log (atom []))\n(defn f [x]\n  (try (/ x 0) (finally (swap! log conj :unwound))))\n").status,
            eval::Status::Ok);
  auto paused = start_eval("(f 7)");
  const std::string first = heard.next();
  // The pause line starts with the exception's title, which is 35 characters long.
  EXPECT_EQ(first.substr(0, 35), "ArithmeticException: Divide by zero") << first;
  // While paused, the finally has not run, so @log is still [], and frame 0's x = 7 gives 14.
  EXPECT_EQ(text_at(answer_of([&](auto cb) { ev->break_eval(0, "[@log (* x 2)]", cb); }), "text"), "[[] 14]");
  EXPECT_TRUE(ev->continue_break());
  EXPECT_EQ(heard.next(), "resume true");
  // After continuing, the throw goes on: the evaluation ends in Error and the finally ran.
  EXPECT_EQ(paused->result().status, eval::Status::Error);
  EXPECT_EQ(repl("@log").printed, "[:unwound]");
  // Once resumed, break_eval answers with an error instead of evaluating.
  EXPECT_EQ(text_at(answer_of([&](auto cb) { ev->break_eval(0, "x", cb); }), "error"), "Not paused any more.");

  auto stopped = start_eval("(f 8)");
  EXPECT_EQ(heard.next().substr(0, 35), "ArithmeticException: Divide by zero");
  // A stop while paused resumes with false and ends the evaluation as Interrupted.
  ev->interrupt();
  EXPECT_EQ(heard.next(), "resume false");
  EXPECT_EQ(stopped->result().status, eval::Status::Interrupted);
  // This call completes on its own with :caught, so a throw the caller catches leaves the child
  // running.
  EXPECT_EQ(repl("(try (f 9) (catch ArithmeticException _ :caught))").printed, ":caught");
}

TEST_F(KelpChild, ABreakpointArmsOnAFreshChildPausesAndSteps) {
  const std::u32string program = kelp::to_u32(
      "(defn sq [n]\n"         // 1
      "  (* n n))\n"           // 2
      "(defn f [x]\n"          // 3
      "  (let [y (sq x)\n"     // 4
      "        z (inc y)]\n"   // 5
      "    (+ y z)))\n"        // 6
      "(f 3)\n");              // 7
  text::breakpoints::InstrumentOptions opts;
  opts.step_all = true;
  const text::breakpoints::Instrumented sent = text::breakpoints::instrument(program, {4}, opts);
  Heard heard;
  ev->set_break_handlers(heard.handlers());
  EXPECT_EQ(kelp::pr_str(answer_of([&](auto cb) { ev->set_breakpoints(true, cb); })),
            "{:on? true, :debug-turned-on? true}");
  EXPECT_TRUE(ev->breakpoints_on());
  // The saved tab's Run sends its text with the breakpoints in: the frames still name the file.
  const auto saved = project.write("prog.clj", kelp::to_utf8(program));
  auto r = start_eval(kelp::to_utf8(sent.text), [&] {
    eval::evaluator::EvalOptions o;
    o.run = true;
    o.path = saved;
    o.buffer_text = kelp::to_utf8(program);
    return o;
  }());
  EXPECT_EQ(heard.next(), "Breakpoint at line 4 | user/f  prog.clj:4 |     x = 3");
  // Blocks on the callback's bool, which says whether the step was accepted.
  auto step = [&](eval::evaluator::Breakpoints::StepMode m) {
    auto p = std::make_shared<std::promise<bool>>();
    ev->step_break(m, [p](bool b) { p->set_value(b); });
    return p->get_future().get();
  };
  EXPECT_TRUE(step(eval::evaluator::Breakpoints::StepMode::Step));
  EXPECT_EQ(heard.next(), "resume true");
  EXPECT_EQ(heard.next().substr(0, 17), "Stepped to line 2");
  EXPECT_TRUE(step(eval::evaluator::Breakpoints::StepMode::Out));
  EXPECT_EQ(heard.next(), "resume true");
  EXPECT_EQ(heard.next().substr(0, 17), "Stepped to line 5");
  EXPECT_TRUE(ev->continue_break());
  EXPECT_EQ(heard.next(), "resume true");
  // (f 3) gives y = 9 and z = 10, so 19.
  EXPECT_EQ(r->result().printed, "19");
}

TEST_F(KelpChild, TraceLineCountsFibersAndDefinitionsComeFromTheChild) {
  const auto file = project.write("src/demo/util.clj", "(ns demo.util)\n\n(defn sq [n]\n  (* n n))\n");
  // Loading the file gives the var its file and line metadata.
  ASSERT_EQ(run("(load-file \"" + file.string() + "\")\n").status, eval::Status::Ok);
  const Value sym = kelp::make_map({kelp::keyword("sym"), kelp::make_string("sq"), kelp::keyword("ns"),
                                    kelp::make_string("demo.util")});
  // Tracing names the var fully qualified, and the traced call then runs as usual.
  EXPECT_EQ(kelp::pr_str(answer_of([&](auto cb) { ev->trace_op("trace", sym, cb); })), "{:traced \"demo.util/sq\"}");
  EXPECT_EQ(repl("(demo.util/sq 4)").printed, "16");
  const Value log = answer_of([&](auto cb) {
    // since -1 asks for every entry, so the log includes the call just made with its arguments.
    ev->trace_op("log", kelp::make_map({kelp::keyword("since"), Value::integer(-1)}), cb);
  });
  EXPECT_NE(kelp::pr_str(log).find(":args \"(demo.util/sq 4)\""), std::string::npos) << kelp::pr_str(log);
  // The watch op only has to answer without an :error key.
  EXPECT_EQ(kelp::pr_str(answer_of([&](auto cb) { ev->fibers_op("watch", kelp::make_map({}), cb); })).find(":error"),
            std::string::npos);

  const Value doc = ev->lookup("map", 0);
  EXPECT_EQ(text_at(doc, "ns"), "clojure.core");
  // A core var answers with no :file key.
  EXPECT_EQ(kelp::get(doc, kelp::keyword("file")), nullptr) << kelp::pr_str(doc);
  // in-ns makes the unqualified sq below resolve to demo.util's var.
  ASSERT_EQ(repl("(in-ns 'demo.util)").status, eval::Status::Ok);
  const Value own = ev->lookup("sq", 0);
  EXPECT_EQ(text_at(own, "file"), std::filesystem::canonical(file).string()) << kelp::pr_str(own);
  const Value* line = kelp::get(own, kelp::keyword("line"));
  EXPECT_TRUE(line && line->is_int() && line->as_int() == 3) << kelp::pr_str(own);
}

}  // namespace
}  // namespace orrery::nrepl
