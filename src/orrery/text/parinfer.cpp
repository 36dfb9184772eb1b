/*
 * Runs the Parinfer algorithm over a UTF-32 text in Indent, Paren or Smart mode (Indent with the
 * smart flag). process builds an Engine, which splits the text into lines and feeds each character
 * through process_char. The first code character of a line is checked as indentation; then each
 * character updates the string, comment and escape state, the stack of open parens (indices into a
 * pooled vector of Openers) and the paren trail at the line's end. An edited line gets its own
 * copy, so untouched lines stay views into the input, and joined assembles the output. Errors and
 * Smart mode's hand-over are thrown as Stop, and a hand-over makes process rerun the text in Paren
 * mode. The free functions convert between offsets and line/column and reduce two texts to one
 * Change.
 */
#include "orrery/text/parinfer.hpp"

#include <algorithm>
#include <deque>
#include <array>
#include <exception>
#include <limits>

namespace orrery::text::parinfer {

namespace {

// "No value" for positions, lines and indents; never equal to a real one and far from overflowing.
constexpr int64_t NIL = std::numeric_limits<int64_t>::min() / 4;
// Reported in the public Paren fields (max child indent, closer line and column) in place of NIL.
constexpr int64_t PUBLIC_NIL = -999;

// Setting ch_ to EMPTY drops the character: commit_char then replaces the original with nothing.
constexpr std::u32string_view EMPTY = U"";
constexpr std::u32string_view SPACE = U" ";
// A tab in code is rewritten as two spaces, and is_whitespace counts this pair as whitespace.
constexpr std::u32string_view DOUBLE_SPACE = U"  ";
constexpr std::u32string_view NEWLINE = U"\n";

enum class Mode { Indent, Paren };

bool is_open_paren(char32_t c) { return c == U'(' || c == U'[' || c == U'{'; }
bool is_close_paren(char32_t c) { return c == U')' || c == U']' || c == U'}'; }
bool is_open_paren(std::u32string_view ch) { return ch.size() == 1 && is_open_paren(ch[0]); }
bool is_close_paren(std::u32string_view ch) { return ch.size() == 1 && is_close_paren(ch[0]); }

char32_t match_paren(char32_t c) {
  switch (c) {
    case U'(': return U')';
    case U'[': return U']';
    case U'{': return U'}';
    case U')': return U'(';
    case U']': return U'[';
    case U'}': return U'{';
    default: return 0;
  }
}

// The size of error_pos_, which is indexed by the ErrorName value.
constexpr size_t ERROR_COUNT = 8;

// One open paren: where it stands in the input and in the output, and the line's indentation delta
// when it was opened. Openers stay in the pool for the whole run, so the stack, the trails and the
// tree can refer to them by index.
struct Opener {
  int64_t input_line_no = 0;
  int64_t input_x = 0;
  int64_t line_no = 0;
  int64_t x = 0;
  char32_t ch = 0;
  int64_t indent_delta = 0;
  // Set in Paren mode by set_max_indent to the column of a child closed in a trail; correct_indent
  // caps later lines inside this opener at it.
  int64_t max_child_indent = NIL;
  // The column of the first argument after the opener's first word, found by track_arg_tab_stop
  // and reported in tab stops.
  int64_t arg_x = NIL;
  // The tree, kept only with return_parens.
  std::vector<int32_t> children;
  int64_t closer_line_no = NIL;
  int64_t closer_x = NIL;
  char32_t closer_ch = 0;
  int32_t closer_trail = -1;  // index into the remembered paren trails
};

// The run of closers after a line's last code character: columns start_x to end_x and the openers
// it closes, innermost first. The clamped fields keep the part left of the cursor that Indent mode
// must not move.
struct Trail {
  int64_t line_no = NIL;
  int64_t start_x = NIL;
  int64_t end_x = NIL;
  std::vector<int32_t> openers;
  int64_t clamped_start_x = NIL;
  int64_t clamped_end_x = NIL;
  std::vector<int32_t> clamped_openers;
};

// A cached error position in both output and input coordinates; set false means none is cached.
struct ErrorPos {
  bool set = false;
  int64_t line_no = 0;
  int64_t x = 0;
  int64_t input_line_no = 0;
  int64_t input_x = 0;
};

// Where a change ends in the new text. handle_change_delta adds delta to the line's indentation
// delta when processing reaches that input position.
struct LookupChange {
  int64_t lookup_line_no = 0;
  int64_t lookup_x = 0;
  int64_t delta = 0;  // new end x - old end x
};

// Thrown to stop processing: a Parinfer error, or Smart mode's hand-over to Paren mode.
struct Stop {
  // Failure carries an Error. LeadingCloseParen and ReleaseCursorHold are Smart mode's hand-over
  // to Paren mode and carry none.
  enum Kind { Failure, LeadingCloseParen, ReleaseCursorHold } kind;
  Error error;
};

// An output line: the input line until something edits it, then a copy of its own.
// A line of the output: the input's line until an edit gives it text of its own (kept apart, so the line table
// stays small and a whole file's worth of lines needs no large allocation).
struct Line {
  // While own is -1 the line is just src, a view into the input.
  std::u32string_view src;
  int32_t own = -1;  // index into the engine's edited texts
};

// crlf chooses "\r\n" as the separator when joined rebuilds the text.
struct TextLines {
  std::vector<std::u32string_view> lines;
  bool crlf = false;
};

// Lines split on LF or CRLF (a CR before a line feed ends the line); the line ending used when joining is CRLF
// as soon as the text holds a CR anywhere.
TextLines split_lines(std::u32string_view text) {
  TextLines out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c == U'\r') out.crlf = true;
    if (c == U'\n') {
      // A CR right before the LF is left out of the line: "a\r\nb" gives "a" and "b". A lone CR
      // stays in its line but still turns on crlf.
      size_t end = (i > start && text[i - 1] == U'\r') ? i - 1 : i;
      out.lines.push_back(text.substr(start, end - start));
      start = i + 1;
    }
  }
  // The part after the last LF is always pushed, so "a\n" gives "a" and an empty line, and empty
  // text gives one empty line.
  out.lines.push_back(text.substr(start));
  return out;
}

// "" counts as 1 line and "a\nb" as 2, matching how split_lines counts.
size_t count_lines(std::u32string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), U'\n')) + 1; }

// Length of the last line of s (split on CR? LF).
int64_t last_line_length(std::u32string_view s) {
  size_t nl = s.rfind(U'\n');
  // For "ab\ncd" the result is 2; with no LF it is the whole length.
  return static_cast<int64_t>(nl == std::u32string_view::npos ? s.size() : s.size() - nl - 1);
}

// The openers' storage of the last run on this thread, kept for the next one: a whole file's openers take
// megabytes, and fresh pages for them each run cost more than the run itself. Kept only up to a bound.
std::vector<Opener>& spare_pool() {
  // Each thread has its own spare: an Engine swaps it in when constructed and may hand its storage
  // back when destroyed.
  static thread_local std::vector<Opener> spare;
  return spare;
}
constexpr size_t SPARE_POOL_MAX = 1 << 15;

class Engine {
 public:
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() {
    pool_.clear();
    // The storage is cleared first, so only capacity is kept, and only when it fits SPARE_POOL_MAX
    // and beats the spare already held.
    if (pool_.capacity() <= SPARE_POOL_MAX && pool_.capacity() > spare_pool().capacity()) spare_pool().swap(pool_);
  }

  Engine(std::u32string_view text, const Options& options, Mode mode, bool smart)
      : text_(text), options_(options), mode_(mode), smart_(smart) {
    // The thread's spare is left empty while this engine lives, so a second engine on the thread
    // (process's Paren rerun) starts with fresh storage.
    pool_.swap(spare_pool());
    TextLines split = split_lines(text);
    input_lines_ = std::move(split.lines);
    crlf_ = split.crlf;
    lines_.reserve(input_lines_.size());
    // The original cursor is kept apart for a failed run without partial_result, which reports the
    // cursor as given.
    if (options.cursor_x) cursor_x_ = orig_cursor_x_ = *options.cursor_x;
    if (options.cursor_line) cursor_line_ = orig_cursor_line_ = *options.cursor_line;
    if (options.prev_cursor_x) prev_cursor_x_ = *options.prev_cursor_x;
    if (options.prev_cursor_line) prev_cursor_line_ = *options.prev_cursor_line;
    if (options.selection_start_line) selection_start_line_ = *options.selection_start_line;
    for (const Change& c : options.changes) {
      // Keyed on where the change ends in the new text; a later change at the same place replaces an earlier one.
      size_t new_lines = count_lines(c.new_text);
      size_t old_lines = count_lines(c.old_text);
      // A one-line text ends at c.x plus its length; a multi-line one ends at its last line's
      // length. Replacing "ab" with "abcd" at column 4 gives old end 6, new end 8, delta 2, keyed
      // at column 8.
      int64_t old_end_x = (old_lines == 1 ? c.x : 0) + last_line_length(c.old_text);
      int64_t new_end_x = (new_lines == 1 ? c.x : 0) + last_line_length(c.new_text);
      LookupChange lc{c.line_no + static_cast<int64_t>(new_lines) - 1, new_end_x, new_end_x - old_end_x};
      auto same = std::find_if(changes_.begin(), changes_.end(), [&](const LookupChange& o) {
        return o.lookup_line_no == lc.lookup_line_no && o.lookup_x == lc.lookup_x;
      });
      if (same != changes_.end()) *same = lc;
      else changes_.push_back(lc);
    }
    // handle_change_delta applies changes only in Smart or Paren mode; this flag lets process_line
    // skip the lookup for the other mode.
    change_deltas_ = !changes_.empty() && (smart_ || mode_ == Mode::Paren);
    // ASCII characters that can never take process_line's fast path. Comment characters from 128
    // up are found by is_plain searching comment_chars instead.
    for (char32_t c : std::u32string_view(U"()[]{}\"\\\t\n")) special_[c] = true;
    for (char32_t c : options.comment_chars) {
      if (c < 128) special_[c] = true;
    }
    partial_result_ = options.partial_result;
    force_balance_ = options.force_balance;
    return_parens_ = options.return_parens;
  }

  // Runs the mode; false when Smart mode hands the text over to Paren mode.
  Stop::Kind run() {
    // Failure is returned both after success and after a real failure, and success_ tells them
    // apart. Any other kind means Smart mode handed the text over.
    try {
      for (size_t i = 0; i < input_lines_.size(); ++i) {
        input_line_no_ = static_cast<int64_t>(i);
        process_line(i);
      }
      finalize();
    } catch (const Stop& s) {
      // A hand-over leaves success_ false and no error, because process discards this engine.
      if (s.kind != Stop::Failure) return s.kind;
      success_ = false;
      error_ = s.error;
    }
    return Stop::Failure;
  }

  Result public_result() const {
    Result r;
    // Turns the internal NIL into an empty optional.
    auto opt = [](int64_t v) { return v == NIL ? std::optional<int64_t>() : std::optional<int64_t>(v); };
    if (success_) {
      r.success = true;
      r.text = joined();
      r.cursor_x = opt(cursor_x_);
      r.cursor_line = opt(cursor_line_);
      r.tab_stops = tab_stops_;
      r.paren_trails = paren_trails_;
      if (return_parens_) r.parens = parens_tree();
    } else {
      r.success = false;
      // Without partial_result a failure returns the input text and the cursor as given, with no
      // trails.
      r.text = partial_result_ ? joined() : std::u32string(text_);
      r.cursor_x = opt(partial_result_ ? cursor_x_ : orig_cursor_x_);
      r.cursor_line = opt(partial_result_ ? cursor_line_ : orig_cursor_line_);
      if (partial_result_) r.paren_trails = paren_trails_;
      r.error = error_;
      if (partial_result_ && return_parens_) r.parens = parens_tree();
    }
    return r;
  }

 private:
  std::u32string_view text_;
  const Options& options_;
  Mode mode_;
  bool smart_;
  bool crlf_ = false;

  int64_t orig_cursor_x_ = NIL;
  int64_t orig_cursor_line_ = NIL;
  std::vector<std::u32string_view> input_lines_;
  int64_t input_line_no_ = -1;
  int64_t input_x_ = -1;

  std::vector<Line> lines_;
  std::deque<std::u32string> owned_;  // the texts of edited lines (a deque: adding one never moves the others)
  // Reads a line's current text, edited or not.
  std::u32string_view view(const Line& l) const {
    return l.own < 0 ? l.src : std::u32string_view(owned_[static_cast<size_t>(l.own)]);
  }
  int64_t line_no_ = -1;
  // The character being processed; handling may change it to EMPTY or DOUBLE_SPACE before
  // commit_char writes it.
  std::u32string_view ch_ = EMPTY;
  int64_t x_ = 0;
  // The column of the current line's first code character once it is found, NIL until then.
  int64_t indent_x_ = NIL;

  std::vector<Opener> pool_;
  std::vector<int32_t> paren_stack_;
  std::vector<int32_t> top_parens_;
  std::vector<TabStop> tab_stops_;
  Trail trail_;
  std::vector<ParenTrail> paren_trails_;
  bool return_parens_ = false;

  int64_t cursor_x_ = NIL;
  int64_t cursor_line_ = NIL;
  int64_t prev_cursor_x_ = NIL;
  int64_t prev_cursor_line_ = NIL;
  int64_t selection_start_line_ = NIL;
  std::vector<LookupChange> changes_;
  bool change_deltas_ = false;  // whether changes shift indentation in this mode
  std::array<bool, 128> special_{};

  bool in_code_ = true;
  bool escaping_ = false;
  bool escaped_ = false;
  bool in_str_ = false;
  bool in_comment_ = false;
  int64_t comment_x_ = NIL;
  bool quote_danger_ = false;
  bool tracking_indent_ = false;
  bool skip_char_ = false;
  bool success_ = false;
  bool partial_result_ = false;
  bool force_balance_ = false;
  int64_t max_indent_ = NIL;
  int64_t indent_delta_ = 0;
  // Space runs from an opener until whitespace in code, and Arg from then until the next
  // non-whitespace character, whose column becomes the opener's arg_x.
  enum class ArgTrack { None, Space, Arg } tracking_arg_tab_stop_ = ArgTrack::None;
  Error error_;
  std::array<ErrorPos, ERROR_COUNT> error_pos_{};

  // --- Errors -----------------------------------------------------------------------------------------------

  ErrorPos& cache_error_pos(ErrorName name) {
    // Overwrites any earlier cache with the current positions; the reference lets a caller replace
    // the input coordinates, as on_unmatched_close_paren does.
    ErrorPos& e = error_pos_[static_cast<size_t>(name)];
    e = {true, line_no_, x_, input_line_no_, input_x_};
    return e;
  }

  const ErrorPos* cached(ErrorName name) const {
    const ErrorPos& e = error_pos_[static_cast<size_t>(name)];
    return e.set ? &e : nullptr;
  }

  void forget(ErrorName name) { error_pos_[static_cast<size_t>(name)].set = false; }

  // Positions are reported in the input's coordinates, or the output's with partial_result.
  int64_t err_line(const ErrorPos& e) const { return partial_result_ ? e.line_no : e.input_line_no; }
  int64_t err_x(const ErrorPos& e) const { return partial_result_ ? e.x : e.input_x; }
  int64_t opener_line(const Opener& o) const { return partial_result_ ? o.line_no : o.input_line_no; }
  int64_t opener_x(const Opener& o) const { return partial_result_ ? o.x : o.input_x; }

  Stop error(ErrorName name) const {
    Error e;
    e.name = name;
    e.message = std::string(error_message(name));
    const ErrorPos* cache = cached(name);
    // A cached position wins; otherwise the error points at the character being processed.
    e.line_no = cache ? err_line(*cache) : (partial_result_ ? line_no_ : input_line_no_);
    e.x = cache ? err_x(*cache) : (partial_result_ ? x_ : input_x_);
    const Opener* opener = peek_stack(0);
    // An unmatched closer also reports an open paren: the cached one, else the innermost opener
    // still open.
    if (name == ErrorName::UnmatchedCloseParen) {
      const ErrorPos* open_cache = cached(ErrorName::UnmatchedOpenParen);
      if (open_cache || opener) {
        e.extra = ErrorExtra{ErrorName::UnmatchedOpenParen, open_cache ? err_line(*open_cache) : opener_line(*opener),
                             open_cache ? err_x(*open_cache) : opener_x(*opener)};
      }
    } else if (name == ErrorName::UnclosedParen && opener) {
      // An unclosed paren points at the innermost opener still on the stack.
      e.line_no = opener_line(*opener);
      e.x = opener_x(*opener);
    }
    return Stop{Stop::Failure, std::move(e)};
  }

  // --- Lines ------------------------------------------------------------------------------------------------

  Line& line_at(int64_t line_no) {
    // Any line number outside the lines added so far stops the run with an Unhandled error.
    if (line_no < 0 || line_no >= static_cast<int64_t>(lines_.size())) {
      // Only a change option that does not describe the text leads here.
      throw Stop{Stop::Failure, Error{ErrorName::Unhandled, std::string(error_message(ErrorName::Unhandled)),
                                      line_no_, x_, std::nullopt}};
    }
    return lines_[static_cast<size_t>(line_no)];
  }

  bool cursor_affected(int64_t start, int64_t end) const {
    // A cursor at or after the replaced range's end shifts. At a pure insertion point it shifts
    // only at column 0, so indentation inserted at column 0 pushes the cursor right with the text.
    if (cursor_x_ == start && cursor_x_ == end) return cursor_x_ == 0;
    return cursor_x_ >= end;
  }

  void replace_within_line(int64_t line_no, int64_t start, int64_t end, std::u32string_view replace) {
    Line& line = line_at(line_no);
    // Copy on first write: the line's input view becomes its own string.
    if (line.own < 0) {
      line.own = static_cast<int32_t>(owned_.size());
      owned_.emplace_back(line.src);
    }
    std::u32string& own = owned_[static_cast<size_t>(line.own)];
    auto len = static_cast<int64_t>(own.size());
    // The replaced range is clamped to the line, while dx is computed from the range as asked.
    int64_t s = std::clamp<int64_t>(start, 0, len);
    int64_t e = std::clamp<int64_t>(end, 0, len);
    if (e < s) std::swap(s, e);
    own.replace(static_cast<size_t>(s), static_cast<size_t>(e - s), replace);
    int64_t dx = static_cast<int64_t>(replace.size()) - (end - start);
    // Only a cursor on the edited line moves.
    if (dx != 0 && cursor_line_ == line_no && cursor_x_ != NIL && cursor_affected(start, end)) cursor_x_ += dx;
  }

  void insert_within_line(int64_t line_no, int64_t at, std::u32string_view insert) {
    replace_within_line(line_no, at, at, insert);
  }

  std::u32string joined() const {
    size_t total = 0;
    // Two extra per line leave room for a CRLF separator.
    for (const Line& l : lines_) total += view(l).size() + 2;
    std::u32string out;
    out.reserve(total);
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (i > 0) out += crlf_ ? std::u32string_view(U"\r\n") : NEWLINE;
      out += view(lines_[i]);
    }
    return out;
  }

  void init_line() {
    x_ = 0;
    ++line_no_;
    indent_x_ = NIL;
    comment_x_ = NIL;
    indent_delta_ = 0;
    // These errors only matter within one line. Indentation is tracked only outside a string,
    // because a string running onto the line gives it no indentation.
    forget(ErrorName::UnmatchedCloseParen);
    forget(ErrorName::UnmatchedOpenParen);
    forget(ErrorName::LeadingCloseParen);
    tracking_arg_tab_stop_ = ArgTrack::None;
    tracking_indent_ = !in_str_;
  }

  void commit_char(std::u32string_view orig) {
    if (orig.size() != ch_.size() || orig != ch_) {
      replace_within_line(line_no_, x_, x_ + static_cast<int64_t>(orig.size()), ch_);
      // The published algorithm takes both lengths off the line's delta when it rewrites a character: a removed
      // closer shifts what follows one column left, and a tab widened to two spaces counts three. Odd for tabs,
      // but it is what every Parinfer agrees on, so indentation after a tab matches other editors'.
      indent_delta_ -= static_cast<int64_t>(orig.size()) + static_cast<int64_t>(ch_.size());
    }
    // x_ advances by the written width, so it counts output columns: two for a widened tab, none
    // for a dropped closer.
    x_ += static_cast<int64_t>(ch_.size());
  }

  // --- Questions --------------------------------------------------------------------------------------------

  Opener* peek_stack(size_t from_back) {
    // Counts from the top of the stack; past the bottom the result is null.
    return from_back < paren_stack_.size() ? &pool_[static_cast<size_t>(paren_stack_[paren_stack_.size() - 1 - from_back])]
                                           : nullptr;
  }
  const Opener* peek_stack(size_t from_back) const {
    return from_back < paren_stack_.size() ? &pool_[static_cast<size_t>(paren_stack_[paren_stack_.size() - 1 - from_back])]
                                           : nullptr;
  }

  bool is_valid_close_paren(std::u32string_view ch) const {
    const Opener* top = peek_stack(0);
    return top && ch.size() == 1 && top->ch == match_paren(ch[0]);
  }

  // An escaped space is not whitespace.
  bool is_whitespace() const { return !escaped_ && (ch_ == SPACE || ch_ == DOUBLE_SPACE); }

  bool is_comment_char(std::u32string_view ch) const {
    return ch.size() == 1 && options_.comment_chars.find(ch[0]) != std::u32string::npos;
  }

  // Whether this character can be the last code character of a list.
  bool is_closable() const {
    // A closable character starts a new trail after itself; whitespace, closers and characters in
    // strings or comments never do.
    bool closer = is_close_paren(ch_) && !escaped_;
    return in_code_ && !is_whitespace() && !ch_.empty() && !closer;
  }

  // --- Smart mode's cursor hold -----------------------------------------------------------------------------

  bool check_cursor_holding() {
    // Called only from on_matched_close_paren while the opener is still on the stack. The hold
    // area runs from one past the parent's column to the opener's column on the opener's line.
    const Opener* opener = peek_stack(0);
    const Opener* parent = peek_stack(1);
    int64_t hold_min_x = parent ? parent->x + 1 : 0;
    int64_t hold_max_x = opener->x;
    bool holding = cursor_line_ == opener->line_no && hold_min_x <= cursor_x_ && cursor_x_ <= hold_max_x;
    bool check_prev = changes_.empty() && prev_cursor_line_ != NIL;
    if (check_prev) {
      bool prev_holding =
          prev_cursor_line_ == opener->line_no && hold_min_x <= prev_cursor_x_ && prev_cursor_x_ <= hold_max_x;
      if (prev_holding && !holding) throw Stop{Stop::ReleaseCursorHold, {}};
    }
    return holding;
  }

  // Advances the Space/Arg tracking; called only while tracking is on.
  void track_arg_tab_stop() {
    if (tracking_arg_tab_stop_ == ArgTrack::Space) {
      if (in_code_ && is_whitespace()) tracking_arg_tab_stop_ = ArgTrack::Arg;
    } else if (tracking_arg_tab_stop_ == ArgTrack::Arg) {
      if (!is_whitespace()) {
        peek_stack(0)->arg_x = x_;
        tracking_arg_tab_stop_ = ArgTrack::None;
      }
    }
  }

  // --- Characters -------------------------------------------------------------------------------------------

  void on_open_paren() {
    if (!in_code_) return;
    // The index is the pool size before the push; the pool only grows during a run, so the index
    // stays meaningful.
    auto idx = static_cast<int32_t>(pool_.size());
    Opener& o = pool_.emplace_back();
    o.input_line_no = input_line_no_;
    o.input_x = input_x_;
    o.line_no = line_no_;
    o.x = x_;
    o.ch = ch_[0];
    o.indent_delta = indent_delta_;
    if (return_parens_) {
      // The tree is recorded only with return_parens: a top-level opener becomes a root, any other
      // becomes a child of the enclosing opener.
      if (paren_stack_.empty()) top_parens_.push_back(idx);
      else pool_[static_cast<size_t>(paren_stack_.back())].children.push_back(idx);
    }
    paren_stack_.push_back(idx);
    tracking_arg_tab_stop_ = ArgTrack::Space;
  }

  void set_closer(Opener& o, int64_t line_no, int64_t x, char32_t ch) {
    o.closer_line_no = line_no;
    o.closer_x = x;
    o.closer_ch = ch;
  }

  void on_matched_close_paren() {
    int32_t idx = paren_stack_.back();
    if (return_parens_) set_closer(pool_[static_cast<size_t>(idx)], line_no_, x_, ch_[0]);
    // The trail grows over each matched closer.
    trail_.end_x = x_ + 1;
    trail_.openers.push_back(idx);
    // In Smart Indent mode a cursor holding this opener restarts the trail after the closer. The
    // closers so far become the clamped part, so Indent mode leaves them in place.
    if (mode_ == Mode::Indent && smart_ && check_cursor_holding()) {
      int64_t orig_start = trail_.start_x;
      int64_t orig_end = trail_.end_x;
      std::vector<int32_t> orig_openers;
      orig_openers.swap(trail_.openers);
      reset_paren_trail(line_no_, x_ + 1);
      trail_.clamped_start_x = orig_start;
      trail_.clamped_end_x = orig_end;
      trail_.clamped_openers.swap(orig_openers);
    }
    // Popped only after the hold check, which reads this opener as the stack top.
    paren_stack_.pop_back();
    tracking_arg_tab_stop_ = ArgTrack::None;
  }

  void on_unmatched_close_paren() {
    if (mode_ == Mode::Paren) {
      // In Paren mode an unmatched closer fails the run unless Smart mode finds it in a trail that
      // starts at the line's indentation, where it is dropped.
      bool in_leading_trail = trail_.line_no == line_no_ && trail_.start_x == indent_x_;
      bool can_remove = smart_ && in_leading_trail;
      if (!can_remove) throw error(ErrorName::UnmatchedCloseParen);
    } else if (!cached(ErrorName::UnmatchedCloseParen)) {
      // In Indent mode the first unmatched closer on a line is cached, with the innermost opener's
      // input position as the matching open paren. Every path that returns drops the closer.
      cache_error_pos(ErrorName::UnmatchedCloseParen);
      if (const Opener* opener = peek_stack(0)) {
        ErrorPos& e = cache_error_pos(ErrorName::UnmatchedOpenParen);
        e.input_line_no = opener->input_line_no;
        e.input_x = opener->input_x;
      }
    }
    ch_ = EMPTY;
  }

  void on_close_paren() {
    if (!in_code_) return;
    if (is_valid_close_paren(ch_)) on_matched_close_paren();
    else on_unmatched_close_paren();
  }

  void on_quote() {
    if (in_str_) {
      in_str_ = false;
    } else if (in_comment_) {
      // Each quote in a comment toggles the danger, so an odd count is still pending when the next
      // indentation or the end is reached.
      quote_danger_ = !quote_danger_;
      if (quote_danger_) cache_error_pos(ErrorName::QuoteDanger);
    } else {
      in_str_ = true;
      // Caching at the string's start lets finalize report an unclosed string where it opened.
      cache_error_pos(ErrorName::UnclosedQuote);
    }
  }

  void on_newline() {
    in_comment_ = false;
    ch_ = EMPTY;
  }

  void after_backslash() {
    escaping_ = false;
    escaped_ = true;
    if (ch_ == NEWLINE) {
      // A backslash ending a line of code is an error; inside a string or comment the line ends
      // normally.
      if (in_code_) throw error(ErrorName::EolBackslash);
      on_newline();
    }
  }

  void on_char() {
    std::u32string_view ch = ch_;
    escaped_ = false;
    // escaping_ was set by the previous backslash, so this character is taken literally.
    if (escaping_) {
      after_backslash();
    } else if (is_open_paren(ch)) {
      on_open_paren();
    } else if (is_close_paren(ch)) {
      on_close_paren();
    } else if (ch.size() == 1 && ch[0] == U'"') {
      on_quote();
    } else if (is_comment_char(ch)) {
      // A comment character inside a string or comment starts nothing.
      if (in_code_) {
        in_comment_ = true;
        comment_x_ = x_;
        tracking_arg_tab_stop_ = ArgTrack::None;
      }
    } else if (ch.size() == 1 && ch[0] == U'\\') {
      escaping_ = true;
    } else if (ch.size() == 1 && ch[0] == U'\t') {
      // Tabs in strings and comments are kept as they are.
      if (in_code_) ch_ = DOUBLE_SPACE;
    } else if (ch == NEWLINE) {
      on_newline();
    }
    // Recomputed after the character, so a string's closing quote already counts as code and
    // becomes closable.
    in_code_ = !in_comment_ && !in_str_;
    // Each closable character moves the trail's start after itself, so the trail only ever holds
    // what follows the last code character.
    if (is_closable()) reset_paren_trail(line_no_, x_ + static_cast<int64_t>(ch_.size()));
    if (tracking_arg_tab_stop_ != ArgTrack::None) track_arg_tab_stop();
  }

  // --- Cursor -----------------------------------------------------------------------------------------------

  static bool cursor_left_of(int64_t cx, int64_t cl, int64_t x, int64_t line_no) {
    // Both tests are false when either column is NIL or the cursor is on another line.
    return cl == line_no && x != NIL && cx != NIL && cx <= x;
  }
  static bool cursor_right_of(int64_t cx, int64_t cl, int64_t x, int64_t line_no) {
    return cl == line_no && x != NIL && cx != NIL && cx > x;
  }
  bool cursor_in_comment() const { return cursor_right_of(cursor_x_, cursor_line_, comment_x_, line_no_); }

  // Applies at most one change, at the input position where it ends.
  void handle_change_delta() {
    if (changes_.empty() || !(smart_ || mode_ == Mode::Paren)) return;
    for (const LookupChange& c : changes_) {
      if (c.lookup_line_no == input_line_no_ && c.lookup_x == input_x_) {
        indent_delta_ += c.delta;
        return;
      }
    }
  }

  // --- Paren trail ------------------------------------------------------------------------------------------

  void reset_paren_trail(int64_t line_no, int64_t x) {
    trail_.line_no = line_no;
    trail_.start_x = x;
    trail_.end_x = x;
    trail_.openers.clear();
    trail_.clamped_start_x = NIL;
    trail_.clamped_end_x = NIL;
    trail_.clamped_openers.clear();
  }

  // Indent mode: a cursor inside the trail keeps the closers left of it where they are.
  void clamp_paren_trail_to_cursor() {
    // Clamps when the cursor is right of the trail's start on this line and not in a comment. For
    // a trail "))" at columns 5 to 7 with the cursor at 6, one closer is counted left of the
    // cursor and kept, and the trail becomes 6 to 7.
    int64_t start_x = trail_.start_x;
    int64_t end_x = trail_.end_x;
    bool clamping = cursor_right_of(cursor_x_, cursor_line_, trail_.start_x, line_no_) && !cursor_in_comment();
    if (!clamping) return;
    int64_t new_start = std::max(start_x, cursor_x_);
    int64_t new_end = std::max(end_x, cursor_x_);
    std::u32string_view line = view(line_at(line_no_));
    size_t remove_count = 0;
    for (int64_t i = start_x; i < new_start; ++i) {
      if (i >= 0 && i < static_cast<int64_t>(line.size()) && is_close_paren(line[static_cast<size_t>(i)])) {
        ++remove_count;
      }
    }
    // The count is capped by the openers the trail actually holds.
    remove_count = std::min(remove_count, trail_.openers.size());
    trail_.clamped_openers.assign(trail_.openers.begin(), trail_.openers.begin() + static_cast<ptrdiff_t>(remove_count));
    trail_.openers.erase(trail_.openers.begin(), trail_.openers.begin() + static_cast<ptrdiff_t>(remove_count));
    trail_.start_x = new_start;
    trail_.end_x = new_end;
    trail_.clamped_start_x = start_x;
    trail_.clamped_end_x = end_x;
  }

  // Indent mode: the trail's openers go back on the stack, for the next line's indentation to close.
  void pop_paren_trail() {
    // Openers go back innermost last, so the innermost ends on top as before the trail closed
    // them.
    if (trail_.start_x == trail_.end_x) return;
    while (!trail_.openers.empty()) {
      paren_stack_.push_back(trail_.openers.back());
      trail_.openers.pop_back();
    }
  }

  // Which opener on the stack (counted from the top) is the parent of a line indented to indent_x. Smart mode
  // uses the openers' indentation deltas to keep structure when lines shift together.
  size_t parent_opener_index(int64_t indent_x) {
    // Returns how many openers above the parent the line's indentation closes; this equals the
    // stack size when no opener is a parent.
    size_t i = 0;
    for (; i < paren_stack_.size(); ++i) {
      Opener& opener = *peek_stack(i);
      bool curr_outside = opener.x < indent_x;
      // Where the line stood before its own shift.
      int64_t prev_indent_x = indent_x - indent_delta_;
      bool prev_outside = opener.x - opener.indent_delta < prev_indent_x;
      bool is_parent = false;
      if (prev_outside && curr_outside) {
        is_parent = true;
      } else if (!prev_outside && !curr_outside) {
        is_parent = false;
      } else if (prev_outside && !curr_outside) {
        // The line moved left of its opener: keep it inside when the line itself did not move (its opener
        // moved right); let it leave when the opener stayed.
        is_parent = indent_delta_ == 0;
      } else {
        // The line moved right of an opener it was outside of: adopt it unless the opener's next sibling
        // moved with it.
        const Opener* next = peek_stack(i + 1);
        if (next && next->indent_delta <= opener.indent_delta) {
          is_parent = indent_x + next->indent_delta > opener.x;
        } else if (next && next->indent_delta > opener.indent_delta) {
          is_parent = true;
        } else if (indent_delta_ > opener.indent_delta) {
          is_parent = true;
        }
        // A new parent: its delta belonged to its earlier children only.
        if (is_parent) opener.indent_delta = 0;
      }
      if (is_parent) break;
    }
    return i;
  }

  // Indent mode: the trail closes every opener the indentation of the line ends.
  void correct_paren_trail(int64_t indent_x) {
    // Pops the openers the indentation ends, innermost first, and rewrites the trail as their
    // closers. With "(" at 0 and "[" at 3 on the stack and a line indented 2, only "[" ends,
    // giving "]".
    size_t index = parent_opener_index(indent_x);
    std::u32string parens;
    for (size_t i = 0; i < index; ++i) {
      int32_t idx = paren_stack_.back();
      paren_stack_.pop_back();
      trail_.openers.push_back(idx);
      char32_t close = match_paren(pool_[static_cast<size_t>(idx)].ch);
      parens.push_back(close);
      if (return_parens_) {
        set_closer(pool_[static_cast<size_t>(idx)], trail_.line_no, trail_.start_x + static_cast<int64_t>(i), close);
      }
    }
    // With no trail line there is nowhere to write closers.
    if (trail_.line_no != NIL) {
      replace_within_line(trail_.line_no, trail_.start_x, trail_.end_x, parens);
      // The trail now spans exactly the closers written.
      trail_.end_x = trail_.start_x + static_cast<int64_t>(parens.size());
      remember_paren_trail();
    }
  }

  // Paren mode: the spaces inside a trail go.
  void clean_paren_trail() {
    int64_t start_x = trail_.start_x;
    int64_t end_x = trail_.end_x;
    // Only a non-empty trail on the current line is cleaned.
    if (start_x == end_x || line_no_ != trail_.line_no) return;
    std::u32string_view line = view(line_at(line_no_));
    std::u32string kept;
    int64_t spaces = 0;
    for (int64_t i = start_x; i < end_x; ++i) {
      char32_t c = (i >= 0 && i < static_cast<int64_t>(line.size())) ? line[static_cast<size_t>(i)] : 0;
      if (is_close_paren(c)) kept.push_back(c);
      else ++spaces;
    }
    if (spaces > 0) {
      replace_within_line(line_no_, start_x, end_x, kept);
      // Shrinks the trail by the spaces removed.
      trail_.end_x -= spaces;
    }
  }

  // Paren mode: a leading close-paren moves up to the end of the trail.
  void append_paren_trail() {
    // The leading closer itself is dropped by the caller; its opener's closer is written at the
    // end of the previous trail instead.
    int32_t idx = paren_stack_.back();
    paren_stack_.pop_back();
    char32_t close = match_paren(pool_[static_cast<size_t>(idx)].ch);
    if (return_parens_) set_closer(pool_[static_cast<size_t>(idx)], trail_.line_no, trail_.end_x, close);
    // Called after the pop, so the cap goes to the opener's parent, now on top.
    set_max_indent(&pool_[static_cast<size_t>(idx)]);
    std::u32string_view close_view(&close, 1);
    insert_within_line(trail_.line_no, trail_.end_x, close_view);
    ++trail_.end_x;
    trail_.openers.push_back(idx);
    update_remembered_paren_trail();
  }

  // A NIL line matches no real line, so no later step treats the trail as current.
  void invalidate_paren_trail() { trail_ = Trail{}; }

  void check_unmatched_outside_paren_trail() {
    const ErrorPos* cache = cached(ErrorName::UnmatchedCloseParen);
    // Unmatched closers that stand inside the trail are tolerated; one left of its start fails the
    // run.
    if (cache && cache->x < trail_.start_x) throw error(ErrorName::UnmatchedCloseParen);
  }

  void set_max_indent(const Opener* opener) {
    if (!opener) return;
    // With no parent the cap applies at top level.
    if (Opener* parent = peek_stack(0)) parent->max_child_indent = opener->x;
    else max_indent_ = opener->x;
  }

  void remember_paren_trail() {
    // Nothing is recorded for a trail without closers. A clamped trail reports its original start,
    // and its original end only when every closer was clamped.
    if (trail_.clamped_openers.empty() && trail_.openers.empty()) return;
    bool is_clamped = trail_.clamped_start_x != NIL;
    bool all_clamped = trail_.openers.empty();
    paren_trails_.push_back(ParenTrail{trail_.line_no, is_clamped ? trail_.clamped_start_x : trail_.start_x,
                                       all_clamped ? trail_.clamped_end_x : trail_.end_x});
    if (return_parens_) {
      // Links each closed opener to the trail that holds its closer.
      auto t = static_cast<int32_t>(paren_trails_.size() - 1);
      for (int32_t o : trail_.clamped_openers) pool_[static_cast<size_t>(o)].closer_trail = t;
      for (int32_t o : trail_.openers) pool_[static_cast<size_t>(o)].closer_trail = t;
    }
  }

  void update_remembered_paren_trail() {
    // A trail grown by append_paren_trail extends the last remembered trail when it is on the same
    // line; otherwise it is recorded anew.
    if (paren_trails_.empty() || paren_trails_.back().line_no != trail_.line_no) {
      remember_paren_trail();
      return;
    }
    paren_trails_.back().end_x = trail_.end_x;
    if (return_parens_ && !trail_.openers.empty()) {
      pool_[static_cast<size_t>(trail_.openers.back())].closer_trail = static_cast<int32_t>(paren_trails_.size() - 1);
    }
  }

  void finish_new_paren_trail() {
    // A string still open at the line's end means the line has no trail.
    if (in_str_) {
      invalidate_paren_trail();
    } else if (mode_ == Mode::Indent) {
      clamp_paren_trail_to_cursor();
      pop_paren_trail();
    } else {
      set_max_indent(trail_.openers.empty() ? nullptr : &pool_[static_cast<size_t>(trail_.openers.back())]);
      // The cursor's line keeps the spaces in its trail.
      if (line_no_ != cursor_line_) clean_paren_trail();
      remember_paren_trail();
    }
  }

  // --- Indentation ------------------------------------------------------------------------------------------

  void add_indent(int64_t delta) {
    // Replaces the indentation up to x_: x_ at 2 with delta 3 gives 5 spaces. A negative result
    // writes no spaces.
    int64_t orig = x_;
    int64_t indent = orig + delta;
    std::u32string spaces(static_cast<size_t>(std::max<int64_t>(indent, 0)), U' ');
    replace_within_line(line_no_, 0, orig, spaces);
    x_ = indent;
    indent_x_ = indent;
    indent_delta_ += delta;
  }

  // Smart mode does not add an opener's shift to a line the user already shifted by as much.
  bool should_add_opener_indent(const Opener& opener) const { return opener.indent_delta != indent_delta_; }

  // Paren mode keeps a line right of its opener and, when a cap is set, at most at the cap: with
  // an opener at column 4, a line at 2 moves to 5.
  void correct_indent() {
    int64_t orig = x_;
    int64_t indent = orig;
    int64_t min_indent = 0;
    int64_t max_indent = max_indent_;
    if (const Opener* opener = peek_stack(0)) {
      min_indent = opener->x + 1;
      max_indent = opener->max_child_indent;
      if (should_add_opener_indent(*opener)) indent += opener->indent_delta;
    }
    if (min_indent != NIL) indent = std::max(min_indent, indent);
    if (max_indent != NIL) indent = std::min(max_indent, indent);
    if (indent != orig) add_indent(indent - orig);
  }

  void on_indent() {
    // Marks the line's indentation point; later characters on the line are not checked as
    // indentation.
    indent_x_ = x_;
    tracking_indent_ = false;
    // A comment's odd quote fails the run at the next indentation point.
    if (quote_danger_) throw error(ErrorName::QuoteDanger);
    if (mode_ == Mode::Indent) {
      // Indent mode first closes what the indentation ends, then shifts the line by its parent's
      // delta.
      correct_paren_trail(x_);
      const Opener* opener = peek_stack(0);
      if (opener && should_add_opener_indent(*opener)) add_indent(opener->indent_delta);
    } else {
      correct_indent();
    }
  }

  void check_leading_close_paren() {
    // A cached leading closer fails the run only if the trail is still on this line at its end.
    if (cached(ErrorName::LeadingCloseParen) && trail_.line_no == line_no_) throw error(ErrorName::LeadingCloseParen);
  }

  void on_leading_close_paren() {
    if (mode_ == Mode::Indent) {
      // Indent mode always drops a leading closer. Without force_balance, Smart mode hands the
      // text to Paren mode, and plain Indent mode caches the error.
      if (!force_balance_) {
        if (smart_) throw Stop{Stop::LeadingCloseParen, {}};
        if (!cached(ErrorName::LeadingCloseParen)) cache_error_pos(ErrorName::LeadingCloseParen);
      }
      skip_char_ = true;
    } else {
      if (!is_valid_close_paren(ch_)) {
        if (smart_) skip_char_ = true;
        else throw error(ErrorName::UnmatchedCloseParen);
      } else if (cursor_left_of(cursor_x_, cursor_line_, x_, line_no_)) {
        // With the cursor left of the closer, the closer starts the line's indentation and a new
        // trail instead of moving up.
        reset_paren_trail(line_no_, x_);
        on_indent();
      } else {
        append_paren_trail();
        skip_char_ = true;
      }
    }
  }

  // A comment line shifts with its parent opener but is no indentation point.
  void on_comment_line() {
    // In Paren mode the trail's openers are pushed back for the parent search and removed
    // afterwards, so the stack is unchanged.
    size_t trail_len = trail_.openers.size();
    if (mode_ == Mode::Paren) {
      for (size_t j = 0; j < trail_len; ++j) paren_stack_.push_back(trail_.openers[trail_len - 1 - j]);
    }
    size_t i = parent_opener_index(x_);
    if (const Opener* opener = peek_stack(i)) {
      if (should_add_opener_indent(*opener)) add_indent(opener->indent_delta);
    }
    if (mode_ == Mode::Paren) paren_stack_.resize(paren_stack_.size() - trail_len);
  }

  void check_indent() {
    if (is_close_paren(ch_)) {
      on_leading_close_paren();
    } else if (is_comment_char(ch_)) {
      on_comment_line();
      tracking_indent_ = false;
    } else if (ch_ != NEWLINE && ch_ != SPACE && !(ch_.size() == 1 && ch_[0] == U'\t')) {
      // The line's first character that is not a space, tab or newline is its indentation point; a
      // blank line finds none.
      on_indent();
    }
  }

  TabStop make_tab_stop(const Opener& o) const {
    TabStop t{o.ch, o.x, o.line_no, std::nullopt};
    if (o.arg_x != NIL) t.arg_x = o.arg_x;
    return t;
  }

  void set_tab_stops() {
    // Stops are recorded once, at the start of the selection's or cursor's line, before its
    // characters. They run from the stack's bottom to its top, then in Paren mode from the
    // previous trail's outermost opener inward.
    int64_t tab_line = selection_start_line_ != NIL ? selection_start_line_ : cursor_line_;
    if (tab_line != line_no_) return;
    size_t first = tab_stops_.size();
    for (int32_t idx : paren_stack_) tab_stops_.push_back(make_tab_stop(pool_[static_cast<size_t>(idx)]));
    if (mode_ == Mode::Paren) {
      for (size_t i = trail_.openers.size(); i-- > 0;) {
        tab_stops_.push_back(make_tab_stop(pool_[static_cast<size_t>(trail_.openers[i])]));
      }
    }
    // An argument column right of the next stop is no stop.
    for (size_t i = std::max<size_t>(first, 1); i < tab_stops_.size(); ++i) {
      if (tab_stops_[i - 1].arg_x && *tab_stops_[i - 1].arg_x >= tab_stops_[i].x) tab_stops_[i - 1].arg_x.reset();
    }
  }

  // --- Driving ----------------------------------------------------------------------------------------------

  // Whether c can take the plain path: no bracket, quote, backslash, tab or comment character.
  bool is_plain(char32_t c) const {
    // Plain characters cannot change brackets, strings, escapes, tabs or comments.
    if (c < 128) return !special_[c];
    return options_.comment_chars.find(c) == std::u32string::npos;
  }

  void process_char(std::u32string_view ch) {
    // The original is kept so commit_char can tell whether handling rewrote the character.
    std::u32string_view orig = ch;
    ch_ = ch;
    skip_char_ = false;
    handle_change_delta();
    // Indentation is checked first, so a leading closer can be skipped before on_char sees it.
    if (tracking_indent_) check_indent();
    if (skip_char_) ch_ = EMPTY;
    else on_char();
    commit_char(orig);
  }

  void process_line(size_t i) {
    init_line();
    std::u32string_view input = input_lines_[i];
    lines_.push_back(Line{input, -1});
    set_tab_stops();
    const size_t n = input.size();
    // Changes shift indentation only at the characters where they end: other lines take the plain path.
    bool line_changed = change_deltas_ && std::any_of(changes_.begin(), changes_.end(), [&](const LookupChange& c) {
      return c.lookup_line_no == input_line_no_;
    });
    for (size_t x = 0; x < n; ++x) {
      // A run of plain characters only moves the trail's start (in code) and the column.
      // Indentation is such a run too, up to its first non-space character. While an argument's tab stop is
      // tracked, a run is one that can't change the tracking: the word after the opener (in code), or the spaces
      // before the argument.
      const bool indenting = tracking_indent_;
      const ArgTrack track = tracking_arg_tab_stop_;
      auto fits = [&](char32_t c) {
        // While the indentation is still open, a run takes only spaces.
        if (!is_plain(c) || (indenting && c != U' ')) return false;
        switch (track) {
          case ArgTrack::None: return true;
          // The opener's first word: non-space code characters that keep the tracking at Space.
          case ArgTrack::Space: return in_code_ && c != U' ';
          case ArgTrack::Arg: return c == U' ';
        }
        return false;
      };
      // The character after a backslash and lines where a change ends always take the full path.
      if (!escaping_ && !line_changed && fits(input[x])) {
        size_t run_end = x + 1;
        while (run_end < n && fits(input[run_end])) ++run_end;
        escaped_ = false;
        if (in_code_) {
          // The trail starts after the run's last non-space character.
          size_t last = run_end;
          while (last > x && input[last - 1] == U' ') --last;
          // The same trail start on_char gives the run's last closable character: the run "foo  "
          // from column 1 starts the trail at 4.
          if (last > x) reset_paren_trail(line_no_, x_ + static_cast<int64_t>(last - x));
        }
        x_ += static_cast<int64_t>(run_end - x);
        // The run's last character stands as the current character, and x moves to it, so the loop
        // continues after the run.
        ch_ = input.substr(run_end - 1, 1);
        x = run_end - 1;
        input_x_ = static_cast<int64_t>(x);
        continue;
      }
      input_x_ = static_cast<int64_t>(x);
      process_char(input.substr(x, 1));
    }
    // The line's end keeps the last character's input column: an error there (a hanging backslash) points at it.
    process_char(NEWLINE);
    // force_balance skips these line-end error checks.
    if (!force_balance_) {
      check_unmatched_outside_paren_trail();
      check_leading_close_paren();
    }
    // The trail is finished only when it lies on the line just processed.
    if (line_no_ == trail_.line_no) finish_new_paren_trail();
  }

  void finalize() {
    // Comment quotes are checked first, then an open string, then Paren mode's unclosed parens.
    if (quote_danger_) throw error(ErrorName::QuoteDanger);
    if (in_str_) throw error(ErrorName::UnclosedQuote);
    if (!paren_stack_.empty() && mode_ == Mode::Paren) throw error(ErrorName::UnclosedParen);
    // Indent mode treats the end as a line indented to column 0: on_indent closes every opener
    // left, writing the closers into the last trail.
    if (mode_ == Mode::Indent) {
      init_line();
      on_indent();
    }
    success_ = true;
  }

  Paren to_paren(int32_t idx) const {
    const Opener& o = pool_[static_cast<size_t>(idx)];
    Paren p;
    p.line_no = o.line_no;
    p.x = o.x;
    p.ch = o.ch;
    p.indent_delta = o.indent_delta;
    // Internal NIL values become PUBLIC_NIL in the public tree.
    p.max_child_indent = o.max_child_indent == NIL ? PUBLIC_NIL : o.max_child_indent;
    if (o.arg_x != NIL) p.arg_x = o.arg_x;
    p.input_line_no = o.input_line_no;
    p.input_x = o.input_x;
    p.closer.line_no = o.closer_line_no == NIL ? PUBLIC_NIL : o.closer_line_no;
    p.closer.x = o.closer_x == NIL ? PUBLIC_NIL : o.closer_x;
    p.closer.ch = o.closer_ch;
    if (o.closer_trail >= 0) p.closer.trail = paren_trails_[static_cast<size_t>(o.closer_trail)];
    p.children.reserve(o.children.size());
    for (int32_t c : o.children) p.children.push_back(to_paren(c));
    return p;
  }

  std::vector<Paren> parens_tree() const {
    std::vector<Paren> out;
    out.reserve(top_parens_.size());
    for (int32_t idx : top_parens_) out.push_back(to_paren(idx));
    return out;
  }
};

Result process(std::u32string_view text, const Options& options, Mode mode, bool smart) {
  try {
    Engine engine(text, options, mode, smart);
    // A hand-over reruns from scratch on the input text with the same options.
    if (engine.run() != Stop::Failure) {
      // Smart mode met a leading close-paren or a released cursor hold: Paren mode keeps the structure.
      Engine paren(text, options, Mode::Paren, smart);
      paren.run();
      return paren.public_result();
    }
    return engine.public_result();
  } catch (const std::exception&) {
    // Any standard exception from the run returns the input unchanged with an Unhandled error at
    // 0, 0.
    Result r;
    r.success = false;
    r.text = std::u32string(text);
    r.cursor_x = options.cursor_x;
    r.cursor_line = options.cursor_line;
    r.error = Error{ErrorName::Unhandled, std::string(error_message(ErrorName::Unhandled)), 0, 0, std::nullopt};
    return r;
  }
}

}  // namespace

std::string_view error_name(ErrorName name) {
  switch (name) {
    case ErrorName::QuoteDanger: return "quote-danger";
    case ErrorName::EolBackslash: return "eol-backslash";
    case ErrorName::UnclosedQuote: return "unclosed-quote";
    case ErrorName::UnclosedParen: return "unclosed-paren";
    case ErrorName::UnmatchedCloseParen: return "unmatched-close-paren";
    case ErrorName::UnmatchedOpenParen: return "unmatched-open-paren";
    case ErrorName::LeadingCloseParen: return "leading-close-paren";
    case ErrorName::Unhandled: return "unhandled";
  }
  return "unhandled";
}

std::string_view error_message(ErrorName name) {
  switch (name) {
    case ErrorName::QuoteDanger: return "Quotes must balanced inside comment blocks.";
    case ErrorName::EolBackslash: return "Line cannot end in a hanging backslash.";
    case ErrorName::UnclosedQuote: return "String is missing a closing quote.";
    case ErrorName::UnclosedParen: return "Unclosed open-paren.";
    case ErrorName::UnmatchedCloseParen: return "Unmatched close-paren.";
    case ErrorName::UnmatchedOpenParen: return "Unmatched open-paren.";
    case ErrorName::LeadingCloseParen: return "Line cannot lead with a close-paren.";
    case ErrorName::Unhandled: return "Unhandled error.";
  }
  return "Unhandled error.";
}

Result indent_mode(std::u32string_view text, const Options& options) {
  return process(text, options, Mode::Indent, false);
}

Result paren_mode(std::u32string_view text, const Options& options) {
  return process(text, options, Mode::Paren, false);
}

Result smart_mode(std::u32string_view text, const Options& options) {
  // A selection turns the smart behaviour off, leaving plain Indent mode.
  return process(text, options, Mode::Indent, !options.selection_start_line.has_value());
}

LineCol offset_to_line_col(std::u32string_view text, int64_t offset) {
  // The offset is clamped into the text; the line counts the LFs before it.
  auto end = static_cast<size_t>(std::clamp<int64_t>(offset, 0, static_cast<int64_t>(text.size())));
  LineCol pos;
  size_t line_start = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == U'\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  size_t col_end = end;
  // A carriage return ending the line gives it no column: an offset on it sits at the line's end.
  if (col_end > line_start && col_end <= text.size() && text[col_end - 1] == U'\r' &&
      (col_end == text.size() || text[col_end] == U'\n')) {
    --col_end;
  }
  pos.x = static_cast<int64_t>(col_end - line_start);
  return pos;
}

int64_t line_col_to_offset(std::u32string_view text, LineCol pos) {
  size_t start = 0;
  // A line past the last one stops at the last line's start.
  for (int64_t line = 0; line < pos.line; ++line) {
    size_t nl = text.find(U'\n', start);
    if (nl == std::u32string_view::npos) break;
    start = nl + 1;
  }
  size_t nl = text.find(U'\n', start);
  size_t end = nl == std::u32string_view::npos ? text.size() : nl;
  // A CR ending the line is not a column; x is clamped to the line's length.
  if (end > start && text[end - 1] == U'\r') --end;
  auto x = static_cast<size_t>(std::clamp<int64_t>(pos.x, 0, static_cast<int64_t>(end - start)));
  return static_cast<int64_t>(start + x);
}

Change compute_text_change(std::u32string_view old_text, std::u32string_view new_text) {
  size_t limit = std::min(old_text.size(), new_text.size());
  size_t prefix = 0;
  while (prefix < limit && old_text[prefix] == new_text[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < limit - prefix && old_text[old_text.size() - 1 - suffix] == new_text[new_text.size() - 1 - suffix]) {
    ++suffix;
  }
  LineCol at = offset_to_line_col(old_text, static_cast<int64_t>(prefix));
  return Change{at.line, at.x, std::u32string(old_text.substr(prefix, old_text.size() - suffix - prefix)),
                std::u32string(new_text.substr(prefix, new_text.size() - suffix - prefix))};
}

}  // namespace orrery::text::parinfer
