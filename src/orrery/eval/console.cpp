/*
 * Maps console line kinds to names and styles, decides what Return does in the input, and trims
 * scrollback. It also turns evaluation results and unclosed brackets into console text, and finds
 * file places in output lines. KIND_FLAGS and KIND_NAMES are indexed by a Kind's numeric value, so
 * both tables must list the kinds in the enum's order. file_refs collects "path:line" and
 * "path:line:column" places, file_ref_at picks the one under a column, and file_ref_candidates
 * turns one into paths to try under root folders.
 */
#include "orrery/eval/console.hpp"

#include <algorithm>
#include <array>

#include "kelp/data/string.hpp"
#include "orrery/text/syntax.hpp"

namespace orrery::eval::console {

namespace {

// style reads a row by the Kind's numeric value, not by the Kind written in the row, so a row's
// position must match its Kind.
constexpr std::array<KindFlags, 6> KIND_FLAGS{{
    {Kind::Out, false, false},
    {Kind::Err, false, false},
    {Kind::Prompt, true, false},
    {Kind::Result, true, false},
    {Kind::Error, false, false},
    {Kind::System, false, true},
}};

constexpr std::array<std::string_view, 6> KIND_NAMES{"out", "err", "prompt", "result", "error", "system"};

}  // namespace

std::string_view kind_name(Kind k) { return KIND_NAMES[static_cast<size_t>(k)]; }

std::optional<Kind> kind_named(std::string_view name) {
  auto it = std::find(KIND_NAMES.begin(), KIND_NAMES.end(), name);
  if (it == KIND_NAMES.end()) return std::nullopt;
  return static_cast<Kind>(it - KIND_NAMES.begin());
}

std::span<const KindFlags> styles() { return KIND_FLAGS; }

// Out always uses the text colour, and Err and Error always use red, whatever the theme's console
// map holds. Other kinds look up their name, such as "prompt", and fall back to the text colour.
std::string console_color(const ConsoleTheme& t, Kind k) {
  if (k == Kind::Out) return t.text;
  if (k == Kind::Err || k == Kind::Error) return t.red;
  auto it = t.console.find(std::string(kind_name(k)));
  return it != t.console.end() ? it->second : t.text;
}

Style style(const ConsoleTheme& t, Kind k) {
  const KindFlags& f = KIND_FLAGS[static_cast<size_t>(k)];
  return {console_color(t, k), f.bold, f.italic};
}

std::optional<Style> style(const ConsoleTheme& t, std::string_view kind) {
  auto k = kind_named(kind);
  if (!k) return std::nullopt;
  return style(t, *k);
}

std::string_view action_name(InputAction a) {
  switch (a) {
    case InputAction::Newline: return "newline";
    case InputAction::SendStdin: return "send-stdin";
    case InputAction::Busy: return "busy";
    case InputAction::Leftover: return "leftover";
    case InputAction::Noop: return "noop";
    case InputAction::Eval: return "eval";
  }
  return "noop";
}

// The order decides the outcome: Shift always gives a newline, even mid-evaluation. Input is sent
// to a waiting stdin even when it is blank or unbalanced. Re-entering exactly the leftover text is
// caught before the blank check.
InputAction input_action(const InputState& s) {
  if (s.is_shift) return InputAction::Newline;
  if (s.is_waiting) return InputAction::SendStdin;
  if (s.is_evaluating) return InputAction::Busy;
  if (s.leftover && *s.leftover == s.input) return InputAction::Leftover;
  if (text::is_blank(s.input)) return InputAction::Noop;
  // Any bracket left unmatched keeps the form open, so Return continues it on a new line.
  if (!text::compute_brackets(s.input).unmatched.empty()) return InputAction::Newline;
  return InputAction::Eval;
}

// Counts the leading characters to drop so that at most max_chars remain, widened to the end of
// the line the cut falls in. For "ab\ncd\nef" (8) and max 4: must is 4, the search from index 3
// finds '\n' at 5, and 6 is returned, leaving "ef". A negative max counts as 0, and with no later
// newline the cut lands mid-line at must.
int64_t trim_length(std::u32string_view text, int64_t max_chars) {
  auto n = static_cast<int64_t>(text.size());
  if (n <= std::max<int64_t>(max_chars, 0)) return 0;
  int64_t must = n - std::max<int64_t>(max_chars, 0);
  auto nl = text.find(U'\n', static_cast<size_t>(must - 1));
  if (nl == std::u32string_view::npos) return must;
  return static_cast<int64_t>(nl) + 1;
}

// An empty or reversed range, or no start, gives nullopt.
std::optional<text::Span> clear_last_range(std::optional<text::Offset> start, text::Offset end) {
  if (!start || *start >= end) return std::nullopt;
  return text::Span{*start, end};
}

// Error text already carried by the result wins over formatting the error.
std::string error_text(const eval::Result& result) {
  if (result.error_text) return *result.error_text;
  return eval::format_error(result.error);
}

// Every line ends in a newline, including the fallback after the switch.
ResultLine result_line(const eval::Result& result) {
  switch (result.status) {
    case eval::Status::Ok: return {Kind::Result, "=> " + result.printed + "\n"};
    case eval::Status::Error: return {Kind::Error, error_text(result) + "\n"};
    case eval::Status::Interrupted: return {Kind::System, "; interrupted\n"};
    case eval::Status::Notice: return {Kind::System, result.text + "\n"};
  }
  return {Kind::System, "\n"};
}

// Unmatched closers are in the set too and are skipped.
std::optional<std::string> unclosed_bracket_message(std::u32string_view text) {
  text::Brackets b = text::compute_brackets(text);
  // The set is ordered, so the first opener found is the earliest one left open.
  for (text::Offset at : b.unmatched) {
    char32_t c = text[static_cast<size_t>(at)];
    if (!text::is_opener(c)) continue;
    std::string msg = "The ";
    kelp::append_utf8(msg, c);
    return msg + " on line " + std::to_string(text::line_number_at_offset(text, at)) + " is never closed.";
  }
  return std::nullopt;
}

namespace {

// At most nine digits, so the value stays far inside int64; an empty string or any non-digit gives
// nullopt.
std::optional<int64_t> digits(std::u32string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int64_t v = 0;
  for (char32_t c : s) {
    if (c < U'0' || c > U'9') return std::nullopt;
    v = v * 10 + (c - U'0');
  }
  return v;
}

// "path:L" or "path:L:C", path holding no space and not the name of code from no file.
std::optional<FileRef> place(std::u32string_view s) {
  // The place is read from the right. With "src/a.clj:12:5", the tail 5 is first taken as the
  // line. The part before it also ends in digits, so 5 becomes the column, 12 the line and the
  // file "src/a.clj". With "a.clj:12" only the line is set.
  size_t last = s.rfind(U':');
  if (last == std::u32string_view::npos) return std::nullopt;
  std::optional<int64_t> tail = digits(s.substr(last + 1));
  if (!tail) return std::nullopt;
  FileRef ref;
  std::u32string_view file = s.substr(0, last);
  ref.line = *tail;
  if (size_t before = file.rfind(U':'); before != std::u32string_view::npos) {
    if (std::optional<int64_t> line = digits(file.substr(before + 1))) {
      ref.column = *tail;
      ref.line = *line;
      file = file.substr(0, before);
    }
  }
  if (file.empty() || ref.line <= 0 || file.find_first_of(U" \t()") != std::u32string_view::npos) return std::nullopt;
  ref.file = kelp::to_utf8(file);
  if (ref.file == "REPL" || ref.file == "NO_SOURCE_FILE" || ref.file == "NO_SOURCE_PATH") return std::nullopt;
  return ref;
}

}  // namespace

// Lead phrases come first: only the first occurrence of each is read. The path runs to the next
// space or tab and loses any trailing '.' or ','. For "Location: src/a.clj:3:7." the span covers
// "src/a.clj:3:7".
std::vector<FileRef> file_refs(std::u32string_view line) {
  std::vector<FileRef> refs;
  for (std::u32string_view lead : {std::u32string_view(U"Location: "), std::u32string_view(U"Defined in ")}) {
    size_t at = line.find(lead);
    if (at == std::u32string_view::npos) continue;
    size_t from = at + lead.size();
    size_t to = line.find_first_of(U" \t", from);
    std::u32string_view rest = line.substr(from, to == std::u32string_view::npos ? to : to - from);
    while (!rest.empty() && (rest.back() == U'.' || rest.back() == U',')) rest.remove_suffix(1);
    if (std::optional<FileRef> ref = place(rest)) {
      ref->start = static_cast<text::Offset>(from);
      ref->end = static_cast<text::Offset>(from + rest.size());
      refs.push_back(*ref);
    }
  }
  // Each '(' is paired with the next ')', and the text between them is tried as a place; the span
  // excludes the parentheses.
  for (size_t open = line.find(U'('); open != std::u32string_view::npos; open = line.find(U'(', open + 1)) {
    size_t close = line.find(U')', open);
    // No ')' after this '(' means none after any later '(' either.
    if (close == std::u32string_view::npos) break;
    std::optional<FileRef> ref = place(line.substr(open + 1, close - open - 1));
    if (!ref) continue;
    ref->start = static_cast<text::Offset>(open + 1);
    ref->end = static_cast<text::Offset>(close);
    // The frame's function: the word just before " (", when it names one (ns/f).
    if (open >= 2 && line[open - 1] == U' ') {
      size_t word = line.find_last_of(U" \t", open - 2);
      std::u32string_view fn = line.substr(word == std::u32string_view::npos ? 0 : word + 1,
                                           open - 1 - (word == std::u32string_view::npos ? 0 : word + 1));
      if (fn.find(U'/') != std::u32string_view::npos && fn.front() != U'/') ref->fn = kelp::to_utf8(fn);
    }
    refs.push_back(*ref);
  }
  // The two passes find refs out of line order, so sorting by start puts them in reading order.
  std::sort(refs.begin(), refs.end(), [](const FileRef& a, const FileRef& b) { return a.start < b.start; });
  return refs;
}

// The end is inclusive, so a column just past the ref still picks it. A column on no ref falls
// back to the line's first ref.
std::optional<FileRef> file_ref_at(std::u32string_view line, text::Offset column) {
  std::vector<FileRef> refs = file_refs(line);
  if (refs.empty()) return std::nullopt;
  for (const FileRef& r : refs)
    if (column >= r.start && column <= r.end) return r;
  return refs.front();
}

// An absolute path, with or without "file:", is the only candidate. Otherwise "file:" is stripped
// and each root is tried in order.
std::vector<std::string> file_ref_candidates(const FileRef& ref, const std::vector<std::string>& roots) {
  if (ref.file.starts_with("/")) return {ref.file};
  std::string file = ref.file.starts_with("file:") ? ref.file.substr(5) : ref.file;
  if (file.starts_with("/")) return {file};
  // errs.clj of scratch.errs/inner sits in scratch/ under a root.
  std::string implied;
  // Folders are implied only when the file has no slash, from each namespace segment before a dot,
  // with dashes turned into underscores. For fn "my-app.core/run" and "core.clj" this gives
  // "my_app/", so the candidates are root/my_app/core.clj, then root/core.clj.
  if (size_t slash = ref.fn.find('/'); slash != std::string::npos && file.find('/') == std::string::npos) {
    std::string ns = ref.fn.substr(0, slash);
    for (size_t dot = ns.find('.'), from = 0; dot != std::string::npos; from = dot + 1, dot = ns.find('.', from)) {
      std::string segment = ns.substr(from, dot - from);
      std::replace(segment.begin(), segment.end(), '-', '_');
      implied += segment + "/";
    }
  }
  std::vector<std::string> out;
  for (const std::string& root : roots) {
    if (!implied.empty()) out.push_back(root + "/" + implied + file);
    out.push_back(root + "/" + file);
  }
  return out;
}

}  // namespace orrery::eval::console
