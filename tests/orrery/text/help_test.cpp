/*
 * Tests for the editor help features, each a pure function over a text snapshot: completion-popup
 * state, the symbol at the caret, local-binding lookup, jump targets, quick-doc text, scoped
 * rename and ns-alias expansion. The popup tests thread one PopupState value through open_state or
 * waiting_state, then move, arrive, refine or refine_waiting, and finally commit_op, checking each
 * returned copy. Every other test feeds a Snapshot or raw text with an offset straight into one
 * function and compares against a literal. No state is shared between tests, and offsets count
 * UTF-32 code points.
 */
#include "orrery/text/help.hpp"

#include <gtest/gtest.h>

#include "kelp/data/string.hpp"
#include "orrery/text/edit.hpp"
#include "orrery/text/syntax.hpp"

namespace orrery::text::help {
namespace {

// Converts to UTF-8 only so that failure messages print the text readably.
std::string u8(std::u32string_view s) { return kelp::to_utf8(s); }

// A snapshot with nothing selected: the caret and both selection ends sit at the same offset.
Snapshot at(std::u32string text, Offset caret) { return Snapshot{std::move(text), caret, caret, caret}; }
// The caret goes at `to`, the end the user dragged to, so passing from > to would model a
// right-to-left selection.
Snapshot selecting(std::u32string text, Offset from, Offset to) { return Snapshot{std::move(text), to, from, to}; }

// The category is part of a candidate's equality in these tests, and it decides the label
// candidate_label gives.
Candidate user(std::u32string s) { return {std::move(s), Category::User}; }
Candidate builtin(std::u32string s) { return {std::move(s), Category::Builtin}; }

// Keeps only the symbols, in popup order, so tests can check both filtering and ordering.
std::vector<std::u32string> names(const PopupState& s) {
  std::vector<std::u32string> out;
  for (const Candidate& c : s.candidates) out.push_back(c.symbol);
  return out;
}

// The start of the k-th symbol token spelled name.
Offset nth(std::u32string_view text, std::u32string_view name, size_t k) {
  // Offsets are the token starts of real symbol occurrences, so a matching name inside a comment
  // or string is not counted.
  std::vector<Span> all = find_symbol_occurrences(text, name);
  // Fails the calling test when k is out of range, and the message names the text so the broken
  // case can be found.
  EXPECT_LT(k, all.size()) << u8(name) << " in " << u8(text);
  // Returns -1 instead of indexing past the end, so a bad k gives an ordinary expectation failure
  // rather than a crash.
  return k < all.size() ? all[k].start : -1;
}

// SymbolPrefix reads as {prefix, word start, caret, word end}: with "(map xs)" and the caret at 2,
// the prefix is "m" and the word spans 1..4. A caret after a space, empty text, or any non-empty
// selection yields no prefix.
TEST(HelpPopup, PrefixAtNeedsAWordAndNoSelection) {
  EXPECT_EQ(prefix_at(at(U"(ma xs)", 3)), (SymbolPrefix{U"ma", 1, 3, 3}));
  EXPECT_EQ(prefix_at(at(U"(map xs)", 2)), (SymbolPrefix{U"m", 1, 2, 4}));
  EXPECT_EQ(prefix_at(at(U"(:ke", 4)), (SymbolPrefix{U"ke", 2, 4, 4}));  // a keyword's colon is not completed
  EXPECT_EQ(prefix_at(at(U"(ma xs)", 4)), std::nullopt);
  EXPECT_EQ(prefix_at(at(U"", 0)), std::nullopt);
  EXPECT_EQ(prefix_at(selecting(U"(ma xs)", 1, 3)), std::nullopt);
}

// open_state returns nothing for an empty candidate list and marks the popup single when exactly
// one name is offered. move clamps its result to 0..n-1, so moving by -1 from row 0 stays at 0 and
// moving by 9 among three rows stops at 2.
TEST(HelpPopup, OpenMoveAndWait) {
  SymbolPrefix p{U"ma", 1, 3, 3};
  EXPECT_EQ(open_state(p, {}), std::nullopt);

  std::optional<PopupState> one = open_state(p, {user(U"make-thing")});
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->single);

  std::optional<PopupState> s = open_state(p, {user(U"make-thing"), builtin(U"map"), builtin(U"max")});
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->single);
  EXPECT_EQ(s->index, 0u);
  EXPECT_EQ(move(*s, -1).index, 0u);
  EXPECT_EQ(move(*s, 2).index, 2u);
  EXPECT_EQ(move(*s, 9).index, 2u);
  EXPECT_EQ(move(move(*s, 2), -1).index, 1u);
  EXPECT_EQ(selected(move(*s, 1)), builtin(U"map"));

  // Waiting for the server: may be empty, never single, even with one name known so far.
  EXPECT_EQ(waiting_state(std::nullopt), std::nullopt);
  // A waiting popup is never single, even if the list it already has holds one name, because more
  // names may still arrive.
  std::optional<PopupState> w = waiting_state(p, {user(U"make-thing")});
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->waiting);
  EXPECT_FALSE(w->single);
  // A waiting popup with no names must still cope: nothing is selected, move stays at 0, and
  // commit produces no edit.
  std::optional<PopupState> empty = waiting_state(p);
  ASSERT_TRUE(empty);
  EXPECT_EQ(selected(*empty), std::nullopt);
  EXPECT_EQ(move(*empty, 1).index, 0u);
  EXPECT_EQ(commit_op(*empty, at(U"(ma", 3)), std::nullopt);
}

// arrive swaps the server's answer in and keeps the highlight on the same name rather than the
// same row. If that name is missing from the answer, the highlight falls back to row 0.
TEST(HelpPopup, LateAnswerKeepsTheSelectedName) {
  PopupState w = *waiting_state(SymbolPrefix{U"ma", 1, 3, 3}, {user(U"make-thing"), builtin(U"map")});
  w = move(w, 1);  // on map

  // "map" was row 1 before the answer and is row 2 in the new list, yet it stays selected.
  PopupState merged = arrive(w, {user(U"make-thing"), user(U"mash"), builtin(U"map")});
  EXPECT_EQ(selected(merged), builtin(U"map"));
  EXPECT_FALSE(merged.waiting);

  PopupState gone = arrive(w, {user(U"mash"), builtin(U"max")});
  EXPECT_EQ(gone.index, 0u);

  PopupState lone = arrive(*waiting_state(SymbolPrefix{U"ma", 1, 3, 3}), {builtin(U"map")});
  EXPECT_FALSE(lone.single);  // an answer landing late never commits by itself
}

// refine re-reads the word under the caret in the new snapshot and replaces the list with the
// given candidates. It closes the popup (nullopt) whenever the caret no longer sits at the end of
// a prefix of the same word that starts at the same offset.
TEST(HelpPopup, RefineFollowsTheWordAndClosesWhenTheCaretLeavesIt) {
  PopupState s = *open_state(SymbolPrefix{U"ma", 1, 3, 3}, {user(U"make-thing"), builtin(U"map")});

  // Typing "k" moves the caret to 4, so the prefix grows to "mak" while the word stays anchored at
  // offset 1.
  std::optional<PopupState> typed = refine(s, at(U"(mak xs)", 4), {user(U"make-thing")});
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->prefix_info, (SymbolPrefix{U"mak", 1, 4, 4}));
  EXPECT_EQ(names(*typed), std::vector<std::u32string>{U"make-thing"});
  EXPECT_FALSE(typed->single);  // narrowing to one name while typing does not insert it

  struct Case {
    const char* why;
    Snapshot snap;
  };
  const Case closes[] = {
      {"caret after a space", at(U"(ma xs)", 4)},
      {"prefix deleted", at(U"( xs)", 1)},
      {"caret before the word", at(U"(ma xs)", 1)},
      {"caret in another word", at(U"(ma xs)", 6)},
      {"a word starting elsewhere", at(U"( ma xs)", 4)},
      {"a selection", selecting(U"(ma xs)", 1, 3)},
  };
  // is_still_valid and refine must agree on every closing case, so the two checks cannot drift
  // apart.
  for (const Case& c : closes) {
    EXPECT_FALSE(is_still_valid(s, c.snap)) << c.why;
    EXPECT_EQ(refine(s, c.snap, {builtin(U"map")}), std::nullopt) << c.why;
  }
  // Even when the caret still fits the word, an empty candidate list closes the popup.
  EXPECT_EQ(refine(s, at(U"(mak xs)", 4), {}), std::nullopt);  // nothing matches

  // Starts on row 1 ("map") so the test can confirm that narrowing keeps that name selected.
  PopupState w = move(*waiting_state(SymbolPrefix{U"ma", 1, 3, 3}, {user(U"mash"), builtin(U"map"), user(U"Mapper")}), 1);
  // refine_waiting filters the names it already has instead of taking new ones, and the popup
  // keeps waiting. Here the prefix "map" drops "mash" but keeps "Mapper", so this filter ignores
  // case.
  std::optional<PopupState> narrowed = refine_waiting(w, at(U"(map", 4));
  ASSERT_TRUE(narrowed);
  EXPECT_TRUE(narrowed->waiting);
  EXPECT_EQ(narrowed->prefix_info.prefix, U"map");
  EXPECT_EQ(names(*narrowed), (std::vector<std::u32string>{U"map", U"Mapper"}));
  EXPECT_EQ(selected(*narrowed), builtin(U"map"));
  EXPECT_EQ(refine_waiting(w, at(U"(ma ", 4)), std::nullopt);
}

// Commit replaces the whole word from its start to its end, not only the text before the caret.
// The caret then lands at start + name length: 1 + 3 = 4 for "map" and 1 + 10 = 11 for
// "make-thing".
TEST(HelpPopup, CommitReplacesTheWholeWord) {
  PopupState s = *open_state(SymbolPrefix{U"ma", 1, 3, 3}, {user(U"make-thing"), builtin(U"map")});
  struct Case {
    Snapshot snap;
    size_t row;
    Edit edit;
    Offset caret;
  };
  const Case cases[] = {
      {at(U"(ma xs)", 3), 1, {1, 3, U"map"}, 4},
      {at(U"(maXYZ xs)", 3), 0, {1, 6, U"make-thing"}, 11},  // the rest of the word after the caret goes too
      {at(U"(mak", 4), 0, {1, 4, U"make-thing"}, 11},
  };
  for (const Case& c : cases) {
    // commit_op uses whichever row move leaves selected, so each case picks its candidate by row.
    std::optional<EditOp> op = commit_op(move(s, static_cast<int64_t>(c.row)), c.snap);
    ASSERT_TRUE(op) << u8(c.snap.text);
    EXPECT_EQ(op->edits, std::vector<Edit>{c.edit}) << u8(c.snap.text);
    EXPECT_EQ(op->caret, c.caret);
    EXPECT_EQ(op->sel, std::nullopt);
    // Checks that the inserted name ends exactly at the reported caret in the edited text.
    EXPECT_EQ(apply_edits(c.snap.text, op->edits)->substr(static_cast<size_t>(c.caret) - c.edit.text.size(),
                                                          c.edit.text.size()),
              c.edit.text);
  }
  // A snapshot the popup no longer fits (the caret left the word) is never edited.
  EXPECT_EQ(commit_op(s, at(U"(ma xs)", 6)), std::nullopt);
}

// A user symbol whose name is in the set of definitions passed in is labelled "buffer". Any other
// user symbol is labelled "user", and special forms and builtins get their own labels.
TEST(HelpPopup, CandidateLabels) {
  const std::set<std::u32string> defs{U"helper"};
  EXPECT_EQ(candidate_label(user(U"helper"), defs), "buffer");
  EXPECT_EQ(candidate_label(user(U"other"), defs), "user");
  EXPECT_EQ(candidate_label({U"if", Category::Special}, defs), "special");
  EXPECT_EQ(candidate_label(builtin(U"map"), defs), "builtin");
}

TEST(HelpTarget, AtCaretsAndSelections) {
  // Offsets used below: "map" is 14..17, "inc" 18..21 and "xs" 22..24; 31 lies in the comment, 41
  // inside the string "map", and 48 among the spaces before h.
  const std::u32string text = U"(defn f [xs] (map inc xs)) ; map here\n\"map\" (g    h)";
  struct Case {
    const char* why;
    Snapshot snap;
    std::optional<Target> want;
  };
  // A caret counts as on a symbol when it is at the symbol's start, inside it or at its end. A
  // selection of exactly one symbol, in either direction, names that symbol; otherwise the
  // selection is ignored and the caret's symbol is used, as the last case shows with the caret at
  // 6 on "f".
  const Case cases[] = {
      {"inside a symbol", at(text, 15), Target{U"map", 14, 17}},
      {"at its start", at(text, 14), Target{U"map", 14, 17}},
      {"at its end", at(text, 17), Target{U"map", 14, 17}},
      {"before a closer", at(text, 24), Target{U"xs", 22, 24}},
      {"in a comment", at(text, 31), std::nullopt},
      {"in a string", at(text, 41), std::nullopt},
      {"between spaces", at(text, 48), std::nullopt},
      {"a selection of exactly one symbol", selecting(text, 18, 21), Target{U"inc", 18, 21}},
      {"a selection made right to left", Snapshot{text, 18, 21, 18}, Target{U"inc", 18, 21}},
      {"a wider selection: the caret's symbol", selecting(text, 14, 21), Target{U"inc", 18, 21}},
      {"part of a symbol selected", Snapshot{text, 6, 14, 16}, Target{U"f", 6, 7}},
  };
  // target_symbol must always return just the symbol part of target's result.
  for (const Case& c : cases) {
    EXPECT_EQ(target(c.snap), c.want) << c.why;
    EXPECT_EQ(target_symbol(c.snap), c.want ? std::optional(c.want->symbol) : std::nullopt) << c.why;
  }
}

TEST(HelpScope, LocalBindingsRespectScopeAndBindingOrder) {
  struct Case {
    const char* why;
    std::u32string text;
    std::u32string name;
    size_t use;                    // which occurrence of name asks
    std::optional<size_t> bound;   // which occurrence binds it
  };
  // Each case names the occurrence that asks and the occurrence expected to bind it. The rules
  // shown: a binding is visible only after its own value form, if-let's name is not bound in the
  // else branch, a fn's own name binds but a defn's does not, quoted lists are not arity clauses,
  // and :or entries never bind.
  const Case cases[] = {
      {"inner let shadows", U"(let [x 1] (let [x 2] x))", U"x", 2, 1},
      {"a repeated name: the later", U"(let [x 1 x 2] x)", U"x", 2, 1},
      {"own value sees the outer", U"(let [x 1] (let [x (inc x)] x))", U"x", 2, 0},
      {"body sees the inner", U"(let [x 1] (let [x (inc x)] x))", U"x", 3, 1},
      {"used before it is bound", U"(let [a b b 1] b)", U"b", 0, std::nullopt},
      {"bound after its use", U"(let [a b b 1] b)", U"b", 2, 1},
      {"later binding sees earlier", U"(loop [a 1 b a] b)", U"a", 1, 0},
      {"the binding itself", U"(let [x 1] x)", U"x", 0, 0},
      {"if-let then branch", U"(if-let [v (f)] v v)", U"v", 1, 0},
      {"if-let else branch", U"(if-let [v (f)] v v)", U"v", 2, std::nullopt},
      {"rest parameter", U"(defn f [a & more] more)", U"more", 1, 0},
      {"& never binds", U"(defn f [a & more] more)", U"&", 0, std::nullopt},
      {"a fn's own name", U"(fn self [n] (self n))", U"self", 1, 0},
      {"a defn's name is no local", U"(defn self [n] (self n))", U"self", 1, std::nullopt},
      {"fn parameter", U"(fn self [n] (self n))", U"n", 1, 0},
      {"defn with docstring and attributes", U"(defn f \"d\" {:a 1} [p] p)", U"p", 1, 0},
      {"metadata before the name", U"(defn ^:private ^{:a 1} f [p] p)", U"p", 1, 0},
      {"arity clauses", U"(defn g ([a] a) ([a b] (+ a b)))", U"a", 3, 2},
      {"first arity", U"(defn g ([a] a) ([a b] (+ a b)))", U"a", 1, 0},
      {"quoted data is no arity clause", U"(defn h ([a] a) '([q] q))", U"q", 1, std::nullopt},
      {"for :let", U"(for [x xs :let [y (inc x)] :when (odd? y)] y)", U"y", 2, 0},
      {"for :when sees :let", U"(for [x xs :let [y (inc x)] :when (odd? y)] y)", U"y", 1, 0},
      {"for :let value sees the pattern", U"(for [x xs :let [y (inc x)] :when (odd? y)] y)", U"x", 1, 0},
      {"doseq sequence is not in scope", U"(doseq [x (range x)] x)", U"x", 1, std::nullopt},
      {"doseq body", U"(doseq [x (range x)] x)", U"x", 2, 0},
      {"letfn names see each other", U"(letfn [(f [n] (g n)) (g [m] m)] (f 1))", U"g", 0, 1},
      {"letfn body", U"(letfn [(f [n] (g n)) (g [m] m)] (f 1))", U"f", 1, 0},
      {"letfn entry parameters", U"(letfn [(f [n] (g n)) (g [m] m)] (f 1))", U"n", 1, 0},
      {"letfn multi-arity entry", U"(letfn [(f ([n] n) ([n k] k))] (f 1))", U"k", 1, 0},
      {":keys, not :or", U"(fn [{:keys [a b] :or {a 1} :as m}] [a b m])", U"a", 2, 0},
      {":as of a map", U"(fn [{:keys [a b] :or {a 1} :as m}] [a b m])", U"m", 1, 0},
      {":or never binds", U"(let [{:keys [x] :or {y 2}} m] y)", U"y", 1, std::nullopt},
      {"vector :as and rest", U"(let [[p & ps :as all] xs] [ps all])", U"all", 1, 0},
      {"plain map entries", U"(let [{x :x [y] :y} m] y)", U"y", 1, 0},
      {"nested destructuring", U"(let [[a {b :b}] v] b)", U"b", 1, 0},
      {"a local named like a builtin", U"(defn f [map] (map 1))", U"map", 1, 0},
      {"comments are not code", U"(let [x 1] ; (let [x 2]\n x)", U"x", 1, 0},
      {"outside the form", U"(let [x 1] x) x", U"x", 2, std::nullopt},
      {"a form never closed", U"(let [x 1] (f x", U"x", 1, 0},
      {"defmethod parameters", U"(def r 0) (defmethod area :c [{:keys [r]}] r)", U"r", 2, 1},
      {"catch", U"(try (f) (catch Exception e e))", U"e", 1, 0},
  };
  // Occurrence indices become offsets through nth, and the expected span is the binding
  // occurrence's start plus the name's length.
  for (const Case& c : cases) {
    std::optional<Target> got = local_binding(c.text, c.name, nth(c.text, c.name, c.use));
    std::optional<Target> want;
    if (c.bound) {
      Offset start = nth(c.text, c.name, *c.bound);
      want = Target{c.name, start, start + static_cast<Offset>(c.name.size())};
    }
    EXPECT_EQ(got, want) << c.why << ": " << u8(c.text);
  }

  // Names bound by keywords, and the argument names of #( ... ).
  const std::u32string keyed = U"(fn [{:keys [:k :n/j]}] [k j])";
  // For a keyword under :keys, the binding span covers only the name after the colon, or after the
  // namespace slash for ":n/j".
  EXPECT_EQ(local_binding(keyed, U"k", 25), (Target{U"k", 14, 15}));
  EXPECT_EQ(local_binding(keyed, U"j", 27), (Target{U"j", 19, 20}));
  // In this text "#(" spans 5..7; the uses "%" and "%2" are at 9 and 11, and the let's "%" is at
  // 21 with its use at 26.
  const std::u32string anon = U"(map #(+ % %2) (let [% 1] %))";
  // Argument names such as % and %2 inside #( ... ) are bound by the "#(" opener itself, and that
  // opener is the span returned.
  EXPECT_EQ(local_binding(anon, U"%", 9), (Target{U"%", 5, 7}));
  EXPECT_EQ(local_binding(anon, U"%2", 11), (Target{U"%2", 5, 7}));
  // A let inside the outer form rebinds "%" normally, so that use resolves to the let's own
  // binding.
  EXPECT_EQ(local_binding(anon, U"%", 26), (Target{U"%", 21, 22}));
  // Outside any #( ... ), a "%" has no binding.
  EXPECT_EQ(local_binding(U"(f % x)", U"%", 3), std::nullopt);
  // An empty name never resolves, even at a valid offset.
  EXPECT_EQ(local_binding(U"(let [x 1] x)", U"", 11), std::nullopt);
}

// jump_target prefers a definition or binding in the buffer and uses the runtime's doc only when
// the buffer has none. y occurrence 1 is the let value "a y", which sees the def at 5; occurrence
// 3 is the body use, which sees the let binding (occurrence 2); and occurrence 5 sees the
// parameter (occurrence 4).
TEST(HelpJump, TargetsInOrder) {
  const std::u32string text =
      U"(def y 0)\n(defn helper [] 1)\n(let [a y y 1] (helper y))\n(defn f [y] (map y))\n; helper";
  // A doc with status Found and a name: the case that can lead to the runtime's definition.
  DocMap map_doc;
  map_doc.status = DocStatus::Found;
  map_doc.symbol = "map";
  map_doc.ns = "clojure.core";
  map_doc.name = "map";
  DocMap special = map_doc;
  special.special_form = true;
  // Only the symbol is set here, so this doc does not report Found and must not produce a jump.
  DocMap unknown;
  unknown.symbol = "map";

  const JumpTarget to_def_y{JumpTarget::Kind::Buffer, 5, std::nullopt};
  const JumpTarget to_helper{JumpTarget::Kind::Buffer, nth(text, U"helper", 0), std::nullopt};
  const JumpTarget to_let_y{JumpTarget::Kind::Buffer, nth(text, U"y", 2), std::nullopt};
  const JumpTarget to_param_y{JumpTarget::Kind::Buffer, nth(text, U"y", 4), std::nullopt};
  // An External target carries the doc it came from, and its offset is 0 because it does not point
  // into the buffer.
  const JumpTarget to_runtime{JumpTarget::Kind::External, 0, map_doc};
  struct Case {
    const char* why;
    Offset caret;
    std::optional<DocMap> doc;
    std::optional<JumpTarget> want;
  };
  const Case cases[] = {
      {"a buffer definition", nth(text, U"helper", 1) + 2, std::nullopt, to_helper},
      {"the runtime's doc does not override the buffer", nth(text, U"helper", 1), map_doc, to_helper},
      {"used before bound: the def", nth(text, U"y", 1), std::nullopt, to_def_y},
      {"the let binding", nth(text, U"y", 3), std::nullopt, to_let_y},
      {"a parameter shadowing the def", nth(text, U"y", 5), std::nullopt, to_param_y},
      {"the runtime's var", nth(text, U"map", 0) + 1, map_doc, to_runtime},
      {"no doc", nth(text, U"map", 0), std::nullopt, std::nullopt},
      {"not found", nth(text, U"map", 0), unknown, std::nullopt},
      {"a special form has no var", nth(text, U"map", 0), special, std::nullopt},
      {"in a comment", static_cast<Offset>(text.size()) - 2, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(jump_target(at(text, c.caret), c.doc), c.want) << c.why;
}

// doc_text prints ns/name, the arglists and a rule of 40 dashes, then the docstring with its outer
// whitespace trimmed. When a location is given, it follows after a blank line.
TEST(HelpDoc, QuickDocTexts) {
  DocMap inc;
  inc.status = DocStatus::Found;
  inc.symbol = "inc";
  inc.ns = "clojure.core";
  inc.name = "inc";
  inc.arglists = "([x])";
  inc.doc = "  Returns a number one greater than num.  ";
  const std::string rule(40, '-');
  EXPECT_EQ(doc_text(inc, "clojure/core.clj:881"),
            "clojure.core/inc\n([x])\n" + rule + "\nReturns a number one greater than num.\n\nclojure/core.clj:881");
  EXPECT_EQ(doc_text(inc), "clojure.core/inc\n([x])\n" + rule + "\nReturns a number one greater than num.");
  // With no doc at all, the two empty header lines are still emitted before the fallback message.
  EXPECT_EQ(doc_text(std::nullopt), "\n\n(No documentation found)");

  // A "jar:file:" URL is shortened to begin at the jar's file name, while plain paths and
  // "name.jar!/..." paths are kept whole. Every given location is prefixed with "Defined in", and
  // a missing location stays missing.
  const std::pair<std::optional<std::string>, std::optional<std::string>> locations[] = {
      {"jar:file:/home/me/.m2/repository/org/clojure/clojure/1.11.1/clojure-1.11.1.jar!/clojure/core.clj",
       "Defined in clojure-1.11.1.jar!/clojure/core.clj"},
      {"/home/me/proj/src/app/core.clj", "Defined in /home/me/proj/src/app/core.clj"},
      {"lib.jar!/a/b.clj", "Defined in lib.jar!/a/b.clj"},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [in, want] : locations) EXPECT_EQ(location_line(in), want) << in.value_or("nil");

  // Ok produces no status line. Every other status has a fixed message, filled in with the symbol
  // or, for NotLoaded, with the namespace.
  const std::pair<FullDocResult, std::optional<std::string>> statuses[] = {
      {{FullDocStatus::Ok, "map", "user"}, std::nullopt},
      {{FullDocStatus::NoOp, "map", "user"}, "This server has no full-doc op."},
      {{FullDocStatus::Timeout, "map", "user"}, "Full docs for map timed out."},
      {{FullDocStatus::NotAttached, "map", "user"},
       "No docs: Orrery isn't attached to the server yet. Run something first."},
      {{FullDocStatus::NotLoaded, "map", "app.core"},
       "No docs: app.core isn't loaded in the server yet. Run the file first."},
      {{FullDocStatus::NotFound, "frob", "user"}, "No full docs: the server doesn't know frob."},
  };
  for (const auto& [result, want] : statuses) EXPECT_EQ(full_doc_status(result), want);
}

// In this text the comment begins at 21 and the parameter "a" is at 9..10. The entry is trimmed
// before it is checked, so " a " is rejected as the current name while " total " passes. rename_op
// must yield an edit exactly when rename_problem reports nothing.
TEST(HelpRename, ProblemsAndTheRename) {
  const std::u32string text = U"(defn f [a] (+ a a)) ; a";
  struct Case {
    Snapshot snap;
    std::u32string entry;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {at(text, 21), U"b", "Put the caret on a symbol first."},
      {at(text, 9), U"   ", "Type a new name."},
      {at(text, 9), U" a ", "That's the current name."},
      {at(text, 9), U"a b", "Can't rename 'a' to 'a b'."},
      {at(text, 9), U" total ", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rename_problem(c.snap, c.entry), c.problem) << u8(c.entry);
    EXPECT_EQ(rename_op(c.snap, c.entry).has_value(), !c.problem) << u8(c.entry);
  }

  // A selection wider than one symbol renames the caret's symbol, not the selected text.
  Snapshot wide{text, 9, 6, 9};
  // The caret at 9 is on "a", while the selection 6..9 covers "f [" and more than one symbol, so
  // the caret's symbol is renamed. All three code occurrences change and the "a" in the comment
  // stays.
  std::optional<EditOp> op = rename_op(wide, U"n");
  ASSERT_TRUE(op);
  EXPECT_EQ(*apply_edits(text, op->edits), U"(defn f [n] (+ n n)) ; a");
  // The new name has the same length as the old, so the caret and selection come back unchanged.
  EXPECT_EQ(op->caret, 9);
  EXPECT_EQ(op->sel, (Span{6, 9}));

  // renamed_status makes "occurrence" plural for any count other than 1.
  EXPECT_EQ(renamed_status(U"a", U"n", 3), "Renamed 3 occurrences of 'a' to 'n'.");
  EXPECT_EQ(renamed_status(U"a", U"n", 1), "Renamed 1 occurrence of 'a' to 'n'.");
}

// Rename changes what the name at the caret means and nothing else: a local within the form that binds it, a
// global wherever no local of the same name shadows it. The caret is at the "|" of each text.
TEST(HelpRename, StaysWithinTheBindingsScope) {
  // In these cases, renaming a :keys name rewrites it as an explicit entry (new name followed by
  // its key), with the key written as a keyword, a string for :strs, or a quoted symbol for :syms.
  struct Case {
    const char* name;
    std::u32string text;
    std::u32string renamed;  // to y
  };
  const Case cases[] = {
      {"a parameter", U"(def x 10) (defn f [|x] (+ x 1)) (defn g [] x)",
       U"(def x 10) (defn f [y] (+ y 1)) (defn g [] x)"},
      {"a parameter, from a use", U"(def x 10) (defn f [x] (+ |x 1)) (defn g [] x)",
       U"(def x 10) (defn f [y] (+ y 1)) (defn g [] x)"},
      {"the global, past the shadowing parameter", U"(def |x 10) (defn f [x] (+ x 1)) (defn g [] x)",
       U"(def y 10) (defn f [x] (+ x 1)) (defn g [] y)"},
      {"a name no one binds", U"(println |x) (let [x 1] x) (inc x)", U"(println y) (let [x 1] x) (inc y)"},
      {"a let binding", U"(let [|x 1 z (inc x)] (* x z)) x", U"(let [y 1 z (inc y)] (* y z)) x"},
      // The second x is bound to the first one's value plus one: the first x ends at that value.
      {"a rebinding let", U"(let [|x 1 x (inc x)] x)", U"(let [y 1 x (inc y)] x)"},
      {"the later of two", U"(let [x 1 |x (inc x)] x)", U"(let [x 1 y (inc x)] y)"},
      {"loop", U"(loop [|x 0] (recur (inc x)))", U"(loop [y 0] (recur (inc y)))"},
      {"binding", U"(binding [|x 2] (f x)) (f x)", U"(binding [y 2] (f y)) (f x)"},
      {"for", U"(for [|x xs :let [z (* x x)]] z) x", U"(for [y xs :let [z (* y y)]] z) x"},
      {"doseq", U"(doseq [x |xs] x) (doseq [x xs] x)", U"(doseq [x y] x) (doseq [x y] x)"},
      {"a fn inside a fn shadows", U"(fn [|x] (map (fn [x] x) x))", U"(fn [y] (map (fn [x] x) y))"},
      {"the inner fn's own", U"(fn [x] (map (fn [x] |x) x))", U"(fn [x] (map (fn [y] y) x))"},
      {"a fn's name", U"(fn |step [n] (step (dec n))) (step 1)", U"(fn y [n] (y (dec n))) (step 1)"},
      {"a vector destructured", U"(let [[a |x & more] v] (+ a x)) x", U"(let [[a y & more] v] (+ a y)) x"},
      // A name under :keys reads the key it is named after, so it becomes an entry naming that key.
      {"a map's :keys", U"(defn f [{:keys [a |x b] :or {x 1}}] x) x",
       U"(defn f [{:keys [a b] :or {y 1} y :x}] y) x"},
      {"the last of :keys", U"(let [{:keys [a x]} m] |x)", U"(let [{:keys [a] y :x} m] y)"},
      {"from the :keys name", U"(let [{:keys [|x]} m] x)", U"(let [{:keys [] y :x} m] y)"},
      {"a :keys keyword", U"(let [{:keys [:x]} m] |x)", U"(let [{:keys [] y :x} m] y)"},
      {"a qualified :keys name", U"(let [{:keys [a/x]} m] |x)", U"(let [{:keys [] y :a/x} m] y)"},
      {"a namespace's :keys", U"(let [{:person/keys [x]} m] |x)", U"(let [{:person/keys [] y :person/x} m] y)"},
      {":strs", U"(let [{:strs [x]} m] |x)", U"(let [{:strs [] y \"x\"} m] y)"},
      {":syms", U"(let [{:syms [x]} m] |x)", U"(let [{:syms [] y 'x} m] y)"},
      {"a map's :as", U"(fn [{a :a :as |x}] [a x])", U"(fn [{a :a :as y}] [a y])"},
      {"letfn", U"(letfn [(|x [n] (x n))] (x 1)) (x 2)", U"(letfn [(y [n] (y n))] (y 1)) (x 2)"},
  };
  // The "|" marks the caret, and it is removed before use so that its index is the caret offset in
  // the clean text.
  for (const Case& c : cases) {
    std::u32string text = c.text;
    const size_t bar = text.find(U'|');
    text.erase(bar, 1);
    std::optional<EditOp> op = rename_op(at(text, static_cast<Offset>(bar)), U"y");
    ASSERT_TRUE(op) << c.name;
    EXPECT_EQ(u8(*apply_edits(text, op->edits)), u8(c.renamed)) << c.name;
  }
  // The caret at 21 is on the first use of x. The rewritten :keys entry and both uses are counted,
  // which gives 3.
  std::optional<EditOp> keyed = rename_op(at(U"(fn [{:keys [x]}] (+ x x))", 21), U"y");
  ASSERT_TRUE(keyed);
  EXPECT_EQ(renamed_count(*keyed), 3u);
  EXPECT_EQ(renamed_status(U"a", U"n", 1), "Renamed 1 occurrence of 'a' to 'n'.");
}

}  // namespace
}  // namespace orrery::text::help

namespace orrery::text::help {
namespace {

// lookup_name spells out an alias defined by :as or :as-alias in the buffer's ns form. An
// unqualified name, an unknown alias, a bare "/", an ns form that is never closed, or empty text
// leaves the name as given.
TEST(HelpLookupName, AnAliasOfTheBuffersNsFormIsSpelledOut) {
  const std::u32string text =
      U"(ns app.main\n  (:require [app.helper :as h]\n            [clojure.string :as-alias str]\n            app.plain))\n";
  struct Case {
    std::u32string_view text;
    std::string sym, asked;
  };
  // Each case names the text to search, because the last two use a broken ns form and an empty
  // buffer.
  for (const Case& c : {Case{text, "h/greet", "app.helper/greet"}, Case{text, "str/join", "clojure.string/join"},
                        Case{text, "greet", "greet"}, Case{text, "other/x", "other/x"}, Case{text, "/", "/"},
                        Case{U"(ns broken (:require [a :as", "a/x", "a/x"}, Case{U"", "h/x", "h/x"}})
    EXPECT_EQ(lookup_name(c.text, c.sym), c.asked) << c.sym;
}

}  // namespace
}  // namespace orrery::text::help
