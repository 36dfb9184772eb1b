/*
 * Tests the restart helpers. missing_name reads a bare, unqualified symbol from an
 * unresolved-symbol message. options lists the restarts for a failure, based on its kind and on
 * that name. define_input builds an edit with a def line ahead of the code and the caret at the
 * value. record_failure updates a FailureSlot according to the result's status.
 */
#include "orrery/eval/restarts.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orrery::eval::restarts {
namespace {

std::string unresolved(std::string_view name) {
  return "Unable to resolve symbol: " + std::string(name) + " in this context";
}

TEST(RestartsMissingName, ReadsTheUnresolvedSymbol) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // The message may sit inside longer text; qualified names, non-symbols, names with punctuation,
  // and a message without "in this context" all give nullopt.
  const std::vector<Case> cases{
      {unresolved("frob"), "frob"},
      {"Syntax error compiling at (REPL:1:1).\n" + unresolved("frob") + "\n", "frob"},
      {"Error [CompilerException]: " + unresolved("*x*?!") + "\nLocation: line 3", "*x*?!"},
      {unresolved("λ-fn"), "λ-fn"},
      {unresolved("foo/bar"), std::nullopt},    // qualified
      {unresolved("1st"), std::nullopt},        // not symbols
      {unresolved("#tag"), std::nullopt},
      {unresolved(":kw"), std::nullopt},
      {unresolved("'q"), std::nullopt},
      {unresolved(""), std::nullopt},
      {unresolved("a,b"), std::nullopt},         // the run must end at the sentence's end
      {unresolved("x@y"), std::nullopt},
      {"Unable to resolve symbol: frob", std::nullopt},
      {"Divide by zero", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(missing_name(c.text), c.want) << c.text;
}

std::vector<std::string> labels(const std::vector<Option>& os) {
  std::vector<std::string> out;
  // Builds "name:label" strings so a whole option list compares in one step.
  for (const Option& o : os) out.push_back(std::string(option_name(o.id)) + ":" + o.label);
  return out;
}

TEST(RestartsOptions, DependOnWhereTheCodeCameFromAndWhatWasMissing) {
  struct Case {
    std::optional<Failure> failure;
    std::vector<std::string> want;
  };
  // Run failures offer only retry, the others add edit, and define is added only for a Form
  // failure that names an unqualified missing symbol.
  const std::vector<Case> cases{
      {std::nullopt, {}},
      {Failure{FailureKind::Run, "(frob)", "t1", unresolved("frob")}, {"retry:Retry"}},
      {Failure{FailureKind::Repl, "(/ 1 0)", "", "Divide by zero"}, {"retry:Retry", "edit:Edit and retry"}},
      {Failure{FailureKind::Selection, "(frob)", "t1", std::nullopt}, {"retry:Retry", "edit:Edit and retry"}},
      {Failure{FailureKind::Form, "(frob 1)", "t2", unresolved("frob")},
       {"retry:Retry", "edit:Edit and retry", "define:Define frob and retry"}},
      {Failure{FailureKind::Repl, "(a/b)", "", unresolved("a/b")}, {"retry:Retry", "edit:Edit and retry"}},
  };
  for (const Case& c : cases) EXPECT_EQ(labels(options(c.failure)), c.want) << (c.failure ? c.failure->code : "none");
}

TEST(RestartsDefineInput, DefinitionLineBeforeTheCodeWithTheCaretForTheValue) {
  // The caret at 10 falls after "(def frob ", the 10 characters before the closing parenthesis.
  EXPECT_EQ(define_input("frob", "(frob 1)"), (EditInput{"(def frob )\n(frob 1)", 10}));
  // The caret counts characters, not bytes.
  EXPECT_EQ(define_input("λ", "(λ)"), (EditInput{"(def λ )\n(λ)", 7}));
}

TEST(RestartsRecordFailure, ErrorsSetOkClearsAnythingElseLeaves) {
  FailureSlot slot;
  Failure where{FailureKind::Form, "(frob 1)", "t2", "stale text"};
  auto text_of = [](const eval::Result& r) { return *r.error_text + "!"; };
  auto with_status = [](eval::Status s) {
    eval::Result r;
    r.status = s;
    r.error_text = "boom";
    return r;
  };

  // An Error stores the failure with the formatter's text, so "boom" becomes "boom!".
  record_failure(slot, where, with_status(eval::Status::Error), text_of);
  Failure want = where;
  want.error_text = "boom!";
  EXPECT_EQ(slot.get(), want);

  // Interrupted and Notice results leave the stored failure as it was.
  record_failure(slot, Failure{FailureKind::Repl, "x", "", {}}, with_status(eval::Status::Interrupted), text_of);
  record_failure(slot, Failure{FailureKind::Repl, "x", "", {}}, with_status(eval::Status::Notice), text_of);
  EXPECT_EQ(slot.get(), want);

  record_failure(slot, where, with_status(eval::Status::Ok), text_of);
  EXPECT_EQ(slot.get(), std::nullopt);
}

TEST(RestartsRecordFailure, AFailingErrorTextStillRecordsTheFailure) {
  FailureSlot slot;
  Failure where{FailureKind::Repl, "(boom)", "", "stale text"};
  eval::Result r;
  r.status = eval::Status::Error;
  // The formatter throws; record_failure must not let that escape and stores the failure with no
  // error text.
  EXPECT_NO_THROW(record_failure(slot, where, r, [](const eval::Result&) -> std::string {
    throw std::runtime_error("cannot format");
  }));
  Failure want = where;
  want.error_text.reset();
  EXPECT_EQ(slot.get(), want);
  // Without error text there is no name to define, so only retry and edit are offered.
  EXPECT_EQ(labels(options(slot.get())), (std::vector<std::string>{"retry:Retry", "edit:Edit and retry"}));
}

}  // namespace
}  // namespace orrery::eval::restarts
