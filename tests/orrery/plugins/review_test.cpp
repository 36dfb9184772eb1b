/*
 * Tests how a recorded proposal is put in front of the person reviewing it. review takes the
 * history entry read as EDN (:n, :based-on and the :check report), the proposed source, the Live
 * version and, optionally, the proposal's place among the pending ones. It returns explanatory
 * lines, a line diff against the live source and whether Accept is possible. review_text joins
 * these under a heading. The edn helper boots kelp before reading, since these tests evaluate
 * nothing else first.
 */
#include "orrery/plugins/review.hpp"

#include <gtest/gtest.h>

#include "kelp/kelp.hpp"
#include "kelp/read/edn.hpp"

namespace orrery::plugins::review {
namespace {

kelp::Value edn(std::string_view text) {
  kelp::boot();
  return kelp::read_edn(text).value();
}

// Entry 4, based on v3, whose check passed with one binding warning, one soak timing, two effects
// and two MCP tools.
const char* CHECKED =
    "{:n 4 :based-on 3 :check {:ok? true :warnings [\"binding 0 (Ctrl+P) takes that chord\"] :timings {:w/wrap 2}"
    " :plugin {:id :w :effects #{:console :buffer} :mcp-tools [{:name \"count\"} {:name \"lines\"}]}}}";

TEST(PluginReview, TheLinesSayWhereItStandsAndWhatItsCheckReported) {
  // Live is version 3 with effect buffer and tool count. Only console and lines are therefore
  // marked new.
  Live live{3, "(ns a)\n", {"buffer"}, {"count"}};
  // The trailing 2 and 3 give the line "Proposal 2 of 3."
  Review r = review(edn(CHECKED), "w", "(ns a)\n(x)\n", live, 2, 3);
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         "Based on v3, the live version.",
                         "Effects, as its check reported: buffer, console (new)",
                         "MCP tools, as its check reported: count, lines (new)",
                         "Warnings, as its check reported: binding 0 (Ctrl+P) takes that chord",
                         "Soak timings, as its check reported: :w/wrap 2 ms",
                         "Pressing Accept runs this code in Orrery.",
                         "Proposal 2 of 3.",
                     }));
  // Unchanged lines are prefixed with two spaces and added ones with "+ ".
  EXPECT_EQ(r.diff, "  (ns a)\n+ (x)");

  const struct {
    std::string entry;
    Live live;
    std::optional<std::string> source;
    std::vector<std::string> lines;
  } cases[] = {
      {"{:n 1 :check {:unchecked? true}}", {}, "(ns a)\n",
       {"A new plugin, so the whole file is shown.", "Effects: not known until its checks run at Accept.",
        "Unchecked: there was no kelp to check it in, so its checks run when you press Accept.",
        "Pressing Accept runs this code in Orrery."}},
      {"{:n 6 :based-on 3 :check {:plugin {:effects #{}}}}", {5, "x\n", {}, {}}, std::nullopt,
       {"Based on v3, live is v5: the diff is against live.", "Effects, as its check reported: none",
        "Its source is missing from its history, so it can't be accepted."}},
      {"{:n 2 :check {:plugin {:effects #{}}}}", {1, "x\n", {}, {}}, "x\n",
       {"Based on no version, live is v1: the diff is against live.", "Effects, as its check reported: none",
        "Pressing Accept runs this code in Orrery."}},
  };
  for (const auto& c : cases) {
    Review got = review(edn(c.entry), "w", c.source, c.live);
    EXPECT_EQ(got.lines, c.lines) << c.entry;
    // In these cases Accept is possible exactly when the proposal's source exists.
    EXPECT_EQ(got.acceptable, c.source.has_value()) << c.entry;
  }
  // A source identical to live gives a fixed sentence instead of an empty diff.
  EXPECT_EQ(review(edn("{:n 2 :check {:plugin {:effects #{}}}}"), "w", "x\n", {1, "x\n", {}, {}}).diff,
            "No change from live.");
}

TEST(PluginReview, ALongFileShowsOnlyTheChangeAndItsContextAndHiddenCharactersAreShownAndNamed) {
  std::string before, after;
  for (int i = 1; i <= 100; ++i) {
    before += "(line " + std::to_string(i) + ")\n";
    after += i == 50 ? "(changed 50 \u202e)\n" : "(line " + std::to_string(i) + ")\n";
  }
  Review r = review(edn("{:n 2 :based-on 1 :check {:plugin {:effects #{}}}}"), "w", after, {1, before, {}, {}});
  EXPECT_EQ(r.diff,
            "  \u2026 46 unchanged lines\n  (line 47)\n  (line 48)\n  (line 49)\n- (line 50)\n"
            "+ (changed 50 \u27eaU+202E\u27eb)\n  (line 51)\n  (line 52)\n  (line 53)\n  \u2026 47 unchanged lines");
  // lines[2] follows "Based on" and the effects line, and names the line holding the hidden
  // character.
  EXPECT_EQ(r.lines[2], "Invisible or direction-changing characters on line 50, each shown as \u27eaU+\u2026\u27eb.");
  EXPECT_TRUE(review_text(r).starts_with("Plugin w v2\nBased on v1, the live version.\n"));
}

}  // namespace
}  // namespace orrery::plugins::review
