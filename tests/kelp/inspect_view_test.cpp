// The inspector's view engine: what a pane is told about a value, walking in and out of it, paging, tables,
// metadata, defining what is shown, and the history of opened values.
#include "kelp/rt/inspect_view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"

namespace kelp::rt::inspect {
namespace {

// Boots before every evaluation, so each test can evaluate source first without any setup.
Value ev(const std::string& src) {
  boot();
  return eval_string(src);
}

Value kw(std::string_view k) { return keyword(k); }

// Runs op with the given keyword-named arguments: run(s, "page", {"delta", 1}).
Value run(ViewState& s, std::string_view op, std::initializer_list<std::pair<std::string_view, Value>> args = {}) {
  std::vector<Value> kvs;
  for (const auto& [k, v] : args) {
    kvs.push_back(kw(k));
    kvs.push_back(v);
  }
  // run_op takes the op as a keyword and all of its arguments in one map.
  return run_op(s, kw(op), make_map(kvs));
}

// The start op with a value and a pane size. The default 10 rows make pages 10 entries long, which
// the paging and going-in tests count on.
Value open(ViewState& s, const Value& v, int64_t rows = 10, int64_t cols = 80) {
  return run(s, "start", {{"value", v}, {"rows", Value::integer(rows)}, {"cols", Value::integer(cols)}});
}

Value field(const Value& view, std::string_view k) {
  // get answers a null pointer when the key is absent, and that becomes a default-constructed
  // Value.
  const Value* v = get(view, kw(k));
  return v ? *v : Value();
}

std::string text(const Value& view, std::string_view k) {
  const Value v = field(view, k);
  // A non-string field is shown as "<printed form>", so entries or a missing field can still be
  // compared as text, as in the one-row paging case.
  return v.is(Kind::String) ? std::string(str_view(v)) : "<" + pr_str(v) + ">";
}

int64_t num(const Value& view, std::string_view k) {
  const Value v = field(view, k);
  // Any missing or non-integer field reads as -1; the leaf cases expect -1 for total.
  return v.is_int() ? v.as_int() : -1;
}

std::vector<std::string> rows(const Value& view) {
  std::vector<std::string> out;
  const Value e = field(view, "entries");
  // Rows are collected only when entries is an object. Each callback returns true so that every
  // row is visited.
  if (e.is_obj())
    e.obj()->each([&](const Value& r) {
      out.push_back(std::string(str_view(r)));
      return true;
    });
  return out;
}

Value I(int64_t i) { return Value::integer(i); }

TEST(InspectView, InfoCountsAndCapsCollectionsAndShowsLeaves) {
  struct Case {
    const char* src;
    const char* info;
    int64_t total;  // -1: a leaf
    const char* leaf;
  } cases[] = {
      {"(vec (range 2500))", "PersistentVector \u00b7 1000+ items", 1000, nullptr},
      {"(vec (range 1000))", "PersistentVector \u00b7 1000 items", 1000, nullptr},
      {"[]", "PersistentVector \u00b7 0 items", 0, nullptr},
      {"{:a 1 :b 2}", "PersistentArrayMap \u00b7 2 items", 2, nullptr},
      {"#{:x}", "PersistentHashSet \u00b7 1 items", 1, nullptr},
      {"'(1 2 3)", "PersistentList \u00b7 3 items", 3, nullptr},
      {"(map inc (range 2500))", "LazySeq \u00b7 1000+ items", 1000, nullptr},
      {"(atom 5)", "PersistentVector \u00b7 1 items", 1, nullptr},  // datafied: its value in a vector
      {"42", "Long", -1, "42"},
      {"nil", "nil", -1, "nil"},
      {"\"hi\"", "String", -1, "\"hi\""},
  };
  // Counting stops at 1000: 2500 items read "1000+ items" with total 1000, while exactly 1000
  // reads "1000 items". An atom is shown through its datafied form, a one-item vector. Every view
  // starts at the path *1.
  for (const Case& c : cases) {
    ViewState s;
    const Value view = open(s, ev(c.src));
    EXPECT_EQ(text(view, "info"), c.info) << c.src;
    EXPECT_EQ(text(view, "path"), "*1") << c.src;
    EXPECT_EQ(num(view, "total"), c.total) << c.src;
    if (c.leaf) {
      EXPECT_EQ(text(view, "leaf"), c.leaf) << c.src;
      EXPECT_FALSE(get(view, kw("entries"))) << c.src;
    } else {
      // A collection shows at most one 10-row page, so the row count is min(total, 10).
      EXPECT_EQ(static_cast<int64_t>(rows(view).size()), std::min<int64_t>(c.total, 10)) << c.src;
      EXPECT_FALSE(get(view, kw("leaf"))) << c.src;
    }
  }
  // entries caps at 1000 on its own as well, not only in the view.
  EXPECT_EQ(entries(ev("(vec (range 2500))")).size(), 1000u);
}

TEST(InspectView, AnEndlessLazySequenceOpensAtOnceAndRealisesOnlyABoundedPrefix) {
  ev("(def inspect-realised (atom 0))");
  ViewState s;
  // Each realised element increments the atom, so the count shows how much of the endless sequence
  // opening it forces.
  const Value view = open(s, ev("(map (fn [x] (swap! inspect-realised inc) x) (range))"));
  EXPECT_EQ(text(view, "info"), "LazySeq \u00b7 1000+ items");
  EXPECT_EQ(rows(view).front(), "0 \u00b7 0");
  const int64_t realised = ev("@inspect-realised").as_int();
  // Reaching 1000+ needs the 1000 counted elements plus one more to know there are more.
  EXPECT_GE(realised, 1001);
  EXPECT_LE(realised, 1001 + 32);  // a chunk at most beyond the count's bound
  // bounded_count answers one past the bound, 6 for a bound of 5, when there are more elements,
  // and the exact count otherwise.
  EXPECT_EQ(bounded_count(ev("(range)"), 5), 6);
  EXPECT_EQ(bounded_count(ev("(range 3)"), 5), 3);
}

TEST(InspectView, EntriesLabelMapKeysSetPositionsAndIndexes) {
  auto labels = [](const char* src) {
    std::string out;
    // Map entries are labelled by the printed key, sets and lists by position. A sorted set is
    // labelled in its sorted order, and a leaf has no entries.
    for (const Entry& e : entries(ev(src))) out += e.label + "=" + pr_str(e.child) + " ";
    return out;
  };
  EXPECT_EQ(labels("{:a 1 \"b\" [2]}"), ":a=1 \"b\"=[2] ");
  EXPECT_EQ(labels("(sorted-set :y :x)"), "0=:x 1=:y ");
  EXPECT_EQ(labels("'(7 8)"), "0=7 1=8 ");
  EXPECT_EQ(labels("42"), "");
  // An offset of 45 and a count of 10 over 50 items leave only 5.
  EXPECT_EQ(entries(ev("(vec (range 50))"), 45, 10).size(), 5u);
  EXPECT_EQ(pr_str(entries(ev("(range 50)"), 45, 1).front().child), "45");
}

TEST(InspectView, PreviewsAndRowsStayWithinTheirWidthsHoweverSmallThePane) {
  // Long collections end in "..." and nesting too deep shows as #. A string cut to 4 columns keeps
  // its opening quote, two characters and …; a width of 0 leaves only …, and a negative width
  // still yields "7".
  EXPECT_EQ(preview(ev("(vec (range 20))"), 80), "[0 1 2 3 4 5 6 7 ...]");
  EXPECT_EQ(preview(ev("[[[[[1]]]]]"), 80), "[[[[#]]]]");
  EXPECT_EQ(preview(ev("\"abcdef\""), 4), "\"ab\u2026");
  EXPECT_EQ(preview(ev("\"abcdef\""), 0), "\u2026");
  EXPECT_EQ(preview(ev("7"), -3), "7");

  // A key as wide as the pane takes at most half of it; the preview keeps at least one column.
  const std::string key(40, 'k');
  const Entry wide{keyword(key), ":" + key, I(1)};
  // At width 40 the key gets half, 20 columns: ":" plus 18 k's plus …. At width 4 it gets 2
  // columns, ":…". At width 0 the label stays whole and the preview collapses to ….
  EXPECT_EQ(list_row(40, wide), ":" + std::string(18, 'k') + "\u2026 \u00b7 1");
  EXPECT_EQ(list_row(4, wide), ":\u2026 \u00b7 1");
  EXPECT_EQ(list_row(0, Entry{I(0), "0", ev("[1 2]")}), "0 \u00b7 \u2026");

  ViewState s;
  const Value map_view = open(s, make_map({keyword(key), I(1), kw("b"), I(2)}), 10, 40);
  EXPECT_EQ(rows(map_view).front(), ":" + std::string(18, 'k') + "\u2026 \u00b7 1");
  // Going in uses the entry index, so the cut label still reaches its value 1.
  const Value in = run(s, "in", {{"idx", I(0)}});
  EXPECT_EQ(text(in, "leaf"), "1");

  // A pane of no rows or columns shows one row of one column's worth.
  const Value tiny = open(s, ev("(vec (range 5))"), 0, 0);
  EXPECT_EQ(rows(tiny), std::vector<std::string>{"0 \u00b7 0"});
  // With one-row pages, a delta of 1 moves to the single entry 1.
  EXPECT_EQ(text(run(s, "page", {{"delta", I(1)}}), "entries"), "<[\"1 \u00b7 1\"]>");
  // Sizes from the wire are bounded: a row is never padded to an absurd width.
  const Value huge = open(s, ev("[{:a 1} {:a 2}]"), INT64_MAX, INT64_MAX);
  EXPECT_EQ(rows(huge).size(), 2u);
  // Each row is padded to the bound of 10000 columns, not to the huge width that was asked for.
  EXPECT_EQ(rows(huge).front().size(), 10000u);
}

TEST(InspectView, UniformMapsOrVectorsShowAsATableThatTogglesToAList) {
  ViewState s;
  // Maps with the same keys become columns: the header leads with two spaces over the index
  // column, each row starts with its index, and alt-view names the view that toggling switches to.
  Value view = open(s, ev("[{:a 1 :b \"x\"} {:a 2 :b \"y\"}]"), 10, 25);
  EXPECT_EQ(text(view, "header"), "  :a          :b         ");
  EXPECT_EQ(rows(view), (std::vector<std::string>{"0 1           \"x\"        ", "1 2           \"y\"        "}));
  EXPECT_EQ(text(view, "alt-view"), "list");
  EXPECT_EQ(text(view, "info"), "PersistentVector \u00b7 2 items");

  // The table op toggles between table and list, so calling it twice returns to the table.
  view = run(s, "table");
  EXPECT_EQ(text(view, "header"), "");
  EXPECT_EQ(rows(view).front(), "0 \u00b7 {:a 1, :b \"x\"}");
  EXPECT_EQ(text(view, "alt-view"), "table");
  EXPECT_EQ(text(run(s, "table"), "alt-view"), "list");

  // Vectors of equal length are tabular too, with their indexes as column headers.
  view = open(s, ev("[[1 2 3] [4 5 6]]"), 10, 80);
  EXPECT_EQ(text(view, "alt-view"), "list");
  EXPECT_EQ(text(view, "header").substr(0, 4), "  0 ");

  // One map with other keys: a list, and the toggle says why it does nothing.
  view = open(s, ev("[{:a 1 :b 2} {:a 1 :c 2}]"));
  EXPECT_FALSE(get(view, kw("alt-view")));
  EXPECT_EQ(text(view, "header"), "");
  view = run(s, "table");
  EXPECT_EQ(text(view, "note"), "not tabular");
  EXPECT_EQ(rows(view).front(), "0 \u00b7 {:a 1, :b 2}");

  // More keys than fit: the info says how many columns show.
  view = open(s, ev("[{:a 1 :b 2 :c 3 :d 4 :e 5} {:a 1 :b 2 :c 3 :d 4 :e 5}]"), 10, 40);
  // At 40 columns only 3 of the 5 key columns fit.
  EXPECT_EQ(text(view, "info"), "PersistentVector \u00b7 2 items \u00b7 3 of 5 cols");
  // Too narrow for one column: a list.
  view = open(s, ev("[{:a 1} {:a 2}]"), 10, 12);
  // At 12 columns not even one column fits, so no table is offered.
  EXPECT_FALSE(get(view, kw("alt-view")));

  // table_keys needs at least one row and the same keys in every row; key order within a map does
  // not matter.
  EXPECT_FALSE(table_keys({}));
  EXPECT_FALSE(table_keys({ev("[1 2]"), ev("[1]")}));
  EXPECT_EQ(table_keys({ev("{:b 1 :a 2}"), ev("{:a 3 :b 4}")})->size(), 2u);
}

TEST(InspectView, GoingInAndOutRestoresEachLevelsPageAndRow) {
  ViewState s;
  // The element at [i][j][k] is j + k, so the path 13 / 25 / 17 holds 25 + 17 = 42.
  open(s, ev("(vec (for [i (range 30)] (vec (for [j (range 30)] (vec (range j (+ j 30)))))))"));
  run(s, "page", {{"delta", I(1)}});
  run(s, "in", {{"idx", I(13)}});
  run(s, "page", {{"delta", I(2)}});
  run(s, "in", {{"idx", I(25)}});
  run(s, "page", {{"delta", I(1)}});
  Value view = run(s, "in", {{"idx", I(17)}});
  EXPECT_EQ(text(view, "path"), "*1 / 13 / 25 / 17");
  EXPECT_EQ(text(view, "leaf"), "42");

  // Each out restores the page and cursor in use when that level was left. At the deepest level
  // the page starting at 10 with idx 17 puts the cursor at 7; idx 25 on the page starting at 20
  // gives cursor 5, and idx 13 on the page starting at 10 gives cursor 3.
  view = run(s, "out");
  EXPECT_EQ(text(view, "path"), "*1 / 13 / 25");
  EXPECT_EQ(num(view, "start"), 10);
  EXPECT_EQ(num(view, "cursor"), 7);
  view = run(s, "out");
  EXPECT_EQ(text(view, "path"), "*1 / 13");
  EXPECT_EQ(num(view, "start"), 20);
  EXPECT_EQ(num(view, "cursor"), 5);
  view = run(s, "out");
  EXPECT_EQ(num(view, "start"), 10);
  EXPECT_EQ(num(view, "cursor"), 3);
  // At the root, out changes nothing.
  view = run(s, "out");
  EXPECT_EQ(text(view, "path"), "*1");
  EXPECT_EQ(num(view, "start"), 10);
  EXPECT_FALSE(get(view, kw("cursor")));

  // An entry that is not there: a note, and the view as it was.
  for (int64_t bad : {-1, 30, 5000}) {
    // Indexes are checked against the whole collection (-1 and 30 both miss 30 entries), and the
    // view stays at the root.
    view = run(s, "in", {{"idx", I(bad)}});
    EXPECT_EQ(text(view, "note"), "There is no entry " + std::to_string(bad) + " here.");
    EXPECT_EQ(text(view, "path"), "*1");
  }
  EXPECT_EQ(text(run(s, "in"), "note"), "Say which entry to go into.");

  // Going in navigates: a collection that says how to reach its entries is followed.
  open(s, ev("(with-meta {:id 7} {'clojure.core.protocols/nav (fn [_ k v] {:looked-up k :with v})})"));
  // The nav function in the metadata is called with the key and value, and its result is what
  // opens.
  EXPECT_EQ(rows(run(s, "in", {{"idx", I(0)}})), (std::vector<std::string>{":looked-up \u00b7 :id", ":with \u00b7 7"}));
  EXPECT_EQ(text(run(s, "in", {{"idx", make_string("1")}}), "note"), "The inspector's idx must be a whole number.");
}

TEST(InspectView, PagingStaysWithinThePages) {
  ViewState s;
  open(s, ev("(vec (range 25))"));
  struct Step {
    int64_t delta;
    int64_t start;
  } steps[] = {{5, 20}, {-1, 10}, {-9, 0}, {1, 10}, {INT64_MAX, 20}, {INT64_MIN, 0}};
  // 25 items in 10-row pages can start only at 0, 10 or 20. Deltas move whole pages and are
  // clamped, and the extreme deltas clamp without overflowing.
  for (const Step& st : steps) EXPECT_EQ(num(run(s, "page", {{"delta", I(st.delta)}}), "start"), st.start) << st.delta;

  Value view = open(s, ev("[]"));
  view = run(s, "page", {{"delta", I(3)}});
  EXPECT_EQ(num(view, "start"), 0);
  EXPECT_EQ(num(view, "total"), 0);
  EXPECT_TRUE(rows(view).empty());
  // Pages of a capped collection end at its last listed entry.
  open(s, ev("(vec (range 2500))"), 7);
  // Only 1000 of the 2500 items are listed, and 7-row pages put the last start at 142 * 7 = 994,
  // covering 994 to 999.
  EXPECT_EQ(num(run(s, "page", {{"delta", I(500)}}), "start"), 994);
}

TEST(InspectView, MetadataShowsAsAFrameAndHidesAgain) {
  ViewState s;
  Value view = open(s, ev("[(with-meta [1 2] {:doc \"two\"}) 3]"));
  // The outer vector has no metadata, so no meta action is offered; asking anyway gives a note and
  // keeps the cursor.
  EXPECT_FALSE(get(view, kw("meta-action")));
  view = run(s, "meta", {{"cursor", I(1)}});
  EXPECT_EQ(text(view, "note"), "no metadata");
  EXPECT_EQ(num(view, "cursor"), 1);

  view = run(s, "in", {{"idx", I(0)}});
  EXPECT_EQ(text(view, "meta-action"), "meta");
  view = run(s, "meta", {{"cursor", I(1)}});
  // Showing metadata pushes a ^meta level onto the path, and the action turns into hide.
  EXPECT_EQ(text(view, "path"), "*1 / 0 / ^meta");
  EXPECT_EQ(text(view, "meta-action"), "hide");
  EXPECT_EQ(rows(view), std::vector<std::string>{":doc \u00b7 \"two\""});
  // Still hidden from deeper inside the metadata.
  view = run(s, "in", {{"idx", I(0)}});
  EXPECT_EQ(text(view, "meta-action"), "hide");
  // Hiding pops every level from ^meta down, back to the value that owns the metadata, with its
  // cursor restored.
  view = run(s, "meta");
  EXPECT_EQ(text(view, "path"), "*1 / 0");
  EXPECT_EQ(num(view, "cursor"), 1);
  EXPECT_EQ(text(view, "meta-action"), "meta");
}

TEST(InspectView, DefInternsTheValueWithItsBrowsePath) {
  ViewState s;
  open(s, ev("{:a [10 {:b 20}]}"));
  run(s, "in", {{"idx", I(0)}});
  run(s, "in", {{"idx", I(1)}});
  // The var is named in the target namespace, and its value is the entry currently open.
  Value view = run(s, "def", {{"target-ns", make_string("user")}, {"name", make_string("inspect-picked")}});
  EXPECT_EQ(text(view, "defd"), "#'user/inspect-picked");
  EXPECT_EQ(text(view, "path"), "*1 / :a / 1");
  EXPECT_EQ(pr_str(ev("user/inspect-picked")), "{:b 20}");
  // The var's metadata records the browse path from the root as keys and indexes, [:a 1].
  EXPECT_EQ(pr_str(ev("(:orrery.inspect/path (meta #'user/inspect-picked))")), "[:a 1]");

  // A name is accepted only if it reads as one unqualified symbol; empty text, two words,
  // qualified names, nil, keywords, numbers-first names and lists are refused.
  for (const char* bad : {"", "two names", "other.ns/x", "nil", ":k", "1x", "(x)"}) {
    view = run(s, "def", {{"name", make_string(bad)}});
    EXPECT_EQ(text(view, "note"), "Give one unqualified name, like my-value.") << bad;
    EXPECT_FALSE(get(view, kw("defd"))) << bad;
  }
  view = run(s, "def", {{"target-ns", make_string("no.such.ns")}, {"name", make_string("x")}});
  EXPECT_EQ(text(view, "note"), "There is no namespace no.such.ns.");
}

TEST(InspectView, HistoryKeepsTenDistinctRootsAndMovesBetweenThem) {
  ViewState s;
  const Value first = ev("[:first]");
  open(s, first);
  // Opening the same value again adds no second history entry, so the count stays 1.
  Value view = open(s, first);
  EXPECT_EQ(pr_str(field(view, "history")), "{:at 1, :count 1}");
  EXPECT_EQ(text(run(s, "earlier"), "note"), "No earlier object.");
  EXPECT_EQ(text(run(s, "later"), "note"), "No later object.");

  // Ten more opens make 11 roots, but history keeps 10; later at the newest root stays at 10.
  for (int i = 2; i <= 11; ++i) open(s, ev("[" + std::to_string(i) + "]"));
  view = run(s, "later");
  EXPECT_EQ(pr_str(field(view, "history")), "{:at 10, :count 10}");
  // Nine steps back from 10 reach position 1, which holds [2].
  for (int i = 0; i < 9; ++i) view = run(s, "earlier");
  EXPECT_EQ(rows(view), std::vector<std::string>{"0 \u00b7 2"});  // [:first] was pushed out
  EXPECT_EQ(pr_str(field(view, "history")), "{:at 1, :count 10}");
  view = run(s, "earlier");
  EXPECT_EQ(text(view, "note"), "No earlier object.");

  // Going back restarts at the top; opening from there drops the later roots.
  run(s, "later");
  run(s, "in", {{"idx", I(0)}});
  // Moving through history reopens a root at the top, so the path goes back to *1.
  view = run(s, "later");
  EXPECT_EQ(text(view, "path"), "*1");
  EXPECT_EQ(pr_str(field(view, "history")), "{:at 3, :count 10}");
  // Opening while at position 3 drops the later roots, so the new one becomes 4 of 4. The label
  // replaces *1 as the path.
  view = run(s, "start", {{"value", ev("[:new]")}, {"label", make_string("(f x)")}});
  EXPECT_EQ(text(view, "path"), "(f x)");
  EXPECT_EQ(pr_str(field(view, "history")), "{:at 4, :count 4}");
}

TEST(InspectView, AFailingOpLeavesTheViewAsItWasWithTheMessage) {
  ViewState s;
  // Before anything is open: a bare view with the note.
  Value view = run(s, "page", {{"delta", I(1)}});
  // With nothing open, an op answers a bare view whose fields are empty strings, along with a
  // note.
  EXPECT_EQ(pr_str(view), "{:path \"\", :info \"\", :header \"\", :note \"Nothing is open in the inspector.\"}");
  view = open(s, ev("(map (fn [x] (/ 1 x)) [1 0])"));
  EXPECT_EQ(pr_str(view), "{:path \"\", :info \"\", :header \"\", :note \"Divide by zero\"}");

  open(s, ev("[1 2 3]"));
  // A value that throws while being opened leaves the previous view and history as they were and
  // adds the error's message as a note.
  view = open(s, ev("(map (fn [x] (/ 1 x)) [1 0])"));
  EXPECT_EQ(text(view, "note"), "Divide by zero");
  EXPECT_EQ(text(view, "info"), "PersistentVector \u00b7 3 items");
  EXPECT_EQ(pr_str(field(view, "history")), "{:at 1, :count 1}");
  // An unknown op is answered with a note rather than a throw.
  EXPECT_EQ(text(run(s, "sideways"), "note"), "The inspector has no op :sideways.");
}

TEST(InspectView, OpsFromManyThreadsSeeOneConsistentState) {
  ViewState s;
  open(s, ev("(vec (range 100))"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Two threads page forward and two back. Each returned view must start on a page boundary,
    // which fails if ops interleave inside one another.
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 200; ++i) {
        const Value view = run(s, "page", {{"delta", I(t % 2 ? 1 : -1)}});
        ASSERT_EQ(num(view, "start") % 10, 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  // After all threads finish, the page must still lie among the 10 pages of 100 items.
  const View v = s.snapshot();
  EXPECT_GE(v.page, 0);
  EXPECT_LE(v.page, 9);
}

}  // namespace
}  // namespace kelp::rt::inspect
