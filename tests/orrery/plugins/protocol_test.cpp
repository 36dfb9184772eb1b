/*
 * Exercises the in-process half of checking a plugin. load_candidate reads a plugin file with a
 * time limit and reports its problems together with the defplugin calls it recorded. The
 * orrery.plugin functions that commands call are tested next, then edit_result_problem, which
 * judges an edit op map against a text snapshot, and soak, which runs each edit command on each
 * fixture. run_protocol ties these into one Outcome whose definition summarises as plain data. The
 * eval helper installs the plugin API before each evaluation, so code naming orrery.plugin/... can
 * resolve.
 */
#include "orrery/plugins/protocol.hpp"

#include <gtest/gtest.h>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/throwable.hpp"
#include "orrery/plugins/api.hpp"

namespace orrery::plugins::protocol {
namespace {

using kelp::Value;

// Installs the plugin API on every call, so each test can evaluate orrery.plugin forms no matter
// which ran before it.
Value eval(std::string_view code) {
  api::install();
  return kelp::eval_string(code);
}

// Turns a kelp throw into its message text. If nothing is thrown it returns a fixed sentence,
// which makes a missing throw show up as a string mismatch. Other exception types propagate out of
// the helper.
std::string thrown_by(std::string_view code) {
  try {
    eval(code);
  } catch (const kelp::rt::Thrown& t) {
    return std::string(kelp::str_view(kelp::rt::throwable(t.value()).message()));
  }
  return "(nothing thrown)";
}

// Gives an empty string for no problems, so it can be streamed into a failure message.
std::string first_problem(const std::vector<std::string>& problems) {
  return problems.empty() ? "" : problems.front();
}

std::string plugin(std::string_view id, std::string_view body) {
  return "(ns orrery.plugins." + std::string(id) + " (:require [orrery.plugin :refer [defplugin wrap-form]]))\n" +
         std::string(body);
}

// Every faulty file must give exactly one problem and record no definitions. The problems are
// matched by prefix, so the unread case pins only its line number.
TEST(PluginLoad, EachFaultOfAFileIsOneProblemAndALoopingLoadIsStopped) {
  const struct {
    std::string id, source, problem;
  } cases[] = {
      {"loops", plugin("loops", "(loop [] (recur))"),
       "loading the file didn't finish in 1000 ms (a loop at top level, or a slow first compile of what it requires, "
       "which the next start may get past); it may keep running in this process until Orrery quits"},
      {"wrong-ns", "(ns orrery.plugins.other (:require [orrery.plugin :refer [defplugin]]))\n(defplugin {:id :x})",
       "the file's namespace is orrery.plugins.other; a plugin file's is orrery.plugins.wrong-ns"},
      {"unread", plugin("unread", "\n(defplugin {:id :unread)"), "line 3: "},
      {"throws", plugin("throws", "(throw (ex-info \"no config here\" {}))"), "loading the file threw: no config here"},
      {"unknown", plugin("unknown", "(defplugin (frobnicate))"), "line 2: Unable to resolve symbol: frobnicate"},
  };
  for (const auto& c : cases) {
    // 1000 is the load time limit in ms, which the loops message echoes.
    Loaded l = load_candidate(c.source, c.id, 1000);
    ASSERT_EQ(l.problems.size(), 1u) << c.id;
    EXPECT_TRUE(l.problems[0].starts_with(c.problem)) << c.id << ": " << l.problems[0];
    EXPECT_TRUE(l.definitions.empty()) << c.id;
  }
}

TEST(PluginLoad, DefinitionsAreRecordedWithTheirLinesOnlyWhileAFileLoads) {
  // defplugin runs twice, yet load_candidate reports no problem: it records both calls in order
  // and leaves the count to be judged elsewhere.
  Loaded l = load_candidate(plugin("twice", "(defplugin {:id :twice})\n\n(defplugin 42)"), "twice");
  EXPECT_TRUE(l.problems.empty()) << first_problem(l.problems);
  ASSERT_EQ(l.definitions.size(), 2u);
  EXPECT_EQ(kelp::pr_str(l.definitions[0]), "{:id :twice, :orrery.plugin/line 2}");
  EXPECT_EQ(kelp::pr_str(l.definitions[1]), "42");
  // Outside a file load, defplugin throws rather than recording anything.
  EXPECT_EQ(thrown_by("(orrery.plugin/defplugin {:id :x})"), "defplugin only runs while Orrery loads a plugin file");
}

TEST(PluginApi, FormAtCaretIsRunFormsTargetAndWrapFormInsertsAroundIt) {
  // Caret 6 lies inside the second form. Its text "(b c)" starts at offset 4, after "(a)" and the
  // newline, and ends at 9, one past its close.
  EXPECT_EQ(kelp::pr_str(eval("(orrery.plugin/form-at-caret {:text \"(a)\\n(b c)\" :caret 6})")),
            "{:text \"(b c)\", :start 4, :end 9}");
  // Inside a (comment ...) form the target is the inner form holding the caret, (y 1) at 13..18,
  // not the comment form.
  EXPECT_EQ(kelp::pr_str(eval("(orrery.plugin/form-at-caret {:text \"(comment (x) (y 1))\" :caret 14})")),
            "{:text \"(y 1)\", :start 13, :end 18}");
  // wrap-form inserts before the form's start and after its end. The caret moves from 6 to 10
  // because four characters, "(do ", now precede it.
  EXPECT_EQ(kelp::pr_str(eval("(orrery.plugin/wrap-form {:text \"(a)\\n(b c)\" :caret 6} \"(do \" \")\")")),
            "{:edits [[4 4 \"(do \"] [9 9 \")\"]], :caret 10}");
  // With no form in whitespace-only text, wrap-form returns nil.
  EXPECT_TRUE(eval("(orrery.plugin/wrap-form {:text \"  \" :caret 1} \"(\" \")\")").is_nil());
}

TEST(PluginApi, AnEffectFunctionChecksItsEffectBeforeAnythingIsReached) {
  // The context declares only :buffer, and its print! implementation records every call in
  // reached, so the final check shows no implementation ran.
  eval("(def reached (atom []))"
       "(def ctx {:orrery.plugin/effects #{:buffer}"
       "          :orrery.plugin/impl {:print! (fn [_ s] (swap! reached conj s))"
       "                               :buffer-text (fn [_] \"text\")}})");
  // print! needs :console, which isn't declared, so it throws before calling the implementation.
  EXPECT_EQ(thrown_by("(orrery.plugin/print! ctx \"hi\")"), "this plugin didn't declare :console");
  EXPECT_EQ(kelp::pr_str(eval("(orrery.plugin/buffer-text ctx)")), "\"text\"");
  // A :orrery.plugin/refused message in the context makes even a declared effect throw, with that
  // message.
  EXPECT_EQ(thrown_by("(orrery.plugin/buffer-text (assoc ctx :orrery.plugin/refused \"hooks can't\"))"),
            "hooks can't");
  EXPECT_EQ(kelp::pr_str(eval("@reached")), "[]");
}

TEST(PluginEditResult, EachShapeFaultGetsItsSentence) {
  // Every edit must fit the 20-character text of fixture 1. A replacement changes the text length
  // used to check :caret and :sel.
  const Value snap = snapshot_value(fixtures()[1]);  // the 20-character form, caret 0
  const struct {
    const char* result;
    const char* problem;  // "" for a well-formed op
  } cases[] = {
      {"nil", ""},
      {"{:edits [[0 0 \"(\"] [20 20 \")\"]] :caret 1}", ""},
      {"{:edits [] :caret 20 :sel [0 20]}", ""},
      {"(range 100)", "returned (0 1 2 3 4 5 6 7 8 9 ...), not an edit op map"},
      {"[[[[1]]]]", "returned [[[#]]], not an edit op map"},
      {"{:edits '([0 0 \"x\"]) :caret 0}", ":edits isn't a vector of [start end string]"},
      {"{:edits [[0 0 :x]] :caret 0}", ":edits isn't a vector of [start end string]"},
      {"{:edits [[0 0 \"a\\u0000b\"]] :caret 0}", "an edit's text holds a NUL byte, which Orrery's editor can't keep"},
      {"{:edits [[0 21 \"\"]] :caret 0}", "an edit is outside the text (0..20)"},
      {"{:edits [[5 2 \"\"]] :caret 0}", "an edit is outside the text (0..20)"},
      {"{:edits [[4 6 \"\"] [5 7 \"\"]] :caret 0}", "its edits overlap or aren't in ascending order"},
      {"{:edits [[0 20 \"ab\"]] :caret 3}", ":caret 3 isn't inside the edited text (0..2)"},
      {"{:edits []}", ":caret nil isn't inside the edited text (0..20)"},
      {"{:edits [[0 0 \"\u00e9\u00e9\"]] :caret 22}", ""},
      {"{:edits [] :caret 0 :sel [0]}", ":sel [0] isn't two offsets inside the edited text"},
  };
  for (const auto& c : cases) {
    // value_or("") maps a well-formed result, for which there is no problem, to the empty
    // expectation.
    auto problem = edit_result_problem(snap, eval(c.result));
    EXPECT_EQ(problem.value_or(""), c.problem) << c.result;
  }
}

TEST(PluginSoak, EachEditCommandMeetsEveryFixtureAndALoopStopsItsOwnRow) {
  eval("(def soaked-on (atom []))");
  // Four edit commands and one :run command. :s/ok logs the caret of every fixture it runs on.
  // :s/loop never returns. :s/nul always returns a NUL edit. :s/boom throws on every non-empty
  // text.
  const Value def = eval(
      "{:commands [{:id :s/ok :edit (fn [s] (swap! soaked-on conj (:caret s)) (orrery.plugin/wrap-form s \"[\" \"]\"))}"
      "            {:id :s/loop :edit (fn [s] (loop [] (recur)))}"
      "            {:id :s/nul :edit (fn [s] {:edits [[0 0 \"\\u0000\"]] :caret 0})}"
      "            {:id :s/boom :edit (fn [s] (when (seq (:text s)) (throw (ex-info \"outer\" {} (ex-info \"inner\" {})))))}"
      "            {:id :s/run :run (fn [ctx] (throw (ex-info \"never run\" {})))}]}");
  // 200 is the time limit in ms for each command call.
  Soaked s = soak(def, 200);
  // :s/ok ran on six fixtures, whose carets were 0, 0, 12, 20, 5 and 4 in order.
  EXPECT_EQ(kelp::pr_str(eval("@soaked-on")), "[0 0 12 20 5 4]");
  // :s/loop fails on the first fixture, "empty", and is given no others.
  ASSERT_GE(s.problems.size(), 3u);
  EXPECT_EQ(s.problems[0],
            "command :s/loop on empty: still running after 200 ms; its other fixtures weren't tried, and it may keep "
            "running in this process until Orrery quits");
  EXPECT_EQ(s.problems[1], "command :s/nul on empty: an edit's text holds a NUL byte, which Orrery's editor can't keep");
  // Index 7 is :s/boom's first problem, after 1 for :s/loop and 6 for :s/nul. It is for the second
  // fixture, because boom returns nil on the empty text. The message names the inner cause,
  // "inner", not the outer exception.
  EXPECT_EQ(s.problems[7], "command :s/boom on form, caret at start threw: inner");
  // The total is 1 for :s/loop, one per fixture for :s/nul (6), and one for every fixture but the
  // empty one for :s/boom (5).
  EXPECT_EQ(s.problems.size(), 1u + 6u + 5u);
  // Timings hold one entry per edit command in definition order; the :run command is never soaked.
  // The loop's timing is at least the 200 ms limit.
  ASSERT_EQ(s.timings.size(), 4u);
  EXPECT_EQ(s.timings[1].command, ":s/loop");
  EXPECT_GE(s.timings[1].ms, 200);
}

TEST(PluginProtocol, APassCarriesTheDefinitionAndItsSummaryPrintsAsPlainData) {
  Outcome o = run_protocol(plugin("wrap", "(defplugin {:id :wrap :doc \"Wraps.\" :effects #{}\n"
                                          "  :commands [{:id :wrap/parens :doc \"Wraps the form.\" :scope :editor\n"
                                          "              :edit (fn [s] (wrap-form s \"(\" \")\"))}]\n"
                                          "  :hooks {:after-save (fn [c e] e) :after-run (fn [c e] e)}})"),
                           "wrap", kelp::make_map({}));
  EXPECT_TRUE(o.ok) << first_problem(o.problems);
  ASSERT_EQ(o.timings.size(), 1u);
  // The summary drops the functions. Commands keep :id, :doc and :scope, :hooks becomes its sorted
  // key names, and an absent :bindings prints as nil.
  EXPECT_EQ(kelp::pr_str(summary(o.definition)),
            "{:id :wrap, :doc \"Wraps.\", :effects #{}, :commands [{:id :wrap/parens, :doc \"Wraps the form.\", "
            ":scope :editor}], :bindings nil, :hooks [:after-run :after-save]}");
  // A file that never calls defplugin fails with that single problem.
  Outcome bad = run_protocol(plugin("wrap", "(+ 1 2)"), "wrap", kelp::make_map({}));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.problems, std::vector<std::string>{"defplugin wasn't called"});
}

}  // namespace
}  // namespace orrery::plugins::protocol
