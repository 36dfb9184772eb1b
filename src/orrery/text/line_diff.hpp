// A longest-common-subsequence diff of two texts by lines, and its text: what a plugin's review, a change set's
// review and the Compare commands show. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orrery::text::line_diff {

// The LCS table is kept to this many cells; beyond it (after the common head and tail are set aside) the middle is
// shown as removed then added whole.
inline constexpr int64_t MAX_CELLS = 1000000;

enum class Op { Same, Del, Add };
struct Line {
  Op op;
  std::string text;
  int64_t old_line = 0;  // 1-based, for Same and Del
  int64_t new_line = 0;  // 1-based, for Same and Add
  bool operator==(const Line&) const = default;
};

// Lines split at "\n" (a final newline ends the last line rather than starting an empty one; "\r\n" counts as one).
std::vector<std::string> split_lines(std::string_view text);

// Old to new: each change's removed lines before its added ones.
std::vector<Line> diff(std::string_view old_text, std::string_view new_text);

// As text: "+ ", "- " or two spaces before each line; an unchanged line more than 3 lines from a change is left out,
// each run of left-out lines becoming "  … k unchanged lines" (a run of one stays as it is). no_change when nothing
// changed.
std::string diff_text(const std::vector<Line>& lines, std::string_view no_change = "No change.");

// A change as the Locations panel lists it: the new text's line (for a deletion, the line it was removed before)
// and what the line reads now, or "- " and the removed text.
struct Place {
  int64_t line = 0;
  std::string text;
  bool operator==(const Place&) const = default;
};
std::vector<Place> changed_places(const std::vector<Line>& lines);

// One change: the new text's lines it covers (first, and how many: none for a pure removal, which stands before
// first) and the old text's lines in their place.
struct Hunk {
  int64_t first = 1;
  int64_t count = 0;
  std::vector<std::string> old_lines;
  bool operator==(const Hunk&) const = default;
};
// The change at the new text's line: the one covering it, or a removal standing right before it.
std::optional<Hunk> hunk_at(const std::vector<Line>& lines, int64_t new_line);

}  // namespace orrery::text::line_diff
