// ClojureScript on node's pure half: the sentinel, the stdin markers, how an exchange folds into a result, what a
// reply prints, and the code that is never sent because it would swallow the sentinel.
#include "orrery/nrepl/cljs_node_text.hpp"

#include <gtest/gtest.h>

#include "kelp/kelp.hpp"
#include "kelp/read/edn.hpp"

namespace orrery::nrepl::cljs_node_text {
namespace {

// Unwraps the read result, so an EDN literal that fails to read makes the test throw instead of
// comparing against nothing.
kelp::Value edn(const std::string& s) { return kelp::read_edn(s).value(); }

// The refused snippets end inside a string, on a trailing escape or backslash, or on a reader
// prefix with no form after it. The prefixes covered are quote, syntax-quote, unquote, splice,
// deref, meta, var, discard and a tag. The same prefixes followed by a form are accepted, and so
// are a character literal and a comment that ends in a quote.
TEST(CljsNodeText, UnfinishedCodeIsNeverSent) {
  struct Case {
    const char* code;
    bool refused;
  };
  const Case cases[] = {
      {"(+ 1 2)", false},
      {"\"open string", true},
      {"(str \"a\\\"\")", false},
      {"\"ends in an escape\\", true},
      {"(+ 1 2) '", true},
      {"(+ 1 2) `", true},
      {"(+ 1 2) ~", true},
      {"(+ 1 2) ~@", true},
      {"(+ 1 2) @", true},
      {"(+ 1 2) ^", true},
      {"(+ 1 2) #'", true},
      {"(+ 1 2) #_", true},
      {"(+ 1 2) #js", true},
      {"(+ 1 2) #my/tag", true},
      {"(+ 1 2) \\", true},
      {"\\a", false},
      {"(+ 1 2) ; a comment that ends in a quote '", false},
      {"'(1 2)", false},
      {"#js {:a 1}", false},
      {"@a", false},
      {"#\"re\"", false},
  };
  // A refusal comes back as a reason string; the check after the loop pins that wording for an
  // open string.
  for (const Case& c : cases) EXPECT_EQ(unfinished_code(c.code).has_value(), c.refused) << c.code;
  EXPECT_EQ(*unfinished_code("\"open"), "EOF while reading string");
}

// is_sentinel compares the :val text against sentinel(7), so an ordinary :ret is never taken for
// the end.
TEST(CljsNodeText, RepliesFoldIntoOneResult) {
  EXPECT_EQ(sentinel(7), ":orrery.eval/end-7");
  EXPECT_TRUE(is_sentinel(edn("{:tag :ret :val \":orrery.eval/end-7\" :form \":orrery.eval/end-7\"}"), 7));
  EXPECT_FALSE(is_sentinel(edn("{:tag :ret :val \"1\" :form \"(+ 0 1)\"}"), 7));

  // The :out reply leaves the result alone and the later :ret replaces the earlier one, so printed
  // is "[1 2]" and ns is "app.core". An empty exchange prints "nil".
  eval::Result ok = fold_replies({edn("{:tag :out :val \"hi\\n\"}"), edn("{:tag :ret :val \"1\" :ns \"cljs.user\"}"),
                                  edn("{:tag :ret :val \"[1 2]\" :ns \"app.core\"}")});
  EXPECT_EQ(ok.status, eval::Status::Ok);
  EXPECT_EQ(ok.printed, "[1 2]");
  EXPECT_EQ(ok.ns, "app.core");
  EXPECT_EQ(fold_replies({}).printed, "nil");

  // One exception turns the result into an error even after a good return, and the first exception
  // is kept over the later "second". From its :via chain the last entry's message is trimmed to
  // "boom" and given an "Error: " prefix, so "outer" and "line one" are both dropped.
  eval::Result bad = fold_replies(
      {edn("{:tag :ret :val \"1\"}"),
       edn(R"({:tag :ret :exception true :val "{:via [{:type js/Error :message \"outer\"} {:message \"line one\\n  boom  \\n\"}]}"})"),
       edn(R"({:tag :ret :exception true :val "{:cause \"second\"}"})")});
  EXPECT_EQ(bad.status, eval::Status::Error);
  EXPECT_EQ(bad.error_text, "Error: boom");
  // Without :via the :cause text is used, and a :val that is not readable EDN gives a fixed
  // fallback line.
  EXPECT_EQ(error_line(edn(R"({:tag :ret :exception true :val "{:cause \"Cannot read x\"}"})")), "Error: Cannot read x");
  EXPECT_EQ(error_line(edn(R"({:tag :ret :exception true :val "not edn {"})")), "Error: evaluation failed");

  // A :tap reply becomes output text with a "tap> " prefix and a newline, :err goes to the error
  // kind, and a :ret is not output at all.
  EXPECT_EQ(output_of(edn("{:tag :tap :val \"{:a 1}\"}"))->second, "tap> {:a 1}\n");
  EXPECT_EQ(output_of(edn("{:tag :err :val \"oops\"}"))->first, eval::OutputKind::Err);
  EXPECT_FALSE(output_of(edn("{:tag :ret :val \"1\"}")));
}

TEST(CljsNodeText, StdinMarkersAreTakenOutWhereverTheySit) {
  // Each marker is cut out together with the newline after it, even when it follows "more"
  // mid-line. events lists the markers in order: true for NEED_INPUT, false for GOT_INPUT.
  auto [clean, events] = strip_input_markers(std::string("warn\n") + std::string(NEED_INPUT) + "\nmore" +
                                             std::string(GOT_INPUT) + "\n" + std::string(NEED_INPUT) + "\n");
  EXPECT_EQ(clean, "warn\nmore");
  EXPECT_EQ(events, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(strip_input_markers("plain\n").first, "plain\n");

  // Namespaced names and punctuation such as "?" and "<!" pass. Empty text, spaces, brackets,
  // quotes, a semicolon, reader-macro characters and backslashes do not.
  for (const char* ok : {"map", "cljs.core/map", "my-fn?", "<!"}) EXPECT_TRUE(plain_doc_symbol(ok)) << ok;
  for (const char* bad : {"", "a b", "(x)", "a'b", "x;y", "@a", "^m", "`q", "~u", "a\\b", "\"s\""})
    EXPECT_FALSE(plain_doc_symbol(bad)) << bad;
}

TEST(CljsNodeText, TheCompilersNamesAreSpeltAsTheBufferUsesThem) {
  // Case is ignored, and a name equal to the prefix is left out. cljs.core names come back bare as
  // "core"; app.core's own names and the :refer'd app.util/mark come back bare as "user".
  // clojure.string names go through the str alias, and a namespace typed in full is "remote". The
  // expected order is the order of syms.
  const std::vector<std::string> syms = {"cljs.core/map",       "cljs.core/mapv",         "app.core/main-loop",
                                         "clojure.string/join", "clojure.string/join-all", "other.ns/make",
                                         "app.util/mark",       "weird"};
  const std::string buffer = "(ns app.core (:require [clojure.string :as str] [app.util :refer [mark]]))";
  struct Case {
    std::string prefix;
    std::vector<std::pair<std::string, std::string>> want;  // name, type, in order
  };
  for (const Case& c : std::vector<Case>{
           {"ma", {{"map", "core"}, {"mapv", "core"}, {"main-loop", "user"}, {"mark", "user"}}},
           {"MA", {{"map", "core"}, {"mapv", "core"}, {"main-loop", "user"}, {"mark", "user"}}},
           {"map", {{"mapv", "core"}}},  // the prefix itself is dropped
           {"str/j", {{"str/join", "user"}, {"str/join-all", "user"}}},
           {"clojure.string/join", {{"clojure.string/join-all", "remote"}}},
           {"other.", {{"other.ns/make", "remote"}}},
           {"mak", {}},  // another namespace's name, not spelt out: not offered
       }) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const AnalyzerCandidate& a : analyzer_candidates(syms, c.prefix, "app.core", buffer))
      got.emplace_back(a.name, a.type);
    EXPECT_EQ(got, c.want) << c.prefix;
  }

  // A printed list of symbols parses; a vector of strings, a map or an exception reply each give
  // nullopt.
  EXPECT_EQ(parse_apropos(edn("{:tag :ret :val \"(cljs.core/map app.core/x)\"}")),
            (std::vector<std::string>{"cljs.core/map", "app.core/x"}));
  EXPECT_EQ(parse_apropos(edn("{:tag :ret :val \"[\\\"not a symbol\\\"]\"}")), std::nullopt);
  EXPECT_EQ(parse_apropos(edn("{:tag :ret :val \"{:a 1}\" }")), std::nullopt);
  EXPECT_EQ(parse_apropos(edn("{:tag :ret :val \"(a/b)\" :exception true}")), std::nullopt);

  // The :val is read as a printed string: a first line of dashes is dropped, dashes further down
  // stay, and nil or an exception give nullopt.
  EXPECT_EQ(doc_text(edn("{:tag :ret :val \"\\\"-----\\\\nmap\\\\n--\\\"\"}")), "map\n--");
  EXPECT_EQ(doc_text(edn("{:tag :ret :val \"\\\"map\\\\n---\\\\n\\\"\"}")), "map\n---\n");
  EXPECT_EQ(doc_text(edn("{:tag :ret :val \"nil\"}")), std::nullopt);
  EXPECT_EQ(doc_text(edn("{:tag :ret :val \"\\\"x\\\"\" :exception true}")), std::nullopt);

  // The reason is the text between "orrery: " and "; read-line won't be available". A line without
  // the "orrery: " prefix gives no reason, and neither does empty output.
  EXPECT_EQ(pipe_failure("compiling\norrery: mkfifo failed: denied; read-line won't be available\nready\n"),
            "mkfifo failed: denied");
  EXPECT_EQ(pipe_failure("something else; read-line won't be available\n"), std::nullopt);
  EXPECT_EQ(pipe_failure(""), std::nullopt);

  // Paths reach the ClojureScript text as string literals, whatever they hold.
  const std::string odd = "/tmp/a \"b\"\\c/input";
  // The path /tmp/a "b"\c/input must appear with its quotes and backslash escaped, and the
  // unavailable message is escaped the same way inside the js/Error. call.
  EXPECT_NE(reader_setup_text(odd).find("\"/tmp/a \\\"b\\\"\\\\c/input\""), std::string::npos);
  EXPECT_NE(reader_unavailable_text("no \"pipe\"").find("(js/Error. \"read-line isn't available: no \\\"pipe\\\"\")"),
            std::string::npos);
}

}  // namespace
}  // namespace orrery::nrepl::cljs_node_text
