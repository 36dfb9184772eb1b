/*
 * Tests the change-set code end to end: turning names into file names, writing sets as EDN files
 * into a private folder, listing and reading them back with a reason for each unreadable one, and
 * deleting them. It also tests how edited top-level forms become entries, how those entries turn
 * into revert edits or a list of skipped forms, and how an agent's proposal is checked against a
 * real project folder before becoming entries. The `edn` and `entry` helpers build the inputs, and
 * the fixture gives each test a fresh temporary folder.
 */
#include "orrery/project/change_sets.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/kelp.hpp"
#include "kelp/read/edn.hpp"

namespace orrery::project::change_sets {
namespace {

namespace fs = std::filesystem;

// Boots kelp before every read, so any test can build values without its own setup; a parse
// failure throws through `value()` and fails the test.
kelp::Value edn(std::string_view text) {
  kelp::boot();
  return kelp::read_edn(text).value();
}

// Builds an entry with `:before nil` and a fixed signature and index. The path and text are
// spliced in unescaped, so they must hold no quotes or backslashes.
kelp::Value entry(std::string_view path, std::string_view text) {
  return edn("{:path \"" + std::string(path) + "\" :sig \"(defn f\" :index 0 :text \"" + std::string(text) +
             "\" :before nil}");
}

struct ChangeSetFiles : ::testing::Test {
  fs::path dir;
  // `mkdtemp` makes a unique folder, but `sets` inside it is not created here. `write_set` has to
  // create it, which lets the permission checks below see the folder it made.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "change-sets-test-XXXXXX").string();
    dir = fs::path(::mkdtemp(pattern.data())) / "sets";
  }
  // Removes the whole `mkdtemp` folder, including the project tree that the proposal test builds
  // beside `sets`.
  void TearDown() override { fs::remove_all(dir.parent_path()); }
  std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

// Unsafe characters become dashes, and leading and trailing dots and dashes are dropped. For
// example, "../../etc/passwd" becomes "etc-passwd". The non-ASCII letters in the fourth case are
// dropped entirely. A name with nothing left gives nullopt.
TEST(ChangeSets, SafeNamesKeepLettersDigitsAndDotsAndNothingElse) {
  const struct {
    const char* name;
    std::optional<std::string> file;
  } cases[] = {
      {"My Set!!", "My-Set"},       {"..hidden", "hidden"},        {"-a--b-", "a--b"},
      {"\u00e9t\u00e9 fix", "t-fix"}, {"../../etc/passwd", "etc-passwd"}, {"!!!", std::nullopt},
      {"", std::nullopt},           {"v1.2_final", "v1.2_final"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_name(c.name), c.file) << c.name;
  // A 70-character name is cut down to `MAX_NAME_CHARS`.
  EXPECT_EQ(safe_name(std::string(70, 'x'))->size(), MAX_NAME_CHARS);
  // Control characters are dropped and outer spaces are trimmed, while the inner space is kept.
  EXPECT_EQ(clean_client_name("  Claude\x01 Code\x7f  "), "Claude Code");
}

TEST_F(ChangeSetFiles, ASetIsWrittenWholeListedReadBackAndDeleted) {
  kelp::Value set = make_set("My Set!!", {entry("/p/a.clj", "(defn f [] 1)"), entry("/p/b.clj", "(defn g [] 2)")}, 1,
                             "Claude");
  ASSERT_EQ(write_set(dir, set, true), std::nullopt);
  // The folder is created owner-only, and the set file is readable and writable only by its owner.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "My-Set.edn").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string before = slurp(dir / "My-Set.edn");
  // A proposal never replaces a set; a person's save does.
  kelp::Value other = make_set("My Set", {entry("/p/a.clj", "(x)")}, 2);
  // "My Set" and "My Set!!" both map to My-Set.edn, so they collide. Passing true refuses the
  // write and leaves the earlier file unchanged, as the next line checks.
  EXPECT_EQ(write_set(dir, other, true), "a change set called My Set exists already; pick another name");
  EXPECT_EQ(slurp(dir / "My-Set.edn"), before);
  // One file parses as EDN but lacks what a set needs, and the other is cut off mid-map, so each
  // gives a different broken reason.
  std::ofstream(dir / "broken.edn") << "{:name \"b\" :entries []}";
  std::ofstream(dir / "junk.edn") << "{:name";
  auto listed = list_sets(dir);
  // Unreadable files are still listed, with their reason in `read.broken` instead of a set.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].name, "My-Set");
  EXPECT_EQ(summary_text(listed[0].read.set, false),
            "Change set \u201cMy Set!!\u201d: 2 forms in 2 files, proposed by a client calling itself \u201cClaude\u201d");
  EXPECT_EQ(listed[1].read.broken, "It is not a valid change set.");
  EXPECT_TRUE(listed[2].read.broken->starts_with("It is not EDN: ")) << *listed[2].read.broken;
  // Passing false replaces the file, so reading it back below shows the new name "My Set" and one
  // entry.
  EXPECT_EQ(write_set(dir, other, false), std::nullopt);
  EXPECT_EQ(summary_text(read_set(dir / "My-Set.edn").set, true), "Change set \u201cMy Set\u201d (not kept yet): 1 form in 1 file");
  // With an empty name the summary says "New change set". Passing true adds "(not kept yet)".
  EXPECT_EQ(summary_text(make_set("", {}, 1), true), "New change set (not kept yet): 0 forms in 0 files");

  // This name is refused even though it resolves to an existing file, because a name with path
  // parts is never used to reach a file.
  EXPECT_EQ(delete_set(dir, "../sets/My-Set"), "That isn't the name of a kept change set.");
  EXPECT_EQ(delete_set(dir, "nothing"), "There is no change set called nothing");
  EXPECT_EQ(delete_set(dir, "My-Set"), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "My-Set.edn"));
  // A folder that does not exist lists as empty rather than failing.
  EXPECT_TRUE(list_sets(dir / "missing").empty());
}

TEST_F(ChangeSetFiles, WhatCouldNeverBeReadBackIsNotWritten) {
  EXPECT_EQ(write_set(dir, make_set("?!", {entry("/p/a.clj", "(a)")}, 1), false),
            "The change set needs a name with some letters or digits in it.");
  EXPECT_EQ(write_set(dir, make_set("empty", {}, 1), false), "The change set has no forms to keep, so it wasn't saved.");
  // The text alone is `MAX_SET_BYTES` long, so the EDN around it pushes the set over the limit.
  const std::string big(MAX_SET_BYTES, 'x');
  EXPECT_EQ(write_set(dir, make_set("big", {entry("/p/a.clj", big)}, 1), false),
            "The change set is over 1 MB, so it wasn't saved.");
  EXPECT_FALSE(fs::exists(dir / "big.edn"));
  // None of the writes above succeeded, so the folder has to be made before the oversized file can
  // be planted.
  fs::create_directories(dir);
  { std::ofstream(dir / "huge.edn") << std::string(MAX_SET_BYTES + 1, ' '); }
  // The file is one byte over the limit, so `read_set` refuses it without parsing.
  EXPECT_EQ(read_set(dir / "huge.edn").broken, "It is over 1 MB, so it is not read.");
  // Entry paths must be absolute. The same set with "/a.clj" is valid.
  EXPECT_FALSE(valid_set(edn("{:name \"x\" :at 1 :entries [{:path \"rel.clj\" :sig \"s\" :index 0 :text \"t\"}]}")));
  EXPECT_TRUE(valid_set(edn("{:name \"x\" :at 1 :entries [{:path \"/a.clj\" :sig \"s\" :index 0 :text \"t\"}]}")));
}

TEST(ChangeSets, TheChangedFormsBecomeEntriesThatRevertByTheirSignatureAndPlace) {
  kelp::boot();
  const std::u32string last_run = U"(ns demo)\n(defn f [] 1)\n(defn g [] 2)\n(def h 3)\n";
  const std::u32string now = U"(ns demo)\n(defn f [] 10)\n(defn g [] 2)\n(def h 30)\n(comment (x))\n(defn k [] 4)\n";
  // f and h changed and k is new, so each gives an entry. g is unchanged and yields none, and so
  // does the added `(comment ...)` form.
  std::vector<kelp::Value> entries = from_changed("/p/demo.clj", now, last_run);
  ASSERT_EQ(entries.size(), 3u);
  kelp::Value set = make_set("edits", entries, 1);
  EXPECT_EQ(set_text(set),
            "demo.clj: defn f\n- (defn f [] 1)\n+ (defn f [] 10)\n\n"
            "demo.clj: def h\n- (def h 3)\n+ (def h 30)\n\n"
            "demo.clj: defn k (new)\n+ (defn k [] 4)\n");
  // Without a last-Run text there is nothing to compare against, so no entries are made.
  EXPECT_TRUE(from_changed("/p/demo.clj", now, std::nullopt).empty());  // never ran

  // f was edited again after the set was made; h reverts; k is new; h is listed twice; g is gone.
  const std::u32string later = U"(ns demo)\n(defn f [] 11)\n(def h 30)\n(defn k [] 4)\n";
  std::vector<kelp::Value> asked = entries;
  asked.push_back(entries[1]);
  // A g entry whose signature no longer appears in `later`.
  asked.push_back(kelp::read_edn("{:path \"/p/demo.clj\" :sig \"defn g\" :index 0 :text \"(defn g [] 5)\" :before "
                                 "\"(defn g [] 2)\"}").value());
  RevertEdits r = revert_edits(asked, later);
  ASSERT_EQ(r.edits.size(), 1u);
  // 25 is the length of "(ns demo)\n" (10) plus "(defn f [] 11)\n" (15). The end, 35, adds the 10
  // characters of "(def h 30)". The span is replaced by h's `:before` text.
  EXPECT_EQ(std::get<0>(r.edits[0]), 25);  // after "(ns demo)\n(defn f [] 11)\n"
  EXPECT_EQ(std::get<1>(r.edits[0]), 35);
  EXPECT_EQ(std::get<2>(r.edits[0]), U"(def h 3)");
  // Skips keep the order of the request: f at 0, k at 2, the second h at 3 and g at 4. Only the
  // first h becomes an edit.
  EXPECT_EQ(r.skipped, (std::vector<Skipped>{
                           {"defn f", "it changed since the set was made"},
                           {"defn k", "it is new since the last Run, so there is no earlier text to put back"},
                           {"def h", "it is listed twice"},
                           {"defn g", "This tab has no defn g any more."},
                       }));
  // Once reverted, h reads as it did.
  EXPECT_EQ(revert_edits({entries[1]}, U"(def h 3)\n").skipped,
            (std::vector<Skipped>{{"def h", "it already reads as it did at the last Run"}}));
}

TEST_F(ChangeSetFiles, AProposalIsRefusedWholeOrPlacedFormByForm) {
  // The project sits beside `sets`, inside the same temporary folder that TearDown removes.
  const fs::path root = dir.parent_path() / "proj";
  fs::create_directories(root / "src");
  std::ofstream(root / "src" / "demo.clj") << "(ns demo)\n(defn f [] 1)\n(defn f [] 2)\n";
  std::ofstream(root / "notes.txt") << "notes";
  std::ofstream(dir.parent_path() / "x.clj") << "(outside)";
  // The link lies inside the project, but its target is outside, so the check must resolve links.
  fs::create_symlink(dir.parent_path() / "x.clj", root / "link.clj");
  auto form = [](const std::string& path, const std::string& text) {
    return "{\"path\" \"" + path + "\" \"text\" \"" + text + "\"}";
  };
  std::string many = "[";
  // 201 forms, one more than allowed.
  for (int i = 0; i < 201; ++i) many += form("src/demo.clj", "(def a 1)");
  const struct {
    std::string forms;
    std::string error;
  } refused[] = {
      {"{}", "forms must be a list of {path, text}"},
      {"[]", "a change set needs at least one form"},
      {many + "]", "a change set holds at most 200 forms"},
      {"[" + form("src/demo.clj", "(def s \\\"" + std::string(262140, 'x') + "\\\")") + "]",
       "the forms are over 262144 characters in all"},
      {"[{\"text\" \"(a)\"}]", "each form needs a path"},
      {"[" + form("../x.clj", "(a)") + "]", "../x.clj is outside the project"},
      {"[" + form("link.clj", "(a)") + "]", "link.clj is outside the project"},
      {"[" + form("missing.clj", "(a)") + "]", "missing.clj isn't a file in the project"},
      {"[" + form("notes.txt", "(a)") + "]", "notes.txt isn't a Clojure file (clj, cljc, cljs, cljd or bb)"},
      {"[" + form("src/demo.clj", "(defn f [] 3)") + form("src/demo.clj", "(defn g [") + "]",
       "The ( on line 1 is never closed."},
      {"[" + form("src/demo.clj", "(a) (b)") + "]",
       "each entry is one top-level form, and the one for src/demo.clj has 2 forms"},
  };
  for (const auto& c : refused) {
    Proposal p = proposal_entries(root, edn(c.forms));
    EXPECT_EQ(p.error.value_or("(accepted)"), c.error) << c.forms.substr(0, 80);
    // Every refusal leaves no entries, so a proposal is never half-accepted.
    EXPECT_TRUE(p.entries.empty());
  }
  Proposal p = proposal_entries(
      root, edn("[" + form("src/demo.clj", "(defn f [] 10)") + form(root.string() + "/src/../src/demo.clj", "(defn f [] 20)") +
                form("src/demo.clj", "(defn f [] 30)") + "]"));
  ASSERT_FALSE(p.error) << *p.error;
  ASSERT_EQ(p.entries.size(), 3u);
  const std::string canonical = fs::canonical(root / "src" / "demo.clj").string();
  EXPECT_EQ(kelp::str_view(*kelp::get(p.entries[1], kelp::keyword("path"))), canonical);
  // `:before` is taken from the n-th form with the same signature in the file: the 1st gets the
  // first f and the 2nd gets the second. The 3rd has no match and gets nil, so it counts as new.
  EXPECT_EQ(kelp::str_view(*kelp::get(p.entries[0], kelp::keyword("before"))), "(defn f [] 1)");
  EXPECT_EQ(kelp::str_view(*kelp::get(p.entries[1], kelp::keyword("before"))), "(defn f [] 2)");
  EXPECT_TRUE(kelp::get(p.entries[2], kelp::keyword("before"))->is_nil());
  EXPECT_TRUE(valid_set(make_set("proposed", p.entries, 1, "agent")));
}

}  // namespace
}  // namespace orrery::project::change_sets
