// The inspector pane without a window: the wire form of its calls, reading views, and what each key does to the
// selection or asks of the runtime.
#include "orrery/inspect/pane.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"
#include "kelp/rt/inspect_view.hpp"


namespace orrery::inspect {
namespace {

using kelp::Value;

// Every literal passed here is well-formed EDN, since the read result is dereferenced at once.
Value edn(const char* text) { return *kelp::read_edn(text); }

// Shows a request as its op, plus its args unless they are nil, or "none" when no request is made,
// so each case compares one string.
std::string printed(const std::optional<Request>& r) {
  if (!r) return "none";
  return kelp::pr_str(r->op) + (r->args.is_nil() ? "" : " " + kelp::pr_str(r->args));
}

TEST(InspectPane, RequestsUseTheWireNamesAndLeaveOutAbsentArguments) {
  struct Case {
    const char* op;
    const char* args;
    const char* wire;
  } cases[] = {
      {":start", "{:rows 20 :cols 80 :value 1}", "{\"op\" \"inspect-start\", \"rows\" 20, \"cols\" 80}"},
      {":start-local", "{:frame 0 :local \"x\" :error-id \"e:1\" :rows 5}",
       "{\"op\" \"inspect-local\", \"frame\" 0, \"local\" \"x\", \"error-id\" \"e:1\", \"rows\" 5}"},
      {":start-trace", "{:id 7 :part \"result\" :label \"(f 1)\"}",
       "{\"op\" \"inspect-trace\", \"trace-id\" 7, \"part\" \"result\", \"label\" \"(f 1)\"}"},
      {":start-result", "{:id 3 :epoch 2 :cols 40}",
       "{\"op\" \"inspect-result\", \"result-id\" 3, \"result-epoch\" 2, \"cols\" 40}"},
      {":in", "{:idx 4}", "{\"op\" \"inspect-in\", \"idx\" 4}"},
      {":out", "nil", "{\"op\" \"inspect-out\"}"},
      {":page", "{:delta -1}", "{\"op\" \"inspect-page\", \"delta\" -1}"},
      {":meta", "{:cursor 2}", "{\"op\" \"inspect-toggle-meta\", \"cursor\" 2}"},
      {":table", "{}", "{\"op\" \"inspect-toggle-table\"}"},
      {":def", "{:name \"v\"}", "{\"op\" \"inspect-def\", \"name\" \"v\"}"},
      {":earlier", "nil", "{\"op\" \"inspect-earlier\"}"},
      {":later", "nil", "{\"op\" \"inspect-later\"}"},
      {":sideways", "nil", "nil"},
  };
  for (const Case& c : cases) EXPECT_EQ(kelp::pr_str(request(edn(c.op), edn(c.args))), c.wire) << c.op;
}

TEST(InspectPane, RootLabelIsTheFirstLineTrimmedAndCut) {
  struct Case {
    std::string text;
    std::string label;
  } cases[] = {
      {"  (+ 1 2)  \n(more)", "(+ 1 2)"},
      {"", "*1"},
      {"   \nsecond", "*1"},
      {std::string(50, 'x'), std::string(40, 'x')},
      {"\u00e9" + std::string(45, 'y'), "\u00e9" + std::string(39, 'y')},
  };
  for (const Case& c : cases) EXPECT_EQ(root_label(c.text), c.label) << c.text;
}

TEST(InspectPane, ParseViewReadsAMapAndOtherwiseSaysItCouldNotRead) {
  // A readable map comes back as it was; the printer adds the commas.
  EXPECT_EQ(kelp::pr_str(parse_view("{:path \"*1\" :info \"Long\" :header \"\" :leaf \"1\"}")),
            "{:path \"*1\", :info \"Long\", :header \"\", :leaf \"1\"}");
  // Anything that is not one map, or cannot be read, gives the same empty view with a note.
  for (const char* bad : {"", "  ", "[1 2]", "{:path", "#bad {}", "nil"}) {
    EXPECT_EQ(kelp::pr_str(parse_view(bad)),
              "{:path \"\", :info \"\", :header \"\", :note \"The server's view couldn't be read.\"}")
        << bad;
  }
  // Input nested a thousand deep also gives the placeholder view.
  EXPECT_EQ(kelp::pr_str(parse_view(std::string(1000, '[') + std::string(1000, ']'))),
            "{:path \"\", :info \"\", :header \"\", :note \"The server's view couldn't be read.\"}");
}

TEST(InspectPane, AnErrorOnTheFirstReplyOpensAnEmptyViewWithItsNote) {
  // An error on the first reply becomes the note of an empty view. The pane stays enabled, so Left
  // still asks for :out.
  PaneState s = open(edn("{:error \"The server didn't answer.\"}"));
  EXPECT_EQ(kelp::pr_str(s.view), "{:path \"\", :info \"\", :header \"\", :note \"The server didn't answer.\"}");
  EXPECT_FALSE(s.disabled);
  EXPECT_EQ(footer(s), "");
  EXPECT_EQ(printed(key_step(s, {Key::Left}).request), ":out");

  // With :lost? set the pane is disabled: no key asks for anything or moves the selection.
  s = open(edn("{:error \"Connection lost.\" :lost? true}"));
  EXPECT_TRUE(s.disabled);
  for (Key k : {Key::Down, Key::Up, Key::PageDown, Key::Return, Key::Left, Key::Meta, Key::Table, Key::Def,
                Key::Earlier, Key::Later}) {
    // The key's text is the name that Def would use.
    const Step step = key_step(s, {k, "x"});
    EXPECT_FALSE(step.request);
    EXPECT_EQ(step.state.selected, 0);
  }
}

// A page of three rows, the second page of 25 entries, the second of three opened values.
const char* const PAGE =
    "{:path \"*1\" :info \"PersistentVector \u00b7 25 items\" :header \"\" :entries [\"10 \u00b7 10\" "
    "\"11 \u00b7 11\" \"12 \u00b7 12\"] :start 10 :total 25 :history {:at 2 :count 3}}";

TEST(InspectPane, KeysMoveTheSelectionOrAskForAnotherView) {
  struct Case {
    Key key;
    int64_t selected;  // before
    int64_t after;     // the selection after the key
    const char* request;
    bool land_on_last = false;
  } cases[] = {
      {Key::Down, 0, 1, "none"},
      {Key::Down, 2, 2, ":page {:delta 1}"},
      {Key::Up, 2, 1, "none"},
      {Key::Up, 0, 0, ":page {:delta -1}", true},
      {Key::PageDown, 1, 1, ":page {:delta 1}"},
      {Key::PageUp, 1, 1, ":page {:delta -1}"},
      {Key::Return, 2, 2, ":in {:idx 12}"},
      {Key::Left, 1, 1, ":out"},
      {Key::Meta, 2, 2, ":meta {:cursor 2}"},
      {Key::Table, 0, 0, ":table"},
      {Key::Def, 0, 0, ":def {:name \"picked\"}"},
      {Key::Earlier, 1, 1, ":earlier"},
      {Key::Later, 1, 1, ":later"},
  };
  for (const Case& c : cases) {
    // Each case opens a fresh state, so no selection carries over between cases.
    PaneState s = open(edn(PAGE));
    s.selected = c.selected;
    const Step step = key_step(s, {c.key, "picked"});
    EXPECT_EQ(printed(step.request), c.request) << static_cast<int>(c.key) << " at " << c.selected;
    EXPECT_EQ(step.state.selected, c.after) << static_cast<int>(c.key) << " at " << c.selected;
    EXPECT_EQ(step.state.land_on_last, c.land_on_last) << static_cast<int>(c.key);
  }

  // At the ends of the pages and of the history nothing is asked, and the selection stays.
  PaneState last = open(edn("{:path \"*1\" :info \"\" :header \"\" :entries [\"0 \u00b7 0\" \"1 \u00b7 1\"] :start 0 "
                            ":total 2 :history {:at 1 :count 1}}"));
  last.selected = 1;
  EXPECT_EQ(printed(key_step(last, {Key::Down}).request), "none");
  last.selected = 0;
  EXPECT_EQ(printed(key_step(last, {Key::Up}).request), "none");
  last.selected = 1;
  for (Key k : {Key::Earlier, Key::Later}) {
    const Step step = key_step(last, {k});
    EXPECT_EQ(printed(step.request), "none");
    EXPECT_EQ(step.state.selected, 1);
    // At either end of the history, the key writes a note into the view instead of asking.
    EXPECT_EQ(kelp::pr_str(*kelp::get(step.state.view, kelp::keyword("note"))),
              k == Key::Earlier ? "\"No earlier object.\"" : "\"No later object.\"");
  }
  // A server without a history says so; an empty leaf view has nothing to go into.
  const PaneState leaf = open(edn("{:path \"*1\" :info \"Long\" :header \"\" :leaf \"1\"}"));
  const Step step = key_step(leaf, {Key::Earlier});
  EXPECT_EQ(printed(step.request), "none");
  EXPECT_EQ(kelp::pr_str(*kelp::get(step.state.view, kelp::keyword("note"))),
            "\"This server keeps only the object it shows now.\"");
  // A leaf has no entries, so Return asks for nothing.
  EXPECT_EQ(printed(key_step(leaf, {Key::Return}).request), "none");
}

TEST(InspectPane, RepliesPlaceTheSelection) {
  PaneState s = open(edn(PAGE));
  s.selected = 2;
  // The reply's cursor, kept within the rows shown; else the first row.
  EXPECT_EQ(on_reply(s, edn("{:entries [\"a\" \"b\" \"c\"] :start 0 :total 3 :cursor 1}")).selected, 1);
  // A cursor past the rows is clamped to the last row (7 becomes 1); a negative cursor becomes 0;
  // a missing one gives row 0.
  EXPECT_EQ(on_reply(s, edn("{:entries [\"a\" \"b\"] :start 0 :total 2 :cursor 7}")).selected, 1);
  EXPECT_EQ(on_reply(s, edn("{:entries [\"a\" \"b\"] :start 0 :total 2 :cursor -3}")).selected, 0);
  EXPECT_EQ(on_reply(s, edn("{:entries [\"a\" \"b\"] :start 0 :total 2}")).selected, 0);

  // Up from the first row lands on the previous page's last row.
  const Step up = key_step(open(edn(PAGE)), {Key::Up});
  // land_on_last puts the selection on the reply's last row, 2 of three, and clears the flag.
  const PaneState back = on_reply(up.state, edn("{:entries [\"a\" \"b\" \"c\"] :start 7 :total 25}"));
  EXPECT_EQ(back.selected, 2);
  EXPECT_FALSE(back.land_on_last);

  // An error keeps the view and shows the message; a lost connection disables the pane.
  const PaneState err = on_reply(s, edn("{:error \"Stopped.\"}"));
  EXPECT_EQ(err.selected, 2);
  // The page is kept, so the position still reads start + 1 to start + 3 of the total.
  EXPECT_EQ(position_text(err.view), "11-13 of 25");
  EXPECT_EQ(kelp::pr_str(*kelp::get(err.view, kelp::keyword("note"))), "\"Stopped.\"");
  EXPECT_FALSE(err.disabled);
  EXPECT_TRUE(on_reply(s, edn("{:error \"Connection lost.\" :lost? true}")).disabled);
}

TEST(InspectPane, FooterAndPositionSayWhereThePageIs) {
  // The footer holds the position, the key hints and, from :history {:at 2 :count 3}, "object 2 of
  // 3".
  EXPECT_EQ(footer(open(edn(PAGE))),
            "11-13 of 25 \u00b7 \u2191\u2193 move \u00b7 \u23ce in \u00b7 \u2190 out \u00b7 d def \u00b7 m meta \u00b7 "
            "v table \u00b7 object 2 of 3 \u00b7 [ ] earlier/later");
  // A leaf has no position or movement hints; a view with neither entries nor leaf has an empty
  // footer.
  EXPECT_EQ(footer(open(edn("{:path \"*1\" :info \"Long\" :header \"\" :leaf \"1\"}"))),
            "\u2190 out \u00b7 d def \u00b7 m meta \u00b7 v table");
  // An empty page reads "0 of 0".
  EXPECT_EQ(position_text(edn("{:entries [] :start 0 :total 0}")), "0 of 0");
  EXPECT_TRUE(is_leaf(edn("{:leaf \"1\"}")));
  EXPECT_FALSE(is_leaf(edn(PAGE)));
  EXPECT_EQ(footer(open(edn("{:path \"\" :info \"\" :header \"\"}"))), "");
}

// The pane driving the engine directly, as the in-process evaluator does: keys walk a long vector page by page.
TEST(InspectPane, KeysDriveTheViewEngine) {
  kelp::boot();
  kelp::rt::inspect::ViewState engine;
  // Each request is answered by the real engine through run_op, which keeps its own state in
  // engine.
  auto answer = [&](const Request& r) { return kelp::rt::inspect::run_op(engine, r.op, r.args); };
  PaneState s = open(answer({kelp::keyword("start"), kelp::make_map({kelp::keyword("value"),
                                                                      kelp::eval_string("(vec (range 25))"),
                                                                      kelp::keyword("rows"), Value::integer(10),
                                                                      kelp::keyword("cols"), Value::integer(40)})}));
  auto press = [&](Key k) {
    Step step = key_step(s, {k});
    // A key that asks for nothing just keeps the stepped state.
    s = step.request ? on_reply(step.state, answer(*step.request)) : step.state;
  };
  // Nine Downs reach row 9 of the ten rows; the tenth asks for the next page, and the selection
  // lands on its row 0.
  for (int i = 0; i < 10; ++i) press(Key::Down);
  EXPECT_EQ(position_text(s.view), "11-20 of 25");
  EXPECT_EQ(s.selected, 0);
  // Up from row 0 goes back a page and lands on its last row, 9.
  press(Key::Up);
  EXPECT_EQ(position_text(s.view), "1-10 of 25");
  EXPECT_EQ(s.selected, 9);
  press(Key::Return);
  // Entry 9 of the vector is a number, which opens as a leaf.
  EXPECT_TRUE(is_leaf(s.view));
  press(Key::Left);
  // Going out restores the selection on the entry that was opened.
  EXPECT_EQ(s.selected, 9);
  EXPECT_EQ(footer(s).substr(0, 10), "1-10 of 25");
}

}  // namespace
}  // namespace orrery::inspect
