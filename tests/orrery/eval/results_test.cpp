/*
 * Checks the result helpers against fixed inputs: which verbs each kind of result offers, the
 * define form that fetches a kept value, the var name and copy text read from a printed result
 * line, and quick doc turned into console comment lines. Every expectation is an exact string or
 * vector, so order and spacing are part of what is checked.
 */
#include "orrery/eval/results.hpp"

#include <gtest/gtest.h>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/kelp.hpp"

namespace orrery::eval::results {
namespace {

// Maps each Verb through verb_name so a whole verb list compares against a vector of strings in
// one EXPECT_EQ, order included.
std::vector<std::string> names(std::span<const Verb> vs) {
  std::vector<std::string> out;
  for (Verb v : vs) out.emplace_back(verb_name(v));
  return out;
}

TEST(ResultVerbs, VarsAddJumpAndDoc) {
  // Only "var" adds jump and doc, after the three verbs every other kind shares, including a kind
  // the helpers don't know.
  EXPECT_EQ(names(verbs("var")), (std::vector<std::string>{"inspect", "copy", "define", "jump", "doc"}));
  for (std::string_view kind : {"ns", "exception", "value", "unknown"}) {
    EXPECT_EQ(names(verbs(kind)), (std::vector<std::string>{"inspect", "copy", "define"})) << kind;
    EXPECT_FALSE(is_offered(kind, Verb::Jump)) << kind;
    EXPECT_FALSE(is_offered(kind, Verb::Doc)) << kind;
    EXPECT_TRUE(is_offered(kind, Verb::Define)) << kind;
  }
  EXPECT_TRUE(is_offered("var", Verb::Doc));
  // OpenLocation is a verb that even a var is not offered.
  EXPECT_FALSE(is_offered("var", Verb::OpenLocation));
}

TEST(ResultDefineInput, FetchesTheKeptValueByRingAndNumber) {
  kelp::boot();
  using kelp::keyword;
  kelp::Value ref =
      kelp::make_map({keyword("id"), kelp::Value::integer(7), keyword("epoch"), kelp::make_string("r-1")});
  auto got = define_input(ref);
  ASSERT_TRUE(got);
  // The value is fetched by the map's :epoch string and :id number; caret 5 falls between the two
  // spaces after "(def", where the name is typed.
  EXPECT_EQ(got->text, "(def  (orrery.results-rt/value! \"r-1\" 7))");
  EXPECT_EQ(got->caret, 5);

  // A map without :id, or a value that isn't a map, gives nullopt rather than a partial form.
  EXPECT_EQ(define_input(kelp::make_map({keyword("epoch"), kelp::Value::integer(1)})), std::nullopt);
  EXPECT_EQ(define_input(kelp::Value::integer(7)), std::nullopt);
}

TEST(ResultLines, VarNameAndCopyText) {
  struct Case {
    std::string line;
    std::optional<std::string> var;
    std::string copy;
  };
  // Only a line starting "=> #'" and followed by a symbol names a var, which ends at whitespace;
  // copy text drops the "=> " prefix and the trailing newline, so an empty result copies as "".
  const std::vector<Case> cases{
      {"=> #'user/f\n", "user/f", "#'user/f"},
      {"=> #'my.app/λ-fn tail", "my.app/λ-fn", "#'my.app/λ-fn tail"},
      {"=> 42\n", std::nullopt, "42"},
      {"=> \"=> #'a/b\"\n", std::nullopt, "\"=> #'a/b\""},
      {"=> #'\n", std::nullopt, "#'"},
      {"#'user/f\n", std::nullopt, "#'user/f"},
      {"=> \n", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(var_name(c.line), c.var) << c.line;
    EXPECT_EQ(copy_text(c.line), c.copy) << c.line;
  }
}

TEST(ResultDoc, QuickDocAsCommentLines) {
  struct Case {
    std::string doc;
    std::string want;
  };
  const std::vector<Case> cases{
      {"clojure.core/inc\n([x])\n\n  Returns a number one greater than num.",
       "; clojure.core/inc\n; ([x])\n;\n;   Returns a number one greater than num.\n"},
      {"one\n", "; one\n"},
      {"a\r\nb", "; a\n; b\n"},
      {"a\n   \nb", "; a\n;\n; b\n"},
      {"", ";\n"},
  };
  // Each line gets "; ", a blank or whitespace-only line becomes a bare ";", CRLF becomes LF, and
  // a final newline never adds an empty line, yet empty doc still gives ";\n".
  for (const Case& c : cases) EXPECT_EQ(doc_console_text(c.doc), c.want) << c.doc;
}

}  // namespace
}  // namespace orrery::eval::results
