// clojure.core's numbers, called through their vars. Expected values are what JVM Clojure 1.11 answers.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "kelp/data/number.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/lib/install.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/core_vars.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/rt/throwable.hpp"

namespace kelp {
namespace {

// All calls reach the vars through invoke, which calls this first, so every test works in any
// order. Core vars are set up before the number library is installed. The std::call_once makes
// both steps run once per process, even if tests run on several threads.
void install_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    rt::init_core_vars();
    lib::install_core_num();
  });
}

// An argument written as Clojure would: "1/2", "1.5M", "3N", "##NaN", "\"text\"", "nil", "\\a".
Value arg(const std::string& text) {
  // Arguments are matched on their exact text, so "nil", "##NaN" and "##Inf" become values before
  // anything is tried as a number.
  if (text == "nil") return NIL;
  if (text == "##NaN") return Value::real(NAN);
  if (text == "##Inf") return Value::real(INFINITY);
  // Exactly two characters with a leading backslash make a character from the second byte, so
  // "\\a" gives the character a. The long test relies on that being 97.
  if (text.size() == 2 && text[0] == '\\') return Value::character(static_cast<char32_t>(text[1]));
  // A quoted argument loses its first and last characters and nothing else: "\"1.50\"" becomes the
  // string 1.50 and no escapes are read.
  if (text.front() == '"') return make_string(text.substr(1, text.size() - 2));
  // Anything else must parse as a number. On failure a non-fatal failure is recorded and NIL is
  // passed instead, so the case still runs and usually reports a second mismatch.
  std::optional<Value> v = parse_number(text, nullptr);
  EXPECT_TRUE(v) << text;
  return v.value_or(NIL);
}

// Looks the name up in the core namespace, converts each argument text with arg, then calls the
// var's current value with those arguments. An rt::Thrown from the call is not caught here;
// expect_results and the error test catch it.
Value invoke(const std::string& fn, const std::vector<std::string>& args) {
  install_once();
  Value var = rt::core_vars().core->find(symbol(fn));
  EXPECT_TRUE(var.is(Kind::Var)) << fn;
  std::vector<Value> argv;
  for (const std::string& a : args) argv.push_back(arg(a));
  return rt::call(rt::as_var(var).deref(), rt::Args(argv));
}

// Builds the call as Clojure would read it, for failure messages: ("+", {"1", "2"}) gives "(+ 1
// 2)", and no arguments gives "(+)".
std::string show(const std::string& fn, const std::vector<std::string>& args) {
  std::string call = "(" + fn;
  for (const std::string& a : args) call += " " + a;
  return call + ")";
}

// One call and its answer. Arguments are texts read by arg, so they share its forms and limits.
struct Case {
  std::string fn;
  std::vector<std::string> args;
  std::string expected;  // pr-str of the result
};

// Each case is judged by its printed form, so 1 and 1N, or 1.0M and 1M, count as different
// answers. A case that throws is reported with the exception's text, and the loop goes on to the
// next case.
void expect_results(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(pr_str(invoke(c.fn, c.args)), c.expected) << show(c.fn, c.args);
    } catch (const rt::Thrown& t) {
      ADD_FAILURE() << show(c.fn, c.args) << " threw " << t.what();
    }
  }
}

// The first four cases check the arities with no argument or one: (+) is 0, (*) is 1, (- 1)
// negates and (/ 2) is the reciprocal 1/2. Exact ratios that sum to a whole number come back as
// bigints, so 1/2 plus 1/2 gives 1N. A double beats every other kind, and a decimal beats a ratio.
// Long min divided by -1 answers Long min, while * overflows in the error test. The primed
// operators promote to bigint where the plain ones would overflow.
TEST(CoreNum, ArithmeticFollowsClojuresContagionAndExactness) {
  expect_results({
      {"+", {}, "0"}, {"*", {}, "1"}, {"-", {"1"}, "-1"}, {"/", {"2"}, "1/2"},
      {"+", {"1", "2", "3", "4"}, "10"},
      {"/", {"1", "3"}, "1/3"}, {"/", {"4", "2"}, "2"}, {"/", {"4N", "2"}, "2N"},
      {"/", {"-9223372036854775808", "-1"}, "-9223372036854775808"},
      {"+", {"1/2", "1/2"}, "1N"}, {"*", {"2", "1/2"}, "1N"}, {"+", {"1/2", "0.5"}, "1.0"},
      {"+", {"1N", "1"}, "2N"}, {"+", {"1.0", "1N"}, "2.0"}, {"-", {"0.0"}, "-0.0"},
      {"*", {"1.5M", "2"}, "3.0M"}, {"*", {"2", "0.5M"}, "1.0M"}, {"+", {"1/2", "1M"}, "1.5M"},
      {"+", {"0.1M", "0.25"}, "0.35"},
      {"/", {"1M", "4"}, "0.25M"}, {"/", {"6M", "2"}, "3M"}, {"/", {"1.0M", "4"}, "0.25M"},
      {"/", {"1.0", "0"}, "##Inf"}, {"/", {"0", "0.0"}, "##NaN"},
      {"+'", {"9223372036854775807", "1"}, "9223372036854775808N"},
      {"-'", {"-9223372036854775808"}, "9223372036854775808N"},
      {"*'", {"1/2", "4"}, "2N"}, {"+'", {"1", "1.5"}, "2.5"},
      {"inc'", {"9223372036854775807"}, "9223372036854775808N"},
      {"dec'", {"-9223372036854775808"}, "-9223372036854775809N"},
      {"quot", {"-7", "2"}, "-3"}, {"rem", {"-7", "2"}, "-1"}, {"mod", {"-7", "2"}, "1"}, {"mod", {"7", "-2"}, "-1"},
      {"quot", {"-9223372036854775808", "-1"}, "-9223372036854775808"},
      {"quot", {"7.5", "2"}, "3.0"}, {"rem", {"-7.5", "2"}, "-1.5"}, {"mod", {"-7.5", "2"}, "0.5"},
      {"mod", {"5.5", "-2"}, "-0.5"},
      {"quot", {"7/2", "1"}, "3N"}, {"rem", {"7/2", "1"}, "1/2"}, {"mod", {"-7/2", "2"}, "1/2"},
      {"quot", {"7.5M", "2"}, "3.0M"}, {"quot", {"12M", "0.5M"}, "24M"}, {"quot", {"1.05M", "0.5M"}, "2.0M"},
      {"rem", {"7", "2.5M"}, "2.0M"}, {"/", {"1M", "0.1M"}, "1E+1M"}, {"rem", {"7.5M", "2"}, "1.5M"}, {"mod", {"1.5M", "1"}, "0.5M"},
      {"mod", {"-7N", "2"}, "1N"},
      {"max", {"1", "2.0", "3N"}, "3N"}, {"max", {"1", "##NaN", "2"}, "##NaN"}, {"max", {"1N", "2"}, "2"},
      {"min", {"1", "2.0"}, "1"}, {"min", {"1/2", "1"}, "1/2"}, {"max", {"\"a\""}, "\"a\""},
      {"abs", {"-5"}, "5"}, {"abs", {"-9223372036854775808"}, "-9223372036854775808"}, {"abs", {"-1/2"}, "1/2"},
      {"abs", {"-1.5M"}, "1.5M"}, {"abs", {"-2N"}, "2N"},
  });
}

TEST(CoreNum, CoercionsAndBitsMatchTheJvm) {
  expect_results({
      {"long", {"\\a"}, "97"}, {"int", {"\\a"}, "97"}, {"long", {"1.9"}, "1"}, {"int", {"-1.9"}, "-1"},
      {"long", {"7/2"}, "3"}, {"byte", {"-128"}, "-128"}, {"double", {"1/3"}, "0.3333333333333333"},
      {"double", {"2/3"}, "0.6666666666666667"},
      {"double", {"1/7"}, "0.1428571428571429"}, {"double", {"12345678901234567890N"}, "1.2345678901234567E19"},
      {"float", {"1.1"}, "1.1"}, {"num", {"nil"}, "nil"},
      {"bigint", {"1.5"}, "1N"}, {"bigint", {"1/2"}, "0N"}, {"bigint", {"\"123\""}, "123N"}, {"biginteger", {"5"}, "5"},
      {"bigdec", {"1"}, "1M"}, {"bigdec", {"1.5"}, "1.5M"}, {"bigdec", {"1/4"}, "0.25M"}, {"bigdec", {"\"1.50\""}, "1.50M"},
      {"numerator", {"3/4"}, "3"}, {"denominator", {"3/4"}, "4"},
      {"rationalize", {"1.5"}, "3/2"}, {"rationalize", {"0.1"}, "1/10"}, {"rationalize", {"1.50M"}, "3/2"},
      {"rationalize", {"3"}, "3"}, {"rationalize", {"1.0E20"}, "100000000000000000000N"},
      {"unchecked-int", {"3000000000"}, "-1294967296"}, {"unchecked-long", {"1.9"}, "1"},
      {"unchecked-int", {"1.0E10"}, "2147483647"}, {"unchecked-long", {"1.0E20"}, "9223372036854775807"},
      {"unchecked-add", {"9223372036854775807", "1"}, "-9223372036854775808"}, {"unchecked-add", {"1.5", "1"}, "2.5"},
      {"unchecked-negate", {"-9223372036854775808"}, "-9223372036854775808"},
      {"unchecked-multiply", {"4611686018427387904", "2"}, "-9223372036854775808"},
      {"bit-and", {"12", "10"}, "8"}, {"bit-or", {"12", "10", "1"}, "15"}, {"bit-xor", {"12", "10"}, "6"},
      {"bit-and-not", {"15", "4", "1"}, "10"}, {"bit-not", {"5"}, "-6"},
      {"bit-shift-left", {"1", "64"}, "1"}, {"bit-shift-left", {"1", "63"}, "-9223372036854775808"},
      {"bit-shift-right", {"-8", "1"}, "-4"}, {"unsigned-bit-shift-right", {"-8", "60"}, "15"},
      {"bit-set", {"0", "3"}, "8"}, {"bit-test", {"8", "3"}, "true"}, {"bit-flip", {"8", "3"}, "0"},
      {"bit-clear", {"8", "3"}, "0"},
  });
}

// Chained comparisons must hold between each neighbouring pair, across number kinds. A NaN makes
// every ordering false, even against itself. == compares value only, so decimals with different
// scales, such as 1.0M and 1.00M, are equal.
TEST(CoreNum, ComparisonsChainAcrossKindsAndNaNComparesFalse) {
  expect_results({
      {"<", {"1", "2", "3"}, "true"}, {"<", {"1", "3", "2"}, "false"}, {"<", {"1"}, "true"},
      {"<=", {"1", "1", "2"}, "true"}, {">", {"3", "2N", "3/2", "1.4"}, "true"}, {">=", {"1", "1.0", "1N"}, "true"},
      {"<", {"1/3", "0.34"}, "true"}, {"<", {"0.33M", "1/3"}, "true"},
      {"<", {"99999999999999999999", "100000000000000000000"}, "true"},
      {"<", {"1", "##NaN"}, "false"}, {">", {"1", "##NaN"}, "false"}, {">=", {"##NaN", "##NaN"}, "false"},
      {"==", {"1", "1.0"}, "true"}, {"==", {"1/2", "0.5"}, "true"}, {"==", {"1.0M", "1.00M"}, "true"},
      {"==", {"1", "1N", "1.0M"}, "true"}, {"==", {"##NaN", "##NaN"}, "false"}, {"==", {"1", "2"}, "false"},
      {"zero?", {"0.0"}, "true"}, {"zero?", {"0.00M"}, "true"}, {"pos?", {"1/2"}, "true"}, {"neg?", {"##NaN"}, "false"},
      {"even?", {"2N"}, "true"}, {"odd?", {"-3"}, "true"},
      {"int?", {"1"}, "true"}, {"int?", {"1N"}, "false"}, {"integer?", {"1N"}, "true"}, {"rational?", {"1.5M"}, "true"},
      {"rational?", {"1.5"}, "false"}, {"decimal?", {"1.5M"}, "true"}, {"float?", {"1.5"}, "true"},
      {"ratio?", {"1"}, "false"}, {"nat-int?", {"0"}, "true"}, {"pos-int?", {"0"}, "false"}, {"neg-int?", {"-1"}, "true"},
      {"number?", {"\"1\""}, "false"}, {"NaN?", {"##NaN"}, "true"}, {"NaN?", {"1"}, "false"},
      {"infinite?", {"##Inf"}, "true"},
  });
}

// Decimals compare by their digits, never by ten to the power of their scale: these answer at once.
TEST(CoreNum, DecimalsOfHugeExponentsCompareWithoutExpanding) {
  // Written out in full, 1e282220252M would need hundreds of millions of digits. Each answer here
  // depends only on sign and the order of magnitude, which is how these finish at once.
  expect_results({
      {"==", {"1.22222e282220252M", "1.22222e282220252M"}, "true"}, {"==", {"1e3M", "1000M", "1000"}, "true"},
      {"<", {"1e282220252M", "5"}, "false"}, {">", {"1e282220252M", "5"}, "true"},
      {"<", {"-1e282220252M", "5"}, "true"}, {">", {"1e-282220252M", "0"}, "true"},
      {"<", {"99.9M", "1E+2M"}, "true"}, {"<", {"123.456M", "123.4561M"}, "true"}, {"==", {"0M", "-0.00M"}, "true"},
      {"max", {"1e100M", "2e99M"}, "1E+100M"}, {"double", {"1.5e300M"}, "1.5E300"}, {"double", {"1e400M"}, "##Inf"},
  });
}

// parse-long takes a leading sign but no spaces or decimal point, and Long max plus one answers
// nil. parse-double trims surrounding spaces and takes a trailing f, but not hex. parse-uuid pads
// short groups with zeros, so 1-1-1-1-1 comes back in full width.
TEST(CoreNum, ParsingAnswersNilForMalformedText) {
  expect_results({
      {"parse-long", {"\"12\""}, "12"}, {"parse-long", {"\"+12\""}, "12"}, {"parse-long", {"\"-12\""}, "-12"},
      {"parse-long", {"\" 12\""}, "nil"}, {"parse-long", {"\"1.0\""}, "nil"},
      {"parse-long", {"\"-9223372036854775808\""}, "-9223372036854775808"},
      {"parse-long", {"\"9223372036854775808\""}, "nil"}, {"parse-long", {"\"\""}, "nil"},
      {"parse-double", {"\"1e5\""}, "100000.0"}, {"parse-double", {"\" 1.5 \""}, "1.5"},
      {"parse-double", {"\"NaN\""}, "##NaN"}, {"parse-double", {"\"-Infinity\""}, "##-Inf"},
      {"parse-double", {"\"1.5f\""}, "1.5"}, {"parse-double", {"\".5\""}, "0.5"}, {"parse-double", {"\"5.\""}, "5.0"},
      {"parse-double", {"\"0x10\""}, "nil"}, {"parse-double", {"\"abc\""}, "nil"}, {"parse-double", {"\".\""}, "nil"},
      {"parse-double", {"\"1e\""}, "nil"},
      {"parse-boolean", {"\"true\""}, "true"}, {"parse-boolean", {"\"True\""}, "nil"},
      {"parse-uuid", {"\"1-1-1-1-1\""}, "#uuid \"00000001-0001-0001-0001-000000000001\""},
      {"parse-uuid", {"\"00000000-0000-0000-0000-00000000000g\""}, "nil"}, {"parse-uuid", {"\"1-1-1-1\""}, "nil"},
  });
}

// Every case must throw. A case that answers instead is reported with its printed value, and a
// case that throws is checked for both the JVM class name and the message text.
TEST(CoreNum, ErrorsCarryTheJvmClassAndMessage) {
  struct Err {
    std::string fn;
    std::vector<std::string> args;
    std::string cls, message;
  };
  // Long max and Long min, the edges where the plain operators overflow.
  const std::string overflow = "9223372036854775807", min = "-9223372036854775808";
  const std::vector<Err> cases = {
      {"+", {overflow, "1"}, "java.lang.ArithmeticException", "long overflow"},
      {"-", {min}, "java.lang.ArithmeticException", "long overflow"},
      {"*", {min, "-1"}, "java.lang.ArithmeticException", "long overflow"},
      {"inc", {overflow}, "java.lang.ArithmeticException", "long overflow"},
      {"/", {"1", "0"}, "java.lang.ArithmeticException", "Divide by zero"},
      {"/", {"0.0"}, "java.lang.ArithmeticException", "Divide by zero"},
      {"/", {"1N", "0"}, "java.lang.ArithmeticException", "Divide by zero"},
      {"quot", {"1", "0"}, "java.lang.ArithmeticException", "/ by zero"},
      {"rem", {"1.0", "0"}, "java.lang.ArithmeticException", "Divide by zero"},
      {"/", {"1M", "3"}, "java.lang.ArithmeticException",
       "Non-terminating decimal expansion; no exact representable decimal result."},
      {"+", {"1/3", "1M"}, "java.lang.ArithmeticException",
       "Non-terminating decimal expansion; no exact representable decimal result."},
      {"+", {"1", "\"a\""}, "java.lang.ClassCastException",
       "class java.lang.String cannot be cast to class java.lang.Number"},
      {"<", {"1", "nil"}, "java.lang.NullPointerException", "Cannot invoke \"Object.getClass()\" because \"x\" is null"},
      {"even?", {"1.5"}, "java.lang.IllegalArgumentException", "Argument must be an integer: 1.5"},
      {"odd?", {"nil"}, "java.lang.IllegalArgumentException", "Argument must be an integer: "},
      {"int", {"3000000000"}, "java.lang.ArithmeticException", "integer overflow"},
      {"long", {"1.0E20"}, "java.lang.IllegalArgumentException", "Value out of range for long: 1.0E20"},
      {"long", {"3000000000000000000000N"}, "java.lang.IllegalArgumentException",
       "Value out of range for long: 3000000000000000000000"},
      {"short", {"40000"}, "java.lang.IllegalArgumentException", "Value out of range for short: 40000"},
      {"byte", {"200"}, "java.lang.IllegalArgumentException", "Value out of range for byte: 200"},
      {"float", {"1.0E39"}, "java.lang.IllegalArgumentException", "Value out of range for float: 1.0E39"},
      {"bigdec", {"1/3"}, "java.lang.ArithmeticException",
       "Non-terminating decimal expansion; no exact representable decimal result."},
      {"numerator", {"3"}, "java.lang.ClassCastException", "class java.lang.Long cannot be cast to class clojure.lang.Ratio"},
      {"bit-and", {"1", "2.0"}, "java.lang.IllegalArgumentException", "bit operation not supported for: class java.lang.Double"},
      {"bit-or", {"1N", "2"}, "java.lang.IllegalArgumentException", "bit operation not supported for: class clojure.lang.BigInt"},
      {"parse-long", {"1"}, "java.lang.IllegalArgumentException", "Expected string, got java.lang.Long"},
      {"parse-double", {"nil"}, "java.lang.IllegalArgumentException", "Expected string, got nil"},
  };
  for (const Err& c : cases) {
    try {
      Value v = invoke(c.fn, c.args);
      // Reached only when the call returned normally, which counts as a failure here.
      ADD_FAILURE() << show(c.fn, c.args) << " answered " << pr_str(v);
    } catch (const rt::Thrown& t) {
      // The thrown value is read as an exception object, and its class and message are compared
      // with the case.
      const rt::Throwable& ex = rt::throwable(t.value());
      EXPECT_EQ(ex.cls().name, c.cls) << show(c.fn, c.args);
      // A nil message counts as the empty string. The odd? nil case expects a real message that
      // ends in a space after the colon, not a nil one.
      EXPECT_EQ(ex.message().is_nil() ? "" : std::string(str_view(ex.message())), c.message) << show(c.fn, c.args);
    }
  }
}

// rand must stay in [0, 1) and rand-int 10 in [0, 10). Each is drawn 200 times.
TEST(CoreNum, RandomNumbersStayInRange) {
  for (int i = 0; i < 200; ++i) {
    Value r = invoke("rand", {});
    // ASSERT rather than EXPECT, so as_double is never read from a value of another kind.
    ASSERT_TRUE(r.is_double());
    EXPECT_TRUE(r.as_double() >= 0.0 && r.as_double() < 1.0);
    Value n = invoke("rand-int", {"10"});
    ASSERT_TRUE(n.is_int());
    EXPECT_TRUE(n.as_int() >= 0 && n.as_int() < 10);
  }
  // The half-open range [0, 0) leaves nothing but 0 for rand-int to answer.
  EXPECT_EQ(pr_str(invoke("rand-int", {"0"})), "0");
}

}  // namespace
}  // namespace kelp
