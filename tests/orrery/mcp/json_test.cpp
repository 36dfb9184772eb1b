/*
 * Checks the JSON codec that turns wire text into kelp values and back. Decoded values are
 * compared through their pr_str printing, and encoded values by their exact output text. A
 * round-trip test ties the two directions together. The decode cases cover integer widths, clamped
 * floats, surrogate escapes, invalid UTF-8 and object key order. The refusal cases require a
 * runtime_error whose message starts with "invalid JSON: " and goes on to give a reason.
 */
#include "orrery/mcp/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"

namespace orrery::mcp {
namespace {

using kelp::Value;

// Reads EDN text to build the values that encode takes. A read failure is a non-fatal expectation
// that names the text, and it yields a default Value so the case table can still be built.
Value edn(std::string_view text) {
  auto r = kelp::read_edn(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Value();
}

TEST(McpJson, DecodesIntoOurValues) {
  struct Case {
    std::string json;
    std::string printed;  // pr-str of the decoded value
  };
  // Integers inside int64 print plain, and one past either bound keeps its exact digits as a big
  // integer, shown by the N suffix. A magnitude too large for a double, written with an exponent
  // or as 401 digits, is clamped to the largest finite double instead of being refused. 1e-400
  // underflows to 0.0.
  const Case cases[] = {
      {R"({"b":[true,null,"x"],"a":1,"c":1.5,"d":{}})", R"({"b" [true nil "x"], "a" 1, "c" 1.5, "d" {}})"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9223372036854775808N"},      // past int64: exact, as a big integer
      {"-9223372036854775809", "-9223372036854775809N"},
      {"123456789012345678901234567890", "123456789012345678901234567890N"},
      {"1e400", "1.7976931348623157E308"},                    // overflow clamped, not refused
      {"[-1E+999]", "[-1.7976931348623157E308]"},
      {"1" + std::string(400, '0'), "1.7976931348623157E308"},
      {"1e-400", "0.0"},
      {R"("a/b \"q\" \\ \n é")", R"("a/b \"q\" \\ \n é")"},
      {"\"a\xff" "b\"", "\"a\uFFFDb\""},                      // invalid UTF-8 repaired
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Comparing printed text rather than values also pins the kind that was chosen, such as 1.5 as
    // a real or the N big integer.
    EXPECT_EQ(kelp::pr_str(decode(c.json)), c.printed);
  }
}

TEST(McpJson, SmallObjectsKeepTheirOrderAndBigOnesKeepEveryKey) {
  EXPECT_EQ(kelp::pr_str(decode(R"({"z":1,"y":2,"x":3,"w":4,"v":5,"u":6,"t":7,"s":8})")),
            R"({"z" 1, "y" 2, "x" 3, "w" 4, "v" 5, "u" 6, "t" 7, "s" 8})");
  // This object has eleven pairs, and "a" appears twice. That leaves ten distinct keys, so the
  // count is 10, and "a" maps to 11, the later value.
  Value big = decode(R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"a":11})");
  EXPECT_EQ(kelp::count(big), 10);
  EXPECT_EQ(*kelp::get(big, kelp::make_string("a")), Value::integer(11));  // a repeated key: the last wins
}

TEST(McpJson, SurrogateEscapes) {
  struct Case {
    std::string json;
    std::string text;
  };
  const Case cases[] = {
      {R"("\ud83d\ude00")", "😀"},
      {R"("x\uD83D\uDE00y")", "x😀y"},
      {R"("\ud83d")", "\uFFFD"},                  // lone high
      {R"("\ude00x")", "\uFFFDx"},                // lone low
      {R"("\ud83d\u0041")", "\uFFFDA"},           // high then a non-surrogate
      {R"("\ud83d\ud83d\ude00")", "\uFFFD😀"},   // high, then a pair
      {R"("\\ud83d\\ude00")", "\\ud83d\\ude00"},  // escaped backslashes: no escapes at all
      {R"("\\\ud83d\ude00")", "\\😀"},           // an odd run: the last backslash starts the escape
      {R"("\u00e9\u0000")", std::string("é\0", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Value v = decode(c.json);
    ASSERT_TRUE(v.is(kelp::Kind::String));
    EXPECT_EQ(kelp::str_view(v), c.text);
  }
  // A count of 1 shows that the pair is stored as one character, not as two halves.
  EXPECT_EQ(kelp::count(decode(R"("\ud83d\ude00")")), 1);
  // Object keys go through the same escape handling as string values.
  EXPECT_EQ(kelp::pr_str(decode(R"({"\ud83d\ude00":"\ud83d"})")), "{\"😀\" \"\uFFFD\"}");
}

TEST(McpJson, RefusesBadTextWithTheReadersMessage) {
  // The cases include empty text, an unterminated object, a trailing comma, a missing colon,
  // trailing data, single quotes and a raw control byte. The last case nests one level deeper than
  // MAX_JSON_DEPTH.
  const std::string cases[] = {"", "{", "[1,]", "nul", R"({"a" 1})", "1 2", "'a'", "\"\x01\"",
                               std::string(MAX_JSON_DEPTH + 1, '[') + std::string(MAX_JSON_DEPTH + 1, ']')};
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    try {
      decode(text);
      ADD_FAILURE() << "decoded";
    } catch (const std::runtime_error& e) {
      std::string message = e.what();
      // rfind at position 0 only matches a prefix. The size check that follows requires some text
      // after that prefix.
      EXPECT_EQ(message.rfind("invalid JSON: ", 0), 0u) << message;
      EXPECT_GT(message.size(), std::string("invalid JSON: ").size());
    }
  }
  // Exactly MAX_JSON_DEPTH levels must still decode, so the limit is inclusive.
  std::string deepest = std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']');
  EXPECT_NO_THROW(decode(deepest));
}

TEST(McpJson, EncodesOneLineWithOnlyTheNeededEscapes) {
  struct Case {
    Value value;
    std::string json;
  };
  const Case cases[] = {
      {edn(R"({"a" [1 -2.5 nil true false] :k "v" :n/k ()})"), R"({"a":[1,-2.5,null,true,false],"k":"v","n/k":[]})"},
      {edn(R"(#{"s"})"), R"(["s"])"},
      {edn("(1 (2))"), "[1,[2]]"},
      {edn(":kw"), R"("kw")"},
      {edn(R"({1 2})"), R"({"1":2})"},
      {edn("12345678901234567890123N"), "12345678901234567890123"},
      {edn("1/4"), "0.25"},
      {edn("3.0"), "3.0"},
      {edn("1e300"), "1.0E300"},
      {Value::real(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Value::real(-std::numeric_limits<double>::infinity()), "null"},
      {Value::character(U'é'), R"("é")"},
      {kelp::make_string("a/b \"q\" \\ \n\r\t\b\f\x01\x1f é 😀 \u2028"),
       R"("a/b \"q\" \\ \n\r\t\b\f\u0001\u001f é 😀 )" "\u2028\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(encode(c.value), c.json);
  }
}

TEST(McpJson, DecodingWhatWasEncodedGivesTheSameData) {
  Value v = edn(R"({"id" 7 "params" {"text" "(+ 1 2)\n😀" "list" [1 2.5 "x" nil [] {}]} "big" -9223372036854775808})");
  // The map mixes an int64 minimum, a nested vector holding nil and empty containers, and
  // non-ASCII text, so the equality check covers each of these kinds.
  EXPECT_EQ(decode(encode(v)), v);
  EXPECT_EQ(encode(decode(R"(["\ud83d\ude00"])")), "[\"😀\"]");  // an escaped pair is written back raw
}

}  // namespace
}  // namespace orrery::mcp
