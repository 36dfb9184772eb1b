/*
 * Tests text search: a FindQuery is built from a query string and FindOptions, and find runs it
 * over UTF-32 text, giving code-point spans plus a problem sentence and a capped flag. Those spans
 * feed replacements, which expand group references in a replacement string. search_file runs a
 * query over UTF-8 file contents and gives line, column and line-text hits. search_folder walks a
 * temporary tree, calls back once per file with hits and honours an atomic cancel flag. An invalid
 * query reports its problem before any search, and every search with it then finds nothing.
 */
#include "orrery/text/find.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelp/data/string.hpp"
#include "support/temp_dir.hpp"

namespace orrery::text {
namespace {

namespace fs = std::filesystem;

// Offsets:     0    5 6      13  17 19  23  27  31
const char* const FIXTURE =
    "(defn map-all [xs] (map inc xs))\n"
    ";; Map Über über\n"  // ; at 33, M at 36, Ü at 40, ü at 45
    "(remap! a.b/map)";   // ( at 50, m of remap at 53, a.b at 58, map at 62

// Matches rendered as "text@start" in code points.
std::string render(std::u32string_view text, const FindResult& r) {
  // Each span becomes its text, cut by code points, plus "@" and its start; for example "map@6".
  // An empty result renders as "", which is how cases expecting no match are written.
  std::string out;
  for (const Span& s : r.matches) {
    if (!out.empty()) out += ' ';
    out += kelp::to_utf8(text.substr(s.start, s.end - s.start)) + "@" + std::to_string(s.start);
  }
  return out;
}

TEST(FindQuery, PlainWordCaseAndRegexOverUnicodeText) {
  const std::u32string text = kelp::to_u32(FIXTURE);
  // Each constant sets only the flags it names; plain has all three flags off.
  constexpr FindOptions plain{}, cased{.match_case = true}, word{.whole_word = true},
      word_cased{.match_case = true, .whole_word = true}, regex{.regex = true},
      regex_cased{.match_case = true, .regex = true}, regex_word{.whole_word = true, .regex = true};
  struct Case {
    const char* query;
    FindOptions options;
    const char* found;
  } cases[] = {
      {"map", plain, "map@6 map@20 Map@36 map@53 map@62"},
      {"map", cased, "map@6 map@20 map@53 map@62"},
      {"map", word, "map@20 Map@36 map@62"},  // not in map-all or remap!; "/" ends a word
      {"map", word_cased, "map@20 map@62"},
      {"über", plain, "Über@40 über@45"},  // letter case folds beyond ASCII
      {"ÜBER", cased, ""},
      {"(map", plain, "(map@19"},  // pattern characters are literal in plain text
      {"a.b", plain, "a.b@58"},
      {"", plain, ""},
      {"", regex, ""},
      {"\\w+er", regex, "Über@40 über@45"},  // \w knows Unicode letters
      {"\\w+-\\w+", regex, "map-all@6"},
      {"^\\(", regex, "(@0 (@50"},  // ^ matches at each line start
      {"x*", regex, "x@15 x@28"},   // empty matches are skipped, so stepping never sticks
      {"^", regex, ""},
      {"m\\w+", regex_cased, "map@6 map@20 map@53 map@62"},
      {"ma.", regex_word, "map@20 Map@36 map@62"},
  };
  // Every case must find its matches without a problem and without reaching the match cap.
  for (const Case& c : cases) {
    FindQuery q(c.query, c.options);
    FindResult r = q.find(text);
    EXPECT_FALSE(r.problem) << c.query;
    EXPECT_FALSE(r.capped) << c.query;
    EXPECT_EQ(render(text, r), c.found) << c.query << " regex=" << c.options.regex
                                        << " case=" << c.options.match_case << " word=" << c.options.whole_word;
  }
}

TEST(FindQuery, ReplacementsFillInTheGroupsOfEachMatch) {
  const std::u32string text = U"(def über 1)\n(def b 22)\n";
  struct Case {
    const char* query;
    bool regex;
    const char* replacement;
    std::vector<std::u32string> expected;
  } cases[] = {
      {"\\(def (\\w+) (\\d+)\\)", true, "(def $1 (inc $2))", {U"(def über (inc 1))", U"(def b (inc 22))"}},
      {"(?<name>\\w+) (\\d+)", true, "${2}:${name}:$0", {U"1:über:über 1", U"22:b:b 22"}},
      {"def (\\w)", true, "$$1 $9 $", {U"$1  $", U"$1  $"}},  // $$ is a dollar; an unset group is nothing
      {"def", false, "$1", {U"$1", U"$1"}},  // plain text replaces as written
  };
  for (const Case& c : cases) {
    FindQuery q(c.query, {.regex = c.regex});
    const FindResult r = q.find(text);
    // Two matches are required first, so each case's expected list lines up with the matches one
    // for one.
    ASSERT_EQ(r.matches.size(), 2u) << c.query;
    EXPECT_EQ(q.replacements(text, r.matches, kelp::to_u32(c.replacement)), c.expected) << c.query;
  }
}

TEST(FindQuery, AnInvalidRegexAnswersASentenceAndNoMatches) {
  struct Case {
    const char* query;
    const char* problem;
  } cases[] = {
      {"(map", "The regular expression is invalid: missing closing parenthesis at 4."},
      {"[a-", "The regular expression is invalid: missing terminating ] for character class at 3."},
      {"über)", "The regular expression is invalid: unmatched closing parenthesis at 4."},  // code points
  };
  // The problem exists as soon as the query is built; find hands back the same sentence and an
  // empty match list.
  for (const Case& c : cases) {
    FindQuery q(c.query, {.regex = true});
    ASSERT_TRUE(q.problem()) << c.query;
    EXPECT_EQ(*q.problem(), c.problem);
    FindResult r = q.find(U"(map über)");
    EXPECT_EQ(r.problem, q.problem());
    EXPECT_TRUE(r.matches.empty());
  }
}

TEST(FindQuery, CapsTheMatchesAndStopsARunawayRegex) {
  // A limit of 3 on four possible matches keeps exactly 3 and sets capped, which shows that more
  // existed.
  FindResult capped = FindQuery("a", {}).find(U"a a a a", 3);
  EXPECT_EQ(capped.matches.size(), 3u);
  EXPECT_TRUE(capped.capped);

  // Catastrophic backtracking answers a sentence instead of hanging the caller.
  FindResult slow = FindQuery("(a+)+$", {.regex = true}).find(std::u32string(40, U'a') + U"b");
  ASSERT_TRUE(slow.problem);
  EXPECT_EQ(*slow.problem, "The regular expression takes too long to search this text.");
  EXPECT_TRUE(slow.matches.empty());
}

TEST(SearchFile, HitsCarryLineColumnAndLineText) {
  const std::string text = "(ns a)\r\n(def über 1) ; über\n  (über)";
  std::vector<FileHit> hits = search_file(text, FindQuery("ÜBER", {}));
  const std::vector<FileHit> want = {
      {2, 6, 4, "(def über 1) ; über"},
      {2, 16, 4, "(def über 1) ; über"},
      {3, 4, 4, "  (über)"},
  };
  EXPECT_EQ(hits, want);

  // A long line is cut in the hit, never in the middle of a character.
  std::string long_line = std::string(MAX_HIT_LINE - 1, 'x') + "éé target";
  hits = search_file(long_line, FindQuery("target", {}));
  ASSERT_EQ(hits.size(), 1u);
  // target starts after MAX_HIT_LINE - 1 x's, two é's and a space, at index MAX_HIT_LINE + 2,
  // which is column MAX_HIT_LINE + 3.
  EXPECT_EQ(hits[0].column, static_cast<int64_t>(MAX_HIT_LINE) + 3);
  // The kept text ends with one whole é; that é takes two bytes, so the cut does not fall in the
  // middle of it.
  EXPECT_EQ(hits[0].line_text, std::string(MAX_HIT_LINE - 1, 'x') + "é");
}

struct Found {
  std::vector<std::string> files;  // relative paths, in callback order
  std::vector<size_t> counts;
};

class SearchFolder : public ::testing::Test {
 protected:
  // The tree mixes files that must be searched with ones that must not be: a NUL byte (bin.edn), a
  // byte that is not valid UTF-8 (latin1.txt), a non-text extension and four tool folders. The
  // symlink points a/loop back at a, so following it would repeat a's files without end.
  void SetUp() override {
    dir.write("a/core.clj", "(map inc xs)\n(map dec xs)");
    dir.write("a/z.md", "Use map.");
    dir.write("b.cljs", "(defn f [] (map f))");
    dir.write("quiet.clj", "(filter odd? xs)");
    dir.write("bin.edn", std::string("map\0map", 7));            // binary
    dir.write("latin1.txt", "map caf\xE9");                        // not UTF-8
    dir.write("image.png", "map");                                // not a text file
    dir.write(".git/objects/x.clj", "map");
    dir.write("target/classes/x.clj", "map");
    dir.write("node_modules/m/index.js", "map");
    dir.write(".cpcache/x.edn", "map");
    fs::create_directory_symlink(dir.path() / "a", dir.path() / "a/loop");
  }

  // The callback records each file's path relative to the temporary folder and its hit count. Once
  // cancel_after files have been seen it raises cancel; the default of -1 never equals a count, so
  // that search runs to the end.
  FolderSearch search(const std::string& query, std::atomic<bool>& cancel, Found& found, int cancel_after = -1) {
    return search_folder(dir.path(), FindQuery(query, {}), cancel, [&](const fs::path& p, std::vector<FileHit> hits) {
      found.files.push_back(fs::relative(p, dir.path()).string());
      found.counts.push_back(hits.size());
      if (static_cast<int>(found.files.size()) == cancel_after) cancel = true;
    });
  }

  orrery::testing::TempDir dir;
};

TEST_F(SearchFolder, StreamsHitsInNameOrderSkippingFoldersAndBinaries) {
  std::atomic<bool> cancel = false;
  Found found;
  FolderSearch s = search("map", cancel, found);
  // Only files with hits reach the callback, and they arrive in name order. a/loop is absent, so
  // the symlinked folder is not searched a second time.
  EXPECT_EQ(found.files, (std::vector<std::string>{"a/core.clj", "a/z.md", "b.cljs"}));
  EXPECT_EQ(found.counts, (std::vector<size_t>{2, 1, 1}));
  EXPECT_EQ(s.hits, 4u);
  // image.png and the files in the skipped folders count neither as searched nor as skipped.
  EXPECT_EQ(s.files_searched, 4u);  // quiet.clj is searched and has no hits
  EXPECT_EQ(s.files_skipped, 2u);   // bin.edn and latin1.txt
  EXPECT_FALSE(s.cancelled);
  EXPECT_FALSE(s.capped);
}

TEST_F(SearchFolder, CancelStopsBeforeTheNextFile) {
  std::atomic<bool> cancel = false;
  Found found;
  // Cancel is raised inside the first callback, so the walk stops before opening a second file.
  FolderSearch s = search("map", cancel, found, 1);
  EXPECT_EQ(found.files, (std::vector<std::string>{"a/core.clj"}));
  EXPECT_TRUE(s.cancelled);
  EXPECT_EQ(s.files_searched, 1u);

  // An invalid query searches nothing.
  cancel = false;
  Found none;
  // "(" is an unclosed group, so the query is invalid; the callback must never run and no file is
  // searched.
  s = search_folder(dir.path(), FindQuery("(", {.regex = true}), cancel, [&](const fs::path&, std::vector<FileHit>) {
    none.files.push_back("called");
  });
  EXPECT_TRUE(none.files.empty());
  EXPECT_EQ(s.files_searched, 0u);
}

}  // namespace
}  // namespace orrery::text
