// The line diff: its lines for a table of edits, the text a review shows, and the places Compare lists.
#include "orrery/text/line_diff.hpp"

#include <gtest/gtest.h>

namespace orrery::text::line_diff {
namespace {

// "=a -b +c" for a diff's lines.
std::string ops(const std::vector<Line>& lines) {
  std::string out;
  for (const Line& l : lines) {
    if (!out.empty()) out += ' ';
    out += (l.op == Op::Same ? "=" : l.op == Op::Del ? "-" : "+") + l.text;
  }
  return out;
}

TEST(LineDiff, ChangesComeRemovedFirstBetweenTheCommonLines) {
  struct Case {
    const char* old_text;
    const char* new_text;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"", "", ""},
           {"a\nb\n", "a\nb", "=a =b"},  // a final newline makes no line
           {"a\r\nb\r\n", "a\nb\n", "=a =b"},
           {"", "a\n", "+a"},
           {"a\n", "", "-a"},
           {"a\nb\nc\n", "a\nx\nc\n", "=a -b +x =c"},
           {"a\nb\nc\nd\n", "a\nc\nd\ne\n", "=a -b =c =d +e"},
           {"a\nb\n", "b\na\n", "+b =a -b"},
           {"x\na\ny\nb\n", "a\nb\n", "-x =a -y =b"},
           {"a\n\nb\n", "a\nb\n\n", "=a +b = -b"},
       }) {
    SCOPED_TRACE(std::string(c.old_text) + " -> " + c.new_text);
    EXPECT_EQ(ops(diff(c.old_text, c.new_text)), c.want);
  }
}

TEST(LineDiff, LineNumbersAndPlacesFollowBothTexts) {
  const std::vector<Line> d = diff("a\nb\nc\nd\n", "a\nB\nc\nd\ne\n");
  ASSERT_EQ(d.size(), 6u);
  EXPECT_EQ(d[1], (Line{Op::Del, "b", 2, 0}));
  EXPECT_EQ(d[2], (Line{Op::Add, "B", 0, 2}));
  EXPECT_EQ(d[5], (Line{Op::Add, "e", 0, 5}));
  EXPECT_EQ(changed_places(d), (std::vector<Place>{{2, "- b"}, {2, "B"}, {5, "e"}}));
  EXPECT_EQ(changed_places(diff("a\nb\nc\n", "a\nc\n")), (std::vector<Place>{{2, "- b"}}));
}

TEST(LineDiff, TheChangeAtALineIsFoundForTakingTheOtherVersion) {
  // Old to new: b became B and X, d was removed, f was added at the end.
  const std::vector<Line> d = diff("a\nb\nc\nd\ne\n", "a\nB\nX\nc\ne\nf\n");
  struct Case {
    int64_t line;
    std::optional<Hunk> hunk;
  } cases[] = {
      {1, std::nullopt},
      {2, Hunk{2, 2, {"b"}}},
      {3, Hunk{2, 2, {"b"}}},
      {4, std::nullopt},
      {5, Hunk{5, 0, {"d"}}},  // the removal stands before line 5
      {6, Hunk{6, 1, {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(hunk_at(d, c.line), c.hunk) << c.line;
}

TEST(LineDiff, TheTextKeepsThreeLinesAroundAChangeAndCountsTheRest) {
  std::string old_text, new_text;
  for (int i = 1; i <= 20; ++i) {
    old_text += "l" + std::to_string(i) + "\n";
    new_text += (i == 10 ? std::string("changed") : "l" + std::to_string(i)) + "\n";
  }
  EXPECT_EQ(diff_text(diff(old_text, new_text)),
            "  \u2026 6 unchanged lines\n  l7\n  l8\n  l9\n- l10\n+ changed\n  l11\n  l12\n  l13\n"
            "  \u2026 7 unchanged lines");
  // A run of one left-out line stays as it is.
  EXPECT_EQ(diff_text(diff("a\nb\nc\nd\ne\n", "a\nb\nc\nd\nE\n")), "  a\n  b\n  c\n  d\n- e\n+ E");
  EXPECT_EQ(diff_text(diff("a\n", "a\n"), "No change from live."), "No change from live.");
}

TEST(LineDiff, BeyondTheTableTheMiddleIsRemovedThenAddedWhole) {
  std::string old_text = "same\n", new_text = "same\n";
  for (int i = 0; i < 1100; ++i) {
    old_text += "o" + std::to_string(i) + "\n";
    new_text += "n" + std::to_string(i) + "\n";
  }
  old_text += "end\n";
  new_text += "end\n";
  const std::vector<Line> d = diff(old_text, new_text);
  ASSERT_EQ(d.size(), 2202u);
  EXPECT_EQ(d.front().op, Op::Same);
  EXPECT_EQ(d[1], (Line{Op::Del, "o0", 2, 0}));
  EXPECT_EQ(d[1101], (Line{Op::Add, "n0", 0, 2}));
  EXPECT_EQ(d.back(), (Line{Op::Same, "end", 1102, 1102}));
}

}  // namespace
}  // namespace orrery::text::line_diff
