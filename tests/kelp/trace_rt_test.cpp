// Tracing functions and the console's kept results, as the Trace panel and the result verbs use them.
#include "kelp/rt/trace_rt.hpp"

#include <gtest/gtest.h>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/results_rt.hpp"
#include "kelp/rt/throwable.hpp"

namespace {

using namespace kelp;
namespace tr = kelp::rt::trace;

// The fixture boots the runtime once per suite. Before each test it resets the tracer with
// untrace_all and clear, then defines trace-test. That namespace holds a plain value, functions
// that call one another, one that divides by zero, and a lazy mapper that counts realized elements
// in an atom.
class Trace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kelp::boot(); }
  void SetUp() override {
    // A test may leave functions traced or entries logged, so resetting here keeps the outcome
    // independent of the order tests run in.
    tr::untrace_all();
    tr::clear();
    // The string is evaluated from user, but its ns form switches to trace-test, so every def
    // lands there; the realized atom lets a test see whether a lazy result was ever forced.
    eval_string("(ns trace-test) (def x 1) (defn sq [n] (* n n)) (defn twice [n] (+ (sq n) (sq n)))"
                "(defn boom [] (/ 1 0)) (def realized (atom 0))"
                "(defn lazy-inc [xs] (map (fn [x] (swap! realized inc) (inc x)) xs))",
                "NO_SOURCE_PATH", "user");
  }
  // Untracing again after each test means a failing test can't leave wrapped functions behind for
  // later tests or suites.
  void TearDown() override { tr::untrace_all(); }
  // ev prints the result, or answers "threw" on any exception, so a check can compare strings
  // either way.
  static std::string ev(const std::string& code) {
    try {
      return pr_str(eval_string(code, "NO_SOURCE_PATH", "trace-test"));
    } catch (...) {
      return "threw";
    }
  }
  // log_text renders the entries after id since, one per line, indented two spaces per depth, as
  // the args form then " => ret" or " threw message". For example, an entry at depth 1 with args
  // "(trace-test/sq 3)" and ret "9" becomes "  (trace-test/sq 3) => 9".
  static std::string log_text(int64_t since = -1) {
    std::string out;
    Value log = tr::log_since(since);
    get(log, keyword("entries"))->obj()->each([&](const Value& e) {
      out += std::string(static_cast<size_t>(get(e, keyword("depth"))->as_int()) * 2, ' ');
      out += std::string(str_view(*get(e, keyword("args"))));
      if (const Value* r = get(e, keyword("ret"))) out += " => " + std::string(str_view(*r));
      if (const Value* t = get(e, keyword("threw"))) out += " threw " + std::string(str_view(*t));
      out += "\n";
      // Returning true tells each() to go on to the next entry.
      return true;
    });
    return out;
  }
};

// The cases run in order: tracing sq a second time answers :already, not :traced. A macro, a var
// holding data, an unknown name and an unresolvable qualified name each answer an :error map, so
// only sq ends up traced.
TEST_F(Trace, TracingAnswersForEveryKindOfName) {
  struct Case {
    const char* sym;
    std::string answer;
  };
  const Case cases[] = {
      {"sq", "{:traced \"trace-test/sq\"}"},
      {"sq", "{:already \"trace-test/sq\"}"},
      {"when", "{:error \"clojure.core/when is a macro.\"}"},
      {"x", "{:error \"trace-test/x isn't a function.\"}"},
      {"nope", "{:error \"No function named nope.\"}"},
      {"str/join", "{:error \"No function named str/join.\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(pr_str(tr::trace(c.sym, "trace-test")), c.answer) << c.sym;
  EXPECT_EQ(tr::traced(), std::vector<std::string>{"trace-test/sq"});
  // The first untrace answers :untraced; the second errors because the name is no longer traced.
  EXPECT_EQ(pr_str(tr::untrace("sq", "trace-test")), "{:untraced \"trace-test/sq\"}");
  EXPECT_EQ(pr_str(tr::untrace("sq", "trace-test")), "{:error \"trace-test/sq isn't traced.\"}");
}

TEST_F(Trace, CallsAreLoggedWithDepthArgumentsResultsAndThrows) {
  for (const char* f : {"sq", "twice", "boom", "lazy-inc"}) tr::trace(f, "trace-test");
  // Ids count on through the process: this test's first call is the one after the newest so far.
  eval_string("(sq 0)", "NO_SOURCE_PATH", "trace-test");
  // b is the id the next call will get. The (sq 0) call is logged, its id is read from :last, and
  // clear() then drops it while later ids keep counting on. So if :last is 41, b is 42, and the
  // nine calls below take ids 42 to 50.
  const int64_t b = get(tr::log_since(-1), keyword("last"))->as_int() + 1;
  tr::clear();
  eval_string("(twice 3)", "NO_SOURCE_PATH", "trace-test");
  // boom's exception still reaches the caller through the trace wrapper, and its entry records the
  // message in place of a ret.
  EXPECT_THROW(eval_string("(boom)", "NO_SOURCE_PATH", "trace-test"), std::exception);
  // A call on a future's thread has a depth of its own.
  eval_string("(twice 1) @(future (sq 5))", "NO_SOURCE_PATH", "trace-test");
  // Entries for b are (twice 3) at b, its two sq calls, boom at b+3, (twice 1) and its two sq
  // calls at b+4 to b+6, the future's (sq 5) at b+7 and lazy-inc at b+8.
  eval_string("(def kept (lazy-inc [1 2 3]))", "NO_SOURCE_PATH", "trace-test");
  EXPECT_EQ(log_text(),
            "(trace-test/twice 3) => 18\n"
            "  (trace-test/sq 3) => 9\n"
            "  (trace-test/sq 3) => 9\n"
            "(trace-test/boom) threw ArithmeticException: Divide by zero\n"
            "(trace-test/twice 1) => 2\n"
            "  (trace-test/sq 1) => 1\n"
            "  (trace-test/sq 1) => 1\n"
            "(trace-test/sq 5) => 25\n"
            "(trace-test/lazy-inc [1 2 3]) => <lazy seq, not realized>\n");
  // The lazy result was neither realised nor kept; the other values are live.
  EXPECT_EQ(pr_str(eval_string("@trace-test/realized")), "0");
  // Entry b+8 is lazy-inc's: its ret reads as the lazy marker keyword rather than the seq,
  // matching the realized counter staying at 0.
  EXPECT_EQ(pr_str(tr::value(b + 8, "ret")), ":orrery.trace-rt/lazy");
  // Args and ret are kept as live values that can be fetched by id, here from the (twice 3) entry.
  EXPECT_EQ(pr_str(tr::value(b, "args")), "[3]");
  EXPECT_EQ(pr_str(tr::value(b, "ret")), "18");
  // Only calls after the one asked about; :last is the newest.
  EXPECT_EQ(get(tr::log_since(b + 7), keyword("last"))->as_int(), b + 8);
  EXPECT_EQ(log_text(b + 7), "(trace-test/lazy-inc [1 2 3]) => <lazy seq, not realized>\n");
  EXPECT_EQ(get(tr::log_since(b + 8), keyword("last"))->as_int(), b + 8);
}

// The (sq 0) call sits at b-1, and the 501 calls after it take ids b to b+500. That makes 502
// entries, so keeping 500 drops b-1 and b: b reads as gone, while b+500 is (sq 500).
TEST_F(Trace, TheLogKeepsTheNewest500) {
  tr::trace("sq", "trace-test");
  eval_string("(sq 0)", "NO_SOURCE_PATH", "trace-test");
  const int64_t b = get(tr::log_since(-1), keyword("last"))->as_int() + 1;
  eval_string("(dotimes [i 501] (sq i))", "NO_SOURCE_PATH", "trace-test");
  EXPECT_EQ(pr_str(tr::value(b, "ret")), ":orrery.trace-rt/gone");
  EXPECT_EQ(pr_str(tr::value(b + 500, "args")), "[500]");
  EXPECT_EQ(get(tr::log_since(-1), keyword("entries"))->obj()->count(), 500);
  // clear answers {:cleared true} and empties the log, so even the newest id now reads as gone.
  EXPECT_EQ(pr_str(tr::clear()), "{:cleared true}");
  EXPECT_EQ(pr_str(tr::value(b + 500, "args")), ":orrery.trace-rt/gone");
}

// Redefining sq replaces the traced wrapper, so traced() lists only twice. Untrace then reports
// the redefinition instead of putting the old function back, and the new cube definition keeps
// answering (sq 2) with 8.
TEST_F(Trace, ARedefinedFunctionIsNoLongerTracedAndIsNeverRestoredOver) {
  tr::trace("sq", "trace-test");
  tr::trace("twice", "trace-test");
  eval_string("(defn sq [n] (* n n n))", "NO_SOURCE_PATH", "trace-test");
  EXPECT_EQ(tr::traced(), std::vector<std::string>{"trace-test/twice"});
  EXPECT_EQ(pr_str(tr::untrace("sq", "trace-test")),
            "{:error \"trace-test/sq was redefined since it was traced, so it isn't traced any more.\"}");
  EXPECT_EQ(pr_str(eval_string("(sq 2)", "NO_SOURCE_PATH", "trace-test")), "8");
  // untrace_all counts only what it untraced: twice, since sq had already dropped out.
  EXPECT_EQ(pr_str(tr::untrace_all()), "{:count 1}");
  EXPECT_EQ(tr::traced(), std::vector<std::string>{});
  // op dispatches on a name. "log" with :since -1 on a log with no entries answers :last -1,
  // because the fixture cleared the log and no traced function has been called since.
  EXPECT_EQ(pr_str(tr::op("log", make_map({keyword("since"), Value::integer(-1)}))), "{:entries [], :last -1}");
  EXPECT_EQ(pr_str(tr::op("nope", Value())), "{:error \"Unknown trace op nope.\"}");
}

// keep answers a map with :id and :kind. The first value plus 99 more fill the 100 slots, and the
// 101st evicts the first. value takes an epoch, so an id read under any other epoch string reads
// as gone; value_or_throw throws "That result is gone." for an evicted id. kind classifies vars,
// namespaces and exceptions, and calls an infinite lazy seq :value.
TEST(Results, TheRingKeepsTheNewest100ForThisProcessOnly) {
  namespace rs = kelp::rt::results;
  // This is a plain TEST, not part of the fixture, so it boots the runtime itself.
  kelp::boot();
  const Value first = rs::keep(make_string("first"));
  const int64_t id0 = get(first, keyword("id"))->as_int();
  EXPECT_EQ(pr_str(*get(first, keyword("kind"))), ":value");
  for (int i = 0; i < 99; ++i) rs::keep(Value::integer(i));
  EXPECT_EQ(pr_str(rs::value(id0, rs::epoch())), "\"first\"");
  const Value last = rs::keep(Value::integer(100));  // the 101st pushes the first out
  EXPECT_EQ(pr_str(rs::value(id0, rs::epoch())), ":orrery.results-rt/gone");
  EXPECT_EQ(pr_str(rs::value(get(last, keyword("id"))->as_int(), rs::epoch())), "100");
  EXPECT_EQ(pr_str(rs::value(get(last, keyword("id"))->as_int(), "another-process")), ":orrery.results-rt/gone");
  try {
    rs::value_or_throw(id0, rs::epoch());
    ADD_FAILURE() << "a gone result was given out";
  } catch (...) {
    EXPECT_EQ(rt::throwable(rt::as_throwable(std::current_exception())).message(), make_string("That result is gone."));
  }
  EXPECT_EQ(pr_str(rs::kind(eval_string("#'clojure.core/map"))), ":var");
  EXPECT_EQ(pr_str(rs::kind(eval_string("*ns*"))), ":ns");
  EXPECT_EQ(pr_str(rs::kind(eval_string("(ex-info \"x\" {})"))), ":exception");
  EXPECT_EQ(pr_str(rs::kind(eval_string("(map inc (range))"))), ":value");
}

}  // namespace
