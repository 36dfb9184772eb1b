/*
 * Runs Parinfer over only the lines an edit touched and hands back its fix as one replacement.
 * adjust locates the edit with edit_span and widens it with region to whole top-level forms:
 * form_spans and widen when the brackets balance, boundary_lines and indentation_region when they
 * do not. It then converts both carets and the change to positions inside that region, runs the
 * chosen mode on the region's text, and maps the engine's text and cursor back to document
 * offsets. When the text before the edit may have been inconsistent, a Paren-mode probe first
 * tries to replay the edit on re-indented text. paren_stable reuses form_spans, and keeps a
 * Paren-mode result only where whitespace_alone accepts it; no state is kept between calls.
 */
#include "orrery/text/parinfer_edit.hpp"

#include <algorithm>
#include <vector>

#include "orrery/text/syntax.hpp"

namespace orrery::text::parinfer_edit {

namespace {

namespace pi = text::parinfer;

auto size_of(std::u32string_view s) { return static_cast<Offset>(s.size()); }

// A carriage return counts as space here, so a CRLF blank line never looks like a form starting at
// column 0.
bool is_hspace(char32_t c) { return c == U' ' || c == U'\t' || c == U'\r'; }

// One more than the number of line feeds, so an empty text still counts as one line.
int64_t count_lines(std::u32string_view s) { return static_cast<int64_t>(std::count(s.begin(), s.end(), U'\n')) + 1; }

// The top-level bracket forms as whole-line spans, forms sharing a line merged; nothing when a bracket is unmatched.
std::optional<std::vector<Span>> form_spans(std::u32string_view text) {
  // The brackets are computed on a copy of the text; a single unmatched bracket means top-level
  // forms cannot be trusted, and callers fall back to indentation instead.
  std::shared_ptr<const Brackets> brackets = compute_brackets_equal(make_text(std::u32string(text)));
  if (!brackets->unmatched.empty()) return std::nullopt;
  std::vector<Span> spans;
  for (const BracketToken& t : brackets->bracket_tokens) {
    // Only depth-0 openers begin top-level forms; closers and nested openers are skipped.
    if (t.kind != BracketKind::Open || t.depth != 0) continue;
    auto match = brackets->matches.find(t.start);
    if (match == brackets->matches.end()) continue;
    // From the start of the opener's line to the end of the closer's line, before any carriage
    // return.
    Span s{line_start(text, t.start), line_end(text, match->second)};
    // Bracket tokens come in text order, so spans arrive sorted; a form starting on or before the
    // line where the last span ended joins it, so `(a) (b)` on one line is one span.
    if (!spans.empty() && s.start <= spans.back().end) spans.back().end = std::max(spans.back().end, s.end);
    else spans.push_back(s);
  }
  return spans;
}

// Widens [start, end] over every span it overlaps, until nothing more overlaps.
Span widen(const std::vector<Span>& spans, Span range) {
  // Repeats until a full pass grows nothing. lower_bound needs the spans sorted and disjoint,
  // which form_spans guarantees.
  bool grew = true;
  while (grew) {
    grew = false;
    auto first = std::lower_bound(spans.begin(), spans.end(), range.start,
                                  [](const Span& s, Offset at) { return s.end < at; });
    for (auto it = first; it != spans.end() && it->start <= range.end; ++it) {
      // A span touching the range counts, because of start <= end; spans {[0,10], [12,20]} widen
      // [5,12] to [0,20].
      if (it->start < range.start || it->end > range.end) {
        range.start = std::min(range.start, it->start);
        range.end = std::max(range.end, it->end);
        grew = true;
      }
    }
  }
  return range;
}

// Line starts that begin a top-level form the way Parinfer reads unbalanced text: a character at column 0 that is
// not whitespace, a closing bracket or a comment, and not inside a string.
std::vector<Offset> boundary_lines(std::u32string_view text) {
  std::vector<Offset> out;
  bool in_str = false;
  bool in_comment = false;
  bool escaped = false;
  bool at_line_start = true;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // Column 0 is tested before the character updates the state, so a quote at column 0 is itself
    // a boundary and then opens a string. String state carries across lines, so lines inside a
    // multi-line string are never boundaries.
    if (at_line_start && !in_str) {
      if (!is_hspace(c) && c != U'\n' && !is_closer(c) && c != U';') out.push_back(static_cast<Offset>(i));
    }
    at_line_start = false;
    if (escaped) {
      escaped = false;
    } else if (c == U'\\' && !in_comment) {
      escaped = true;
    } else if (c == U'"' && !in_comment) {
      in_str = !in_str;
    } else if (c == U';' && !in_str) {
      in_comment = true;
    }
    // A line feed ends any comment and makes the next character the start of a line.
    if (c == U'\n') {
      in_comment = false;
      at_line_start = true;
    }
  }
  return out;
}

Span indentation_region(std::u32string_view text, Offset a, Offset b) {
  // The region starts at the last boundary on or before a's line, or at 0 when there is none.
  std::vector<Offset> bounds = boundary_lines(text);
  Offset a_line = line_start(text, a);
  Offset b_line = line_start(text, b);
  auto after_start = std::upper_bound(bounds.begin(), bounds.end(), a_line);
  Offset start = after_start == bounds.begin() ? 0 : *(after_start - 1);
  auto next = std::upper_bound(bounds.begin(), bounds.end(), b_line);
  // It ends at the end of the line just before the first boundary after b's line, or at the text's
  // end; the max keeps b's own line whole.
  Offset end = next == bounds.end() ? size_of(text) : line_end(text, *next - 1);
  return {start, std::max(end, line_end(text, b))};
}

// Leading spaces and tabs of the line starting at ls, as a column count in the text's characters.
Offset indent_width(std::u32string_view text, Offset ls) {
  Offset i = ls;
  while (i < size_of(text) && (text[static_cast<size_t>(i)] == U' ' || text[static_cast<size_t>(i)] == U'\t')) ++i;
  return i - ls;
}

// Whether Paren mode's text out re-indents some line of in (a tidy inside a line does not count).
bool indentation_changed(std::u32string_view in, std::u32string_view out) {
  size_t i = 0;
  size_t j = 0;
  // Walks both texts line by line in step; the <= lets the last line, with no line feed, be read.
  // It stops with false as soon as either text runs out of lines.
  while (i <= in.size() && j <= out.size()) {
    Offset wi = indent_width(in, static_cast<Offset>(i));
    Offset wj = indent_width(out, static_cast<Offset>(j));
    // A tab is two columns to the engine.
    auto columns = [](std::u32string_view s, size_t from, Offset n) {
      Offset cols = 0;
      for (Offset k = 0; k < n; ++k) cols += s[from + static_cast<size_t>(k)] == U'\t' ? 2 : 1;
      return cols;
    };
    // Indentation is compared in engine columns. A tab that Paren mode writes back as two spaces
    // is therefore no change.
    if (columns(in, i, wi) != columns(out, j, wj)) return true;
    size_t ni = in.find(U'\n', i);
    size_t nj = out.find(U'\n', j);
    if (ni == std::u32string_view::npos || nj == std::u32string_view::npos) return false;
    i = ni + 1;
    j = nj + 1;
  }
  return false;
}

struct EditSpan {
  // p is the length of the common head; old_end and new_end are where the changed part ends in the
  // previous and the new text.
  Offset p = 0;
  Offset old_end = 0;
  Offset new_end = 0;
};

// Where the edit is: its start capped at the caret (an edit ends where the caret is), then its common tail.
EditSpan edit_span(std::u32string_view prev, std::u32string_view text, Offset caret,
                   const std::optional<std::pair<Offset, Offset>>& bounds) {
  // Both head and tail must fit in the shorter text.
  Offset limit = std::min(size_of(prev), size_of(text));
  Offset p = 0;
  Offset s = 0;
  if (bounds) {
    // The untouched head and tail are common already; the trim below only extends them, as the diff would.
    p = std::clamp<Offset>(bounds->first, 0, limit);
    s = std::clamp<Offset>(bounds->second, 0, limit);
  }
  while (p < limit && prev[static_cast<size_t>(p)] == text[static_cast<size_t>(p)]) ++p;
  // For an ambiguous repeat, the caret decides. Typing a second 'a' after "a" in "aa" at caret 1
  // gives a head of 2 by the diff, which is cut back to 1, so the insert lands where the caret is.
  // A negative caret counts as 0.
  p = std::min(p, std::max<Offset>(caret, 0));
  // Keeps the tail from overlapping the head inside the shorter text.
  s = std::min(s, limit - p);
  while (s < limit - p && prev[prev.size() - 1 - static_cast<size_t>(s)] == text[text.size() - 1 - static_cast<size_t>(s)]) {
    ++s;
  }
  // Example: prev "(a b)", text "(a xb)", caret 4: the head stops at 3, the tail matches "b)" for
  // s = 2, giving {3, 3, 4}: "x" inserted at 3.
  return {p, size_of(prev) - s, size_of(text) - s};
}

pi::Result run_mode(Mode mode, std::u32string_view text, const pi::Options& options) {
  switch (mode) {
    case Mode::Paren: return pi::paren_mode(text, options);
    case Mode::Indent: return pi::indent_mode(text, options);
    case Mode::Smart: break;
  }
  return pi::smart_mode(text, options);
}

// Whether a is b with only whitespace moved: the same lines once spaces, tabs and carriage returns go, and between
// two adjacent non-bracket characters whitespace in both or in neither.
bool whitespace_alone(std::u32string_view a, std::u32string_view b) {
  // Line feeds are not whitespace here, so they must match in the same order as every other
  // character; the line count check also catches extra blank lines.
  if (count_lines(a) != count_lines(b)) return false;
  auto is_ws = [](char32_t c) { return c == U' ' || c == U'\t' || c == U'\r'; };
  // Walks the non-whitespace characters of both in step, noting whether whitespace preceded each.
  size_t i = 0;
  size_t j = 0;
  // Starting as a line feed, whitespace before the first character never counts as a gap.
  char32_t prev = U'\n';
  while (true) {
    bool gap_a = false;
    bool gap_b = false;
    while (i < a.size() && is_ws(a[i])) ++i, gap_a = true;
    while (j < b.size() && is_ws(b[j])) ++j, gap_b = true;
    // Both must end together; a difference in trailing whitespace is allowed.
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (a[i] != b[j]) return false;
    char32_t c = a[i];
    // A gap may appear or vanish only next to a bracket or a line feed. "(a b)" against "(ab)" is
    // false, because the two words would merge; "( a)" against "(a)" is true.
    if (gap_a != gap_b && prev != U'\n' && c != U'\n' && !is_opener(prev) && !is_closer(prev) && !is_opener(c) &&
        !is_closer(c)) {
      return false;
    }
    prev = c;
    ++i;
    ++j;
  }
}

}  // namespace

text::parinfer::LineCol line_col(std::u32string_view text, Offset offset) {
  return pi::offset_to_line_col(text, offset);
}

Offset offset(std::u32string_view text, text::parinfer::LineCol pos) { return pi::line_col_to_offset(text, pos); }

Offset line_start(std::u32string_view text, Offset offset) {
  // Looks back from the character before offset, so an offset on a line feed belongs to the line
  // that feed ends.
  auto at = static_cast<size_t>(std::clamp<Offset>(offset, 0, size_of(text)));
  size_t nl = at == 0 ? std::u32string_view::npos : text.rfind(U'\n', at - 1);
  return nl == std::u32string_view::npos ? 0 : static_cast<Offset>(nl + 1);
}

Offset line_end(std::u32string_view text, Offset offset) {
  auto at = static_cast<size_t>(std::clamp<Offset>(offset, 0, size_of(text)));
  size_t nl = text.find(U'\n', at);
  size_t end = nl == std::u32string_view::npos ? text.size() : nl;
  // Steps back over a carriage return only when one lies past offset, so the result is never
  // before the clamped offset.
  if (end > at && text[end - 1] == U'\r') --end;
  return static_cast<Offset>(end);
}

Span region(std::u32string_view text, Offset a, Offset b) {
  // The ends may come in either order, and each is clamped to the text.
  if (a > b) std::swap(a, b);
  a = std::clamp<Offset>(a, 0, size_of(text));
  b = std::clamp<Offset>(b, 0, size_of(text));
  // A caret between forms matches no span and keeps only its own line, since widen only grows the
  // range.
  if (std::optional<std::vector<Span>> spans = form_spans(text)) {
    return widen(*spans, {line_start(text, a), line_end(text, b)});
  }
  return indentation_region(text, a, b);
}

Offset remap_offset(std::u32string_view from, std::u32string_view to, Offset x) {
  return pi::line_col_to_offset(to, pi::offset_to_line_col(from, x));
}

std::u32string paren_stable(std::u32string_view text, std::optional<Offset> a, std::optional<Offset> b) {
  // A text with an unmatched bracket is returned unchanged.
  std::optional<std::vector<Span>> spans = form_spans(text);
  if (!spans) return std::u32string(text);
  Offset from = a.value_or(0);
  // With only a, the range is that one point; with neither, it is the whole text.
  Offset to = b.value_or(a ? *a : size_of(text));
  if (from > to) std::swap(from, to);
  std::u32string out;
  out.reserve(text.size());
  Offset copied = 0;
  for (const Span& s : *spans) {
    // Forms that only touch the range count.
    if (s.end < from || s.start > to) continue;
    std::u32string_view form = text.substr(static_cast<size_t>(s.start), static_cast<size_t>(s.end - s.start));
    // Each form is run alone, with default options.
    pi::Result r = pi::paren_mode(form);
    // A result is kept only if it succeeded, differs, and moved nothing but whitespace; any other
    // form stays exactly as written.
    if (!r.success || r.text == form || !whitespace_alone(form, r.text)) continue;
    // Spans are sorted and disjoint, so the output is built left to right: the unchanged text
    // since the last replaced form, then the new form.
    out.append(text.substr(static_cast<size_t>(copied), static_cast<size_t>(s.start - copied)));
    out += r.text;
    copied = s.end;
  }
  out.append(text.substr(static_cast<size_t>(copied)));
  return out;
}

Adjusted adjust(Mode mode, std::u32string_view prev_text, Offset prev_caret, std::u32string_view text, Offset caret,
                const AdjustOptions& options) {
  // The edit is found first; an identical text gives nothing to do.
  EditSpan e = edit_span(prev_text, text, caret, options.bounds);
  if (e.p == e.old_end && e.p == e.new_end && prev_text.size() == text.size()) return std::monostate{};

  // The region in the previous text. Removing whole lines leaves the line after them out of the edit.
  Offset range_end = e.old_end;
  // The edit starts at a line start, removes text ending in a line feed, and inserts nothing or
  // text ending in a line feed: whole lines went.
  bool whole_lines_removed = e.old_end > e.p && line_start(prev_text, e.p) == e.p &&
                             prev_text[static_cast<size_t>(e.old_end - 1)] == U'\n' &&
                             (e.new_end == e.p || text[static_cast<size_t>(e.new_end - 1)] == U'\n');
  // Ending the range on the last removed line, not on the feed, keeps region from taking in the
  // form on the line after.
  if (whole_lines_removed) range_end = e.old_end - 1;
  Span reg = region(prev_text, e.p, range_end);

  // Indenting a top-level line makes it part of the form above: the region starts there.
  std::u32string_view inserted = text.substr(static_cast<size_t>(e.p), static_cast<size_t>(e.new_end - e.p));
  std::u32string_view removed = prev_text.substr(static_cast<size_t>(e.p), static_cast<size_t>(e.old_end - e.p));
  Offset edit_ls = line_start(prev_text, e.p);
  // True when the edit starts within its line's leading spaces and tabs, or on the first character
  // after them.
  bool in_indentation = indent_width(prev_text, edit_ls) >= e.p - edit_ls;
  // Both the inserted and the removed text are spaces and tabs only, and something was inserted.
  bool indents = !inserted.empty() && std::all_of(inserted.begin(), inserted.end(), [](char32_t c) {
    return c == U' ' || c == U'\t';
  }) && std::all_of(removed.begin(), removed.end(), [](char32_t c) { return c == U' ' || c == U'\t'; });
  // Applies only when the edited line began the region itself, as a top-level line, and is not the
  // text's first line.
  if (indents && in_indentation && reg.start == edit_ls && edit_ls > 0) {
    Offset above = edit_ls - 1;  // the line feed ending the line above
    // Skips blank lines upward to the nearest line with content, stopping at the first line.
    while (above > 0 && is_blank(prev_text.substr(static_cast<size_t>(line_start(prev_text, above)),
                                                  static_cast<size_t>(line_end(prev_text, above) -
                                                                      line_start(prev_text, above))))) {
      Offset ls = line_start(prev_text, above);
      if (ls == 0) break;
      above = ls - 1;
    }
    // The region of that line's start is taken as a caret, and min keeps the region from starting
    // any later.
    reg.start = std::min(reg.start, region(prev_text, line_start(prev_text, above), line_start(prev_text, above)).start);
  }

  // The region's end in the new text is its old end shifted by the text's change in size, which
  // holds while the whole edit lies inside the region.
  Offset delta = size_of(text) - size_of(prev_text);
  std::u32string_view p_text = prev_text.substr(static_cast<size_t>(reg.start), static_cast<size_t>(reg.end - reg.start));
  Offset r_end = reg.end + delta;
  // A shifted end before the region's start or past the text means the edit is not inside the
  // region, and nothing is done.
  if (r_end < reg.start || r_end > size_of(text)) return std::monostate{};
  std::u32string_view r_text = text.substr(static_cast<size_t>(reg.start), static_cast<size_t>(r_end - reg.start));
  // Either version being over the limit is enough to leave the edit as typed.
  if (count_lines(p_text) > options.max_lines || count_lines(r_text) > options.max_lines) return TooLong{};

  pi::Options opts;
  // The caret counts as inside even at the region's end; both carets become line and column
  // relative to the region.
  bool caret_inside = caret >= reg.start && caret <= r_end;
  if (caret_inside) {
    pi::LineCol c = pi::offset_to_line_col(r_text, caret - reg.start);
    opts.cursor_line = c.line;
    opts.cursor_x = c.x;
  }
  // The previous caret is checked against the old region, and p_text, since it is a position
  // before the edit.
  if (prev_caret >= reg.start && prev_caret <= reg.end) {
    pi::LineCol c = pi::offset_to_line_col(p_text, prev_caret - reg.start);
    opts.prev_cursor_line = c.line;
    opts.prev_cursor_x = c.x;
  }
  // The change is expressed in the old region's coordinates, as Change requires.
  pi::LineCol at = pi::offset_to_line_col(p_text, e.p - reg.start);
  opts.changes.push_back({at.line, at.x, std::u32string(removed), std::u32string(inserted)});

  std::optional<pi::Result> result;
  // The probe runs only for Indent and Smart mode, and only when the caller has not vouched that
  // the form was already consistent.
  if (mode != Mode::Paren && !options.prev_consistent) {
    // A form whose indentation disagreed with its brackets before the edit gets its indentation fixed by the
    // edit, not its closers moved: the edit is carried over onto Paren mode's text where it can be.
    pi::Result probe = pi::paren_mode(p_text);
    if (probe.success && indentation_changed(p_text, probe.text)) {
      // Only an edit on one line is carried over.
      bool one_line = removed.find(U'\n') == std::u32string_view::npos &&
                      inserted.find(U'\n') == std::u32string_view::npos;
      // The edited line is read out of both the old region and the probe's text under the same
      // line number.
      Offset p_ls = pi::line_col_to_offset(p_text, {at.line, 0});
      std::u32string_view p_line = std::u32string_view(p_text).substr(static_cast<size_t>(p_ls));
      p_line = p_line.substr(0, std::min(p_line.find(U'\n'), p_line.size()));
      Offset q_ls = pi::line_col_to_offset(probe.text, {at.line, 0});
      std::u32string_view q_all(probe.text);
      std::u32string_view q_line = q_all.substr(static_cast<size_t>(q_ls));
      q_line = q_line.substr(0, std::min(q_line.find(U'\n'), q_line.size()));
      Offset p_indent = indent_width(p_line, 0);
      Offset q_indent = indent_width(q_line, 0);
      // dx is how far Paren mode moved that line's indentation, and qx is the edit's column after
      // the move.
      Offset dx = q_indent - p_indent;
      Offset qx = at.x + dx;
      // Carried only if the edit starts after the indentation, the code before it reads the same,
      // and the removed text is still found at qx. For example, "  (b x)" becoming "    (b x)"
      // with at.x 5 gives dx 2 and qx 7.
      bool carried = one_line && at.x >= p_indent && qx >= q_indent && qx <= size_of(q_line) &&
                     p_line.substr(static_cast<size_t>(p_indent), static_cast<size_t>(at.x - p_indent)) ==
                         q_line.substr(static_cast<size_t>(q_indent), static_cast<size_t>(qx - q_indent)) &&
                     q_line.substr(static_cast<size_t>(qx)).starts_with(removed);
      if (carried) {
        std::u32string q(probe.text);
        q.replace(static_cast<size_t>(q_ls + qx), removed.size(), inserted);
        pi::Options q_opts = opts;
        q_opts.changes = {{at.line, qx, std::u32string(removed), std::u32string(inserted)}};
        // The previous cursor described the old text, not the probe's, so it is dropped.
        q_opts.prev_cursor_line.reset();
        q_opts.prev_cursor_x.reset();
        // A caret on the edited line shifts with that line's indentation.
        if (q_opts.cursor_line && *q_opts.cursor_line == at.line && q_opts.cursor_x) *q_opts.cursor_x += dx;
        pi::Result r = run_mode(mode, q, q_opts);
        // An unhandled engine error is kept so it can be reported. Any other failure falls back to
        // running on the region as typed.
        if (r.success || (r.error && r.error->name == pi::ErrorName::Unhandled)) result = std::move(r);
      }
    }
  }
  if (!result) result = run_mode(mode, r_text, opts);

  if (!result->success) {
    // Only the engine's own failure is surfaced; a text the mode refuses, such as an unclosed
    // quote, is left as typed.
    if (result->error && result->error->name == pi::ErrorName::Unhandled) return EngineError{result->error->message};
    return std::monostate{};
  }
  if (result->text == r_text) return std::monostate{};
  EditOp op;
  // One edit replaces [reg.start, r_end) of the new text with the engine's text.
  op.edits.push_back(Edit{reg.start, r_end, result->text});
  if (caret_inside && result->cursor_line && result->cursor_x) {
    // The engine's cursor is relative to the region, so it is shifted by reg.start.
    op.caret = reg.start + pi::line_col_to_offset(result->text, {*result->cursor_line, *result->cursor_x});
  } else {
    // Without an engine cursor, a caret after the region moves by the region's change in length,
    // and one before it stays.
    op.caret = caret > r_end ? caret + size_of(result->text) - (r_end - reg.start) : caret;
  }
  return op;
}

}  // namespace orrery::text::parinfer_edit
