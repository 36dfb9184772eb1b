// Usages read as the compiler names symbols: through aliases and refers, never a local of the same name.
#include "orrery/text/usages.hpp"

#include <gtest/gtest.h>

#include "kelp/data/string.hpp"

namespace orrery::text::usages {
namespace {

// u and s8 convert between the UTF-8 literals in these tables and the UTF-32 text the usages code
// reads, so cases can be written as plain strings.
std::u32string u(std::string_view s) { return kelp::to_u32(s); }
std::string s8(std::u32string_view s) { return kelp::to_utf8(s); }

// The lines of each usage, with the text it covers.
std::vector<std::string> found(std::string_view text, std::string_view ns, std::string_view name) {
  // The text is held in t for the whole loop because each usage's span is an offset into it; the
  // substring is cut from t, so spans count code points, not UTF-8 bytes.
  const std::u32string t = u(text);
  std::vector<std::string> out;
  for (const Usage& x : find_usages(t, VarName{u(ns), u(name)}))
    out.push_back(std::to_string(x.line) + " " + s8(std::u32string_view(t).substr(x.span.start, x.span.end - x.span.start)));
  return out;
}

constexpr std::string_view UTIL =
    "(ns demo.util)\n"                                  // 1
    "(defn parse [s] (str s))\n"                        // 2
    "(defn twice [s] (parse (parse s)))\n"              // 3
    "(defn shadow [parse] (parse 1))\n"                 // 4  a parameter
    "(let [parse inc] (parse 2))\n"                     // 5  a let
    "(letfn [(parse [x] x)] (parse 3))\n"               // 6  a letfn
    "(fn [{:keys [parse]}] parse)\n"                    // 7  destructured
    "(for [x [1] :let [parse x]] parse)\n"              // 8  for's :let
    "(try 1 (catch Exception parse parse))\n"           // 9  a catch
    "(let [a (parse \"x\") parse a] [a parse])\n"       // 10 its init still sees the var
    ";; (parse commented)\n"                            // 11
    "\"parse in a string\" :parse\n";                   // 12

constexpr std::string_view APP =
    "(ns demo.app\n"                                    // 1
    "  (:require [demo.util :as u]\n"                   // 2
    "            [demo.other :refer [parse]]))\n"       // 3
    "(u/parse \"1\")\n"                                 // 4
    "(demo.util/parse \"2\")\n"                         // 5
    "(parse \"3\")\n"                                   // 6  demo.other's
    "(defn go [u] (u/parse u))\n";                      // 7  an alias is no local

constexpr std::string_view REFERS =
    "(ns demo.refers\n"                                 // 1
    "  (:require [demo [util :refer [parse twice]]]))\n"  // 2  a prefix list
    "(parse (twice 1))\n"                               // 3
    "(defn f [x] (let [twice x] (parse twice)))\n";     // 4

// Each case pairs a text with a var and the "line text" entries expected for it; clojure.core vars
// count without any ns form, but not inside f where map is a parameter.
TEST(Usages, OnlyTheSymbolsThatNameTheVarAreUsages) {
  struct Case {
    std::string_view text;
    std::string_view ns, name;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {UTIL, "demo.util", "parse", {"3 parse", "3 parse", "10 parse"}},
      {UTIL, "demo.util", "twice", {}},
      {APP, "demo.util", "parse", {"4 u/parse", "5 demo.util/parse", "7 u/parse"}},
      {APP, "demo.other", "parse", {"6 parse"}},
      {REFERS, "demo.util", "parse", {"3 parse", "4 parse"}},
      {REFERS, "demo.util", "twice", {"3 twice"}},
      {"(map inc [1])\n(defn f [map] (map 1))\n", "clojure.core", "map", {"1 map"}},
      {"(ns x (:refer-clojure :exclude [map]))\n(defn map [f] f)\n(map 1)\n", "clojure.core", "map", {}},
      {"(ns x (:refer-clojure :exclude [map]))\n(defn map [f] f)\n(map 1)\n", "x", "map", {"3 map"}},
      {"(defn f [x] (f (dec x)))\n", "user", "f", {"1 f"}},  // no ns form: user
      {"(defn f [x] (f (dec x))", "user", "f", {"1 f"}},     // half-typed text still reads
  };
  for (const Case& c : cases) {
    // The first 40 characters of the text and the var label a failure, since the texts are too
    // long to print whole.
    SCOPED_TRACE(std::string(c.text.substr(0, 40)) + " | " + std::string(c.ns) + "/" + std::string(c.name));
    EXPECT_EQ(found(c.text, c.ns, c.name), c.want);
  }
}

TEST(Usages, TheSymbolAtTheCaretResolvesThroughTheNsFormOrIsALocal) {
  struct Case {
    std::string_view text;
    std::string_view at;  // the text the caret is in, its first occurrence after `after`
    size_t after;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {APP, "u/parse", 0, "demo.util/parse"},
      {APP, "parse \"3", 0, "demo.other/parse"},
      {UTIL, "parse 1", 0, std::nullopt},  // a parameter
      {UTIL, "parse [s]", 0, "demo.util/parse"},  // where it is defined
      {UTIL, "str s", 0, "clojure.core/str"},
      {UTIL, "\"parse in", 0, std::nullopt},  // a string names nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.at));
    const std::u32string t = u(c.text);
    const size_t pos = t.find(u(c.at), c.after);
    ASSERT_NE(pos, std::u32string::npos);
    // The caret goes one past the symbol's first character; when `at` begins with ( or ", pos is
    // first moved past it, so for "\"parse in" at p the caret is p+2, inside the word parse.
    const Offset caret = static_cast<Offset>(pos + (c.at.front() == '(' || c.at.front() == '"' ? 1 : 0)) + 1;
    const std::optional<VarName> got = resolve_at(t, caret);
    EXPECT_EQ(got ? std::optional<std::string>(s8(got->ns) + "/" + s8(got->name)) : std::nullopt, c.want);
  }
}

// One ns form covers each require shape: :as with :refer, a bare libspec, a prefix list with a
// nested :as, :refer :all, :as-alias, plus :use and :refer-clojure :exclude.
TEST(Usages, TheNsFormsAliasesRefersAndExclusionsAreRead) {
  const NsDecl d = read_ns(u("(ns a.b\n  (:require [c.d :as cd :refer [x y]] e.f [g [h :as gh] i]\n"
                             "            [j.k :refer :all] [l.m :as-alias lm])\n"
                             "  (:use n.o)\n  (:refer-clojure :exclude [map filter]))\n"));
  EXPECT_EQ(s8(d.name), "a.b");
  std::map<std::string, std::string> aliases, refers;
  for (const auto& [k, v] : d.aliases) aliases[s8(k)] = s8(v);
  for (const auto& [k, v] : d.refers) refers[s8(k)] = s8(v);
  // The prefix list [g [h :as gh] i] gives the alias gh for g.h, :as-alias adds lm like :as, and
  // the bare e.f and i add no alias.
  EXPECT_EQ(aliases, (std::map<std::string, std::string>{{"cd", "c.d"}, {"gh", "g.h"}, {"lm", "l.m"}}));
  EXPECT_EQ(refers, (std::map<std::string, std::string>{{"x", "c.d"}, {"y", "c.d"}}));
  // :refer :all and :use both record whole namespaces in refer_all rather than single names in
  // refers.
  EXPECT_EQ(d.refer_all, (std::set<std::u32string>{U"j.k", U"n.o"}));
  EXPECT_EQ(d.core_excluded, (std::set<std::u32string>{U"map", U"filter"}));
}

}  // namespace
}  // namespace orrery::text::usages
