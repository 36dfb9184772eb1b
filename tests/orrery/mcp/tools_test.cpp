/*
 * Tests the MCP tool table end to end over a temporary server folder with the real in-process kelp
 * evaluator: the tool definitions and their schemas, eval answers and their data, parsed errors,
 * output caps, timeouts, cancellation, stuck and busy evaluators, file-reading limits, bracket
 * checking, docs, completion, project description and test runs. The McpTools fixture builds the
 * table in SetUp from options that share one EvaluatorCache, and every call passes the fixture's
 * Cancellation. Definitions made by one call are still there for later calls in the same test, and
 * tests can seed or inspect the cache directly.
 */
#include "orrery/mcp/tools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <sys/stat.h>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "orrery/eval/session.hpp"
#include "support/fakes.hpp"
#include "support/temp_dir.hpp"

namespace orrery::mcp {
namespace {

namespace fs = std::filesystem;

Json str(std::string_view s) { return kelp::make_string(s); }

// Returns "" when the key is missing or its value is not a string, so checks on absent fields
// compare with the empty string.
std::string text_at(const Json& map, std::string_view key) {
  const Json* v = kelp::get(map, str(key));
  return v && v->is(kelp::Kind::String) ? std::string(kelp::str_view(*v)) : "";
}

using orrery::testing::TempDir;

// A table over a temporary server folder with the real in-process kelp evaluator.
class McpTools : public ::testing::Test {
 protected:
  void SetUp() override {
    kelp::boot();
    eval::session::register_in_process();
    // Relative paths given to the tools resolve against this folder, as the run_file and test
    // messages with absolute paths show.
    opts.dir = dir.path();
    opts.cache = cache;
    opts.grace_ms = 200;
    table = make_tools(opts);
  }

  ToolResult call(const std::string& name, std::initializer_list<Json> kvs) {
    return table.call(name, kelp::make_map(kvs), cancel);
  }
  // A call that does not throw gives "(nothing thrown)", so a missing throw shows up as a mismatch
  // in EXPECT_EQ rather than ending the test.
  std::string thrown(const std::string& name, std::initializer_list<Json> kvs) {
    try {
      call(name, kvs);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(nothing thrown)";
  }

  TempDir dir;
  std::shared_ptr<EvaluatorCache> cache = std::make_shared<EvaluatorCache>();
  ToolsOptions opts;
  ToolTable table;
  Cancellation cancel;
};

// Each definition needs a description and an object schema whose properties are typed string or
// integer and described, every required key must be a property, and the names must be exactly
// these seven.
TEST_F(McpTools, SevenDefinitionsWithObjectSchemasWhoseRequiredKeysAreProperties) {
  std::set<std::string> names;
  for (const Json& def : table.defs) {
    std::string name = text_at(def, "name");
    names.insert(name);
    EXPECT_FALSE(text_at(def, "description").empty()) << name;
    const Json& schema = *kelp::get(def, str("inputSchema"));
    EXPECT_EQ(text_at(schema, "type"), "object") << name;
    const Json& props = *kelp::get(schema, str("properties"));
    props.obj()->each_entry([&](const Json&, const Json& p) {
      EXPECT_TRUE(text_at(p, "type") == "string" || text_at(p, "type") == "integer") << name;
      EXPECT_FALSE(text_at(p, "description").empty()) << name;
      return true;
    });
    kelp::get(schema, str("required"))->obj()->each([&](const Json& k) {
      EXPECT_NE(kelp::get(props, k), nullptr) << name << " requires " << kelp::pr_str(k);
      return true;
    });
  }
  EXPECT_EQ(names, (std::set<std::string>{"orrery_eval", "orrery_run_file", "orrery_test", "orrery_check_brackets",
                                          "orrery_doc", "orrery_complete", "orrery_project"}));
}

TEST_F(McpTools, EvalAnswersTheResultLineAfterTheOutputAndDefinitionsPersist) {
  ToolResult r = call("orrery_eval", {str("code"), str("(+ 1 2)")});
  // With no output, the text is only the result line.
  EXPECT_EQ(r.text, "=> 3");
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(text_at(r.data, "status"), "ok");
  EXPECT_EQ(text_at(r.data, "value"), "3");
  EXPECT_EQ(text_at(r.data, "ns"), "user");

  r = call("orrery_eval", {str("code"), str("(defn tools-greet [n] (println \"hi\" n) (binding [*out* *err*] (println \"warn\")) n)")});
  ASSERT_FALSE(r.is_error) << r.text;
  r = call("orrery_eval", {str("code"), str("(tools-greet 7)")});
  // stdout and stderr appear in the text in the order they were written, and data.err holds the
  // stderr part separately.
  EXPECT_EQ(r.text, "hi 7\nwarn\n=> 7");
  EXPECT_EQ(text_at(r.data, "output"), "hi 7\nwarn\n");
  EXPECT_EQ(text_at(r.data, "err"), "warn\n");

  // Output that does not end a line is still followed by the result on a line of its own.
  EXPECT_EQ(call("orrery_eval", {str("code"), str("(print \"x\")")}).text, "x\n=> nil");
}

TEST_F(McpTools, AThrowIsAnErrorResultWithParsedFields) {
  ToolResult r = call("orrery_eval", {str("code"), str("(throw (ex-info \"boom\" {:a 1}))")});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(text_at(r.data, "status"), "error");
  const Json& error = *kelp::get(r.data, str("error"));
  EXPECT_EQ(text_at(error, "message"), "boom");
  // The type is the full class name the runtime reports, not a shortened one.
  EXPECT_EQ(text_at(error, "type"), "clojure.lang.ExceptionInfo");
  EXPECT_NE(r.text.find("boom"), std::string::npos);

  r = call("orrery_eval", {str("code"), str("\n\n  (undefined-thing-xyz 1)")});
  EXPECT_TRUE(r.is_error);
  const Json& located = *kelp::get(r.data, str("error"));
  EXPECT_NE(text_at(located, "message").find("undefined-thing-xyz"), std::string::npos);
  ASSERT_NE(kelp::get(located, str("line")), nullptr) << r.text;
  EXPECT_EQ(kelp::get(located, str("line"))->as_int(), 3);

  // A throw inside functions keeps the message whole and lists the frames, innermost first.
  r = call("orrery_eval", {str("code"), str("(defn inner-f [x]\n  (/ x 0))\n(defn outer-f [] (inner-f 1))\n(outer-f)")});
  const Json& framed = *kelp::get(r.data, str("error"));
  EXPECT_EQ(text_at(framed, "message"), "Divide by zero");
  ASSERT_NE(kelp::get(framed, str("frames")), nullptr) << r.text;
  EXPECT_LT(r.text.find("/inner-f (REPL:2)"), r.text.find("/outer-f (REPL:3)")) << r.text;
  EXPECT_NE(r.text.find("/outer-f (REPL:3)"), std::string::npos) << r.text;
}

TEST_F(McpTools, ReadLineSeesTheEndOfInputAtOnce) {
  auto start = std::chrono::steady_clock::now();
  // The 20 s timeout is never reached, because read-line finds end of input at once and returns
  // nil.
  ToolResult r = call("orrery_eval", {str("code"), str("(read-line)"), str("timeout_ms"), Json::integer(20000)});
  EXPECT_EQ(r.text, "=> nil");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(McpTools, AMillionLinesKeepTheLastCharactersBehindTheDroppedLine) {
  ToolResult r = call("orrery_eval", {str("code"), str("(dotimes [i 1000000] (println i))")});
  ASSERT_FALSE(r.is_error) << r.text.substr(0, 200);
  int64_t dropped = kelp::get(r.data, str("dropped_chars"))->as_int();
  // 0..999999 on lines of their own: 6888890 characters.
  EXPECT_EQ(dropped, 6888890 - DEFAULT_MAX_OUTPUT_CHARS);
  std::string output = text_at(r.data, "output");
  EXPECT_EQ(static_cast<int64_t>(output.size()), DEFAULT_MAX_OUTPUT_CHARS);
  EXPECT_TRUE(output.ends_with("999998\n999999\n"));
  // The text is the dropped notice, then the kept output, which already ends with a newline, then
  // the result line.
  EXPECT_EQ(r.text, dropped_line(dropped) + output + "=> nil");

  // A cap of 5 keeps "defgh" and drops the 3 characters before it, and a newline is added because
  // print wrote none.
  r = call("orrery_eval", {str("code"), str("(print \"abcdefgh\")"), str("max_output_chars"), Json::integer(5)});
  EXPECT_EQ(r.text, "; 3 earlier characters of output dropped\ndefgh\n=> nil");
}

TEST_F(McpTools, AnEndlessLoopIsInterruptedAtTheDeadlineAndTheRuntimeStaysUsable) {
  // Output printed before the deadline is kept. Because the interrupt stops the loop, the
  // evaluator stays in the cache and answers the next call.
  ToolResult r = call("orrery_eval", {str("code"), str("(println \"start\") (loop [] (recur))"), str("timeout_ms"),
                                      Json::integer(300)});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "start\nTimed out after 300 ms; interrupted.");
  EXPECT_EQ(text_at(r.data, "status"), "timeout");
  EXPECT_EQ(cache->by_key.size(), 1u);
  EXPECT_EQ(call("orrery_eval", {str("code"), str("(+ 1 1)")}).text, "=> 2");
}

// An evaluator that starts every evaluation and never finishes one, whatever it is told.
class StuckEvaluator : public testing::FakeEvaluator {};

TEST_F(McpTools, AnEvaluatorThatIgnoresTheInterruptIsEvictedAndStopped) {
  auto stuck = std::make_shared<StuckEvaluator>();
  // Seeding the cache under the key of the default selection makes the eval call use this
  // evaluator instead of starting one.
  cache->by_key[cache_key(selection_for(opts, std::nullopt))] = stuck;
  ToolResult r = call("orrery_eval", {str("code"), str("(+ 1 1)"), str("timeout_ms"), Json::integer(100)});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text,
            "Timed out after 100 ms; interrupted, but the evaluation has not stopped. The runtime was stopped; a "
            "fresh one will be started on the next call.");
  // The stuck evaluator was stopped once and removed from the cache, so the next call starts a
  // fresh runtime that answers normally.
  EXPECT_EQ(stuck->stops, 1);
  EXPECT_TRUE(cache->by_key.empty());
  EXPECT_EQ(call("orrery_eval", {str("code"), str("(+ 1 1)")}).text, "=> 2");
}

class BusyEvaluator : public testing::FakeEvaluator {
 public:
  // Answers every evaluation with the busy warning, which the tool passes on as an error result
  // with status "refused".
  std::optional<std::string> eval(std::string, eval::evaluator::EvalOptions) override {
    return std::string(eval::BUSY_WARNING);
  }
};

TEST_F(McpTools, ABusyEvaluatorRefusesAtOnce) {
  cache->by_key[cache_key(selection_for(opts, std::nullopt))] = std::make_shared<BusyEvaluator>();
  ToolResult r = call("orrery_eval", {str("code"), str("(+ 1 1)")});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, eval::BUSY_WARNING);
  EXPECT_EQ(text_at(r.data, "status"), "refused");
}

TEST_F(McpTools, RunFileAddsToTheSessionWithoutResetting) {
  ASSERT_FALSE(call("orrery_eval", {str("code"), str("(def tools-base 40)")}).is_error);
  // The relative path resolves under the server folder, and the file runs in the same session, so
  // it sees tools-base and leaves tools-more behind.
  fs::path file = dir.write("src/run_me.clj", "(def tools-more 2)\n(+ tools-base tools-more)\n");
  EXPECT_EQ(call("orrery_run_file", {str("path"), str("src/run_me.clj")}).text, "=> 42");
  EXPECT_EQ(call("orrery_eval", {str("code"), str("tools-more")}).text, "=> 2");

  struct Case {
    std::string path;
    std::string expected;
  };
  // A directory or a missing file gives an error result naming the absolute path. A missing
  // argument throws instead, and code made only of whitespace counts as missing.
  const Case errors[] = {
      {"src", "Not a file, a directory: " + (dir.path() / "src").string()},
      {"nope.clj", "No such file: " + (dir.path() / "nope.clj").string()},
  };
  for (const Case& c : errors) {
    ToolResult r = call("orrery_run_file", {str("path"), str(c.path)});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, c.expected);
  }
  EXPECT_EQ(thrown("orrery_run_file", {}), "Missing required argument: path");
  EXPECT_EQ(thrown("orrery_eval", {str("code"), str("  \n")}), "Missing required argument: code");
}

TEST_F(McpTools, CheckBracketsNamesTheFirstProblemInTextOrder) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"(defn f [x] {:a (inc x)})", "ok"},
      {"(str \"(\" \\( ) ; [ unclosed in a comment", "ok"},
      {"(defn f [x]\n  (+ x 1)", "The ( on line 1 is never closed."},
      {"(+ 1 2)\n\n  x)", "The ) on line 3 has no matching opener."},
      {"(a\n [b\n (c)", "The ( on line 1 is never closed."},
      // A closer of the wrong kind pops nothing: the opener stays open and comes first in text order.
      {"(]", "The ( on line 1 is never closed."},
      {"x)\n(", "The ) on line 1 has no matching opener."},
      {"[\n(]\n)", "The [ on line 1 is never closed."},
      {"()\n\n(\n[]", "The ( on line 3 is never closed."},
  };
  for (const Case& c : cases) {
    ToolResult r = call("orrery_check_brackets", {str("text"), str(c.text)});
    EXPECT_EQ(r.text, c.expected) << c.text;
    EXPECT_FALSE(r.is_error);
  }
  dir.write("open.clj", "(ns a)\n\n(defn g [\n");
  EXPECT_EQ(call("orrery_check_brackets", {str("path"), str("open.clj")}).text, "The ( on line 3 is never closed.");
  EXPECT_TRUE(call("orrery_check_brackets", {str("path"), str("gone.clj")}).is_error);
  EXPECT_EQ(thrown("orrery_check_brackets", {}), "Give text or path.");
}

TEST_F(McpTools, ArgumentsOfTheWrongTypeAreRefusedWithASentence) {
  struct Case {
    std::string tool;
    std::string key;
    Json value;
    std::string thrown;
  };
  const Case cases[] = {
      {"orrery_eval", "timeout_ms", str("100"), "Argument timeout_ms must be a number."},
      {"orrery_eval", "timeout_ms", Json::boolean(true), "Argument timeout_ms must be a number."},
      {"orrery_eval", "max_output_chars", str("10"), "Argument max_output_chars must be a number."},
      {"orrery_eval", "path", Json::integer(42), "Argument path must be a string."},
      {"orrery_eval", "code", Json::integer(5), "Argument code must be a string."},
      {"orrery_check_brackets", "text", Json::integer(1), "Argument text must be a string."},
      {"orrery_check_brackets", "path", kelp::empty_map(), "Argument path must be a string."},
      {"orrery_test", "ns", Json::boolean(false), "Argument ns must be a string."},
      {"orrery_run_file", "path", Json::integer(7), "Argument path must be a string."},
      {"orrery_project", "path", Json::integer(7), "Argument path must be a string."},
  };
  for (const Case& c : cases) {
    // orrery_eval requires code, so cases about its other keys get a valid code added, and the
    // code case carries only the bad value.
    std::vector<Json> kvs = {str(c.key), c.value};
    if (c.tool == "orrery_eval" && c.key != "code") kvs.insert(kvs.end(), {str("code"), str("(+ 1 2)")});
    std::string got = "(nothing thrown)";
    try {
      table.call(c.tool, kelp::make_map(kvs), cancel);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.thrown) << c.tool << " " << c.key;
  }
  // Null reads as absent, and numbers out of range read as the defaults.
  EXPECT_EQ(call("orrery_eval", {str("code"), str("(+ 1 2)"), str("path"), Json(), str("timeout_ms"), Json::integer(0),
                                 str("max_output_chars"), Json::integer(-5)})
                .text,
            "=> 3");
}

TEST_F(McpTools, OnlyRegularFilesUnderTheLimitAreRead) {
  fs::path fifo = dir.path() / "fifo.clj";
  // A fifo and the two device files are refused by their file type, before any of their contents
  // is read.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path big = dir.path() / "big.clj";
  { std::ofstream(big).put('('); }
  fs::resize_file(big, MAX_FILE_BYTES + 1);
  auto not_regular = [](const fs::path& p) { return "The file " + p.string() + " is not a regular file, so it was not read."; };
  struct Case {
    fs::path path;
    std::string thrown;
  };
  const Case cases[] = {
      {fifo, not_regular(fifo)},
      {"/dev/zero", not_regular("/dev/zero")},
      {"/dev/urandom", not_regular("/dev/urandom")},
      {big, "The file " + big.string() + " is over the limit of 16 MB (16777216 bytes), so it was not read."},
  };
  for (const Case& c : cases) {
    for (const char* tool : {"orrery_run_file", "orrery_check_brackets", "orrery_test"})
      EXPECT_EQ(thrown(tool, {str("path"), str(c.path.string())}), c.thrown) << tool;
  }
  fs::resize_file(big, MAX_FILE_BYTES);
  EXPECT_EQ(call("orrery_check_brackets", {str("path"), str(big.string())}).text, "The ( on line 1 is never closed.");
}

TEST_F(McpTools, APrintedValueKeepsItsHeadWithinTheCap) {
  // The value prints as 32 characters, a quote, 30 x and a quote. A cap of 10 keeps its first 10,
  // so a value keeps its head, while output keeps its tail.
  ToolResult r = call("orrery_eval", {str("code"), str("(apply str (repeat 30 \"x\"))"), str("max_output_chars"),
                                      Json::integer(10)});
  EXPECT_EQ(r.text, "=> \"xxxxxxxxx\n; value cut after its first 10 characters");
  EXPECT_EQ(text_at(r.data, "value"), "\"xxxxxxxxx");
  EXPECT_NE(kelp::get(r.data, str("value_cut")), nullptr);
  // "abc" prints as exactly 5 characters, which fits a cap of 5, so value_cut is absent.
  r = call("orrery_eval", {str("code"), str("\"abc\""), str("max_output_chars"), Json::integer(5)});
  EXPECT_EQ(r.text, "=> \"abc\"");
  EXPECT_EQ(kelp::get(r.data, str("value_cut")), nullptr);
}

TEST_F(McpTools, CancellingACallInterruptsItsEvaluation) {
  // Cancels after 200 ms while a 600 s evaluation runs, so the status must be "interrupted" and
  // not "timeout". The thread is joined before any check.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.cancel();
  });
  ToolResult r = call("orrery_eval", {str("code"), str("(loop [] (recur))"), str("timeout_ms"), Json::integer(600000)});
  canceller.join();
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(text_at(r.data, "status"), "interrupted");
  Cancellation fresh;
  // The follow-up call uses a fresh Cancellation rather than the one already cancelled.
  EXPECT_EQ(table.call("orrery_eval", kelp::make_map({str("code"), str("(+ 1 1)")}), fresh).text, "=> 2");
}

TEST_F(McpTools, DocFromTheRuntimeThenTheFile) {
  ASSERT_FALSE(call("orrery_eval", {str("code"), str("(defn tools-doc-fn \"Says hi.\" [n] n)")}).is_error);
  // The doc text is the qualified name, the arglists, 40 dashes and the docstring, and an unknown
  // symbol gets "(No documentation found)".
  EXPECT_EQ(call("orrery_doc", {str("symbol"), str("tools-doc-fn")}).text,
            "user/tools-doc-fn\n([n])\n" + std::string(40, '-') + "\nSays hi.");
  EXPECT_TRUE(call("orrery_doc", {str("symbol"), str("map")}).text.starts_with("clojure.core/map\n"));
  EXPECT_EQ(call("orrery_doc", {str("symbol"), str("tools-nowhere")}).text,
            "tools-nowhere\n\n(No documentation found)");

  dir.write("later.clj", "(ns later)\n\n(defn tools-unrun\n  \"Not evaluated yet.\"\n  ([x] x)\n  ([x y] y))\n");
  // With a path, a defn that was never evaluated is found in the file and marked with its line,
  // and its two arities are listed together.
  EXPECT_EQ(call("orrery_doc", {str("symbol"), str("tools-unrun"), str("path"), str("later.clj")}).text,
            "tools-unrun  [buffer def, line 3]\n([x] [x y])\n" + std::string(40, '-') + "\nNot evaluated yet.");
}

TEST_F(McpTools, CompleteAnswersAtMostFiftyNamesOnePerLine) {
  std::string text = call("orrery_complete", {str("prefix"), str("mapc")}).text;
  EXPECT_EQ(text, "mapcat");
  const char* sixty = "(doseq [i (range 60)] (intern *ns* (symbol (str \"tools-many-\" i)) i))";
  ASSERT_FALSE(call("orrery_eval", {str("code"), str(sixty)}).is_error);
  std::string many = call("orrery_complete", {str("prefix"), str("tools-many-")}).text;
  // 60 names match, but at most MAX_COMPLETIONS are given, one per line with no trailing newline,
  // so there is one newline fewer than names.
  EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), MAX_COMPLETIONS - 1);
  EXPECT_EQ(call("orrery_complete", {str("prefix"), str("zzqq")}).text, "No completions for zzqq");

  dir.write("defs.clj", "(defn tools-complete-me [] 1)\n");
  // With a path, definitions found in that file are offered although they were never evaluated.
  EXPECT_EQ(call("orrery_complete", {str("prefix"), str("tools-complete"), str("path"), str("defs.clj")}).text,
            "tools-complete-me");
}

TEST_F(McpTools, ProjectDescribesTheSelectionAndStartsNothing) {
  // Without a path no project is found, so the fallback is used. Through proj/src/a.clj the
  // .orrery.edn in proj decides, and its :cljs key only brings a warning.
  EXPECT_EQ(call("orrery_project", {}).text,
            "Dialect: Kelp\nRuntime: in-process\nProject directory: none\nChosen by: fallback");
  dir.write("proj/.orrery.edn", "{:dialect :kelp :runtime :in-process :cljs {}}");
  dir.write("proj/src/a.clj", "");
  EXPECT_EQ(call("orrery_project", {str("path"), str("proj/src/a.clj")}).text,
            "Dialect: Kelp\nRuntime: in-process\nProject directory: " + (dir.path() / "proj").string() +
                "\nChosen by: config\nWarning: .orrery.edn :cljs only applies to ClojureScript, not Kelp, so it is "
                "ignored");
  // Describing the selection left the cache empty, so no evaluator was started.
  EXPECT_TRUE(cache->by_key.empty());
}

TEST_F(McpTools, TestRunsTheNamespaceOfAFileAndReportsItsFailures) {
  dir.write("proj/.orrery.edn", "{:dialect :kelp :runtime :in-process}");
  dir.write("proj/src/tools_sample_test.clj",
            "(ns tools-sample-test (:require [clojure.test :refer [deftest is]]))\n"
            "(deftest passes (is (= 1 1)))\n"
            "(deftest fails (is (= 1 2)))\n");
  // The namespace comes from the file's ns form. One failing test is a normal answer, not an error
  // result, and the FAIL line gives the path relative to the project and the line of the deftest.
  ToolResult r = call("orrery_test", {str("path"), str("proj/src/tools_sample_test.clj")});
  EXPECT_FALSE(r.is_error) << r.text;
  EXPECT_TRUE(r.text.starts_with("1 failure in tools-sample-test: 2 tests, 2 assertions, 1 passed, 1 failed, "
                                 "0 errors"))
      << r.text;
  EXPECT_NE(r.text.find("FAIL fails (src/tools_sample_test.clj:3)"), std::string::npos) << r.text;
  EXPECT_EQ(text_at(r.data, "status"), "failed");

  // ns with test runs only passes, and path proj names the project folder directly.
  r = call("orrery_test", {str("ns"), str("tools-sample-test"), str("test"), str("passes"), str("path"), str("proj")});
  EXPECT_EQ(r.text, "All passed in tools-sample-test: 1 test, 1 assertion") << r.text;

  EXPECT_EQ(thrown("orrery_test", {}), "Give ns, or the path of a test file.");
  dir.write("proj/src/bare.clj", "(+ 1 2)\n");
  EXPECT_EQ(thrown("orrery_test", {str("path"), str("proj/src/bare.clj")}),
            "No ns form in " + (dir.path() / "proj/src/bare.clj").string());
  // A namespace name containing a space is refused before anything runs.
  EXPECT_EQ(thrown("orrery_test", {str("ns"), str("a b"), str("path"), str("proj")}), "Not a namespace name: a b");

  dir.write("web/.orrery.edn", "{:dialect :cljs}");
  // A ClojureScript project gets an error result rather than a throw.
  r = call("orrery_test", {str("ns"), str("app.core-test"), str("path"), str("web")});
  EXPECT_TRUE(r.is_error);
  EXPECT_TRUE(r.text.starts_with("orrery_test runs Kelp and JVM Clojure tests for now. This project is ")) << r.text;
}

}  // namespace
}  // namespace orrery::mcp
