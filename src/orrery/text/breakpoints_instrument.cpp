// The breakpoint form, instrumenting text with breakpoints and step points, what the window asks about a tab's
// text, and the status lines.
#include <algorithm>

#include "kelp/data/string.hpp"
#include "orrery/text/breakpoints.hpp"

namespace orrery::text::breakpoints {

namespace {

std::u32string_view slice(std::u32string_view text, Offset a, Offset b) { return text.substr(a, b - a); }

// True only for an unprefixed list without metadata whose head text is exactly comment; a quoted
// '(comment ...) or a ^meta one does not count.
bool is_comment_block(std::u32string_view text, const Node& n) {
  return n.type == NodeType::List && n.prefix.empty() && !n.has_meta && head_symbol(text, n) == U"comment";
}

bool defines_code_node(std::u32string_view text, const Node& n);

// #(...) reads as a list whose prefix is "#", so it counts; any other prefix, such as a quote,
// does not. Metadata on the value rules it out too.
bool is_fn_value_node(std::u32string_view text, const Node& v) {
  if (v.type != NodeType::List || v.has_meta) return false;
  if (v.prefix == U"#") return true;
  if (!v.prefix.empty()) return false;
  std::optional<std::u32string> head = head_symbol(text, v);
  return head == U"fn" || head == U"fn*" || head == U"reify";
}

// Bare heads whose top-level forms always count as defining code; def and defonce count only when
// their value is a function (see defines_code_node).
constexpr std::u32string_view DEFINING_HEADS[] = {
    U"defn",      U"defn-",       U"defmacro",    U"defmethod", U"deftype",      U"defrecord",
    U"defprotocol", U"definterface", U"defmulti",  U"extend-type", U"extend-protocol"};

// kids includes the head, so (def f (fn [x] x)) has 3 kids and the value is k[2]; (def f "doc"
// #(inc %)) has 4, and a string atom at k[2] moves the value to k[3]; (def x 1) gives false.
bool defines_code_node(std::u32string_view text, const Node& n) {
  if (n.type != NodeType::List || !n.prefix.empty()) return false;
  std::optional<std::u32string> head = head_symbol(text, n);
  if (!head) return false;
  if (std::find(std::begin(DEFINING_HEADS), std::end(DEFINING_HEADS), *head) != std::end(DEFINING_HEADS)) return true;
  if (*head != U"def" && *head != U"defonce") return false;
  // (def name value) or (def name "doc" value)
  const auto& k = n.kids;
  if (k.size() == 3) return is_fn_value_node(text, k[2]);
  if (k.size() == 4 && k[2].type == NodeType::Atom && text[k[2].body] == U'"') return is_fn_value_node(text, k[3]);
  return false;
}

// The first spot of each line, among the spots wholly inside range when there is one.
std::map<int64_t, size_t> first_spots(const std::vector<Spot>& spots, const std::optional<Span>& range) {
  // emplace keeps the first index seen for a line; because spots come in text order with the outer
  // first at equal starts, that is the line's earliest, outermost spot.
  std::map<int64_t, size_t> first;
  for (size_t i = 0; i < spots.size(); ++i) {
    const Spot& s = spots[i];
    // With a range, only spots lying wholly inside it are considered, so a line's first spot may
    // be a later one than in the whole text.
    if (range && (s.start < range->start || s.end > range->end)) continue;
    first.emplace(s.line, i);
  }
  return first;
}

struct Insertion {
  Offset at;
  int64_t order;  // at one offset: closers first, inner before outer; then openers, outer before inner
  std::u32string text;
};

}  // namespace

std::u32string breakpoint_form(int64_t line, bool step, const std::optional<std::string>& tab) {
  std::string s = "(try (kelp.debug/with-break-handler";
  s += " (clojure.core/fn [t fs] (clojure.core/when-let [h (clojure.core/deref orrery.debugger/breakpoint-hook)] (h t fs)))";
  s += " (throw (clojure.core/ex-info \"Breakpoint\" {:orrery/breakpoint ";
  s += std::to_string(line);
  if (step) s += " :orrery/step true";
  if (tab) s += " :orrery/tab " + *tab;
  s += "})))";
  s += " (catch clojure.lang.ExceptionInfo e";
  s += " (clojure.core/when-not (:orrery/breakpoint (clojure.core/ex-data e)) (throw e))))";
  // Step points are wrapped in a when on stepping-any, so they do nothing while no thread steps.
  if (step) s = "(clojure.core/when (clojure.core/seq (clojure.core/deref orrery.debugger/stepping-any)) " + s + ")";
  return kelp::to_u32(s);
}

// A statement gets the form and a space at its start; an expression spanning 10..15 gets "(do
// <form> " at 10 and ")" at 15. No newline is ever inserted, so line numbers stay put.
std::vector<std::pair<Offset, std::u32string>> edits(const Spot& spot, std::u32string_view form) {
  if (spot.kind == SpotKind::Statement) return {{spot.start, std::u32string(form) + U" "}};
  return {{spot.start, U"(do " + std::u32string(form) + U" "}, {spot.end, U")"}};
}

// Reads the whole text once; the range in opts is ignored here, so instrument_ranges can reuse the
// result for every range.
Prepared prepare(std::u32string_view text, const InstrumentOptions& opts) {
  Prepared p;
  p.spots = spots(text, opts.spots);
  p.first_on_line = first_spots(p.spots, std::nullopt);
  p.units = units(text);
  if (opts.step_all) p.defining = defining_forms(text);
  return p;
}

Instrumented instrument_range(const Prepared& prepared, std::u32string_view text, const std::vector<int64_t>& lines,
                              const InstrumentOptions& opts) {
  const auto& all = prepared.spots;
  std::optional<Span> range = opts.range;
  if (range) {
    // The range is clamped into the text, with its end never before its start.
    range->start = std::clamp<Offset>(range->start, 0, static_cast<Offset>(text.size()));
    range->end = std::clamp<Offset>(range->end, range->start, static_cast<Offset>(text.size()));
  }
  std::map<int64_t, size_t> first = range ? first_spots(all, range) : prepared.first_on_line;

  // The set removes duplicate lines and sorts them; a requested line with no spot is left out of
  // the result's lines.
  std::set<int64_t> requested(lines.begin(), lines.end());
  std::map<int64_t, size_t> breaks;
  for (int64_t l : requested) {
    if (auto it = first.find(l); it != first.end()) breaks.emplace(l, it->second);
  }
  // The lines whose first spot lies in a unit get a step point, unless they hold a breakpoint.
  const std::vector<Offset> starts = line_starts(text);
  std::map<int64_t, size_t> stepped;
  // line_of narrows the search to the unit's lines, but a spot's start must still lie in [u.start,
  // u.end), because the edge lines can hold another form's spots.
  auto step_within = [&](const Span& u) {
    auto end = first.upper_bound(line_of(starts, u.end));
    for (auto it = first.lower_bound(line_of(starts, u.start)); it != end; ++it) {
      const auto& [l, i] = *it;
      if (all[i].start >= u.start && all[i].start < u.end && !breaks.contains(l)) stepped.emplace(l, i);
    }
  };
  // A unit gets step points only when at least one breakpoint starts inside it.
  for (const Span& u : prepared.units) {
    bool holds = std::any_of(breaks.begin(), breaks.end(),
                             [&](const auto& b) { return all[b.second].start >= u.start && all[b.second].start < u.end; });
    if (holds) step_within(u);
  }
  if (opts.step_all) {
    // With step_all, every defining form gets step points even without a breakpoint; stepped is a
    // map, so a line reached twice is stepped once.
    for (const Span& u : prepared.defining) step_within(u);
  }

  std::vector<Insertion> ins;
  auto add = [&](size_t i, bool step) {
    const Spot& s = all[i];
    for (auto& [at, str] : edits(s, breakpoint_form(s.line, step, opts.tab))) {
      bool closer = at == s.end && s.kind == SpotKind::Expression && str == U")";
      // Closers at one offset: the inner (later start) first; openers: the outer (later end) first.
      const int64_t big = int64_t{1} << 60;
      // Closers get negative orders and openers positive ones, so at one offset a closing ")"
      // lands before any opener. Closers: -big plus the spot's length, so the shorter, inner one
      // comes first. Openers: big minus the length, so spot 0..20's "(do" comes before spot
      // 0..10's.
      int64_t order = closer ? -big + (at - s.start) : big - (s.end - s.start);
      ins.push_back({at, order, std::move(str)});
    }
  };
  for (const auto& [l, i] : breaks) add(i, false);
  for (const auto& [l, i] : stepped) add(i, true);
  // stable_sort keeps insertion order on exact ties, so breakpoints stay ahead of step points.
  std::stable_sort(ins.begin(), ins.end(),
                   [](const Insertion& a, const Insertion& b) { return a.at != b.at ? a.at < b.at : a.order < b.order; });

  // Insertion offsets are in the whole text, but only the range's characters are copied, so the
  // output holds just the range's text.
  const Offset from = range ? range->start : 0;
  const Offset to = range ? range->end : static_cast<Offset>(text.size());
  Instrumented out;
  Offset pos = from;
  for (const Insertion& in : ins) {
    out.text.append(slice(text, pos, in.at));
    out.text += in.text;
    pos = in.at;
  }
  out.text.append(slice(text, pos, to));
  // Both maps iterate in ascending line order, so lines and steps come out sorted.
  for (const auto& [l, i] : breaks) out.lines.push_back(l);
  for (const auto& [l, i] : stepped) out.steps.push_back(l);
  return out;
}

Instrumented instrument(std::u32string_view text, const std::vector<int64_t>& lines, const InstrumentOptions& opts) {
  return instrument_range(prepare(text, opts), text, lines, opts);
}

// Each range gets its own copy of opts with only range changed; the spots are read once, in
// prepare.
std::vector<std::u32string> instrument_ranges(std::u32string_view text, const std::vector<int64_t>& lines,
                                              const std::vector<Span>& ranges, const InstrumentOptions& opts) {
  Prepared p = prepare(text, opts);
  std::vector<std::u32string> out;
  InstrumentOptions one = opts;
  for (const Span& r : ranges) {
    one.range = r;
    out.push_back(instrument_range(p, text, lines, one).text);
  }
  return out;
}

std::vector<Span> units(std::u32string_view text) {
  std::vector<Span> out;
  for (const Node& n : read_nodes(text)) {
    if (is_comment_block(text, n)) {
      // The comment block's head (index 0) is skipped, so an empty (comment) yields no unit.
      for (size_t i = 1; i < n.kids.size(); ++i) out.push_back({n.kids[i].start, n.kids[i].end});
    } else {
      out.push_back({n.start, n.end});
    }
  }
  return out;
}

std::vector<std::string> head_symbols(std::u32string_view text) {
  std::set<std::u32string> heads;
  // A recursive lambda that takes itself as an argument; quoted subtrees are skipped whole, so
  // heads inside '(...) are never asked about. The set removes duplicates and sorts before the
  // conversion to UTF-8.
  auto visit = [&](auto&& self, const Node& n) -> void {
    if (is_quoted(n)) return;
    if (n.type == NodeType::List) {
      if (auto h = head_symbol(text, n)) heads.insert(*h);
    }
    for (const Node& k : n.kids) self(self, k);
  };
  for (const Node& n : read_nodes(text)) visit(visit, n);
  std::vector<std::string> out;
  for (const auto& h : heads) out.push_back(kelp::to_utf8(h));
  return out;
}

std::set<std::u32string> text_macros(std::u32string_view text) {
  std::set<std::u32string> out;
  for (const Node& n : read_nodes(text)) {
    // Only top-level, unprefixed defmacro forms that have at least a name element are read.
    if (n.type != NodeType::List || !n.prefix.empty() || head_symbol(text, n) != U"defmacro" || n.kids.size() < 2) {
      continue;
    }
    const Node& name = n.kids[1];
    if (name.type == NodeType::Atom && name.prefix.empty()) out.insert(std::u32string(slice(text, name.body, name.end)));
  }
  return out;
}

std::optional<std::u32string> ns_form_text(std::u32string_view text) {
  for (const Node& n : read_nodes(text)) {
    if (n.type == NodeType::List && n.prefix.empty() && head_symbol(text, n) == U"ns") {
      // The whole span, metadata included; cached_heads compares it to decide whether a cached
      // answer still applies.
      return std::u32string(slice(text, n.start, n.end));
    }
  }
  return std::nullopt;
}

SpotsOptions cached_heads(const std::optional<HeadsCache>& cache, std::u32string_view text) {
  // Two missing ns forms compare equal, so a text without an ns form matches a cache made without
  // one. Any mismatch gives default options with no heads.
  if (!cache || cache->ns_form != ns_form_text(text)) return {};
  return SpotsOptions{cache->heads, cache->ns_found};
}

std::vector<int64_t> dropped_lines(std::u32string_view text, const std::vector<int64_t>& lines,
                                   const SpotsOptions& opts) {
  std::vector<Spot> all = spots(text, opts);
  std::set<int64_t> dropped;
  for (int64_t l : lines) {
    // A line is dropped when no spot starts on it; unlike place, it is never moved to a later
    // line. The set removes duplicates and sorts.
    if (!spot_on(all, l)) dropped.insert(l);
  }
  return {dropped.begin(), dropped.end()};
}

std::optional<std::string> dropped_message(const std::vector<int64_t>& lines) {
  if (lines.empty()) return std::nullopt;
  if (lines.size() == 1) {
    return "; Breakpoint at line " + std::to_string(lines[0]) + " is inside a macro, so it won't pause.";
  }
  std::string joined;
  for (int64_t l : lines) joined += (joined.empty() ? "" : ", ") + std::to_string(l);
  return "; Breakpoints at lines " + joined + " are inside a macro, so they won't pause.";
}

std::optional<std::string> refresh_report(std::u32string_view asked, std::u32string_view now,
                                          const SpotsOptions& answer, const std::vector<int64_t>& lines) {
  // Nothing when the answer had no heads, or when the text changed after it was asked about.
  if (!answer.heads || asked != now) return std::nullopt;
  return dropped_message(dropped_lines(now, lines, answer));
}

bool is_defines_code(std::u32string_view form_text) {
  std::vector<Node> nodes = read_nodes(form_text);
  // Exactly one top-level form is required, so "(defn a []) (foo)" is false.
  return nodes.size() == 1 && defines_code_node(form_text, nodes[0]);
}

bool is_fn_value(std::u32string_view value_text) {
  std::vector<Node> nodes = read_nodes(value_text);
  return nodes.size() == 1 && is_fn_value_node(value_text, nodes[0]);
}

std::vector<Span> defining_forms(std::u32string_view text) {
  std::vector<Span> out;
  for (const Node& n : read_nodes(text)) {
    if (defines_code_node(text, n)) out.push_back({n.start, n.end});
  }
  return out;
}

std::vector<Span> step_all_ranges(std::u32string_view text) { return defining_forms(text); }

std::optional<Span> resend_range(std::u32string_view text, int64_t line) {
  std::vector<Offset> starts = line_starts(text);
  for (const Node& n : read_nodes(text)) {
    // n.end - 1 is the form's last character. Lines between forms match none, and with two forms
    // on one line the first one decides.
    if (line < line_of(starts, n.start) || line > line_of(starts, n.end - 1)) continue;
    if (defines_code_node(text, n)) return Span{n.start, n.end};
    // The first covering form decides: if it does not define code, no later form is tried.
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {
std::u32string with_line_feeds(std::u32string_view t) {
  std::u32string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    // Only a \r directly before \n is dropped, so CRLF file text matches an LF buffer; a lone \r
    // stays.
    if (t[i] == U'\r' && i + 1 < t.size() && t[i + 1] == U'\n') continue;
    out += t[i];
  }
  return out;
}
}  // namespace

bool is_edited(std::u32string_view text, Span rng, const RanSet& ran, const EditedOptions& opts) {
  const Offset n = static_cast<Offset>(text.size());
  rng.start = std::clamp<Offset>(rng.start, 0, n);
  rng.end = std::clamp<Offset>(rng.end, rng.start, n);
  std::u32string_view form = slice(text, rng.start, rng.end);
  // After a Run, the form counts as edited when the key of its first entry is not among the forms
  // that ran; text with no entries counts as not edited.
  if (ran) {
    std::vector<FormEntry> entries = forms(form);
    return !entries.empty() && !ran->contains(entries.front().key);
  }
  // In a tab that never ran: unsaved edits, a file too big to read, or no file all count as
  // edited; otherwise the form is edited when its text is not found verbatim in the file.
  if (opts.unsaved || opts.too_big || !opts.disk_text) return true;
  return with_line_feeds(*opts.disk_text).find(with_line_feeds(form)) == std::u32string::npos;
}

std::optional<int64_t> arrow_line(int64_t line, const std::optional<std::u32string>& sent, std::u32string_view text) {
  if (!sent || *sent != text) return std::nullopt;
  if (line < 1 || line > static_cast<int64_t>(line_starts(text).size())) return std::nullopt;
  return line;
}

std::string toggle_message(const Toggle& t) {
  std::string s = "; ";
  if (!t.added) s += "Breakpoint removed";
  else if (t.moved) s += "Breakpoint moved to line " + std::to_string(t.line);
  else s += "Breakpoint set";
  s += ", ";
  const std::string next_run(NEXT_RUN);
  if (!t.sent) s += next_run;
  else switch (*t.sent) {
      case SendResult::Ok: s += t.added ? "it's live now." : "the form runs without it now."; break;
      case SendResult::Failed: s += "sending its form again failed, so " + next_run; break;
      case SendResult::Busy: s += "something is running, so " + next_run; break;
      case SendResult::Edited: s += "this form has edits that haven't run, so Run Form to apply both."; break;
    }
  if (t.debug_on) s += " Debug mode is on now, so frames keep their locals.";
  return s;
}

// 1 gives "1 form"; 0 and everything else take the plural.
std::string forms_n(int64_t k) { return std::to_string(k) + (k == 1 ? " form" : " forms"); }

std::optional<std::string> skipped_sentence(int64_t k) {
  if (k <= 0) return std::nullopt;
  // Each sentence starts with a space because it is appended right after another sentence's
  // period.
  if (k == 1) return " 1 form has edits that haven't run, so it wasn't sent: Run it to include it.";
  return " " + forms_n(k) + " have edits that haven't run, so they weren't sent: Run them to include them.";
}

std::string instrument_message(bool on, int64_t n, int64_t skipped, std::optional<bool> sent) {
  const std::string tail = skipped_sentence(skipped).value_or("");
  if (on) {
    // Checked before sent, so this message wins whatever the send result.
    if (n == 0 && skipped == 0) return "; This tab defines no functions to instrument.";
    if (!sent) return "; This tab is instrumented for stepping; its forms get step points when you next run them.";
    std::string s = "; Instrumented " + forms_n(n) + " for stepping";
    if (*sent) s += std::string(", so Step Into goes into ") + (n == 1 ? "it" : "them") + " now";
    return s + "." + tail;
  }
  if (!sent) return "; This tab isn't instrumented now; its forms lose their step points when you next run them.";
  // A failed send leaves the forms running with their step points: say so rather than claim they were sent.
  if (!*sent) {
    return "; Stopped instrumenting this tab; sending " + forms_n(n) +
           " again failed, so they keep their step points until you next run them." + tail;
  }
  return "; Stopped instrumenting this tab; sent " + forms_n(n) + " again without step points." + tail;
}

}  // namespace orrery::text::breakpoints
