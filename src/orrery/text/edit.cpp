/*
 * These commands never change a Snapshot. Each one reads the snapshot's text, caret and selection
 * and builds an ascending list of Edits, plus a new caret and sometimes a new selection.
 * apply_edits checks that list with edits_problem and copies the text once, splicing in the
 * replacements. shift_offset maps the old caret and selection through the same list. The line
 * commands find their lines with selection_lines and finish in line_command_result. Rename,
 * bracket matching and smart indentation rely on the syntax helpers symbol_at_pos,
 * find_symbol_occurrences, compute_brackets and compute_smart_indent.
 */
#include "orrery/text/edit.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "orrery/text/format.hpp"
#include "orrery/text/syntax.hpp"
#include "orrery/text/syntax_unicode.hpp"

namespace orrery::text {

namespace {

Offset length_of(std::u32string_view text) { return static_cast<Offset>(text.size()); }
// Snapshot offsets may lie outside the text, so every caret read goes through this clamp; for
// example, a caret at 12 in a 10-character text becomes 10.
Offset clamp_to(std::u32string_view text, Offset pos) { return std::clamp<Offset>(pos, 0, length_of(text)); }

// The selection's ends, low first, clamped to the text; equal when there is no selection.
Span selection_of(const Snapshot& snap) {
  Offset a = clamp_to(snap.text, snap.sel_start);
  Offset b = clamp_to(snap.text, snap.sel_end);
  // The ends may come in either order: sel_start 8 and sel_end 3 give {3, 8}.
  return a <= b ? Span{a, b} : Span{b, a};
}

bool has_selection(const Snapshot& snap) {
  Span s = selection_of(snap);
  return s.start < s.end;
}

char32_t at(std::u32string_view text, Offset pos) {
  // Returning NUL outside the text lets callers look one character before or after a position
  // without checking bounds, because NUL matches no bracket, quote or space.
  return pos >= 0 && pos < length_of(text) ? text[static_cast<std::size_t>(pos)] : U'\0';
}

// A double quote pairs with itself. NUL means the character opens nothing.
char32_t partner_of(char32_t open) {
  switch (open) {
    case U'(': return U')';
    case U'[': return U']';
    case U'{': return U'}';
    case U'"': return U'"';
    default: return U'\0';
  }
}

std::u32string_view slice(std::u32string_view text, Span span) {
  return text.substr(static_cast<std::size_t>(span.start), static_cast<std::size_t>(span.end - span.start));
}

// The selection mapped through the edits, low end first.
Span shift_span(const std::vector<Edit>& edits, Span span) {
  return {shift_offset(edits, span.start), shift_offset(edits, span.end)};
}

// The result of a command that edits the lines of a selection or the caret's line: with a selection the caret
// goes to the mapped selection's high end and the mapped selection stays selected.
EditOp line_command_result(const Snapshot& snap, std::vector<Edit> edits) {
  EditOp op;
  // Even with a selection, the caret is not mapped on its own; it is placed at the mapped
  // selection's high end.
  if (has_selection(snap)) {
    Span sel = shift_span(edits, selection_of(snap));
    op.caret = sel.end;
    op.sel = sel;
  } else {
    op.caret = shift_offset(edits, clamp_to(snap.text, snap.caret));
  }
  op.edits = std::move(edits);
  return op;
}

SelectionLines spanned_lines(const Snapshot& snap) {
  // The raw ends are passed as they are, because selection_lines orders and clamps them itself.
  if (has_selection(snap)) return selection_lines(snap.text, snap.sel_start, snap.sel_end);
  Offset caret = clamp_to(snap.text, snap.caret);
  return selection_lines(snap.text, caret, caret);
}

}  // namespace

// --- Applying edits -------------------------------------------------------------------------------------------

std::optional<std::string> edits_problem(Offset length, const std::vector<Edit>& edits) {
  Offset previous_end = 0;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const Edit& e = edits[i];
    if (e.start < 0 || e.end < e.start || e.end > length) {
      // Edits are numbered from one in the messages.
      return fmt::format("Edit {} covers {}..{}, outside the text's 0..{}.", i + 1, e.start, e.end, length);
    }
    if (e.start < previous_end) {
      return fmt::format("Edit {} starts at {}, before the previous edit ends at {}.", i + 1, e.start,
                         previous_end);
    }
    if (e.text.find(U'\0') != std::u32string::npos) {
      return fmt::format("Edit {} holds a NUL character.", i + 1);
    }
    previous_end = e.end;
  }
  return std::nullopt;
}

std::optional<std::u32string> apply_edits(std::u32string_view text, const std::vector<Edit>& edits) {
  if (edits_problem(length_of(text), edits)) return std::nullopt;
  Offset out_length = length_of(text);
  // The exact length is reserved up front. For example, a 10-character text with 3..5 replaced by
  // "abc" gives 10 + 3 - 2 = 11.
  for (const Edit& e : edits) out_length += length_of(e.text) - (e.end - e.start);
  std::u32string out;
  out.reserve(static_cast<std::size_t>(out_length));
  Offset copied_to = 0;
  for (const Edit& e : edits) {
    // The untouched stretch between the previous edit's end and this edit's start is copied first,
    // then the replacement.
    out.append(slice(text, {copied_to, e.start}));
    out.append(e.text);
    copied_to = e.end;
  }
  out.append(slice(text, {copied_to, length_of(text)}));
  return out;
}

Offset shift_offset(const std::vector<Edit>& edits, Offset pos) {
  Offset delta = 0;
  for (const Edit& e : edits) {
    // Example, with the edit {2, 4, "xyz"}: pos 6 is past the edit, so delta is 3 - 2 = 1 and pos
    // maps to 7. Pos 3 is inside the span, so it maps to 2 + 0 + 3 = 5.
    if (e.end <= pos) {
      delta += length_of(e.text) - (e.end - e.start);
    } else if (e.start < pos) {
      return e.start + delta + length_of(e.text);
    } else {
      break;  // ascending: every later edit starts at or after this one's end, past pos
    }
  }
  return pos + delta;
}

// --- Lines ----------------------------------------------------------------------------------------------------

std::vector<Offset> line_starts(std::u32string_view text) {
  // The 0 entry means even an empty text has one line.
  std::vector<Offset> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == U'\n') starts.push_back(static_cast<Offset>(i + 1));
  }
  return starts;
}

std::size_t line_idx_at(const std::vector<Offset>& starts, Offset pos) {
  auto it = std::upper_bound(starts.begin(), starts.end(), pos);
  return it == starts.begin() ? 0 : static_cast<std::size_t>(it - starts.begin() - 1);
}

Span line_span(std::u32string_view text, const std::vector<Offset>& starts, std::size_t idx) {
  if (idx >= starts.size()) return {length_of(text), length_of(text)};
  Offset start = starts[idx];
  // The end stops before the line feed, which sits at the next line's start minus one.
  Offset end = idx + 1 < starts.size() ? starts[idx + 1] - 1 : length_of(text);
  return {start, end};
}

SelectionLines selection_lines(std::u32string_view text, Offset sel_start, Offset sel_end) {
  Offset lo = std::clamp<Offset>(std::min(sel_start, sel_end), 0, length_of(text));
  Offset hi = std::clamp<Offset>(std::max(sel_start, sel_end), 0, length_of(text));
  SelectionLines lines;
  lines.starts = line_starts(text);
  lines.start_line = line_idx_at(lines.starts, lo);
  lines.end_line = line_idx_at(lines.starts, hi);
  if (lo < hi && lines.end_line > lines.start_line && lines.starts[lines.end_line] == hi) --lines.end_line;
  return lines;
}

// --- Typing and line commands ---------------------------------------------------------------------------------

std::optional<EditOp> smart_enter(const Snapshot& snap, SmartEnterOptions options) {
  Span sel = selection_of(snap);
  // Without a selection, the caret stands in as an empty selection.
  Offset pos = has_selection(snap) ? sel.start : clamp_to(snap.text, snap.caret);
  if (!has_selection(snap)) sel = {pos, pos};

  // The text as it will be once the selection is gone; only built when there is a selection.
  std::u32string without_selection;
  std::u32string_view text = snap.text;
  // Indentation is worked out against the text with the selection removed. pos is sel.start, so it
  // keeps its meaning there.
  if (sel.start < sel.end) {
    without_selection.reserve(snap.text.size() - static_cast<std::size_t>(sel.end - sel.start));
    without_selection.append(slice(snap.text, {0, sel.start}));
    without_selection.append(slice(snap.text, {sel.end, length_of(snap.text)}));
    text = without_selection;
  }

  Offset line_start = pos;
  while (line_start > 0 && text[static_cast<std::size_t>(line_start - 1)] != U'\n') --line_start;
  Offset base_end = line_start;
  while (base_end < pos && text[static_cast<std::size_t>(base_end)] == U' ') ++base_end;
  std::u32string base(static_cast<std::size_t>(base_end - line_start), U' ');

  char32_t before = at(text, pos - 1);
  std::u32string insert;
  Offset caret;
  // Example: "  (|)" gives the insert "\n    " with the caret after it, then "\n  ", so the closer
  // drops to its own line under the base indent. A quote is excluded because its partner is
  // itself.
  if (options.between_pair && before != U'"' && partner_of(before) != U'\0' && at(text, pos) == partner_of(before)) {
    insert = U"\n";
    insert += base;
    insert += U"  ";
    caret = sel.start + length_of(insert);
    insert += U"\n";
    insert += base;
  } else {
    insert = U"\n";
    insert += compute_smart_indent(text, pos);
    caret = sel.start + length_of(insert);
  }
  // The edit covers the original selection in snap.text, not the trimmed copy, so the selected
  // text is replaced.
  return EditOp{{Edit{sel.start, sel.end, std::move(insert)}}, caret, std::nullopt};
}

std::optional<EditOp> indent(const Snapshot& snap) {
  if (!has_selection(snap)) {
    Offset caret = clamp_to(snap.text, snap.caret);
    // Without a selection, two spaces go in at the caret and the caret moves past them.
    return EditOp{{Edit{caret, caret, U"  "}}, caret + 2, std::nullopt};
  }
  SelectionLines lines = spanned_lines(snap);
  std::vector<Edit> edits;
  for (std::size_t i = lines.start_line; i <= lines.end_line; ++i) {
    // Each insertion sits at a line start. Because these insertions are empty, shift_offset moves
    // a selection end at a line start past the new spaces.
    edits.push_back({lines.starts[i], lines.starts[i], U"  "});
  }
  return line_command_result(snap, std::move(edits));
}

std::optional<EditOp> unindent(const Snapshot& snap) {
  SelectionLines lines = spanned_lines(snap);
  std::vector<Edit> edits;
  for (std::size_t i = lines.start_line; i <= lines.end_line; ++i) {
    Span line = line_span(snap.text, lines.starts, i);
    Offset cut = line.start;
    if (at(snap.text, cut) == U' ') {
      while (cut < line.end && cut - line.start < 2 && at(snap.text, cut) == U' ') ++cut;
    } else if (at(snap.text, cut) == U'\t') {
      ++cut;
    }
    if (cut > line.start) edits.push_back({line.start, cut, U""});
  }
  // When no spanned line starts with a space or a tab, there is nothing to do.
  if (edits.empty()) return std::nullopt;
  return line_command_result(snap, std::move(edits));
}

std::optional<EditOp> toggle_comment(const Snapshot& snap) {
  SelectionLines lines = spanned_lines(snap);
  std::vector<Span> code_lines;
  for (std::size_t i = lines.start_line; i <= lines.end_line; ++i) {
    Span line = line_span(snap.text, lines.starts, i);
    // Blank lines are left out, both from the commented check and from the edits.
    if (!is_blank(slice(snap.text, line))) code_lines.push_back(line);
  }
  if (code_lines.empty()) return std::nullopt;

  auto marker_start = [&](Span line) {
    Offset p = line.start;
    while (p < line.end && at(snap.text, p) == U' ') ++p;
    return p;
  };
  // A single uncommented non-blank line makes the command comment every line. New markers go at
  // column 0, before any indentation.
  bool all_commented = std::all_of(code_lines.begin(), code_lines.end(),
                                   [&](Span line) { return at(snap.text, marker_start(line)) == U';'; });

  std::vector<Edit> edits;
  for (Span line : code_lines) {
    if (!all_commented) {
      edits.push_back({line.start, line.start, U"; "});
      continue;
    }
    Offset start = marker_start(line);
    Offset end = start;
    while (end < line.end && at(snap.text, end) == U';') ++end;
    // Uncommenting removes the whole run of semicolons and one following space after the indent: "
    // ;; foo" becomes "  foo".
    if (end < line.end && at(snap.text, end) == U' ') ++end;
    edits.push_back({start, end, U""});
  }

  EditOp op;
  // The caret is mapped even when there is a selection, unlike line_command_result, which puts it
  // at the selection's end.
  op.caret = shift_offset(edits, clamp_to(snap.text, snap.caret));
  if (has_selection(snap)) op.sel = shift_span(edits, selection_of(snap));
  op.edits = std::move(edits);
  return op;
}

std::optional<EditOp> insert_open(const Snapshot& snap, char32_t ch) {
  char32_t close = partner_of(ch);
  if (close == U'\0') return std::nullopt;
  Offset caret = clamp_to(snap.text, snap.caret);

  if (has_selection(snap)) {
    Span sel = selection_of(snap);
    std::u32string inner;
    for (char32_t c : slice(snap.text, sel)) {
      // Inside a new string a quote or backslash would end it or escape the next character.
      if (ch == U'"' && (c == U'"' || c == U'\\')) inner.push_back(U'\\');
      inner.push_back(c);
    }
    // The new selection covers the wrapped text after escaping. For example, a"b wrapped in quotes
    // becomes "a\"b", whose inner part is 4 characters, so the selection runs from start + 1 to
    // start + 5.
    Span inner_sel{sel.start + 1, sel.start + 1 + length_of(inner)};
    std::u32string replacement = ch + inner + close;
    return EditOp{{Edit{sel.start, sel.end, std::move(replacement)}}, inner_sel.end, inner_sel};
  }
  // Typing a quote just before a quote steps over it instead of inserting a new pair.
  if (ch == U'"' && at(snap.text, caret) == U'"') return EditOp{{}, caret + 1, std::nullopt};
  return EditOp{{Edit{caret, caret, std::u32string{ch, close}}}, caret + 1, std::nullopt};
}

std::optional<EditOp> insert_close(const Snapshot& snap, char32_t ch) {
  if (ch != U')' && ch != U']' && ch != U'}') return std::nullopt;
  if (has_selection(snap)) return std::nullopt;  // typing replaces the selection as usual
  Offset caret = clamp_to(snap.text, snap.caret);
  // When the closer at the caret differs, nothing applies, so normal typing inserts the character.
  if (at(snap.text, caret) != ch) return std::nullopt;
  return EditOp{{}, caret + 1, std::nullopt};
}

std::optional<EditOp> backspace_pair(const Snapshot& snap) {
  if (has_selection(snap)) return std::nullopt;  // Backspace deletes the selection as usual
  Offset caret = clamp_to(snap.text, snap.caret);
  if (caret == 0) return std::nullopt;
  char32_t open = at(snap.text, caret - 1);
  char32_t close = partner_of(open);
  // Example: "(|)" deletes both brackets and leaves the caret where "(" was. The same holds for an
  // empty string "".
  if (close == U'\0' || at(snap.text, caret) != close) return std::nullopt;
  return EditOp{{Edit{caret - 1, caret + 1, U""}}, caret - 1, std::nullopt};
}

std::optional<std::pair<Offset, Offset>> matching_bracket(const Snapshot& snap) {
  // The caret is not clamped here; an offset outside the text reads as NUL and gives nothing.
  Offset pos = snap.caret;
  char32_t c = at(snap.text, pos);
  if (c != U'(' && c != U')' && c != U'[' && c != U']' && c != U'{' && c != U'}') return std::nullopt;
  // The snapshot owns a copy of the text, never the shared object a cache could hold, so analyse it directly.
  Brackets brackets = compute_brackets(std::u32string_view(snap.text));
  auto it = brackets.matches.find(pos);
  // A bracket with no entry in the matches has no partner, so nothing is returned.
  if (it == brackets.matches.end()) return std::nullopt;
  return std::pair{pos, it->second};
}

bool is_valid_symbol_name(std::u32string_view name) {
  static constexpr std::u32string_view punctuation = U"-_.!$%&*+/<=>?#";
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char32_t c) {
    // Letters and numbers outside ASCII are accepted through the Unicode tables. Spaces, brackets,
    // quotes, ';', ':' and '@' are rejected.
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
           punctuation.find(c) != std::u32string_view::npos || text::unicode::is_letter(c) ||
           text::unicode::is_number(c);
  });
}

std::optional<EditOp> rename(const Snapshot& snap, std::u32string_view new_name) {
  std::u32string old_name;
  if (has_selection(snap)) {
    std::u32string_view selected = slice(snap.text, selection_of(snap));
    auto first = std::find_if(selected.begin(), selected.end(), [](char32_t c) { return !is_blank({&c, 1}); });
    auto last = std::find_if(selected.rbegin(), selected.rend(), [](char32_t c) { return !is_blank({&c, 1}); });
    // Blanks are trimmed from both ends of the selection; last.base() is one past the last
    // non-blank character. An all-blank selection leaves old_name empty, which then gives nothing.
    if (first != selected.end()) old_name.assign(first, last.base());
  } else if (auto hit = symbol_at_pos(std::u32string_view(snap.text), clamp_to(snap.text, snap.caret))) {
    old_name = hit->symbol;
  }
  if (old_name.empty() || is_blank(new_name) || !is_valid_symbol_name(new_name) || new_name == old_name) {
    return std::nullopt;
  }
  std::vector<Span> occurrences = find_symbol_occurrences(snap.text, old_name);
  if (occurrences.empty()) return std::nullopt;

  std::vector<Edit> edits;
  edits.reserve(occurrences.size());
  // shift_offset below reads these edits as ascending, so the caret and selection map correctly
  // only when the occurrences come in text order.
  for (Span s : occurrences) edits.push_back({s.start, s.end, std::u32string(new_name)});
  EditOp op;
  op.caret = shift_offset(edits, clamp_to(snap.text, snap.caret));
  if (has_selection(snap)) op.sel = shift_span(edits, selection_of(snap));
  op.edits = std::move(edits);
  return op;
}

}  // namespace orrery::text
