/*
 * Checks the pure helpers behind the evaluation console. They give each output kind a style from
 * the theme and decide what Return does for a given input state. They also measure how much old
 * text to trim, which range "clear last" removes, and the line printed for each evaluation result.
 * The rest word the unclosed-bracket message and find file references in output lines. Inputs go
 * through u into UTF-32, so every offset and length counts characters, not bytes.
 */
#include "orrery/eval/console.hpp"

#include <gtest/gtest.h>

#include "kelp/data/string.hpp"
#include "kelp/kelp.hpp"

namespace orrery::eval::console {
namespace {

// Converts UTF-8 literals to the UTF-32 text the console helpers take.
std::u32string u(std::string_view s) { return kelp::to_u32(s); }

TEST(ConsoleStyle, KindsInTagOrderWithTheirColours) {
  std::vector<std::string> order;
  // Pins the order styles() lists the kinds in, which is the order their tags are made.
  for (const KindFlags& f : styles()) order.emplace_back(kind_name(f.kind));
  EXPECT_EQ(order, (std::vector<std::string>{"out", "err", "prompt", "result", "error", "system"}));

  // The theme's console map never recolours standard output or errors; a kind it leaves out takes the text colour.
  ConsoleTheme t{"#text", "#red", {{"out", "#x"}, {"err", "#x"}, {"prompt", "#p"}, {"result", "#r"}}};
  struct Case {
    std::string_view kind;
    Style want;
  };
  for (const Case& c : std::vector<Case>{{"out", {"#text", false, false}},
                                         {"err", {"#red", false, false}},
                                         {"prompt", {"#p", true, false}},
                                         {"result", {"#r", true, false}},
                                         {"error", {"#red", false, false}},
                                         {"system", {"#text", false, true}}}) {
    EXPECT_EQ(style(t, c.kind), c.want) << c.kind;
  }
  // A kind name outside the list gives no style at all.
  EXPECT_EQ(style(t, "warning"), std::nullopt);
}

TEST(ConsoleInput, WhatReturnDoes) {
  struct Case {
    std::string input;
    bool waiting, evaluating, shift;
    std::optional<std::string> leftover;
    InputAction want;
  };
  // The rows show the order of the checks. Shift wins even while waiting, and a waiting program
  // gets the line unbalanced. Evaluating without waiting is Busy, and input equal to the leftover
  // is Leftover, even when both are empty. Whitespace alone does nothing, unbalanced brackets give
  // a newline, and balanced input is evaluated.
  const std::vector<Case> cases{
      {"(+ 1 2)", false, false, true, {}, InputAction::Newline},           // Shift always inserts a newline
      {"(+ 1 2)", true, true, true, {}, InputAction::Newline},
      {"(defn f [x]", true, true, false, {}, InputAction::SendStdin},      // the program gets the line as it is
      {"(+ 1 2)", false, true, false, {}, InputAction::Busy},
      {"yes", false, false, false, "yes", InputAction::Leftover},
      {"yes ", false, false, false, "yes", InputAction::Eval},             // edited: ordinary input again
      {"", false, false, false, "", InputAction::Leftover},
      {"   ", false, false, false, {}, InputAction::Noop},
      {"\n\t", false, false, false, {}, InputAction::Noop},
      {"(defn f [x]", false, false, false, {}, InputAction::Newline},
      {"(+ 1 2))", false, false, false, {}, InputAction::Newline},         // a stray closer is unmatched too
      {"(+ 1 2)", false, false, false, {}, InputAction::Eval},
      {"\"(\" ; [", false, false, false, {}, InputAction::Eval},           // brackets in strings and comments
  };
  for (const Case& c : cases) {
    std::u32string in = u(c.input);
    // The leftover stays empty unless the case names one, so the empty-string row still sets an
    // empty leftover.
    InputState s{in, c.waiting, c.evaluating, c.shift, {}};
    if (c.leftover) s.leftover = u(*c.leftover);
    // Comparing through action_name makes a failure print readable names.
    EXPECT_EQ(action_name(input_action(s)), action_name(c.want)) << '"' << c.input << '"';
  }
}

TEST(ConsoleTrim, CutsJustAfterANewlineWhenOneFollows) {
  struct Case {
    std::string text;
    int64_t max;
    int64_t want;
  };
  // The result is how many leading characters to drop so at most max remain, extended through a
  // newline at or past the cut. "abcd\nefghij" has 11 characters and max 8, so 3 must go; the
  // newline at index 4 makes it 5. In "ab\ncdefgh" with max 7, 2 must go; the newline sits at
  // index 2, so 3 go.
  const std::vector<Case> cases{
      {"0123456789", 10, 0},
      {"0123456789", 20, 0},
      {"abcd\nefghij", 8, 5},   // through the newline
      {"abcdefghijk", 8, 3},    // no newline: exactly what must go
      {"ab\ncdefgh", 7, 3},     // the newline sits exactly where the cut must reach
      {"\nabcdefghi", 8, 2},    // a newline before the cut point does not count
      {"ab\n", 0, 3},
      {"αβγ\nδ", 3, 4},         // characters, not bytes
  };
  for (const Case& c : cases) EXPECT_EQ(trim_length(u(c.text), c.max), c.want) << c.text << " max " << c.max;
}

TEST(ConsoleClearLast, OnlyANonEmptyRangeFromAnActiveMark) {
  // The range runs from the mark to the end; no mark, an equal end, or a mark past the end gives
  // nothing.
  EXPECT_EQ(clear_last_range(std::nullopt, 9), std::nullopt);
  EXPECT_EQ(clear_last_range(5, 5), std::nullopt);
  EXPECT_EQ(clear_last_range(7, 5), std::nullopt);
  EXPECT_EQ(clear_last_range(2, 9), (text::Span{2, 9}));
}

TEST(ConsoleResultLine, EachStatusHasItsLine) {
  // A default Result counts as success and prints its value after "=> ".
  eval::Result ok;
  ok.printed = "{:a 1}";
  eval::Result stopped;
  stopped.status = eval::Status::Interrupted;
  eval::Result notice;
  notice.status = eval::Status::Notice;
  notice.text = "; Loaded 3 files.";
  eval::Result remote;
  remote.status = eval::Status::Error;
  remote.error_text = "Execution error (ArithmeticException) at user/eval1 (REPL:1).\nDivide by zero";

  EXPECT_EQ(result_line(ok), (ResultLine{Kind::Result, "=> {:a 1}\n"}));
  // Every line ends in a newline. Interrupted and Notice results are System lines, and an Error
  // with error_text prints that text unchanged.
  EXPECT_EQ(result_line(stopped), (ResultLine{Kind::System, "; interrupted\n"}));
  EXPECT_EQ(result_line(notice), (ResultLine{Kind::System, "; Loaded 3 files.\n"}));
  EXPECT_EQ(result_line(remote), (ResultLine{Kind::Error, *remote.error_text + "\n"}));
}

TEST(ConsoleResultLine, InProcessErrorsAreFormattedAndRemoteTextWins) {
  // Boots kelp so eval_string can build a real ex-info value for format_error.
  kelp::boot();
  eval::Result r;
  r.status = eval::Status::Error;
  r.error = kelp::eval_string("(ex-info \"boom\" {:n 1})");
  std::string formatted = eval::format_error(r.error);
  EXPECT_NE(formatted.find("boom"), std::string::npos);
  EXPECT_EQ(error_text(r), formatted);
  EXPECT_EQ(result_line(r), (ResultLine{Kind::Error, formatted + "\n"}));
  // Once error_text is set it replaces the formatted error.
  r.error_text = "remote words";
  EXPECT_EQ(error_text(r), "remote words");
}

TEST(ConsoleUnclosedBracket, NamesTheFirstOpenerLeftOpen) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases{
      {"(ok)\n[1 2\n  {:a (b)", "The [ on line 2 is never closed."},
      {"(defn f [x]\n  (let [y 1]\n    y", "The ( on line 1 is never closed."},
      {")\n\n]\n(", "The ( on line 4 is never closed."},     // stray closers are not the message's concern
      {"(]", "The ( on line 1 is never closed."},          // a wrong closer does not close it
      {"\"😀\n\" {", "The { on line 2 is never closed."},
      {"(a [b] {:c d})\n", std::nullopt},
      {"\"(\" ; [", std::nullopt},
      {"))", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(unclosed_bracket_message(u(c.text)), c.want) << c.text;
}

}  // namespace
}  // namespace orrery::eval::console

namespace orrery::eval::console {
namespace {

TEST(ConsoleFileRefs, TheConsoleNamesPlacesAClickOpens) {
  struct Case {
    std::u32string line;
    std::vector<FileRef> refs;
  };
  const Case cases[] = {
      {U"  at scratch.errs/inner (/tmp/fh/errs.clj:4)", {{"/tmp/fh/errs.clj", 4, {}, "scratch.errs/inner", 25, 43}}},
      {U"Location: /p/src/a.clj:12:3", {{"/p/src/a.clj", 12, 3, "", 10, 27}}},
      {U"Location: line 2, col 3", {}},
      {U"  at user/g (REPL:2)", {}},
      {U"  at (NO_SOURCE_FILE:1)", {}},
      {U"Execution error (ArithmeticException) at app.core/f (core.clj:2).", {{"core.clj", 2, {}, "app.core/f", 53, 63}}},
      {U"Defined in src/app/helper.clj:3", {{"src/app/helper.clj", 3, {}, "", 11, 31}}},
      {U"(println (str \"a:1\"))", {}},
      {U"=> (1 2 3)", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(file_refs(c.line), c.refs) << kelp::to_utf8(c.line);

  const std::u32string two = U"x (a.clj:1) y (b.clj:2)";
  // In "x (a.clj:1) y (b.clj:2)" offset 16 falls inside "b.clj:2", which covers 15 to 22; offset 0
  // is in no reference, so the first one is taken.
  EXPECT_EQ(file_ref_at(two, 16)->file, "b.clj");
  EXPECT_EQ(file_ref_at(two, 0)->file, "a.clj") << "a click elsewhere on the line takes its first place";
  EXPECT_FALSE(file_ref_at(U"nothing here", 3));

  FileRef frame{"errs.clj", 4, {}, "my-app.errs/inner", 0, 0};
  // The namespace "my-app.errs" gives the folder "my_app". Under each root in turn, that folder is
  // tried first, then the bare file name. An absolute file yields only itself.
  EXPECT_EQ(file_ref_candidates(frame, {"/p/src", "/p"}),
            (std::vector<std::string>{"/p/src/my_app/errs.clj", "/p/src/errs.clj", "/p/my_app/errs.clj", "/p/errs.clj"}));
  EXPECT_EQ(file_ref_candidates({"/abs/x.clj", 1, {}, "", 0, 0}, {"/p"}), std::vector<std::string>{"/abs/x.clj"});
  EXPECT_EQ(file_ref_candidates({"src/a.clj", 1, {}, "a/f", 0, 0}, {"/p"}), std::vector<std::string>{"/p/src/a.clj"});
}

}  // namespace
}  // namespace orrery::eval::console
