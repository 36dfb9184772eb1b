// The jank runtime against a stand-in jank (tests/e2e/standins/jank: kelp's plain nREPL server behind jank's command
// line): finding the program, the module path, the child's start, failures and tree kill, and the evaluator's
// Run, REPL, not-loaded notice, error-as-value, Stop that restarts, and docs.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "kelp/data/list.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/print/printer.hpp"
#include "orrery/mcp/tools.hpp"
#include "orrery/nrepl/jank.hpp"
#include "orrery/nrepl/jank_child.hpp"
#include "orrery/nrepl/jank_text.hpp"
#include "orrery/app/process.hpp"
#include "orrery/nrepl/fake_server.hpp"
#include "orrery/nrepl/ops.hpp"
#include "support/agent_eval.hpp"
#include "support/eval_outcome.hpp"
#include "support/settle.hpp"
#include "support/temp_dir.hpp"

namespace orrery::nrepl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string STANDIN = std::string(ORRERY_SOURCE_DIR) + "/tests/e2e/standins/jank";

// Sets an environment variable for one test.
struct Env {
  // Kept so the destructor can unset the same variable; setenv copies the value, so only the name
  // needs to live here.
  std::string name;
  // The overwrite flag 1 replaces any value already set, and the destructor removes the variable
  // rather than restoring it.
  Env(std::string n, const std::string& v) : name(std::move(n)) { ::setenv(name.c_str(), v.c_str(), 1); }
  ~Env() { ::unsetenv(name.c_str()); }
};

// Signal 0 sends nothing and only checks that the pid exists, so an exited child that nobody has
// reaped still counts as alive here.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }
// Polls up to 100 times at 20 ms, about 2 s, and stops early once the process is gone; the last
// check catches a death during the final sleep.
bool gone_soon(pid_t pid) {
  for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(20ms);
  return !alive(pid);
}

// find_binary takes the environment, the folders to search and an existence predicate, so these
// cases run without touching the file system.
TEST(JankChild, FindsTheProgramAndItsModulePath) {
  // Only these three paths "exist" for the cases below.
  auto exists = [](const std::string& p) { return p == "/usr/bin/jank" || p == "/home/me/.local/bin/jank" || p == "/opt/j"; };
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> dirs;
    std::optional<std::string> found;
  };
  // Case by case: an ORRERY_JANK that exists wins over the folders; a missing one falls through to
  // the folders in order, where /bin has no jank and /usr/bin does; with HOME set,
  // HOME/.local/bin/jank is found when the folders have none; with nothing set and no hit, the
  // result is nullopt.
  const Case cases[] = {
      {{{"ORRERY_JANK", "/opt/j"}}, {"/usr/bin"}, "/opt/j"},
      {{{"ORRERY_JANK", "/missing"}}, {"/bin", "/usr/bin"}, "/usr/bin/jank"},
      {{{"HOME", "/home/me"}}, {"/bin"}, "/home/me/.local/bin/jank"},
      {{}, {"/bin"}, std::nullopt},
  };
  // The failure message carries no case label, so a failure is told apart only by the two printed
  // values.
  for (const Case& c : cases) EXPECT_EQ(jank_child::find_binary(c.env, c.dirs, exists), c.found);
  // A relative ORRERY_JANK is made absolute, since jank runs in its run folder.
  auto relative = jank_child::find_binary({{"ORRERY_JANK", "bin/jank"}}, {}, [](const std::string& p) {
    // Only the absolute form exists, so the test also shows that the existence check runs on the
    // resolved path, not on the relative text.
    return p == (fs::current_path() / "bin/jank").string();
  });
  EXPECT_EQ(relative, (fs::current_path() / "bin/jank").string());

  // With a project folder, module_path uses its src subfolder when that exists, and otherwise the
  // folder itself.
  orrery::testing::TempDir dir("jank-mp");
  fs::create_directories(dir.path() / "proj" / "src");
  EXPECT_EQ(jank_child::module_path(dir.path() / "proj", std::nullopt, std::nullopt), dir.path() / "proj" / "src");
  EXPECT_EQ(jank_child::module_path(dir.path(), std::nullopt, std::nullopt), dir.path());
  // With a file and its namespace, the dotted parts become path segments and are stripped from the
  // file's folder: talk.core is talk/core.jank, and /p/src/talk/core.jank leaves /p/src.
  EXPECT_EQ(jank_child::module_path(std::nullopt, fs::path("/p/src/talk/core.jank"), std::string("talk.core")),
            fs::path("/p/src"));
  // Hyphens in the namespace match underscores in the path: my-app.db is my_app/db.jank, which
  // again leaves /p/src.
  EXPECT_EQ(jank_child::module_path(std::nullopt, fs::path("/p/src/my_app/db.jank"), std::string("my-app.db")),
            fs::path("/p/src"));
  // When the file's path doesn't end in the namespace's path, the file's own folder is used.
  EXPECT_EQ(jank_child::module_path(std::nullopt, fs::path("/p/elsewhere.jank"), std::string("talk.core")),
            fs::path("/p"));
  // With no folder, file or namespace there is no module path, and launch_command then leaves out
  // the flag.
  EXPECT_EQ(jank_child::module_path(std::nullopt, std::nullopt, std::nullopt), std::nullopt);
  // The --module-path pair goes before the repl subcommand, and the binary is the first argument.
  EXPECT_EQ(jank_child::launch_command("/j", fs::path("/p/src")),
            (std::vector<std::string>{"/j", "--module-path", "/p/src", "repl"}));
  EXPECT_EQ(jank_child::launch_command("/j", std::nullopt), (std::vector<std::string>{"/j", "repl"}));
}

TEST(JankText, CodeNamesOnlyPlainSymbolsAndErrorsReadFromTheirValue) {
  // The namespace is spliced in quoted, so find_ns_code must refuse any text that isn't one plain
  // symbol.
  EXPECT_EQ(jank_text::find_ns_code("talk.core"), "(some? (find-ns 'talk.core))");
  // Each of these (parens, a space, empty text, a keyword, metadata, a string, a newline) would
  // either break out of the quoted form or not name a namespace, so each gives nullopt.
  for (const char* bad : {"a) (b", "x y", "", ":k", "^:m x", "\"s\"", "a\n(b)"})
    EXPECT_EQ(jank_text::find_ns_code(bad), std::nullopt) << bad;
  // Only the position of the resolve form inside meta_doc_code's text is checked, not the code
  // around it.
  EXPECT_EQ(jank_text::meta_doc_code("str/join").value_or("").find("(resolve 'str/join)"), 8u);

  // Builds one nREPL reply map with keyword keys and string values, plus a :status list when
  // statuses are given.
  auto msg = [](std::initializer_list<std::pair<const char*, const char*>> kv, std::vector<std::string> status = {}) {
    std::vector<kelp::Value> kvs;
    for (auto& [k, v] : kv) kvs.insert(kvs.end(), {kelp::keyword(k), kelp::make_string(v)});
    if (!status.empty()) {
      std::vector<kelp::Value> st;
      for (auto& s : status) st.push_back(kelp::make_string(s));
      kvs.insert(kvs.end(), {kelp::keyword("status"), kelp::make_list(st)});
    }
    return kelp::make_map(kvs);
  };
  // jank 0.1: the error is the value, with a blank :err and no :ex.
  eval::Result r = jank_text::eval_result(
      {msg({{"value", "Unable to resolve symbol: nope\n  at line 1"}}), msg({{"err", " "}}, {"eval-error", "done"})}, false);
  // The :value text holds the error, the :err is blank and the status says eval-error, so the
  // result is an Error.
  EXPECT_EQ(r.status, eval::Status::Error);
  EXPECT_EQ(r.error_text, "Error: Unable to resolve symbol: nope");
  // The second argument set to true makes the result Interrupted even though the reply carries
  // eval-error.
  EXPECT_EQ(jank_text::eval_result({msg({{"value", "x"}}), msg({}, {"eval-error", "done"})}, true).status,
            eval::Status::Interrupted);
  // A plain done after a value reads as a success, with the value as printed text.
  EXPECT_EQ(jank_text::eval_result({msg({{"value", "3"}}), msg({}, {"done"})}, false).printed, "3");

  // doc_of reads a two-element vector of strings, arglists then doc, into a map with :arglists and
  // :doc.
  EXPECT_EQ(kelp::pr_str(*jank_text::doc_of("[\"([x])\" \"Adds one.\"]")), "{:arglists \"([x])\", :doc \"Adds one.\"}");
  // A nil reply means no docs, so nullopt.
  EXPECT_EQ(jank_text::doc_of("nil"), std::nullopt);
}

class JankStandIn : public ::testing::Test {
 protected:
  // The program at STANDIN reads KELP to find the kelp tool this build made.
  Env kelp_{"KELP", KELP_BIN};
  orrery::testing::TempDir dir_{"jank"};
  // Members initialise in declaration order, so this must stay below dir_; above it, dir_.path()
  // would be read before the TempDir exists.
  fs::path args_ = dir_.path() / "args";
  // The launched program writes each of its arguments to this file, one per line, and in
  // grandchild mode writes the extra process's pid to the same path plus ".grandchild".
  Env args_env_{"JANK_STANDIN_ARGS", args_.string()};

  // The timeout bounds the wait for jank's port file; the failure tests shorten it so a silent
  // start fails fast.
  jank_child::StartOptions options(std::chrono::milliseconds timeout = 15000ms) {
    jank_child::StartOptions o;
    o.binary = STANDIN;
    o.module_path = dir_.path() / "src";
    o.timeout = timeout;
    return o;
  }
};

// In grandchild mode the launched program starts one more process, which the kill must also reach.
TEST_F(JankStandIn, AChildStartsInItsOwnFolderAndItsWholeTreeIsKilled) {
  Env mode("JANK_STANDIN_MODE", "grandchild");
  auto started = jank_child::start(options());
  // The message expression is evaluated only when the assertion fails, which is when the string
  // alternative is the one held.
  ASSERT_TRUE(std::holds_alternative<jank_child::Child>(started)) << std::get<std::string>(started);
  jank_child::Child child = std::get<jank_child::Child>(started);
  EXPECT_GT(child.port, 0);
  EXPECT_TRUE(child.run_dir.filename().string().starts_with("orrery-jank-run-"));
  // Masking with perms::all drops the special bits, and equality with owner_all means mode 0700:
  // no group or other access to the run folder.
  EXPECT_EQ(fs::status(child.run_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  std::ifstream a(args_);
  std::string line, all;
  while (std::getline(a, line)) all += line + " ";
  EXPECT_EQ(all, "--module-path " + (dir_.path() / "src").string() + " repl ");
  pid_t grandchild = 0;
  // If the file is missing the read fails and grandchild stays 0, which the next assertion
  // catches.
  std::ifstream(args_.string() + ".grandchild") >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Copied before the kill so the checks after it don't depend on what kill leaves in child.
  const fs::path run = child.run_dir;
  const pid_t pid = child.pid;
  jank_child::kill(child);
  EXPECT_TRUE(gone_soon(pid));
  // The grandchild is not jank's pid, so its death shows the kill reaches the whole process tree.
  EXPECT_TRUE(gone_soon(grandchild)) << "the grandchild outlived the kill";
  // The kill also removes the run folder.
  EXPECT_FALSE(fs::exists(run));
  jank_child::kill(child);  // again: nothing
}

TEST_F(JankStandIn, AStartThatFailsSaysWhyAndLeavesNothing) {
  {
    // In exit mode the program exits with status 3; the message names the status and ends with the
    // log text captured before it.
    Env mode("JANK_STANDIN_MODE", "exit");
    auto started = jank_child::start(options());
    ASSERT_TRUE(std::holds_alternative<std::string>(started));
    EXPECT_EQ(std::get<std::string>(started),
              "jank exited (exit 3): log line 3\nlog line 4\nlog line 5\nlog line 6\nlog line 7");
  }
  {
    Env mode("JANK_STANDIN_MODE", "silent");
    // In silent mode no port file is ever written; the 300 ms timeout from the options is echoed
    // in the message.
    auto started = jank_child::start(options(300ms));
    ASSERT_TRUE(std::holds_alternative<std::string>(started));
    EXPECT_TRUE(std::get<std::string>(started).starts_with("jank didn't write a port file within 300 ms")) <<
        std::get<std::string>(started);
  }
  {
    // jank ends (and is reaped) before its port, leaving a grandchild: the kill still finds it by its group.
    Env mode("JANK_STANDIN_MODE", "orphan");
    // jank exits with status 5 before a port, and start still kills the grandchild it left behind.
    auto started = jank_child::start(options());
    ASSERT_TRUE(std::holds_alternative<std::string>(started));
    EXPECT_TRUE(std::get<std::string>(started).starts_with("jank exited (exit 5)")) << std::get<std::string>(started);
    pid_t grandchild = 0;
    std::ifstream(args_.string() + ".grandchild") >> grandchild;
    ASSERT_GT(grandchild, 0);
    // gone_soon allows about 2 s for the group kill to land.
    EXPECT_TRUE(gone_soon(grandchild)) << "the grandchild outlived jank's own exit";
  }
  jank_child::StartOptions o = options();
  // A path in the temp folder that was never created, so spawning fails before any process exists.
  o.binary = (dir_.path() / "no-such-jank").string();
  auto started = jank_child::start(o);
  ASSERT_TRUE(std::holds_alternative<std::string>(started));
  EXPECT_TRUE(std::get<std::string>(started).starts_with("couldn't start jank: ")) << std::get<std::string>(started);
  // Run folders carry this test process's pid after the prefix, so any match in the system temp
  // folder is one left behind by the failures above.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("orrery-jank-run-" + std::to_string(::getpid()) + "-"))
        << e.path();
}

class JankEvaluator : public JankStandIn {
 protected:
  // find_binary is a hook returning the given optional, so passing nullopt acts out a machine with
  // no jank installed.
  std::shared_ptr<Jank> make(std::optional<std::string> binary = STANDIN) {
    eval::dialect::Selection sel;
    sel.runtime = eval::dialect::Runtime::Launch;
    Jank::Hooks hooks;
    hooks.find_binary = [binary] { return binary; };
    return make_jank(sel, {}, hooks);
  }
  // One evaluation's result together with all output its callbacks saw.
  struct Ran {
    eval::Result result;
    std::string out;
  };
  // Only run, path and ns_source are taken from extra; the callbacks come from the EvalOutcome so
  // its future and output see the evaluation.
  static Ran run(const std::shared_ptr<Jank>& j, const std::string& code, eval::evaluator::EvalOptions extra = {},
                 std::chrono::seconds wait = 20s) {
    orrery::testing::EvalOutcome o;
    eval::evaluator::EvalOptions opts = o.options();
    opts.run = extra.run;
    opts.path = extra.path;
    opts.ns_source = extra.ns_source;
    auto done = o.done.get_future();
    // nullopt means the evaluator accepted the code; the result comes later through on_complete.
    EXPECT_EQ(j->eval(code, opts), std::nullopt);
    // On a timeout it returns an empty Result and the output so far, prefixed "timed out: ", so
    // the checks fail with context instead of hanging.
    if (done.wait_for(wait) != std::future_status::ready) return {eval::Result{}, "timed out: " + o.output()};
    Ran r{done.get(), ""};
    std::this_thread::sleep_for(20ms);  // the stopped line follows on_complete
    r.out = o.output();
    return r;
  }
};

TEST_F(JankEvaluator, RunsAFileTheReplAndSelectionsAndStopRestartsJank) {
  auto j = make();
  // Before any evaluation there is no child, and docs answers at once without starting one.
  EXPECT_EQ(j->docs("inc", "").sentence, jank_text::DOCS_NOT_RUNNING);
  const fs::path file = dir_.write("src/talk/core.jank", "(ns talk.core)\n(defn greet \"Says hi.\" [n] (str \"hi \" n))\n");
  eval::evaluator::EvalOptions as_run;
  as_run.run = true;
  as_run.path = file.string();
  // The code sent adds a println the file lacks, and its :loaded output shows a Run evaluates the
  // given text rather than the file on disk.
  Ran first = run(j, "(ns talk.core)\n(defn greet \"Says hi.\" [n] (str \"hi \" n))\n(println :loaded)\n", as_run);
  EXPECT_EQ(first.result.status, eval::Status::Ok) << first.out << first.result.error_text.value_or("") << first.result.text;
  EXPECT_NE(first.out.find("; Starting jank (" + STANDIN + ")..."), std::string::npos) << first.out;
  EXPECT_NE(first.out.find(":loaded"), std::string::npos) << first.out;
  // The prompt follows the ns form of the Run.
  EXPECT_EQ(j->prompt_ns(), "talk.core");

  Ran value = run(j, "(greet \"jo\")");
  EXPECT_EQ(value.result.printed, "\"hi jo\"");
  // The second evaluation prints no start line, so the child from the Run serves it.
  EXPECT_EQ(value.out.find("Starting jank"), std::string::npos) << "one child serves every evaluation";
  Ran error = run(j, "(nope)");
  EXPECT_EQ(error.result.status, eval::Status::Error);
  EXPECT_NE(error.result.error_text.value_or("").find("nope"), std::string::npos);

  // A selection in a namespace jank hasn't loaded is never sent.
  eval::evaluator::EvalOptions in_other;
  // The buffer's ns form names talk.other, which no Run has loaded; the evaluator checks for it
  // first and answers with a Notice.
  in_other.ns_source = "(ns talk.other)\n";
  Ran refused = run(j, "(def touched true)", in_other);
  EXPECT_EQ(refused.result.status, eval::Status::Notice);
  EXPECT_EQ(refused.result.text, "; talk.other isn't loaded in jank yet. Run the file first.");
  // touched does not resolve, which proves the def was never sent.
  EXPECT_EQ(run(j, "(some? (resolve 'touched))").result.printed, "false");

  Jank::Docs docs = j->docs("greet", "(ns talk.core)");
  // An empty sentence means the lookup succeeded and the doc map holds the var's docstring.
  EXPECT_EQ(docs.sentence, "");
  EXPECT_EQ(kelp::pr_str(*kelp::get(docs.doc, kelp::keyword("doc"))), "\"Says hi.\"");
  // An unknown var answers with a sentence naming it rather than an empty doc.
  EXPECT_EQ(j->docs("no-such-var", "(ns talk.core)").sentence, "No docs for no-such-var");

  // Stop: jank can't interrupt, so its whole child goes, and the next evaluation starts a fresh one.
  const pid_t pid = *j->child_pid();
  const fs::path run_dir = *j->run_dir();
  orrery::testing::EvalOutcome slow;
  auto done = slow.done.get_future();
  ASSERT_EQ(j->eval("(Thread/sleep 20000)", slow.options()), std::nullopt);
  // 300 ms lets the sleep reach jank; while it runs, docs answers DOCS_BUSY instead of waiting
  // behind it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(j->docs("greet", "").sentence, jank_text::DOCS_BUSY);
  // interrupt ends the whole child, so the sleep's result is Interrupted and the pid disappears.
  j->interrupt();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get().status, eval::Status::Interrupted);
  EXPECT_TRUE(gone_soon(pid));
  // The STOPPED line is written after on_complete, so this pause lets it reach the output.
  std::this_thread::sleep_for(50ms);
  EXPECT_NE(slow.output().find(std::string(jank_text::STOPPED)), std::string::npos) << slow.output();
  // The run folder goes with the child.
  EXPECT_FALSE(fs::exists(run_dir));
  Ran again = run(j, "(+ 1 2)");
  EXPECT_EQ(again.result.printed, "3") << again.out << again.result.text << again.result.error_text.value_or("");
  // The evaluation after Stop launches a fresh child, shown by the start line and a different pid.
  EXPECT_NE(again.out.find("; Starting jank"), std::string::npos) << again.out;
  EXPECT_NE(*j->child_pid(), pid);

  // jank killed from outside between evaluations: the next one says so and starts jank again.
  const pid_t killed = *j->child_pid();
  ::kill(killed, SIGKILL);
  EXPECT_TRUE(gone_soon(killed));
  Ran lost = run(j, "(+ 1 1)");
  EXPECT_EQ(lost.result.printed, "2") << lost.out;
  // The next evaluation reports that jank exited, starts another and still answers.
  EXPECT_NE(lost.out.find("; jank exited"), std::string::npos) << lost.out;
  // In reset mode, a Run after jank has run something starts from a clean jank.
  Ran rerun = run(j, "(ns talk.core)\n(def again 1)\n", as_run);
  EXPECT_EQ(rerun.result.status, eval::Status::Ok) << rerun.out;
  // In the default reset mode, the RESET line comes directly before the start of a fresh child.
  EXPECT_NE(rerun.out.find(std::string(jank_text::RESET) + "\n; Starting jank"), std::string::npos) << rerun.out;
  // In Accumulate mode the same child serves the next Run, so no start line appears.
  j->set_mode(eval::evaluator::Mode::Accumulate);
  Ran kept = run(j, "(ns talk.core)\n(def again 2)\n", as_run);
  EXPECT_EQ(kept.out.find("Starting jank"), std::string::npos) << kept.out;
  orrery::testing::stop_and_settle(j);
  // stop_and_settle stops the evaluator; this polls up to about 2 s more for it to report settled.
  for (int i = 0; i < 100 && !j->is_settled(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(j->is_settled());
}

TEST_F(JankEvaluator, AStopRightAfterALineStartsNoJankForIt) {
  eval::dialect::Selection sel;
  sel.runtime = eval::dialect::Runtime::Launch;
  std::atomic<int> launches{0};
  Jank::Hooks hooks;
  hooks.find_binary = [] { return std::optional<std::string>(STANDIN); };
  // Counts each launch and then starts jank as usual, so the test sees exactly how many children
  // were started.
  hooks.launch = [&launches](const jank_child::StartOptions& o) {
    ++launches;
    return jank_child::start(o);
  };
  auto j = make_jank(sel, {}, hooks);
  // This first evaluation makes one launch.
  ASSERT_EQ(run(j, "(+ 1 2)").result.printed, "3");
  // Each round stops a line right after sending it, possibly before any child exists for it; the
  // count i + 2, one for the first line and one per round, shows the stop started no jank and the
  // next line started exactly one.
  for (int i = 0; i < 20; ++i) {
    orrery::testing::EvalOutcome o;
    auto done = o.done.get_future();
    ASSERT_EQ(j->eval("(Thread/sleep 20000)", o.options()), std::nullopt);
    j->interrupt();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(done.get().status, eval::Status::Interrupted);
    // The next line starts the one jank it needs.
    ASSERT_EQ(run(j, "(+ 1 2)").result.printed, "3");
    EXPECT_EQ(launches.load(), i + 2);
  }
  orrery::testing::stop_and_settle(j);
}

// jank 0.1 answers an error as the value, with a blank :err and no :ex: a scripted jank shows the evaluator reads it.
TEST_F(JankEvaluator, AnErrorAnsweredAsAValueReadsAsAnError) {
  // The scripted server answers by op and code: the handshake for describe and clone, true for the
  // namespace check, a jank-style error for (nope) and 3 for anything else.
  testing::FakeNrepl fake([](const std::string& op, const kelp::Value& msg) -> std::vector<std::string> {
    // The handshake lists clone, eval and load-file as the supported ops.
    if (op == "describe" || op == "clone") return testing::handshake(op, R"("clone" {} "eval" {} "load-file" {})");
    const kelp::Value* c = kelp::get(msg, kelp::make_string("code"));
    const std::string code = c ? std::string(kelp::str_view(*c)) : "";
    // Answering true makes the namespace check pass, so the code itself is sent.
    if (code.starts_with("(some? (find-ns")) return {R"({:value "true"})", R"({:status ["done"]})"};
    if (code == "(nope)")
      return {R"({:value "Unable to resolve symbol: nope
  in namespace user"})", R"({:err " "})",
              R"({:status ["eval-error" "done"]})"};
    return {R"({:value "3"})", R"({:status ["done"]})"};
  });
  // The child is a process that only waits; the scripted server stands where jank's nREPL would be.
  eval::dialect::Selection sel;
  sel.runtime = eval::dialect::Runtime::Launch;
  Jank::Hooks hooks;
  hooks.find_binary = [] { return std::optional<std::string>("/bin/sleep"); };
  // The options are ignored: a sleep process with a stdin pipe plays the child, and the Child
  // points at the scripted server's port with a run folder inside the temp folder.
  hooks.launch = [&fake, this](const jank_child::StartOptions&) -> std::variant<jank_child::Child, std::string, jank_child::Cancelled> {
    app::process::Options o;
    o.stdin_pipe = true;
    auto p = app::process::spawn({"/bin/sleep", "600"}, o);
    const fs::path run = dir_.path() / "run";
    fs::create_directories(run);
    return jank_child::Child{p.value(), p.value()->pid(), fake.port(), run};
  };
  auto j = make_jank(sel, {}, hooks);
  // Any other code gets 3, so this also shows the handshake worked.
  EXPECT_EQ(run(j, "(+ 1 2)").result.printed, "3");
  Ran bad = run(j, "(nope)");
  EXPECT_EQ(bad.result.status, eval::Status::Error);
  // As in the text test above, only the value's first line is kept after "Error: ".
  EXPECT_EQ(bad.result.error_text, "Error: Unable to resolve symbol: nope");
  orrery::testing::stop_and_settle(j);
}

TEST_F(JankEvaluator, WithoutJankItSaysHowToGetIt) {
  // With no binary found, the evaluation answers a Notice telling how to get jank, and launches
  // nothing.
  auto j = make(std::nullopt);
  Ran r = run(j, "(+ 1 2)");
  EXPECT_EQ(r.result.status, eval::Status::Notice);
  EXPECT_EQ(r.result.text, jank_text::NO_PROGRAM);
}

// An agent's orrery_eval on a .jank file goes through the same evaluator.
TEST_F(JankStandIn, TheAgentServersEvalRunsInJank) {
  // As in the first case of the finder test, an ORRERY_JANK that exists is chosen before any
  // search.
  Env program("ORRERY_JANK", STANDIN);
  register_jank();
  const fs::path file = dir_.write("src/calc.jank", "(ns calc)\n");
  // agent_eval returns the tool's reply text, which holds both the result line and the child's
  // start line.
  const std::string text = orrery::testing::agent_eval(dir_.path(), file, "(+ 1 2)");
  EXPECT_NE(text.find("=> 3"), std::string::npos) << text;
  EXPECT_NE(text.find("Starting jank"), std::string::npos) << text;
}

}  // namespace
}  // namespace orrery::nrepl
