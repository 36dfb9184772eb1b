// The host layer: classes of values, instance?, static members, instance methods and constructors. Expected values
// are what JVM Clojure 1.11 answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/data/list.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/number.hpp"
#include "kelp/data/set.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/core_vars.hpp"
#include "kelp/rt/host.hpp"
#include "kelp/rt/throwable.hpp"

namespace kelp {
namespace {

namespace host = rt::host;

// Every helper and most tests call this first, so boot runs many times in one process and each
// call must leave the runtime usable for the next test.
void boot_kelp() { boot(); }  // natives call each other through clojure.core's vars, so the whole runtime

// Boots, then resolves a class by the name a test gives. A nil result records a failure that names
// the class and is still returned to the caller.
Value cls(const char* name) {
  boot_kelp();
  Value c = host::find_class(name);
  EXPECT_FALSE(c.is_nil()) << name;
  return c;
}

// Prints the class the way Java's Class.toString does, e.g. "class java.lang.Long" for
// Value::integer(1). nil has no class, so tests check that case through class_of directly.
std::string class_name(const Value& v) { return host::to_string(host::class_of(v)); }

// "ClassName: message" of what f throws, or "no throw".
template <class F>
std::string thrown(F f) {
  // Only rt::Thrown is caught; any other exception escapes and fails the test. The text joins the
  // throwable's simple class name and its message, e.g. "ArithmeticException: / by zero".
  try {
    f();
  } catch (const rt::Thrown& t) {
    const rt::Throwable& e = rt::throwable(t.value());
    return std::string(e.cls().simple_name()) + ": " + host::to_string(e.message());
  }
  // Reached only when f returned normally. A caught throw always yields text containing ": ", so
  // it can never equal this sentinel.
  return "no throw";
}

// Each kind of Value maps to the class JVM Clojure reports. The empty list has its own nested
// class, distinct from a non-empty list, and a class object is itself of class java.lang.Class.
TEST(Host, ClassOfEveryKindOfValue) {
  boot_kelp();
  struct Case {
    Value v;
    const char* cls;
  } cases[] = {
      {Value::integer(1), "class java.lang.Long"},
      {Value::real(1.0), "class java.lang.Double"},
      {TRUE_V(), "class java.lang.Boolean"},
      {Value::character('a'), "class java.lang.Character"},
      {make_string("a"), "class java.lang.String"},
      {keyword("a"), "class clojure.lang.Keyword"},
      {symbol("a"), "class clojure.lang.Symbol"},
      {make_vector({Value::integer(1)}), "class clojure.lang.PersistentVector"},
      {empty_map(), "class clojure.lang.PersistentArrayMap"},
      {empty_set(), "class clojure.lang.PersistentHashSet"},
      {empty_list(), "class clojure.lang.PersistentList$EmptyList"},
      {make_list({Value::integer(1)}), "class clojure.lang.PersistentList"},
      {make_ratio(1, 2), "class clojure.lang.Ratio"},
      {host::find_class("String"), "class java.lang.Class"},
      {rt::make_throwable("IllegalArgumentException", "x"), "class java.lang.IllegalArgumentException"},
  };
  // The value's printed form goes with a failure, so the failing row can be told apart.
  for (const Case& c : cases) EXPECT_EQ(class_name(c.v), c.cls) << pr_str(c.v);
  // nil is the one value without a class: class_of answers nil rather than a class object.
  EXPECT_TRUE(host::class_of(NIL).is_nil());
}

TEST(Host, FindClassResolvesJavaLangByItsSimpleNameOnly) {
  boot_kelp();
  EXPECT_EQ(host::to_string(host::find_class("String")), "class java.lang.String");
  // A fully qualified name outside java.lang resolves without any import.
  EXPECT_EQ(host::to_string(host::find_class("java.util.UUID")), "class java.util.UUID");
  EXPECT_EQ(host::to_string(host::find_class("Exception")), "class java.lang.Exception");
  EXPECT_TRUE(host::find_class("UUID").is_nil());  // needs an import, as on the JVM
  // A class the runtime does not provide also answers nil here; evaluating its name reports it
  // differently, as AClassKelpLacksIsNamedInEveryFormThatReachesIt shows.
  EXPECT_TRUE(host::find_class("java.awt.Frame").is_nil());
}

// is_instance walks superclasses and interfaces. A vector is an IFn, a java.util.List and
// Associative but not an ISeq or a Map. An IllegalArgumentException is a RuntimeException, but a
// plain Throwable is not an Exception, and nil is an instance of nothing, not even Object.
TEST(Host, InstanceFollowsSuperclassesAndInterfaces) {
  Value vec = make_vector({Value::integer(1)});
  struct Case {
    const char* cls;
    Value x;
    bool expected;
  } cases[] = {
      {"java.lang.Number", Value::integer(1), true},
      {"java.lang.Object", make_string("a"), true},
      {"java.lang.Comparable", make_string("a"), true},
      {"java.lang.String", Value::integer(1), false},
      {"clojure.lang.IFn", vec, true},
      {"clojure.lang.ISeq", vec, false},
      {"java.util.List", vec, true},
      {"clojure.lang.Associative", vec, true},
      {"java.util.Map", vec, false},
      {"java.util.Map", empty_map(), true},
      {"clojure.lang.Sequential", make_list({Value::integer(1)}), true},
      {"java.lang.RuntimeException", rt::make_throwable("IllegalArgumentException", "x"), true},
      {"java.lang.Exception", rt::make_throwable("Throwable", "x"), false},
      {"java.lang.Object", NIL, false},
  };
  for (const Case& c : cases) EXPECT_EQ(host::is_instance(cls(c.cls), c.x), c.expected) << c.cls << " " << pr_str(c.x);
}

// The method is looked up as a callable Value and then called with the arguments wrapped in
// rt::Args. A missing method records a failure naming class/method before the call is attempted.
Value call_static(const char* c, const char* m, std::vector<Value> args) {
  Value f = host::static_method(cls(c), m);
  EXPECT_FALSE(f.is_nil()) << c << "/" << m;
  return rt::call(f, rt::Args(args));
}

TEST(Host, StaticMethodsAndFields) {
  struct Case {
    const char* cls;
    const char* method;
    std::vector<Value> args;
    const char* printed;
  } cases[] = {
      {"Math", "abs", {Value::integer(-3)}, "3"},
      {"Math", "abs", {Value::real(-1.5)}, "1.5"},
      {"Math", "abs", {Value::integer(INT64_MIN)}, "-9223372036854775808"},
      {"Math", "max", {Value::integer(1), Value::integer(2)}, "2"},
      {"Math", "pow", {Value::integer(2), Value::integer(10)}, "1024.0"},
      {"Math", "round", {Value::real(2.5)}, "3"},
      {"Math", "round", {Value::real(-2.5)}, "-2"},
      {"Math", "floorDiv", {Value::integer(-7), Value::integer(2)}, "-4"},
      {"Math", "floorMod", {Value::integer(-7), Value::integer(2)}, "1"},
      {"Integer", "parseInt", {make_string("-42")}, "-42"},
      {"Integer", "parseInt", {make_string("ff"), Value::integer(16)}, "255"},
      {"Long", "parseLong", {make_string("9223372036854775807")}, "9223372036854775807"},
      {"Double", "parseDouble", {make_string("1e3")}, "1000.0"},
      {"Boolean", "parseBoolean", {make_string("TRUE")}, "true"},
      {"Character", "isDigit", {Value::character('7')}, "true"},
      {"Character", "toUpperCase", {Value::character('a')}, "\\A"},
      {"String", "valueOf", {NIL}, "\"null\""},
      {"String", "join", {make_string(","), make_vector({make_string("a"), make_string("b")})}, "\"a,b\""},
      {"java.util.UUID", "fromString", {make_string("00000000-0000-0000-0000-000000000001")},
       "#uuid \"00000000-0000-0000-0000-000000000001\""},
  };
  // Results are compared by printed form, so the result type counts too: Math/pow answers the
  // Double 1024.0 for Long arguments, while round answers a Long. round takes halves toward
  // positive infinity, so 2.5 gives 3 and -2.5 gives -2. floorDiv -7 by 2 is floor(-3.5) = -4, and
  // floorMod is -7 - 2*(-4) = 1. abs of INT64_MIN stays INT64_MIN, as Java's long arithmetic does.
  for (const Case& c : cases)
    EXPECT_EQ(pr_str(call_static(c.cls, c.method, c.args)), c.printed) << c.cls << "/" << c.method;

  // Whether the field exists comes back through the bool out-parameter, separately from the
  // returned value.
  bool found = false;
  EXPECT_EQ(pr_str(host::static_field(cls("Long"), "MIN_VALUE", &found)), "-9223372036854775808");
  EXPECT_TRUE(found);
  // Infinity prints with the ##Inf reader form.
  EXPECT_EQ(pr_str(host::static_field(cls("Double"), "POSITIVE_INFINITY", &found)), "##Inf");
  // found is reused from the lookups above; this call must set it back to false for an unknown
  // field.
  host::static_field(cls("Math"), "FOO", &found);
  EXPECT_FALSE(found);
  // An unknown static method answers nil from the lookup. Arity and argument-type errors come only
  // from calling a method that exists.
  EXPECT_TRUE(host::static_method(cls("Math"), "nope").is_nil());
}

// Errors mirror the JVM's messages. A method that exists but has no overload for the arguments
// says "No matching method ... taking N args" both for a wrong count (3) and for a wrong type (one
// String).
TEST(Host, StaticMethodErrorsReadAsJava) {
  EXPECT_EQ(thrown([] { call_static("Math", "abs", {Value::integer(1), Value::integer(2), Value::integer(3)}); }),
            "IllegalArgumentException: No matching method abs found taking 3 args for class java.lang.Math");
  EXPECT_EQ(thrown([] { call_static("Math", "abs", {make_string("x")}); }),
            "IllegalArgumentException: No matching method abs found taking 1 args for class java.lang.Math");
  EXPECT_EQ(thrown([] { call_static("Integer", "parseInt", {make_string("x")}); }),
            "NumberFormatException: For input string: \"x\"");
  // 2147483648 is one past Integer.MAX_VALUE, so parseInt rejects it with the same message it
  // gives for a non-number.
  EXPECT_EQ(thrown([] { call_static("Integer", "parseInt", {make_string("2147483648")}); }),
            "NumberFormatException: For input string: \"2147483648\"");
  EXPECT_EQ(thrown([] { call_static("Math", "floorDiv", {Value::integer(1), Value::integer(0)}); }),
            "ArithmeticException: / by zero");
  // A negative sleep is refused before any waiting happens, with Java's own message.
  EXPECT_EQ(thrown([] { call_static("Thread", "sleep", {Value::integer(-1)}); }),
            "IllegalArgumentException: timeout value is negative");
}

// The innermost cause of what evaluating source throws, as "ClassName: message".
std::string eval_thrown(const char* source) {
  // Boots before evaluating, so a form that names an unknown class fails during resolution and not
  // because the runtime is missing.
  boot_kelp();
  try {
    eval_string(source);
  } catch (const rt::Thrown& t) {
    // Follows cause links until a throwable has none, so the text comes from the error the host
    // raised even when evaluation wraps it in outer throwables.
    Value e = t.value();
    while (!rt::throwable(e).cause().is_nil()) e = rt::throwable(e).cause();
    return std::string(rt::throwable(e).cls().simple_name()) + ": " + host::to_string(rt::throwable(e).message());
  }
  return "no throw";
}

// Every route to an unknown fully qualified class ends in the same ClassNotFoundException naming
// it: constructor sugar, new, static call and field, the bare symbol, the dot form, both import
// styles, Class/forName and instance?.
TEST(Host, AClassKelpLacksIsNamedInEveryFormThatReachesIt) {
  const std::string lacks = "ClassNotFoundException: kelp has no class java.awt.Frame";
  for (const char* form : {"(java.awt.Frame.)", "(new java.awt.Frame \"t\")", "(java.awt.Frame/getFrames)",
                           "java.awt.Frame/NORMAL", "java.awt.Frame", "(. java.awt.Frame getFrames)",
                           "(import java.awt.Frame)", "(import '[java.awt Frame])", "(Class/forName \"java.awt.Frame\")",
                           "(instance? java.awt.Frame 1)"})
    EXPECT_EQ(eval_thrown(form), lacks) << form;
  // A bare name, a namespace not loaded and a lower-case dotted symbol keep their own errors.
  EXPECT_EQ(eval_thrown("(Frame.)"), "IllegalArgumentException: Unable to resolve classname: Frame");
  // A slash-qualified symbol whose prefix is lower-case and dotted is resolved as a namespace and
  // var, so the error concerns the namespace.
  EXPECT_EQ(eval_thrown("(not.loaded/f)"), "RuntimeException: No such namespace: not.loaded");
  EXPECT_EQ(eval_thrown("no.such.thing"), "RuntimeException: Unable to resolve symbol: no.such.thing in this context");
}

// Boots, then dispatches the method by name on the target's class. With no arguments, an unknown
// name is reported as a missing field rather than a missing method, as InstanceMethodErrors
// checks.
Value invoke(const Value& target, const char* method, std::vector<Value> args = {}) {
  boot_kelp();
  return host::invoke_method(target, method, rt::Args(args));
}

// é is one code point but two UTF-8 bytes, so every length and index here counts code points:
// length is 5 not 6, charAt 1 is é, substring 1..3 is "él", and indexOf "l" is 2.
TEST(Host, StringMethodsCountCodePoints) {
  Value s = make_string("h\u00e9llo");
  struct Case {
    const char* method;
    std::vector<Value> args;
    const char* printed;
  } cases[] = {
      {"length", {}, "5"},
      {"charAt", {Value::integer(1)}, "\\\u00e9"},
      {"substring", {Value::integer(1), Value::integer(3)}, "\"\u00e9l\""},
      {"indexOf", {make_string("l")}, "2"},
      {"indexOf", {Value::character('l'), Value::integer(3)}, "3"},
      {"lastIndexOf", {make_string("l")}, "3"},
      {"toUpperCase", {}, "\"H\u00c9LLO\""},
      {"startsWith", {make_string("h\u00e9")}, "true"},
      {"contains", {make_string("ll")}, "true"},
      {"replace", {make_string("l"), make_string("L")}, "\"h\u00e9LLo\""},
      {"split", {make_string("l")}, "[\"h\u00e9\" \"\" \"o\"]"},
      {"equalsIgnoreCase", {make_string("H\u00c9LLO")}, "true"},
      {"compareTo", {make_string("h")}, "4"},
      {"hashCode", {}, "103094734"},
  };
  // compareTo answers the length difference 5 - 1 = 4, since "h" is a prefix. split on "l" keeps
  // the empty piece between the two l's.
  for (const Case& c : cases) EXPECT_EQ(pr_str(invoke(s, c.method, c.args)), c.printed) << c.method;
  // split drops the trailing empty strings after "c" but keeps the inner one between "b" and "c".
  EXPECT_EQ(pr_str(invoke(make_string("a,b,,c,,"), "split", {make_string(",")})), "[\"a\" \"b\" \"\" \"c\"]");
  EXPECT_EQ(pr_str(invoke(make_string("  a \n"), "trim")), "\"a\"");
}

TEST(Host, InstanceMethodErrors) {
  // With only a begin index, the end defaults to the length, so the message reads begin 5, end 3,
  // length 3.
  EXPECT_EQ(thrown([] { invoke(make_string("abc"), "substring", {Value::integer(5)}); }),
            "StringIndexOutOfBoundsException: begin 5, end 3, length 3");
  // A name unknown to String reads as a missing method when arguments are given and as a missing
  // field when none are, as the next case shows.
  EXPECT_EQ(thrown([] { invoke(make_string("a"), "foo", {Value::integer(1)}); }),
            "IllegalArgumentException: No matching method foo found taking 1 args for class java.lang.String");
  EXPECT_EQ(thrown([] { invoke(make_string("a"), "foo"); }),
            "IllegalArgumentException: No matching field found: foo for class java.lang.String");
  // No String constructor takes five arguments, so the message names the constructor rather than a
  // method.
  EXPECT_EQ(thrown([] { host::construct(cls("String"), std::vector<Value>(5, NIL)); }),
            "IllegalArgumentException: No matching ctor found for class java.lang.String");
}

TEST(Host, StringBuilderNumbersCollectionsAndObject) {
  // The builder is changed in place: each invoke below ignores its result, and the checks read sb
  // itself.
  Value sb = host::construct(cls("StringBuilder"), std::vector<Value>{make_string("ab")});
  invoke(sb, "append", {Value::integer(1)});
  invoke(sb, "append", {Value::character(U'\u00e9')});
  // "ab" plus 1 plus é gives "ab1é", four code points, which is what length answers.
  EXPECT_EQ(host::to_string(sb), "ab1\u00e9");
  EXPECT_EQ(pr_str(invoke(sb, "length")), "4");
  // Reversing gives "é1ba" and inserting "X" at 0 gives "Xé1ba". setLength 2 then keeps the first
  // two code points, "Xé", and does not cut é's bytes apart.
  invoke(sb, "reverse");
  invoke(sb, "insert", {Value::integer(0), make_string("X")});
  EXPECT_EQ(host::to_string(sb), "X\u00e91ba");
  invoke(sb, "setLength", {Value::integer(2)});
  EXPECT_EQ(host::to_string(sb), "X\u00e9");

  // intValue truncates toward zero: 3.9 becomes 3.
  EXPECT_EQ(pr_str(invoke(Value::real(3.9), "intValue")), "3");
  EXPECT_EQ(pr_str(invoke(Value::integer(1), "doubleValue")), "1.0");
  Value m = make_map({keyword("a"), Value::integer(1)});
  EXPECT_EQ(pr_str(invoke(m, "containsKey", {keyword("a")})), "true");
  EXPECT_EQ(pr_str(invoke(make_vector({Value::integer(1), Value::integer(2)}), "size")), "2");
  EXPECT_EQ(pr_str(invoke(make_vector({Value::integer(7)}), "contains", {Value::integer(7)})), "true");
  EXPECT_EQ(pr_str(invoke(keyword("a"), "equals", {keyword("a")})), "true");
  // getClass answers a class object, which prints like class_of's result.
  EXPECT_EQ(host::to_string(invoke(Value::integer(1), "getClass")), "class java.lang.Long");
}

TEST(Host, ExceptionsAreConstructedAndInspected) {
  Value cause = host::construct(cls("RuntimeException"), std::vector<Value>{make_string("c")});
  // The two-argument constructor takes a message and a cause, and getCause hands the cause back so
  // its own methods can be called.
  Value e = host::construct(cls("Exception"), std::vector<Value>{make_string("m"), cause});
  EXPECT_EQ(class_name(e), "class java.lang.Exception");
  EXPECT_EQ(pr_str(invoke(e, "getMessage")), "\"m\"");
  EXPECT_EQ(pr_str(invoke(invoke(e, "getCause"), "getMessage")), "\"c\"");
  // to_string of a throwable is its qualified class name, a colon, and the message.
  EXPECT_EQ(host::to_string(e), "java.lang.Exception: m");
  // A cause alone lends its text as the message.
  Value wrapped = host::construct(cls("Exception"), std::vector<Value>{cause});
  EXPECT_EQ(pr_str(invoke(wrapped, "getMessage")), "\"java.lang.RuntimeException: c\"");
  // ExceptionInfo's constructor takes a message and a data map, and getData returns that map.
  Value info = host::construct(cls("clojure.lang.ExceptionInfo"),
                               std::vector<Value>{make_string("x"), make_map({keyword("a"), Value::integer(1)})});
  EXPECT_EQ(pr_str(invoke(info, "getData")), "{:a 1}");
  // ExceptionInfo counts as an instance of the interface clojure.lang.IExceptionInfo.
  EXPECT_TRUE(host::is_instance(cls("clojure.lang.IExceptionInfo"), info));
}

}  // namespace
}  // namespace kelp

namespace kelp {
namespace {

// What evaluating src prints readably, or "Class: message" of what it throws.
std::string run(const char* src) {
  // Unlike answer further down, a throw other than rt::Thrown escapes this function. A throwable
  // without a message reads "null", as the iterator cases below expect.
  boot_kelp();
  try {
    return pr_str(eval_string(src));
  } catch (const rt::Thrown& t) {
    const rt::Throwable& e = rt::throwable(t.value());
    return std::string(e.cls().simple_name()) + ": " + host::to_string(e.message());
  }
}

// Start and end indexes count code points: in "é1 2x" the first find matches "1" at 1..2, the
// unmatched optional group 2 starts at -1, and the second find matches "2x" with group 2 at 4.
// groupCount is 2 whatever matched, and a third find answers false.
TEST(Host, RegexMethodsOnMatcherPatternAndString) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      // find walks the text; group, start and end describe the last match in code points.
      {R"c((let [m (re-matcher #"(\d)(x)?" "é1 2x")]
            [(.find m) (.group m) (.group m 1) (.group m 2) (.start m) (.end m) (.start m 2)
             (.find m) (.group m 2) (.start m 2) (.groupCount m) (.find m)]))c",
       R"c([true "1" "1" nil 1 2 -1 true "x" 4 2 false])c"},
      {R"c((let [m (re-matcher #"(?<y>\d+)-(?<m>\d+)" "2024-05")] [(.matches m) (.group m "m") (re-groups m)]))c",
       R"c([true "05" ["2024-05" "2024" "05"]])c"},
      // re-find and .find share the matcher's position; find(start) starts over from there.
      {R"c((let [m (re-matcher #"\d" "1a2b3")] [(re-find m) (.find m) (.group m) (.find m 0) (.group m)]))c",
       R"c(["1" true "2" true "1"])c"},
      {R"c((let [m (re-matcher #"a" "b")] (.group m)))c", "IllegalStateException: No match found"},
      {R"c((let [m (re-matcher #"a" "a")] (.find m) (.group m 1)))c", "IndexOutOfBoundsException: No group 1"},
      {R"c((let [m (re-matcher #"a" "a")] (.find m) (.group m "x")))c",
       "IllegalArgumentException: No group with name <x>"},
      {R"c([(vec (.split #"," "a,b,,")) (vec (.split #"," "a,b,c" 2)) (.pattern #"a+") (str #"a+")])c",
       R"c([["a" "b"] ["a" "b,c"] "a+" "a+"])c"},
      {R"c((let [m (.matcher #"b" "abc")] [(.find m) (.start m) (str m)]))c",
       R"c([true 1 "java.util.regex.Matcher[pattern=b region=0,3 lastmatch=b]"])c"},
      // String's regex methods compile their pattern argument.
      {R"c([(.replaceAll "a1b22" "\\d+" "<$0>") (.replaceFirst "a1b2" "\\d" "#") (.matches "123" "\\d+")
           (.matches "12a" "\\d+") (vec (.split "a1b22c" "\\d+")) (vec (.split "abc" ""))])c",
       R"c(["a<1>b<22>" "a#b2" true false ["a" "b" "c"] ["a" "b" "c"]])c"},
  };
  // .split with a Pattern drops trailing empties ("a,b,," gives ["a" "b"]), and a limit of 2
  // leaves the rest joined in the last piece. Splitting "abc" on "" yields no leading empty
  // string. A Matcher prints its pattern, region and last match.
  for (const Case& c : cases) EXPECT_EQ(run(c.src), c.want) << c.src;
}

// A var declared without a value is neither bound nor rooted, while the dynamic var with a root is
// both. toSymbol qualifies the name with its namespace, and the when macro's var reports isMacro.
TEST(Host, VarNamespaceAndIteratorMethods) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"(do (def ^:dynamic *hv* 1) (def hv-unbound) [(.isDynamic #'*hv*) (.isBound #'*hv*) (.isDynamic #'hv-unbound)"
       " (.isBound #'hv-unbound) (.hasRoot #'hv-unbound) (.toSymbol #'*hv*) (.isMacro #'when)])",
       "[true true false false false user/*hv* true]"},
      {"[(.getName *ns*) (str *ns*) (.toString *ns*)]", "[user \"user\" \"user\"]"},
      {"(let [it (.iterator [1 2])] [(.hasNext it) (.next it) (.next it) (.hasNext it)])", "[true 1 2 false]"},
      {"(.next (.iterator []))", "NoSuchElementException: null"},
      {"(.remove (.iterator '(1)))", "UnsupportedOperationException: null"},
      {"(.toString nil)", "NullPointerException: Cannot invoke \"Object.getClass()\" because \"target\" is null"},
  };
  // Calling a method on nil throws the JVM's NullPointerException, message and all.
  for (const Case& c : cases) EXPECT_EQ(run(c.src), c.want) << c.src;
}

// ArrayList's add returns true, but the indexed add returns nil. set returns the replaced :z, and
// (.remove al 0) removes by index, returning :y, so 1 and 2 remain. HashMap's put returns the
// previous value: nil first, then 1.
TEST(Host, JavaUtilCollectionsArraysAndBoxes) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"(let [al (java.util.ArrayList. [1])] [(.add al 2) (.add al 0 :z) (.get al 2) (.set al 0 :y) (vec al)"
       " (.size al) (.contains al 2) (.remove al 0) (str al) (seq (java.util.ArrayList.))])",
       R"c([true nil 2 :z [:y 1 2] 3 true :y "[1, 2]" nil])c"},
      {"(.get (java.util.ArrayList.) 0)", "IndexOutOfBoundsException: Index 0 out of bounds for length 0"},
      {R"c((let [hm (java.util.HashMap.)] [(.put hm "k" 1) (.put hm "k" 2) (.get hm "k") (.containsKey hm "q")
            (into {} hm) (str hm) (.remove hm "k") (.isEmpty hm)]))c",
       R"c([nil 1 2 false {"k" 2} "{k=2}" 2 true])c"},
      {"(let [a (long-array [3 1 2])] (java.util.Arrays/sort a) (java.util.Arrays/fill (object-array 1) 0) (vec a))",
       "[1 2 3]"},
      {"[(alength (make-array Long/TYPE 2)) (str Long/TYPE) (Long/compare 1 2) (Integer/signum -9)"
       " (Integer/bitCount -1) (Long/bitCount -1)]",
       R"c([2 "class long" -1 -1 32 64])c"},
      {R"c([(Boolean. true) (Boolean. "TRUE") (Boolean. "yes") (String/format "%s-%d" (to-array ["a" 1]))
           (.getName (Thread/currentThread))])c",
       R"c([true true false "a-1" "main"])c"},
  };
  // Arrays/sort sorts the long array in place. Long/TYPE prints as the primitive class "class
  // long", and bitCount of -1 counts all its bits: 32 for an int, 64 for a long.
  for (const Case& c : cases) EXPECT_EQ(run(c.src), c.want) << c.src;
}

// str, .toString and the text inside #object[...] are one definition of Java's toString; print and println show
// that text unquoted.
TEST(Host, ToStringIsSharedByStrInteropAndPrinting) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"(let [sb (StringBuilder. \"a\")] (.append sb 1) [(str sb) (.toString sb) (str \"<\" sb \">\")])",
       R"c(["a1" "a1" "<a1>"])c"},
      {"(let [e (ex-info \"m\" {:a 1})] [(str e) (.toString e)])",
       R"c(["clojure.lang.ExceptionInfo: m {:a 1}" "clojure.lang.ExceptionInfo: m {:a 1}"])c"},
      {"[(str String) (.toString :k) (.toString 'a/b) (.toString 1.5) (str #'clojure.core/map)]",
       R"c(["class java.lang.String" ":k" "a/b" "1.5" "#'clojure.core/map"])c"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.src), c.want) << c.src;
  // run prints the string result readably, so quotes inside the #object text appear escaped as
  // \"q\", while print shows the same text unquoted.
  std::string readable = run("(pr-str (StringBuilder. \"q\") *ns*)");
  std::string plain = run("(with-out-str (print (StringBuilder. \"q\") *ns*))");
  // Only the tail just before each closing bracket is checked, for both the StringBuilder and the
  // namespace.
  EXPECT_TRUE(readable.find("\\\"q\\\"]") != std::string::npos && readable.find("\\\"user\\\"]") != std::string::npos)
      << readable;
  EXPECT_TRUE(plain.find(" q]") != std::string::npos && plain.find(" user]") != std::string::npos) << plain;
}

}  // namespace
}  // namespace kelp

namespace kelp {
namespace {

// What evaluating code answers: its printed value, or "ClassName: message" of what it throws.
std::string answer(const std::string& code) {
  // Built on thrown: a thrown value replaces the printed result, and a caught rt::Thrown never
  // produces text equal to "no throw".
  boot_kelp();
  std::string out;
  std::string threw = thrown([&] { out = pr_str(eval_string(code)); });
  return threw == "no throw" ? out : threw;
}

TEST(Host, SizesAndCharCodesOutOfRangeThrowWhatTheJvmThrows) {
  // The JVM's answers (Clojure 1.11): a one-argument size is cut to an int, a size with an initial value or a
  // make-array size is refused past the int range, and a char is 16 bits.
  const std::pair<const char*, const char*> cases[] = {
      {"(byte-array Long/MAX_VALUE)", "NegativeArraySizeException: -1"},
      {"(byte-array Integer/MAX_VALUE)", "OutOfMemoryError: Requested array size exceeds VM limit"},
      {"(byte-array (inc Integer/MAX_VALUE))", "NegativeArraySizeException: -2147483648"},
      {"(byte-array 1e18)", "OutOfMemoryError: Requested array size exceeds VM limit"},
      {"(int-array -1)", "NegativeArraySizeException: -1"},
      {"(long-array 3000000000)", "NegativeArraySizeException: -1294967296"},
      {"(long-array Long/MAX_VALUE 0)", "ArithmeticException: integer overflow"},
      {"(object-array Long/MAX_VALUE)", "NegativeArraySizeException: -1"},
      {"(char-array Long/MAX_VALUE)", "NegativeArraySizeException: -1"},
      {"(double-array Long/MAX_VALUE)", "NegativeArraySizeException: -1"},
      {"(boolean-array Long/MAX_VALUE)", "NegativeArraySizeException: -1"},
      {"(make-array Integer/TYPE Long/MAX_VALUE)", "ArithmeticException: integer overflow"},
      {"(make-array Integer/TYPE -1)", "NegativeArraySizeException: -1"},
      {"(vec (int-array 2.5))", "[0 0]"},
      {"(java.util.ArrayList. -1)", "IllegalArgumentException: Illegal Capacity: -1"},
      {"(java.util.HashMap. -1)", "IllegalArgumentException: Illegal initial capacity: -1"},
      {"(StringBuilder. -1)", "NegativeArraySizeException: -1"},
      {"(StringBuilder. Integer/MAX_VALUE)", "OutOfMemoryError: Requested array size exceeds VM limit"},
      {"(.repeat \"ab\" -1)", "IllegalArgumentException: count is negative: -1"},
      {"(.repeat \"ab\" 3)", "\"ababab\""},
      {"(char 70000)", "IllegalArgumentException: Value out of range for char: 70000"},
      {"(char -1)", "IllegalArgumentException: Value out of range for char: -1"},
      {"(char 65536)", "IllegalArgumentException: Value out of range for char: 65536"},
      {"(char 70000.0)", "IllegalArgumentException: Value out of range for char: 70000.0"},
      {"(char Long/MAX_VALUE)", "IllegalArgumentException: Value out of range for char: 9223372036854775807"},
      {"(int (char 65535))", "65535"},
      {"(char 1.5)", "\\u0001"},
      {"(char 65N)", "\\A"},
      {"(int (unchecked-char 70000))", "4464"},
  };
  // Worked sizes: Long/MAX_VALUE keeps its low 32 bits, all ones, which is -1. (inc
  // Integer/MAX_VALUE) is 2^31, which becomes -2147483648. 3000000000 - 2^32 = -1294967296. 1e18
  // saturates to Integer.MAX_VALUE and so hits the VM limit. 2.5 truncates to 2. For char, 65535
  // is the top, 1.5 truncates to 1, and unchecked-char wraps 70000 to 70000 - 65536 = 4464.
  for (const auto& [code, expected] : cases) EXPECT_EQ(answer(code), expected) << code;
}

}  // namespace
}  // namespace kelp
