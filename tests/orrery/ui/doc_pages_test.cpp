/*
 * Checks the documentation pages: reading and building orrery-doc: and orrery-guide: addresses,
 * turning guide markup into heading, paragraph and code blocks whose spans may carry a link,
 * taking "see also" names from docstrings, building pages for a var or a missing name, and cutting
 * out the form that starts on a given line. A Page has a title, a url and blocks, and each Block
 * has a kind and a list of text spans with an optional url. The shipped-guide test parses every
 * link on every page, so a broken guide link fails there.
 */
#include "orrery/ui/doc_pages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orrery::ui::doc_pages {
namespace {

using K = Block::Kind;

// A var address splits at the first slash after the namespace, so the name may contain or be a
// slash: "clojure.core//" names /, "my.app/a/b" names a/b; an empty namespace or name, a space or
// another scheme gives nullopt.
TEST(DocPages, AddressesReadBackAndRefuseWhatIsNotOne) {
  struct Case {
    std::string url;
    std::optional<Address> want;
  };
  const std::vector<Case> cases = {
      {"orrery-doc:clojure.core/map", Address{Address::Kind::Var, "clojure.core", "map"}},
      {"orrery-doc:clojure.core//", Address{Address::Kind::Var, "clojure.core", "/"}},
      {"orrery-doc:my.app/a/b", Address{Address::Kind::Var, "my.app", "a/b"}},
      {"orrery-guide:running", Address{Address::Kind::Guide, "", "running"}},
      {"orrery-doc:map", std::nullopt},
      {"orrery-doc:/map", std::nullopt},
      {"orrery-doc:clojure.core/", std::nullopt},
      {"orrery-guide:", std::nullopt},
      {"orrery-doc:user/a b", std::nullopt},
      {"https://clojure.org", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_url(c.url), c.want) << c.url;
  // var_url and parse_url round-trip even for the name /.
  EXPECT_EQ(parse_url(var_url("clojure.core", "/")), (Address{Address::Kind::Var, "clojure.core", "/"}));
  EXPECT_EQ(guide_url("index"), "orrery-guide:index");
}

// # and ## lines become headings, adjacent lines join with a space into one paragraph ended by a
// blank line, ``` fences keep lines and blank lines as written, and [text](url) becomes a link
// only when the url has no space; an unclosed fence runs to the end.
TEST(DocPages, GuideMarkupMakesHeadingsParagraphsCodeAndLinks) {
  const Page page = read_guide("orrery-guide:t",
                               "# Title\n"
                               "First line\n"
                               "runs on [map](orrery-doc:clojure.core/map).\n"
                               "\n"
                               "## Part [two]\n"
                               "```\n"
                               "(defn f [x]\n"
                               "\n"
                               "  [x])\n"
                               "```\n"
                               "a [broken](link with space) and [x] (y)\n"
                               "```\n"
                               "unclosed");
  EXPECT_EQ(page.title, "Title");
  ASSERT_EQ(page.blocks.size(), 6u);
  EXPECT_EQ(page.blocks[0], (Block{K::Heading, {{"Title", ""}}}));
  EXPECT_EQ(page.blocks[1], (Block{K::Paragraph,
                                   {{"First line runs on ", ""}, {"map", "orrery-doc:clojure.core/map"}, {".", ""}}}));
  EXPECT_EQ(page.blocks[2], (Block{K::Heading, {{"Part [two]", ""}}}));
  EXPECT_EQ(page.blocks[3], (Block{K::Code, {{"(defn f [x]\n\n  [x])", ""}}}));
  EXPECT_EQ(page.blocks[4], (Block{K::Paragraph, {{"a [broken](link with space) and [x] (y)", ""}}}));
  EXPECT_EQ(page.blocks[5], (Block{K::Code, {{"unclosed", ""}}}));
  // "###" has no heading text, so the title falls back to "Guide", which is why the shipped-guide
  // test requires every real page's title to differ from it.
  EXPECT_EQ(read_guide("u", "plain\n###\n").title, "Guide");
}

// Every span with a url must parse as an address, and a guide link must also open an existing
// page; var links are only checked to parse.
TEST(DocPages, TheShippedGuideHasEveryPageAndItsLinksOpen) {
  const std::vector<GuideEntry> entries = guide_entries();
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].id, "index");
  EXPECT_FALSE(guide_page("nope"));
  for (const GuideEntry& e : entries) {
    std::optional<Page> page = guide_page(e.id);
    ASSERT_TRUE(page);
    EXPECT_NE(page->title, "Guide") << e.id;
    for (const Block& b : page->blocks) {
      for (const Span& s : b.spans) {
        if (s.url.empty()) continue;
        std::optional<Address> a = parse_url(s.url);
        ASSERT_TRUE(a) << e.id << ": " << s.url;
        if (a->kind == Address::Kind::Guide) {
          EXPECT_TRUE(guide_page(a->name)) << e.id << ": " << s.url;
        }
      }
    }
  }
}

// Names come from backquoted words anywhere and from the comma or "and" list after "See also",
// which ends at the full stop or line end; a repeated name appears once and an unclosed backquote
// gives nothing.
TEST(DocPages, SeeAlsoNamesComeFromBackquotesAndTheSeeAlsoSentence) {
  struct Case {
    std::string doc;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Greets. See also: shout, whisper and str/join.", {"shout", "whisper", "str/join"}},
      {"Like `map` but see also `mapv`. Then more text.", {"map", "mapv"}},
      {"See also clojure.core/reduce.\nNot these words.", {"clojure.core/reduce"}},
      {"Returns 1.5 times x. No links here", {}},
      {"See also: `keep`, keep", {"keep"}},
      {"an `unclosed quote", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(see_also(c.doc), c.want) << c.doc;
}

TEST(DocPages, AVarPageShowsArglistsDocLinksAndSource) {
  // Fields here, in order: namespace, name, arglists text, docstring, two booleans, the location
  // line and the source.
  VarDoc var{"user", "greet", "([name] [greeting name])", "Greets someone.\n  See also: shout, clojure.string/upper-case.",
             false, false, "Defined in /p/core.clj:3", "(defn greet [name] name)"};
  const Page page = var_page(var);
  EXPECT_EQ(page.url, "orrery-doc:user/greet");
  EXPECT_EQ(page.title, "user/greet");
  // Block 2 puts each arglist on its own line, block 3 is the docstring with each line's leading
  // indent removed, and block 4 links the see-also names, an unqualified one resolved in the var's
  // namespace (shout becomes user/shout).
  ASSERT_EQ(page.blocks.size(), 8u);
  EXPECT_EQ(page.blocks[1].spans[0].text, "Var in the namespace ");
  EXPECT_EQ(page.blocks[2], (Block{K::Code, {{"[name]\n[greeting name]", ""}}}));
  EXPECT_EQ(page.blocks[3].spans[0].text, "Greets someone.\nSee also: shout, clojure.string/upper-case.");
  EXPECT_EQ(page.blocks[4], (Block{K::Paragraph,
                                   {{"See also: ", ""},
                                    {"shout", "orrery-doc:user/shout"},
                                    {", ", ""},
                                    {"clojure.string/upper-case", "orrery-doc:clojure.string/upper-case"}}}));
  EXPECT_EQ(page.blocks[5].spans[0].text, "Defined in /p/core.clj:3");
  EXPECT_EQ(page.blocks[7], (Block{K::Code, {{"(defn greet [name] name)", ""}}}));

  // With an empty namespace the title is just the name, and a missing docstring makes the last
  // block "No docstring.".
  const Page bare = var_page({"", "if", std::nullopt, std::nullopt, false, true, std::nullopt, std::nullopt});
  EXPECT_EQ(bare.title, "if");
  EXPECT_EQ(bare.blocks.back().spans[0].text, "No docstring.");

  EXPECT_EQ(missing_page("x", "user").blocks[0].spans[0].text, "No documentation for x in the namespace user.");
  // A qualified name keeps its own namespace in the address instead of taking the current one.
  EXPECT_EQ(missing_page("s/x", "user").url, "orrery-doc:s/x");
}

TEST(DocPages, FormAtLineReadsOneWholeFormAsClojureDoes) {
  const std::string text =
      "(ns a)\n"
      "\n"
      "(defn f\n"
      "  \"doc with ) and ;\"\n"
      "  [x] ; a comment )\n"
      "  (str \\) #\"[)]\" x))\n"
      "(def g 1) (def h 2)\n"
      "^{:private true} (def i #_(ignored) [#{1} #?(:clj 2)])\n"
      "(unclosed\n";
  struct Case {
    int64_t line;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {1, "(ns a)"},
      {3, "(defn f\n  \"doc with ) and ;\"\n  [x] ; a comment )\n  (str \\) #\"[)]\" x))"},
      {7, "(def g 1)"},
      {8, "^{:private true} (def i #_(ignored) [#{1} #?(:clj 2)])"},
      {2, std::nullopt},
      {4, "  \"doc with ) and ;\""},
      {9, std::nullopt},
      {0, std::nullopt},
      {40, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(form_at_line(text, c.line), c.want) << c.line;
  // 100000 nested [ must give nullopt, so the reader's depth is bounded.
  EXPECT_FALSE(form_at_line(std::string(100000, '['), 1));  // too deep: refused, not a crash
}

}  // namespace
}  // namespace orrery::ui::doc_pages
