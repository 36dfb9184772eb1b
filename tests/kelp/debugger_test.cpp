// The debugger's texts and frames data: a value's one line never runs the program's lazy code, and the frames a
// panel shows are the user's own.
#include "kelp/rt/debugger.hpp"

#include <gtest/gtest.h>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/throwable.hpp"

namespace kelp::rt::debugger {
namespace {

// Each Debugger test has no fixture, so boot is called on every evaluation before the source is
// read.
Value ev(const std::string& src) {
  boot();
  return eval_string(src);
}

TEST(Debugger, ValueTextIsOneShortLineAndNeverRealisesALazySequence) {
  // A vector of 20 shows its first 8 items and then "...". A vector nested four deep shows three
  // levels, with # in place of the innermost.
  struct Case {
    const char* src;
    const char* text;
  } cases[] = {
      {"42", "42"},
      {"\"hi\"", "\"hi\""},
      {"(vec (range 20))", "[0 1 2 3 4 5 6 7 ...]"},
      {"[[[[1]]]]", "[[[#]]]"},
      {"(range 3)", "(0 1 2)"},
      {"(apply str (repeat 150 \"x\"))", nullptr},  // cut: checked below
  };
  // Cases with a null text are skipped here.
  for (const Case& c : cases) {
    if (c.text) EXPECT_EQ(value_text(ev(c.src)), c.text) << c.src;
  }
  const std::string long_text = value_text(ev("(apply str (repeat 150 \"x\"))"));
  // A 150-character string is cut to an opening quote, 99 characters and an ellipsis, with no
  // closing quote.
  EXPECT_EQ(long_text, "\"" + std::string(99, 'x') + "\u2026");

  // The program's lazy code never runs, at any depth the printer shows; what was realised shows as it is.
  ev("(def ran (atom 0)) (defn noisy [] (lazy-seq (swap! ran inc) [1 2]))");
  // Every source here yields a lazy seq that nothing has realised, either at top level or inside
  // collections, conses or iterate's tail. Several of them would bump ran if their code ran.
  struct Lazy {
    const char* src;
    const char* text;
  } lazies[] = {
      {"(noisy)", "<lazy seq, not realized>"},
      {"{:a (noisy)}", "{:a <lazy seq, not realized>}"},
      {"[1 [2 (noisy)]]", "[1 [2 <lazy seq, not realized>]]"},
      {"(cons 0 (noisy))", "(0 <lazy seq, not realized>)"},
      {"(list 1 {:b [(noisy)]})", "(1 {:b [<lazy seq, not realized>]})"},
      {"(map (fn [x] (swap! ran inc) x) [1 2])", "<lazy seq, not realized>"},
      {"[(filter (fn [x] (swap! ran inc)) [1 2])]", "[<lazy seq, not realized>]"},
      {"(iterate (fn [x] (swap! ran inc)) 1)", "(1 <lazy seq, not realized>)"},
  };
  for (const Lazy& c : lazies) EXPECT_EQ(value_text(ev(c.src)), c.text) << c.src;
  // ran is still 0 after all the texts above, so no lazy body or mapped function ran while
  // printing.
  EXPECT_EQ(pr_str(ev("@ran")), "0");
  // Once doall has realised the seq, it prints its elements like any list.
  EXPECT_EQ(value_text(ev("(let [s (noisy)] (doall s) s)")), "(1 2)");
  // A sequence realised part way shows what was realised, and its unrealised rest as the marker.
  EXPECT_EQ(value_text(ev("(let [s (map inc (range 5))] (first s) [s])")), "[(1 <lazy seq, not realized>)]");
}

// The frames are given innermost first. Rows show a file by its base name, or "line N (no file)"
// when the file is nil. Locals follow each frame sorted by name and indented four spaces. The
// orrery.eval/run frame and the user frame after it produce no rows.
TEST(Debugger, FramesDataKeepsTheUsersFramesWithSortedLocals) {
  const Value error = make_throwable("ArithmeticException", "Divide by zero");
  auto frame = [](const char* fn, const char* file, int line, std::initializer_list<Value> locals) {
    return make_map({keyword("fn"), make_string(fn), keyword("file"), file ? make_string(file) : Value(),
                     keyword("line"), Value::integer(line), keyword("locals"), make_map(locals)});
  };
  const Value frames = make_vector({
      frame("user/inner", "/p/src/core.clj", 3, {symbol("x"), Value::integer(2), symbol("a"), make_string("s")}),
      frame("user/outer", nullptr, 5, {symbol("y"), Value::integer(1)}),
      frame("orrery.eval/run", "/x/eval.clj", 9, {}),
      frame("user/never-shown", "/p/src/core.clj", 1, {}),
  });
  const Value data = frames_data(error, {frames, [](const std::string& f) { return "resolved:" + f; }});
  std::vector<std::string> texts;
  for (const Row& r : rows(data)) texts.push_back(r.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"user/inner  core.clj:3", "    a = \"s\"", "    x = 2",
                                              "user/outer  line 5 (no file)", "    y = 1"}));
  // The title is the class name, a colon, and the message.
  EXPECT_EQ(str_view(*get(data, keyword("title"))), "ArithmeticException: Divide by zero");

  // Each of these yields a single note row. Absent frames give NO_API, frames with only the eval
  // frame give NO_USER_FRAMES, and an empty vector for a StackOverflowError gives OUT_OF_STACK.
  struct Note {
    std::optional<Value> frames;
    const char* cls;
    std::string_view note;
  } notes[] = {
      {std::nullopt, "ArithmeticException", NO_API},
      {make_vector({frame("orrery.eval/run", nullptr, 1, {})}), "ArithmeticException", NO_USER_FRAMES},
      {make_vector({}), "StackOverflowError", OUT_OF_STACK},
  };
  for (const Note& n : notes) {
    const Value d = frames_data(make_throwable(n.cls, "m"), {n.frames, nullptr});
    const std::vector<Row> rs = rows(d);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].text, n.note);
  }
  // An empty vector for any other class gives NO_FRAMES instead.
  EXPECT_EQ(rows(frames_data(error, {make_vector({}), nullptr}))[0].text, NO_FRAMES);
  const Value with_data = ev("(ex-info \"boom\" {:k 1})");
  // Printed ex-data is appended after the message.
  EXPECT_EQ(error_title(with_data), "ExceptionInfo: boom {:k 1}");
}

// Two throwables with the same class and message still get different ids. An id is the
// 36-character runtime_id, a colon, and a per-error part, which substr(37) takes.
TEST(Debugger, AnErrorIdNamesOneErrorOfThisProcessOnly) {
  const Value a = make_throwable("ArithmeticException", "a");
  const Value b = make_throwable("ArithmeticException", "a");
  EXPECT_NE(error_id(a), error_id(b));
  EXPECT_TRUE(error_id(a).starts_with(runtime_id() + ":"));
  EXPECT_EQ(runtime_id().size(), 36u);
  // No id given is not stale, and the error's own id is not. Another error's id is stale, and so
  // is this error's own part behind a different runtime prefix.
  EXPECT_FALSE(is_stale(a, std::nullopt));
  EXPECT_FALSE(is_stale(a, error_id(a)));
  EXPECT_TRUE(is_stale(a, error_id(b)));
  EXPECT_TRUE(is_stale(a, "00000000-0000-4000-8000-000000000000:" + error_id(a).substr(37)));
  EXPECT_EQ(str_view(*get(frames_data(a, {make_vector({}), nullptr}), keyword("error-id"))), error_id(a));
}

// The namespace is the text before the first slash, whatever follows it. A label with no slash, or
// with nothing before the slash, falls back to "user".
TEST(Debugger, LabelNamespace) {
  EXPECT_EQ(label_ns("demo.core/inner"), "demo.core");
  EXPECT_EQ(label_ns("demo.shapes/area[:sq]"), "demo.shapes");
  EXPECT_EQ(label_ns("demo.core/inner/fn--3"), "demo.core");
  EXPECT_EQ(label_ns("inner"), "user");
  EXPECT_EQ(label_ns("/x"), "user");
}

}  // namespace
}  // namespace kelp::rt::debugger
