/*
 * Checks the in-process session: Runs and REPL entries, the namespaces each owner created and what
 * a reset removes, the prompt's namespace, refusing work while busy, project roots, the file
 * recorded in var metadata, auto-require, completion and lookup. Each evaluation starts with
 * callbacks, and finished blocks on a promise until on_complete, turning it into a returned
 * Outcome. Namespaces live in kelp's runtime and are checked with find_ns, so tests use distinct
 * sess.* and scratch.* names. The pure helpers (release_owner_in, namespaces_created,
 * project_roots, implied_root, saved_file, mark_run_file) are also called directly with hand-made
 * inputs.
 */
#include "orrery/eval/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/namespace.hpp"
#include "kelp/rt/var.hpp"
#include "support/temp_dir.hpp"

namespace orrery::eval::session {
namespace {

namespace fs = std::filesystem;
using kelp::Value;

using orrery::testing::TempDir;

struct Outcome {
  eval::Result result;
  std::string output;  // standard output and standard error, in order
};

// Starts an evaluation through start and waits for its on_complete (generously: a bug fails, never hangs).
template <class Start>
Outcome finished(Start start, eval::evaluator::EvalOptions opts = {}) {
  // Output and its mutex are shared with on_output, which may be called from the evaluation's
  // thread, so every append and the final copy take the lock.
  auto output = std::make_shared<std::string>();
  auto out_mutex = std::make_shared<std::mutex>();
  auto done = std::make_shared<std::promise<eval::Result>>();
  std::future<eval::Result> result = done->get_future();
  opts.on_output = [output, out_mutex](eval::OutputKind, std::string_view s) {
    std::lock_guard lock(*out_mutex);
    output->append(s);
  };
  opts.on_complete = [done](const eval::Result& r) { done->set_value(r); };
  // start answers a busy message or nullopt; when busy, the test fails with the message and
  // returns an empty Outcome without waiting.
  std::optional<std::string> busy = start(std::move(opts));
  EXPECT_FALSE(busy) << *busy;
  if (busy) return {};
  EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the evaluation never finished";
  Outcome o{result.get(), {}};
  // The lock is held while copying so an append still running on another thread can't interleave
  // with the read.
  std::lock_guard lock(*out_mutex);
  o.output = *output;
  return o;
}

// run goes through run_definitions, the Run path that may reset first; repl goes through
// submit_repl; run_as sets the owner the created namespaces are counted against.
Outcome run(InProcess& s, std::string code, eval::evaluator::EvalOptions opts = {}) {
  return finished([&](eval::evaluator::EvalOptions o) { return s.run_definitions(code, std::move(o)); },
                  std::move(opts));
}
Outcome run_as(InProcess& s, const std::string& tab, std::string code) {
  eval::evaluator::EvalOptions opts;
  opts.owner = tab;
  return run(s, std::move(code), std::move(opts));
}
Outcome repl(InProcess& s, std::string code) {
  return finished([&](eval::evaluator::EvalOptions o) { return s.submit_repl(code, std::move(o)); });
}

bool ns_exists(const std::string& name) { return kelp::rt::find_ns(name) != nullptr; }

// Fails with the output and the formatted error when the status isn't Ok, then returns the printed
// result anyway.
std::string printed(const Outcome& o) {
  EXPECT_EQ(o.result.status, eval::Status::Ok) << o.output << (o.result.error.is_nil() ? "" : eval::format_error(o.result.error));
  return o.result.printed;
}

// Gives a nil Value for a non-map or a missing key, so checks on a nil lookup compare instead of
// dereferencing null.
Value field(const Value& m, std::string_view key) {
  const Value* v = kelp::is_map(m) ? kelp::get(m, kelp::keyword(key)) : nullptr;
  return v ? *v : Value();
}

// Counts matches that don't overlap by resuming past each one: "aa" in "aaa" counts 1.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(Session, ResetRemovesOnlyTheRunningOwnersTheReplsAndUser) {
  auto s = make_session({});
  printed(run_as(*s, "tab-a", "(ns sess.own-a) (def x 1)"));
  printed(run_as(*s, "tab-b", "(ns sess.own-b) (def y 2)"));
  // Switching to user with in-ns doesn't count user as created, so the REPL owns only sess.own-r.
  printed(repl(*s, "(in-ns 'user) (def stray 3)"));
  printed(repl(*s, "(ns sess.own-r)"));
  EXPECT_EQ(s->prompt_ns(), "sess.own-r");
  State st = s->state();
  EXPECT_EQ(st.created["tab-a"], std::set<std::string>{"sess.own-a"});
  EXPECT_EQ(st.created["tab-b"], std::set<std::string>{"sess.own-b"});
  EXPECT_EQ(st.created[eval::evaluator::OWNER_REPL], std::set<std::string>{"sess.own-r"});

  s->reset_namespaces("tab-a");
  EXPECT_FALSE(ns_exists("sess.own-a"));
  EXPECT_FALSE(ns_exists("sess.own-r"));
  EXPECT_TRUE(ns_exists("sess.own-b"));
  // The prompt was in a namespace the reset removed: it moves to user rather than recreating an empty one.
  EXPECT_EQ(s->prompt_ns(), "user");
  EXPECT_FALSE(ns_exists("sess.own-r"));
  // user is back at once, fresh: clojure.core is referred, the old def is gone.
  kelp::rt::Namespace* user = kelp::rt::find_ns("user");
  ASSERT_NE(user, nullptr);
  EXPECT_TRUE(user->find(kelp::symbol("map")).is(kelp::Kind::Var));
  EXPECT_TRUE(user->find(kelp::symbol("stray")).is_nil());
  st = s->state();
  EXPECT_FALSE(st.created.contains("tab-a"));
  EXPECT_FALSE(st.created.contains(eval::evaluator::OWNER_REPL));
  EXPECT_TRUE(st.created.contains("tab-b"));

  // A reset-mode Run resets for its own owner first; accumulate mode or :reset false keeps everything.
  printed(run_as(*s, "tab-a", "(ns sess.own-a) (def x 1)"));
  s->set_mode(eval::evaluator::Mode::Accumulate);
  printed(run_as(*s, "tab-a", "(ns sess.own-a2)"));
  EXPECT_TRUE(ns_exists("sess.own-a"));
  s->set_mode(eval::evaluator::Mode::Reset);
  eval::evaluator::EvalOptions keep;
  keep.owner = "tab-a";
  keep.reset = false;
  // reset = false keeps tab-a's namespaces even in reset mode.
  printed(run(*s, "(+ 1 1)", keep));
  EXPECT_TRUE(ns_exists("sess.own-a"));
  // A plugin's namespace made while a Run evaluates is never that Run's, so its reset keeps it.
  printed(run_as(*s, "tab-a", "(create-ns 'orrery.plugins.sess-probe) (+ 1 2)"));
  printed(run_as(*s, "tab-a", "(+ 1 2)"));
  EXPECT_TRUE(ns_exists("orrery.plugins.sess-probe"));
  // This Run's reset removed sess.own-a and sess.own-a2, so both find-ns give nil, which str
  // prints as "", leaving only *ns*, back at user.
  EXPECT_EQ(printed(run_as(*s, "tab-a", "(str (find-ns 'sess.own-a) (find-ns 'sess.own-a2) *ns*)")), "\"user\"");
  EXPECT_TRUE(ns_exists("sess.own-b"));
}

TEST(Session, ClosingATabHandsItsNamespacesToTheRepl) {
  auto s = make_session({});
  printed(run_as(*s, "tab-c", "(ns sess.closed)"));
  printed(run_as(*s, "tab-d", "(ns sess.open)"));
  // Releasing tab-c hands sess.closed to the REPL owner, so tab-e's reset-mode Run removes it
  // while tab-d's sess.open stays.
  s->release_owner("tab-c");
  EXPECT_EQ(s->state().created[eval::evaluator::OWNER_REPL], std::set<std::string>{"sess.closed"});
  EXPECT_FALSE(s->state().created.contains("tab-c"));
  printed(run_as(*s, "tab-e", "nil"));
  EXPECT_FALSE(ns_exists("sess.closed"));
  EXPECT_TRUE(ns_exists("sess.open"));

  // The pure form merges into what :repl already has, and releasing :repl itself changes nothing.
  State st;
  st.created = {{"t", {"a", "b"}}, {eval::evaluator::OWNER_REPL, {"c"}}};
  // Merges t's set into :repl's {"c"}; releasing :repl or an unknown owner returns the same map.
  State moved = release_owner_in(st, "t");
  EXPECT_EQ(moved.created, (std::map<Owner, std::set<std::string>>{{eval::evaluator::OWNER_REPL, {"a", "b", "c"}}}));
  EXPECT_EQ(release_owner_in(st, eval::evaluator::OWNER_REPL).created, st.created);
  EXPECT_EQ(release_owner_in(st, "nobody").created, st.created);
}

TEST(Session, ALibraryARunRequiresSurvivesTheNextReset) {
  TempDir project;
  project.write("deps.edn", "{:paths [\"lib\"]}");
  project.write("lib/sess_lib/core.clj", "(ns sess-lib.core)\n(defn answer [] 42)\n");
  // The project folder's deps.edn puts lib on the path; a namespace loaded by require isn't
  // counted as created by the Run, so resets keep it.
  auto s = make_session({project.path(), {}});
  EXPECT_EQ(printed(run(*s, "(require 'sess-lib.core) (sess-lib.core/answer)")), "42");
  EXPECT_EQ(printed(run(*s, "(sess-lib.core/answer)")), "42");
  EXPECT_TRUE(ns_exists("sess-lib.core"));
  // A Run's own namespace goes with the next reset, and a require then loads it from its file again.
  project.write("lib/sess_lib/mine.clj", "(ns sess-lib.mine)\n(def v :from-disk)\n");
  // Made by the Run itself, so the next Run's reset removes it and require then reads :from-disk
  // from the file.
  printed(run(*s, "(ns sess-lib.mine) (def v :from-run)"));
  EXPECT_EQ(printed(run(*s, "(require 'sess-lib.mine) sess-lib.mine/v")), ":from-disk");
  // From after {"a", "b", "lib", "orrery.plugin", "orrery.plugins.x"}: a existed before, lib was
  // loaded as a library, and both orrery.plugin names are left out, leaving b.
  EXPECT_EQ(namespaces_created({"a"}, {"a", "b", "lib", "orrery.plugin", "orrery.plugins.x"}, {"lib"}),
            std::set<std::string>{"b"});
}

TEST(Session, ARunWhileBusyAnswersTheWarningAndResetsNothing) {
  auto s = make_session({});
  printed(repl(*s, "(ns sess.busy)"));
  auto done = std::make_shared<std::promise<eval::Result>>();
  eval::evaluator::EvalOptions waiting;
  waiting.on_complete = [done](const eval::Result& r) { done->set_value(r); };
  ASSERT_FALSE(s->submit_repl("(read-line)", waiting));
  // Polls for up to about 3 s until read-line is blocked on input.
  for (int i = 0; i < 3000 && !s->is_waiting_for_input(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(s->is_waiting_for_input());
  // A Run while the REPL waits for input gets BUSY_WARNING, and the checks below show no reset
  // happened.
  EXPECT_EQ(s->run_definitions("nil", {}), std::string(eval::BUSY_WARNING));
  EXPECT_TRUE(ns_exists("sess.busy"));
  EXPECT_EQ(s->prompt_ns(), "sess.busy");
  s->send_input("typed");
  ASSERT_EQ(done->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The refused Run never joins the history; only the two REPL entries do.
  EXPECT_EQ(s->history().get().items, (std::vector<std::string>{"(ns sess.busy)", "(read-line)"}));
}

TEST(Session, ThePromptFollowsReplEntriesButNotQuietEvaluations) {
  // The in-process runtime is registered before make can build it from the selection, and both the
  // QuietEval and Owners capabilities must be present.
  register_in_process();
  eval::dialect::Selection selection;
  selection.runtime = eval::dialect::Runtime::InProcess;
  eval::evaluator::EvaluatorPtr ev = eval::evaluator::make(selection);
  ASSERT_NE(eval::evaluator::capability<eval::evaluator::QuietEval>(ev), nullptr);
  ASSERT_NE(eval::evaluator::capability<eval::evaluator::Owners>(ev), nullptr);
  auto through = [&](std::string code, eval::evaluator::EvalOptions opts) {
    return finished([&](eval::evaluator::EvalOptions o) { return ev->eval(code, std::move(o)); }, std::move(opts));
  };
  printed(through("(ns sess.bar)", {}));
  // The prompt follows the last ns entry, and *1 now holds :first.
  EXPECT_EQ(printed(through("(ns sess.foo) :first", {})), ":first");
  EXPECT_EQ(ev->prompt_ns(), "sess.foo");

  struct Case {
    std::optional<std::string> ns_source;
    std::string ns;
  };
  // A leading comment and :require clauses still yield sess.bar; a namespace that doesn't exist, a
  // form that doesn't read, or no source at all fall back to the prompt's sess.foo. *1 stays
  // :first throughout, so quiet evaluations don't set it.
  for (const Case& c : {Case{"; a comment first\n(ns sess.bar (:require [clojure.string :as str]))", "sess.bar"},
                        Case{"(ns sess.no-such-namespace)", "sess.foo"}, Case{"(ns", "sess.foo"},
                        Case{std::nullopt, "sess.foo"}}) {
    eval::evaluator::EvalOptions quiet;
    quiet.quiet = true;
    quiet.ns_source = c.ns_source;
    EXPECT_EQ(printed(through("[(str *ns*) *1]", quiet)), "[\"" + c.ns + "\" :first]") << c.ns_source.value_or("");
  }
  // Even a quiet (in-ns ...) leaves the prompt where it was, and nothing joins the history.
  eval::evaluator::EvalOptions quiet;
  quiet.quiet = true;
  printed(through("(in-ns 'sess.bar)", quiet));
  EXPECT_EQ(ev->prompt_ns(), "sess.foo");
  EXPECT_EQ(ev->history().get().items, (std::vector<std::string>{"(ns sess.bar)", "(ns sess.foo) :first"}));
  // The quiet evaluation naming a missing namespace didn't create it.
  EXPECT_FALSE(ns_exists("sess.no-such-namespace"));
}

// Run Form and Run Selection: a tab's entry runs in its file's namespace, whichever namespace the prompt is in,
// and leaves the prompt there; a namespace nothing loaded yet asks for the file's Run instead of being made empty.
TEST(Session, ATabsFormRunsInItsFilesNamespaceAndLeavesThePrompt) {
  auto s = make_session({});
  const std::string nsa = "(ns scratch.sess-nsa) (defn only-in-a [] :from-a) (only-in-a)";
  printed(run_as(*s, "1", nsa));
  printed(run_as(*s, "2", "(ns scratch.sess-nsb)"));
  ASSERT_EQ(s->prompt_ns(), "scratch.sess-nsb");
  ASSERT_TRUE(ns_exists("scratch.sess-nsa")) << "another tab's Run removed this tab's namespace";
  // Sends a tab's REPL entry with the tab as owner and the tab's buffer text as ns_source.
  auto entry = [&](const std::string& tab, const std::string& source, std::string code) {
    eval::evaluator::EvalOptions o;
    o.owner = tab;
    o.ns_source = source;
    return finished([&](eval::evaluator::EvalOptions opts) { return s->submit_repl(code, std::move(opts)); },
                    std::move(o));
  };
  EXPECT_EQ(printed(entry("1", nsa, "(only-in-a)")), ":from-a");
  EXPECT_EQ(s->prompt_ns(), "scratch.sess-nsb");
  // A buffer without an ns form runs in the prompt's namespace.
  EXPECT_EQ(printed(entry("1", "(+ 1 2)", "(str *ns*)")), "\"scratch.sess-nsb\"");

  // A namespace not yet loaded answers a Notice asking for a Run, and isn't made empty.
  Outcome missing = entry("3", "(ns scratch.sess-never)\n(defn f [] 1)", "(f)");
  EXPECT_EQ(missing.result.status, eval::Status::Notice);
  EXPECT_EQ(missing.result.text, "; scratch.sess-never isn't loaded yet. Run the file first.");
  EXPECT_FALSE(ns_exists("scratch.sess-never"));
  // The ns form itself makes its namespace; the prompt still stays.
  printed(entry("3", "(ns scratch.sess-never)", "(ns scratch.sess-never)"));
  EXPECT_TRUE(ns_exists("scratch.sess-never"));
  EXPECT_EQ(s->prompt_ns(), "scratch.sess-nsb");
  EXPECT_EQ(s->history().get().items.back(), "(ns scratch.sess-never)");

  // A form from a saved file reads as that part of the file: its definitions and errors name the file's lines.
  TempDir t;
  const fs::path file = t.write("scratch/sess_nsa.clj", nsa);
  eval::evaluator::EvalOptions o;
  o.owner = "1";
  o.ns_source = nsa;
  o.path = file.string();
  o.line = 10;
  Outcome placed = finished(
      [&](eval::evaluator::EvalOptions opts) {
        return s->submit_repl("(defn at-ten []\n  (/ 1 0))\n(at-ten)", std::move(opts));
      },
      o);
  ASSERT_EQ(placed.result.status, eval::Status::Error);
  EXPECT_NE(eval::format_error(placed.result.error).find("  at scratch.sess-nsa/at-ten (" + file.string() + ":11)"),
            std::string::npos)
      << eval::format_error(placed.result.error);
  EXPECT_EQ(printed(entry("1", nsa, "((juxt :line :file) (meta #'at-ten))")), "[10 \"" + file.string() + "\"]");
}

TEST(Session, TheRootsOfAProjectAFolderAndAFilesNamespace) {
  TempDir t;
  const std::string d = t.path().string();
  // deps.edn :paths are taken as written, with "gen/" ending as "/deps/gen"; deps.edn without
  // :paths gives src; with no deps.edn, existing src and resources; otherwise the folder itself.
  t.write("deps/deps.edn", "{:paths [\"src\" \"gen/\"]}");
  t.write("bare-deps/deps.edn", "{:deps {}}");
  t.write("conventional/src/a.clj", "");
  t.write("conventional/resources/r.txt", "");
  t.write("flat/a.clj", "");
  struct Case {
    const char* dir;
    std::vector<std::string> roots;
  };
  for (const Case& c : {Case{"deps", {d + "/deps/src", d + "/deps/gen"}}, Case{"bare-deps", {d + "/bare-deps/src"}},
                        Case{"conventional", {d + "/conventional/src", d + "/conventional/resources"}},
                        Case{"flat", {d + "/flat"}}})
    EXPECT_EQ(project_roots(t.path() / c.dir), c.roots) << c.dir;

  struct Implied {
    const char* file;
    const char* ns;
    std::optional<std::string> root;
  };
  // The root is the file's folder less the folders the namespace implies, with dashes as
  // underscores; a namespace that doesn't match the file's path, one with extra parts, or an empty
  // one gives none.
  for (const Implied& c : {Implied{"/p/src/demo/core.clj", "demo.core", "/p/src"},
                           Implied{"/p/src/my_app/string_utils.cljc", "my-app.string-utils", "/p/src"},
                           Implied{"/p/core.clj", "core", "/p"}, Implied{"/p/src/demo/core.clj", "other.core", {}},
                           Implied{"/p/src/demo/core.clj", "core", "/p/src/demo"},
                           Implied{"/p/src/demo/core.clj", "x.demo.core", {}}, Implied{"/p/a.clj", "", {}}}) {
    std::optional<fs::path> root = implied_root(c.file, c.ns);
    EXPECT_EQ(root ? std::optional(root->string()) : std::nullopt, c.root) << c.file << " " << c.ns;
  }
}

TEST(Session, OnlyASavedFilesRunGivesItsVarsThatFile) {
  TempDir dir;
  const std::string code = "(ns sess.saved)\n(defn g [] 1)\n";
  fs::path file = dir.write("saved.clj", code);
  auto s = make_session({});
  eval::evaluator::EvalOptions opts;
  opts.path = file.string();
  printed(run(*s, code + "(def edited 1)\n", opts));  // unsaved edits: the buffer is not the file
  // Because the buffer isn't the file, even g, which the file also defines, gets the file
  // "unknown".
  EXPECT_EQ(kelp::pr_str(field(s->lookup("g", 0), "file")), "\"unknown\"");
  EXPECT_EQ(kelp::pr_str(field(s->lookup("edited", 0), "file")), "\"unknown\"");
  printed(run(*s, code, opts));
  Value doc = s->lookup("g", 0);
  EXPECT_EQ(kelp::pr_str(field(doc, "file")), kelp::pr_str(kelp::make_string(fs::canonical(file).string())));
  EXPECT_EQ(kelp::pr_str(field(doc, "line")), "2");
  EXPECT_EQ(kelp::pr_str(field(doc, "ns")), "\"sess.saved\"");
}

TEST(Session, SavedFileAndMarkRunFile) {
  TempDir dir;
  fs::path file = dir.write("a.clj", "(def a 1)\n");
  struct Case {
    std::optional<std::string> path;
    std::string code;
    bool saved;
  };
  // Only an existing file whose contents equal code counts as saved: different text, a missing
  // file, a folder, no path or an empty path do not.
  for (const Case& c : {Case{file.string(), "(def a 1)\n", true}, Case{file.string(), "(def a 2)\n", false},
                        Case{(dir.path() / "missing.clj").string(), "", false}, Case{dir.path().string(), "", false},
                        Case{std::nullopt, "", false}, Case{"", "", false}}) {
    std::optional<fs::path> got = saved_file(c.path, c.code);
    EXPECT_EQ(got.has_value(), c.saved) << c.path.value_or("<none>");
    if (got) {
      EXPECT_EQ(*got, fs::canonical(file));
    }
  }

  // Only vars whose metadata the Run replaced, with a line and no file of their own, are marked.
  kelp::boot();
  kelp::eval_string("(ns sess.mark) (def untouched 0) (def lineless 0)");
  // Snapshot of the vars' metadata before the Run, which mark_run_file compares against.
  VarMetas before = program_vars();
  kelp::eval_string("(def fresh 1) (alter-meta! #'lineless dissoc :line)", "NO_SOURCE_PATH", "sess.mark");
  kelp::eval_string("(def from-file 2)", "other.clj", "sess.mark");
  // NO_SOURCE_PATH counts as no file of its own here, so fresh gets the Run's file while from-file
  // keeps other.clj.
  mark_run_file("/project/run.clj", before);
  auto file_of = [](std::string_view name) {
    Value var = kelp::rt::find_ns("sess.mark")->find_interned(kelp::symbol(name));
    return kelp::pr_str(field(kelp::rt::as_var(var).meta(), "file"));
  };
  EXPECT_EQ(file_of("fresh"), "\"/project/run.clj\"");
  EXPECT_EQ(file_of("from-file"), "\"other.clj\"");
  EXPECT_EQ(file_of("untouched"), "\"NO_SOURCE_PATH\"");  // defined before the Run, say at the prompt
  EXPECT_EQ(file_of("lineless"), "\"NO_SOURCE_PATH\"");   // changed, but with no line to point at
}

TEST(Session, AFailingAutoRequireIsReportedOnceAndNotRetried) {
  TempDir project;
  project.write("src/sess_auto/ok.clj", "(ns sess-auto.ok)\n(def ready :yes)\n");
  // The project's auto-require list names one namespace that exists and one that doesn't.
  auto s = make_session({project.path(), {"sess-auto.ok", "sess-auto.missing"}});
  Outcome first = repl(*s, "(+ 1 2)");
  EXPECT_EQ(printed(first), "3");
  // The first evaluation announces the auto-require, shows the missing file's error and the
  // carrying-on notice, each exactly once.
  EXPECT_EQ(occurrences(first.output, "; auto-require: sess-auto.ok sess-auto.missing\n"), 1u) << first.output;
  EXPECT_EQ(occurrences(first.output, "Error [java.io.FileNotFoundException]"), 1u) << first.output;
  EXPECT_EQ(occurrences(first.output,
                        "; auto-require failed (the error is above), so carrying on without it. "
                        "It runs again in a new window.\n"),
            1u)
      << first.output;
  Outcome second = run(*s, "sess-auto.ok/ready");
  // The second evaluation prints nothing more: auto_required marks the attempt done, so the
  // failing require isn't retried.
  EXPECT_EQ(second.output, "");
  EXPECT_EQ(printed(second), ":yes");  // the library loaded before the failure survives the Run's reset
  EXPECT_TRUE(s->state().auto_required);
}

TEST(Session, CompleteAndLookupAnswerFromTheRunningProcess) {
  auto s = make_session({});
  printed(repl(*s, "(ns sess.help) (defn sess-fn \"Doc.\" [x] x) (def sess-var 1) (defmacro sess-mac [] nil)"));
  // Candidates for "sess-" come from the session's own namespace, in alphabetical rather than
  // definition order, typed :user; clojure.core names come back typed :builtin.
  Value got = s->complete({"sess-", "", 0, {}});
  EXPECT_EQ(kelp::pr_str(got),
            "[{:candidate \"sess-fn\", :type :user} {:candidate \"sess-mac\", :type :user} "
            "{:candidate \"sess-var\", :type :user}]");
  EXPECT_NE(kelp::pr_str(s->complete({"map", "", 0, {}})).find("{:candidate \"mapv\", :type :builtin}"),
            std::string::npos);

  Value doc = s->lookup("sess-fn", 0);
  EXPECT_EQ(kelp::pr_str(field(doc, "doc")), "\"Doc.\"");
  EXPECT_EQ(kelp::pr_str(field(doc, "arglists")), "\"([x])\"");
  EXPECT_EQ(kelp::pr_str(field(s->lookup("clojure.string/join", 0), "ns")), "\"clojure.string\"");
  // An unknown symbol, an unknown namespace, an empty name and a trailing slash all give nil.
  for (std::string_view missing : {"no-such-thing", "no.ns/x", "", "a/"}) EXPECT_TRUE(s->lookup(missing, 0).is_nil());
}

}  // namespace
}  // namespace orrery::eval::session
