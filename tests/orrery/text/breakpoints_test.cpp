/*
 * Tests where breakpoints may go in Clojure text and how the text is rewritten for them. spots
 * finds the places that are evaluated, guided by the runtime's answer about which heads are macros
 * and which are calls. place moves a requested line to one that can pause, and instrument inserts
 * breakpoint_form at the requested lines and step points on the other lines of the same unit.
 * Further tests cover what the window asks about a tab's text, which forms were edited since they
 * ran, and the status sentences.
 */
#include "orrery/text/breakpoints.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/data/string.hpp"

namespace orrery::text::breakpoints {
namespace {

// Converts between UTF-8 and the UTF-32 text that the breakpoint functions take.
std::u32string u(std::string_view s) { return kelp::to_u32(s); }
std::string s8(std::u32string_view s) { return kelp::to_utf8(s); }

// The runtime's answer for the fixtures: f, g and h are functions or locals, m is a macro of the buffer's ns.
SpotsOptions answered() {
  // A head mapped to none counts as a call. A head with HeadInfo carries its resolved name and
  // whether it is a macro: here m is a macro and helper is a function.
  Heads heads{{"f", std::nullopt}, {"g", std::nullopt}, {"h", std::nullopt},
              {"m", HeadInfo{"user/m", true}}, {"helper", HeadInfo{"user/helper", false}}};
  return SpotsOptions{heads, true};
}

// Each spot as its kind ("s" or "e") followed by its text, in order.
std::string described(std::string_view text, const SpotsOptions& opts) {
  // Spot offsets are code points into the UTF-32 text, so the slice is taken there before
  // converting back.
  std::u32string t = u(text);
  std::string out;
  for (const Spot& s : spots(t, opts)) {
    if (!out.empty()) out += ' ';
    out += (s.kind == SpotKind::Statement ? "s" : "e") + s8(std::u32string_view(t).substr(s.start, s.end - s.start));
  }
  return out;
}

TEST(BreakpointSpots, EachShapeHoldsSpotsOnlyWhereCodeIsEvaluated) {
  struct Case {
    const char* text;
    const char* spots;
    // A case uses the fixtures' answer unless it gives its own.
    SpotsOptions opts = answered();
  };
  SpotsOptions not_found = answered();
  // The answer was given but the namespace wasn't found; with it, (f (g y)) holds no spots at all.
  not_found.ns_found = false;
  // c/let resolves to clojure.core/let and is read as let, while when resolving to a plain
  // function makes (when a b) an ordinary call.
  SpotsOptions aliased{Heads{{"c/let", HeadInfo{"clojure.core/let", true}}, {"f", std::nullopt}}, true};
  SpotsOptions shadowed{Heads{{"when", HeadInfo{"my.ns/when", false}}}, true};
  // "e" marks an expression whose value is used, and "s" a statement. In (-> x (f) (g)) only x is
  // a spot, and a macro call like (m (f x)) holds none. A call whose head is unknown is itself a
  // spot, but its arguments are spots only once the answer lists the head. A defmacro earlier in
  // the text wins over the answer calling f a call. With no answer at all, (g b) is a statement
  // but b is not spotted.
  const std::vector<Case> cases = {
      // binding then body, test then body, just a body, all arguments, first only
      {"(let [a (f 1) b 2] (g a) b)", "e(f 1) s(g a) ea sb"},
      {"(dotimes [i n] (f i))", "en s(f i) ei"},
      {"(when (f x) (g) x)", "e(f x) ex s(g) sx"},
      {"(do (f) y)", "s(f) sy"},
      {"(if a (f) b)", "ea e(f) eb"},
      {"(-> x (f) (g))", "ex"},
      // no code
      {"(ns foo (:require [a]))", ""},
      {"(quote (f x))", ""},
      {"(defmacro mm [x] (f x))", ""},
      {"(set! x (f))", ""},
      // own shapes
      {"(defn k \"doc\" {:a 1} [x] {:pre [(f x)]} (g x) x)", "s(g x) ex sx"},
      {"(defn k ([x] x) ([x y] (f y)))", "sx s(f y) ey"},
      {"(defn k [x] {:a x})", "ex"},
      {"(fn named [x] (f x))", "s(f x) ex"},
      {"(^{:once true} fn* [] (f))", "s(f)"},
      {"#(f %)", "e%"},
      {"(def v \"doc\" (f 1))", "e(f 1)"},
      {"(def v)", ""},
      {"(defmethod mm :k [x] (f x))", "s(f x) ex"},
      {"(defrecord R [a] P (m1 [this] (f a)) (m2 ([this] a)))", "s(f a) ea sa"},
      {"(if-let [a (f)] a b)", "e(f) ea eb"},
      {"(doseq [a xs :let [b (f a)] :when (g b)] (f b))", "exs e(f a) ea e(g b) eb s(f b) eb"},
      {"(for [a xs] (f a))", "exs e(f a) ea"},
      {"(letfn [(k [x] (f x))] (g 1))", "s(f x) ex s(g 1)"},
      {"(try (f) (catch Exception e (g e)) (finally (h)))", "s(f) s(g e) ee s(h)"},
      {"(case x 1 (f) (2 3) y z)", "ex e(f) ey ez"},
      {"(new Foo a)", "ea"},
      {"(comment (f x) y)", "ex"},
      {"(deftest t (is (= 1 (f))) (testing \"s\" (f)))", "s(is (= 1 (f))) s(testing \"s\" (f)) s(f)"},
      // calls and macros by the runtime's answer; the text's own macros
      {"(m (f x))", ""},
      {"(f (m y) (helper z))", "e(m y) e(helper z) ez"},
      {"(f (unknown y))", "e(unknown y)"},
      {"(f (unknown y))", "e(unknown y) ey", SpotsOptions{Heads{{"f", std::nullopt}, {"unknown", std::nullopt}}, true}},
      {"(f (g y))", "", not_found},
      {"(c/let [a (f)] a)", "e(f) sa", aliased},
      {"(when a b)", "ea eb", shadowed},
      {"(defmacro f [x] x)\n(f (g))", ""},
      {"(when a (g b))", "ea s(g b)", SpotsOptions{}},
      {"(when a (g b))", "ea s(g b) eb"},
      {"((f) x (:k y))", "ex e(:k y) ey"},
      // what is never code
      {"(f '(g x) `(g ~x) #?(:clj (g)) #inst \"2020\" #:n{:a (g)} ^:k y @z #'v :k \"s\" nil true 1 \\c ##Inf z)",
       "e@z ez"},
      {"(f #_x #_(g y) z #_ #_ a b)", "ez"},
      {"(f ' (g x) @ y ` (g ~ x))", "e@ y"},
      {"(do @ y)", "s@ y"},
      {"(do ; mail me @\n (f))", "s(f)"},
      {"(let [a #_x b] a)", "eb sa"},
      {"(if #_(f) a b)", "ea eb"},
      {"(f [a {b (g)} #{c}])", "ea eb e(g) ec"},
  };
  for (const Case& c : cases) EXPECT_EQ(described(c.text, c.opts), c.spots) << c.text;
}

// A Placement holds the line that will carry the breakpoint, whether it moved from the line asked,
// and a message when there is no such line.
TEST(BreakpointSpots, PlaceFindsTheLineOrTheNextOneThatCanPause) {
  struct Case {
    const char* text;
    int64_t line;
    Placement want;
    SpotsOptions opts = answered();
  };
  // No line, not moved, and the NOWHERE text.
  const Placement nowhere{0, false, std::string(NOWHERE)};
  const std::vector<Case> cases = {
      {"(defn k\n  \"doc\"\n  [x]\n  (f x))", 1, {4, true, {}}},
      {"(defn k\n  \"doc\"\n  [x]\n  (f x))", 2, {4, true, {}}},
      {"(defn k\n  \"doc\"\n  [x]\n  (f x))", 4, {4, false, {}}},
      {"(-> x\n  (f)\n  (g))\n(f y)", 2, {4, true, {}}},
      {"(-> x\n  (f)\n  (g))", 2, nowhere},
      {"(defn k [x]\n  (foo\n    x))", 3, nowhere, SpotsOptions{}},
      {"(defn k [x]\n  (foo\n    x))", 3, {3, false, {}}, SpotsOptions{Heads{{"foo", std::nullopt}}, true}},
      {"(f 1)", 1, nowhere},
      {"", 1, nowhere},
      {"(defn k [x]\n  x)\n", 7, nowhere},
  };
  for (const Case& c : cases) EXPECT_EQ(place(u(c.text), c.line, c.opts), c.want) << c.text << " line " << c.line;
}

TEST(BreakpointForm, ReadsExactlyAsSentForPlainStepAndTab) {
  const std::string plain =
      "(try (kelp.debug/with-break-handler (clojure.core/fn [t fs] (clojure.core/when-let [h (clojure.core/deref "
      "orrery.debugger/breakpoint-hook)] (h t fs))) (throw (clojure.core/ex-info \"Breakpoint\" {:orrery/breakpoint "
      "12}))) (catch clojure.lang.ExceptionInfo e (clojure.core/when-not (:orrery/breakpoint (clojure.core/ex-data "
      "e)) (throw e))))";
  // The plain form throws an ex-info carrying the line inside with-break-handler, whose handler
  // passes the throwable to whatever breakpoint-hook holds. The catch then swallows only ex-infos
  // carrying :orrery/breakpoint and rethrows the rest.
  EXPECT_EQ(s8(breakpoint_form(12)), plain);
  const std::string step_inner =
      "(try (kelp.debug/with-break-handler (clojure.core/fn [t fs] (clojure.core/when-let [h (clojure.core/deref "
      "orrery.debugger/breakpoint-hook)] (h t fs))) (throw (clojure.core/ex-info \"Breakpoint\" {:orrery/breakpoint 3 "
      ":orrery/step true :orrery/tab \"t-1\"}))) (catch clojure.lang.ExceptionInfo e (clojure.core/when-not "
      "(:orrery/breakpoint (clojure.core/ex-data e)) (throw e))))";
  // A step point is the same form with :orrery/step, run only while stepping-any is non-empty. The
  // tab argument goes in as written, so a string tab must come quoted, and 7 appears as a number.
  EXPECT_EQ(s8(breakpoint_form(3, true, "\"t-1\"")),
            "(clojure.core/when (clojure.core/seq (clojure.core/deref orrery.debugger/stepping-any)) " + step_inner +
                ")");
  EXPECT_NE(s8(breakpoint_form(3, false, "7")).find("{:orrery/breakpoint 3 :orrery/tab 7}"), std::string::npos);
}

TEST(BreakpointInstrument, InsertsOnTheSameLinesAndStepsThroughTheUnit) {
  // Seven lines: a three-line defn, a call, and a three-line comment block.
  const std::u32string text = u("(defn k [x]\n  (f x)\n  (g x))\n(f 1)\n(comment\n  (h 2)\n  (g 3))");
  InstrumentOptions opts{answered(), "5", false, std::nullopt};
  Instrumented got = instrument(text, {3, 3, 9}, opts);
  auto bp = [](int64_t l, bool step) { return s8(breakpoint_form(l, step, "5")); };
  EXPECT_EQ(s8(got.text), "(defn k [x]\n  " + bp(2, true) + " (f x)\n  " + bp(3, false) +
                              " (g x))\n(f 1)\n(comment\n  (h 2)\n  (g 3))");
  EXPECT_EQ(got.lines, std::vector<int64_t>{3});
  EXPECT_EQ(got.steps, std::vector<int64_t>{2});

  // Nothing on line 7 can pause: (g 3) is a form of its own in the comment block and 3 is no code.
  EXPECT_EQ(instrument(text, {7}, opts), (Instrumented{text, {}, {}}));

  // An expression spot wraps its value in a do; the other lines of the unit get step points.
  const std::u32string call = u("(f a\n   b\n   (g c))");
  got = instrument(call, {2}, opts);
  EXPECT_EQ(s8(got.text), "(f (do " + bp(1, true) + " a)\n   (do " + bp(2, false) + " b)\n   (do " + bp(3, true) + " (g c)))");
  EXPECT_EQ(got.steps, (std::vector<int64_t>{1, 3}));
}

TEST(BreakpointInstrument, AWrapEndingWhereTheNextSpotStartsClosesFirst) {
  // (g\n 1) ends exactly where (h) starts, with no space between.
  const std::u32string text = u("(f (g\n 1)(h))");
  InstrumentOptions opts{answered(), std::nullopt, false, std::nullopt};
  Instrumented got = instrument(text, {1, 2}, opts);
  // The do around (g\n 1) is closed before the do around (h) opens, so the two wraps don't nest.
  EXPECT_EQ(s8(got.text), "(f (do " + s8(breakpoint_form(1)) + " (g\n 1))(do " + s8(breakpoint_form(2)) + " (h)))");
}

TEST(BreakpointInstrument, RangesAnswerTheirOwnTextAndStepAllCoversDefiningForms) {
  // A defn a, a def of a call, a defn c, and a comment block holding a defn d.
  const std::u32string text = u("(defn a [x]\n  (f x))\n(def b (g 1))\n(defn c [y]\n  (h y))\n(comment\n  (defn d [] (f 2)))");
  const std::vector<Span> defining = defining_forms(text);
  ASSERT_EQ(defining.size(), 2u);  // a and c: the def of a call and the comment block's defn are left out
  EXPECT_EQ(step_all_ranges(text), defining);

  InstrumentOptions opts{answered(), std::nullopt, false, std::nullopt};
  // One text per range, each holding only its form with the breakpoint. The breakpoint keeps the
  // tab's line number, 2 or 5, not the line within the range.
  std::vector<std::u32string> texts = instrument_ranges(text, {2, 5}, defining, opts);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(s8(texts[0]), "(defn a [x]\n  " + s8(breakpoint_form(2)) + " (f x))");
  EXPECT_EQ(s8(texts[1]), "(defn c [y]\n  " + s8(breakpoint_form(5)) + " (h y))");

  // An instrumented tab steps through every defining form, breakpoint or not, and nothing else.
  opts.step_all = true;
  // With step_all on and no lines asked, step points go on the body lines of the defining forms, 2
  // and 5, and there are no breakpoints.
  Instrumented got = instrument(text, {}, opts);
  EXPECT_EQ(got.lines, std::vector<int64_t>{});
  EXPECT_EQ(got.steps, (std::vector<int64_t>{2, 5}));
}

TEST(BreakpointTab, WhatTheWindowAsksAboutItsText) {
  // A ns form, a macro twice defined in the text, a defn using twice, and a comment block.
  const std::u32string text = u(
      "(ns demo (:require [x :as y]))\n(defmacro twice [e] `(do ~e ~e))\n(defn k [a]\n  (twice\n    (f a))\n  (g "
      "'(quoted h) a))\n(comment\n  (k 1)\n  (g 2))");
  // Heads come sorted and once each; the quoted (quoted h) and the :require vector add none.
  EXPECT_EQ(head_symbols(text), (std::vector<std::string>{"comment", "defmacro", "defn", "f", "g", "k", "ns", "twice"}));
  EXPECT_EQ(text_macros(text), (std::set<std::u32string>{U"twice"}));
  EXPECT_EQ(s8(ns_form_text(text).value_or(U"")), "(ns demo (:require [x :as y]))");
  EXPECT_FALSE(ns_form_text(u("(defn k [])")));
  EXPECT_EQ(units(text).size(), 5u);  // ns, defmacro, defn, and the comment block's two forms

  // The cached answer counts only while the ns form is the one it was asked with.
  HeadsCache cache{ns_form_text(text), Heads{{"f", std::nullopt}}, false};
  EXPECT_TRUE(cached_heads(cache, text).heads);
  EXPECT_FALSE(cached_heads(cache, u("(ns demo (:require [x :as z]))")).heads);
  EXPECT_FALSE(cached_heads(std::nullopt, text).heads);

  // Line 5 is inside the text's own macro; line 6 holds a call.
  EXPECT_EQ(dropped_lines(text, {6, 5, 5}, answered()), std::vector<int64_t>{5});
  // The report comes with the same text on both sides and an answer; the two cases after it change
  // the text or drop the answer, and get none.
  EXPECT_EQ(refresh_report(text, text, answered(), {5, 6}),
            "; Breakpoint at line 5 is inside a macro, so it won't pause.");
  EXPECT_FALSE(refresh_report(text, text + U" ", answered(), {4}));
  EXPECT_FALSE(refresh_report(text, text, SpotsOptions{}, {4}));
  // Several lines are joined with commas and the sentence turns plural.
  EXPECT_EQ(dropped_message({3, 9}), "; Breakpoints at lines 3, 9 are inside a macro, so they won't pause.");
  EXPECT_FALSE(dropped_message({}));

  const Offset defn = static_cast<Offset>(text.find(U"(defn")), comment = static_cast<Offset>(text.find(U"(comment"));
  EXPECT_EQ(resend_range(text, 4), (Span{defn, comment - 1}));
  EXPECT_FALSE(resend_range(text, 1));  // the ns form runs more than definitions
  EXPECT_FALSE(resend_range(text, 8));  // a comment block is never sent again
  EXPECT_FALSE(resend_range(text, 40));

  // arrow_line answers the line only when a previous text is given, equals the current one, and
  // holds the line; the text has nine lines, so 11 gives none.
  EXPECT_EQ(arrow_line(4, text, text), 4);
  EXPECT_FALSE(arrow_line(4, std::nullopt, text));
  EXPECT_FALSE(arrow_line(4, text + U"\n", text));
  EXPECT_FALSE(arrow_line(11, text, text));
}

TEST(BreakpointTab, DefiningFormsAndFunctionValues) {
  // Defining code covers defn, defmethod and deftype, and def or defonce of a fn, #() or reify,
  // even with a docstring or with metadata before the form.
  for (const char* yes : {"(defn f [] 1)", "(defmethod m :k [x] x)", "(deftype T [])", "(def f (fn [x] x))",
                          "(defonce f #(inc %))", "(def r \"doc\" (reify P (m [_] 1)))", "^:private (defn- f [])"}) {
    EXPECT_TRUE(is_defines_code(u(yes))) << yes;
  }
  // Not defining code: a def of a call or a plain value, a bare call, a comment block, a quoted
  // defn, and text holding a second form after a defn.
  for (const char* no : {"(def conn (connect))", "(f 1)", "(def x 1)", "(comment (defn f []))", "'(defn f [])",
                         "(defn f []) (g)"}) {
    EXPECT_FALSE(is_defines_code(u(no))) << no;
  }
  // A quoted fn is data, not a function value.
  EXPECT_TRUE(is_fn_value(u("(fn* [] 1)")));
  EXPECT_FALSE(is_fn_value(u("'(fn [] 1)")));
}

TEST(BreakpointMessages, StatusLinesReadAsSentences) {
  // NEXT_RUN ends several sentences, so the cases are built from it rather than from its text.
  const std::string next_run(NEXT_RUN);
  struct Case {
    Toggle toggle;
    std::string want;
  };
  const std::vector<Case> toggles = {
      {{true, 3, false, SendResult::Ok, false}, "; Breakpoint set, it's live now."},
      {{false, 3, false, SendResult::Ok, false}, "; Breakpoint removed, the form runs without it now."},
      {{true, 5, true, SendResult::Failed, false},
       "; Breakpoint moved to line 5, sending its form again failed, so " + next_run},
      {{true, 3, false, SendResult::Busy, true},
       "; Breakpoint set, something is running, so " + next_run +
           " Debug mode is on now, so frames keep their locals."},
      {{true, 3, false, SendResult::Edited, false},
       "; Breakpoint set, this form has edits that haven't run, so Run Form to apply both."},
      {{false, 3, false, std::nullopt, false}, "; Breakpoint removed, " + next_run},
  };
  for (const Case& c : toggles) EXPECT_EQ(toggle_message(c.toggle), c.want);

  // The count comes with "form" or "forms".
  EXPECT_EQ(forms_n(1), "1 form");
  EXPECT_EQ(forms_n(2), "2 forms");
  EXPECT_FALSE(skipped_sentence(0));
  // The arguments are on or off, a count of forms, a count skipped for edits, and the send's
  // outcome. With no outcome the message speaks of the next run, and with one it reports the send;
  // skipped forms add a sentence, singular or plural.
  EXPECT_EQ(instrument_message(true, 0, 0, std::nullopt), "; This tab defines no functions to instrument.");
  EXPECT_EQ(instrument_message(true, 2, 0, std::nullopt),
            "; This tab is instrumented for stepping; its forms get step points when you next run them.");
  EXPECT_EQ(instrument_message(true, 1, 0, true), "; Instrumented 1 form for stepping, so Step Into goes into it now.");
  EXPECT_EQ(instrument_message(true, 2, 3, false),
            "; Instrumented 2 forms for stepping. 3 forms have edits that haven't run, so they weren't sent: Run them "
            "to include them.");
  EXPECT_EQ(instrument_message(false, 2, 0, std::nullopt),
            "; This tab isn't instrumented now; its forms lose their step points when you next run them.");
  EXPECT_EQ(instrument_message(false, 2, 1, true),
            "; Stopped instrumenting this tab; sent 2 forms again without step points. 1 form has edits that haven't "
            "run, so it wasn't sent: Run it to include it.");
  EXPECT_EQ(instrument_message(false, 1, 0, false),
            "; Stopped instrumenting this tab; sending 1 form again failed, so they keep their step points until you "
            "next run them.");
}

TEST(BreakpointTab, AFormIsEditedByWhatRanOrElseByTheFileOnDisk) {
  // The first form ends with \r\n: a covers offsets 0 to 21 (11 code points, \r\n, then 8), and
  // the \n at 21 separates it from b at 22 to 35.
  const std::u32string text = u("(defn a [x]\r\n  (f x))\n(defn b [] 2)");
  const Span a{0, 21}, b{22, 35};
  ASSERT_EQ(s8(text.substr(22)), "(defn b [] 2)");
  // What ran of a has a single space in place of the line break, yet a counts as not edited; b
  // never ran, so it is edited.
  const RanSet ran = record(std::nullopt, RunKind::Run, u("(defn a [x] (f x))"));
  EXPECT_FALSE(is_edited(text, a, ran, {}));
  EXPECT_TRUE(is_edited(text, b, ran, {}));

  const std::u32string disk = u("(defn a [x]\n  (f x))\n(defn b [] 1)");
  // With nothing recorded as run, each form is compared with the file on disk: a matches it apart
  // from the \r, while b differs. A first or last field of true, or no disk text, makes a edited.
  EXPECT_FALSE(is_edited(text, a, std::nullopt, {false, disk, false}));
  EXPECT_TRUE(is_edited(text, b, std::nullopt, {false, disk, false}));
  EXPECT_TRUE(is_edited(text, a, std::nullopt, {true, disk, false}));
  EXPECT_TRUE(is_edited(text, a, std::nullopt, {false, std::nullopt, false}));
  EXPECT_TRUE(is_edited(text, a, std::nullopt, {false, disk, true}));
}

}  // namespace
}  // namespace orrery::text::breakpoints
