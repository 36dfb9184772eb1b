/*
 * Shapes an evaluation's output and result for an agent. Output is gathered as kind-tagged chunks,
 * limited by a count of UTF-8 code points rather than bytes; the newest characters are kept and
 * the dropped ones are counted. add_output lets the buffer grow to about twice the cap, and
 * output_of then cuts it to the cap exactly, joining all the text and collecting error text
 * separately. Error text of the form "Error [type]: message" is split into message, type, location
 * and frames, and eval_data builds the map of status, output, time and value or error.
 */
#include "orrery/mcp/result.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "kelp/data/map.hpp"
#include "kelp/data/number.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/vector.hpp"
#include "orrery/eval/console.hpp"

namespace orrery::mcp {

namespace {

// UTF-8 continuation bytes are 10xxxxxx; every other byte starts a code point.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte offset where the last n code points of s begin (0 when s holds no more than n).
size_t tail_start(std::string_view s, int64_t n) {
  // n of zero or less keeps nothing. For "aé" (61 C3 A9) and n 1, i steps back past A9 and stops
  // at C3, giving 1.
  if (n <= 0) return s.size();
  size_t i = s.size();
  while (i > 0 && n > 0) {
    --i;
    if (!is_continuation(s[i])) --n;
  }
  // When s runs out before n does, the whole string is kept.
  return n > 0 ? 0 : i;
}

std::string_view trimmed(std::string_view s) {
  // Only ASCII space, tab, newline and carriage return are trimmed.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The whole text must be an integer: "12a" and "" give none.
std::optional<int64_t> parse_int(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// line is always set; an empty file means the "line L" form.
struct Location {
  int64_t line;
  std::optional<int64_t> column;
  std::string file;
};

// "line L", "line L, col C", or a file's "path:L" or "path:L:C".
std::optional<Location> parse_location(std::string_view s) {
  constexpr std::string_view LINE = "line ";
  if (!s.starts_with(LINE)) {
    size_t last = s.rfind(':');
    if (last == std::string_view::npos) return std::nullopt;
    auto tail = parse_int(s.substr(last + 1));
    if (!tail) return std::nullopt;
    size_t before = s.rfind(':', last - 1);
    if (before != std::string_view::npos && last > 0) {
      if (auto line = parse_int(s.substr(before + 1, last - before - 1)))
        return Location{*line, tail, std::string(s.substr(0, before))};
    }
    return Location{*tail, std::nullopt, std::string(s.substr(0, last))};
  }
  s.remove_prefix(LINE.size());
  size_t comma = s.find(", col ");
  auto line = parse_int(s.substr(0, comma));
  if (!line) return std::nullopt;
  if (comma == std::string_view::npos) return Location{*line, std::nullopt, {}};
  auto column = parse_int(s.substr(comma + 6));
  if (!column) return std::nullopt;
  return Location{*line, column, {}};
}

Json str(std::string_view s) { return kelp::make_string(s); }

// Cuts the chunks from the front to their last cap characters; a chunk that straddles the cut keeps its tail.
void keep_tail(Output& state, int64_t cap) {
  // Walks back from the newest chunk until at least cap characters are covered. With chunks of 5,
  // 5 and 5 and cap 7, first stops at 1 with kept 10; chunk 1 keeps its last 2 characters, chunk 0
  // goes, and dropped grows by 8.
  int64_t kept = 0;
  size_t first = state.chunks.size();
  while (first > 0 && kept < cap) {
    --first;
    kept += char_count(state.chunks[first].text);
  }
  if (kept > cap) {
    std::string& straddling = state.chunks[first].text;
    straddling.erase(0, tail_start(straddling, cap - (kept - char_count(straddling))));
    kept = cap;
  }
  state.chunks.erase(state.chunks.begin(), state.chunks.begin() + static_cast<std::ptrdiff_t>(first));
  state.dropped += state.size - kept;
  state.size = kept;
}

}  // namespace

// Counts code points by their lead bytes, so a stray continuation byte adds nothing.
int64_t char_count(std::string_view s) {
  return static_cast<int64_t>(std::count_if(s.begin(), s.end(), [](char c) { return !is_continuation(c); }));
}

// Missing or nil gives none. A BigInt becomes a double, and anything that is not a number throws a
// sentence.
std::optional<double> number_arg(const Json& args, std::string_view k) {
  const Json* v = kelp::is_map(args) ? kelp::get(args, str(k)) : nullptr;
  if (!v || v->is_nil()) return std::nullopt;
  if (v->is_int()) return static_cast<double>(v->as_int());
  if (v->is_double()) return v->as_double();
  if (v->is(kelp::Kind::BigInt)) return v->as<kelp::BigInt>().value().get_d();
  throw std::runtime_error("Argument " + std::string(k) + " must be a number.");
}

int64_t max_output_of(const Json& args) {
  // A fraction counts as the characters it covers; zero, a negative number and NaN read as absent.
  std::optional<double> n = number_arg(args, "max_output_chars");
  // !(n >= 1) is also true for NaN. 2500.7 gives 2500; anything above the hard maximum gives that
  // maximum.
  if (!n || !(*n >= 1)) return DEFAULT_MAX_OUTPUT_CHARS;
  return static_cast<int64_t>(std::min(std::floor(*n), double(HARD_MAX_OUTPUT_CHARS)));
}

void add_output(Output& state, int64_t cap, eval::OutputKind kind, std::string_view s) {
  // Empty text adds no chunk.
  if (s.empty()) return;
  // A chunk longer than the cap is kept as its tail alone: one huge print is never copied whole.
  if (size_t at = tail_start(s, std::max<int64_t>(cap, 0)); at > 0) {
    // Everything buffered so far and the cut head of s count as dropped: with cap 4, "abcdefg"
    // keeps "defg" and drops 3 more.
    state.dropped += state.size + char_count(s.substr(0, at));
    state.chunks.clear();
    state.size = 0;
    s.remove_prefix(at);
  }
  if (s.empty()) return;
  state.chunks.push_back({kind, std::string(s)});
  state.size += char_count(s);
  // Trimming waits until the buffer exceeds twice the cap, so keep_tail runs only now and then
  // rather than on every add.
  if (state.size > 2 * cap) keep_tail(state, std::max<int64_t>(cap, 0));
}

Collected output_of(const Output& state, int64_t cap) {
  Collected c;
  // skip is how far the buffer exceeds the cap, taken from the oldest chunks; a chunk that
  // straddles the cut keeps its tail.
  int64_t skip = std::max<int64_t>(state.size - std::max<int64_t>(cap, 0), 0);
  c.dropped = state.dropped + skip;
  for (const OutputChunk& chunk : state.chunks) {
    std::string_view text = chunk.text;
    if (skip > 0) {
      int64_t n = char_count(text);
      if (n <= skip) {
        skip -= n;
        continue;
      }
      text.remove_prefix(tail_start(text, n - skip));
      skip = 0;
    }
    c.output += text;
    // Error text appears both in output, in order, and on its own in err.
    if (chunk.kind == eval::OutputKind::Err) c.err += text;
  }
  return c;
}

Clipped clip(std::string_view text, int64_t cap) {
  // Keeps the last cap code points and counts the cut ones: clip("hello", 3) gives "llo" and 2.
  size_t at = tail_start(text, std::max<int64_t>(cap, 0));
  return {std::string(text.substr(at)), char_count(text.substr(0, at))};
}

std::string dropped_line(int64_t n) {
  // Zero or fewer dropped characters give no line.
  if (n <= 0) return "";
  return "; " + std::to_string(n) + " earlier characters of output dropped\n";
}

std::string head_of(std::string_view s, int64_t n) {
  // Stops at the lead byte of code point n+1, so "aé b" with n 2 gives "aé", and n 0 gives "".
  size_t at = 0;
  for (int64_t seen = 0; at < s.size(); ++at) {
    if (!is_continuation(s[at]) && seen++ == n) break;
  }
  return std::string(s.substr(0, at));
}

std::string value_cut_line(int64_t n) { return "; value cut after its first " + std::to_string(n) + " characters"; }

Json error_fields(std::string_view text) {
  std::string_view whole = trimmed(text);
  auto only_message = [&] { return kelp::make_map({str("message"), str(whole)}); };
  constexpr std::string_view HEAD = "Error [";
  // Text not in that form becomes a map with only the whole trimmed text as its message.
  if (!whole.starts_with(HEAD)) return only_message();
  size_t close = whole.find("]: ", HEAD.size());
  if (close == std::string_view::npos) return only_message();
  std::string_view type = whole.substr(HEAD.size(), close - HEAD.size());
  std::string_view message = whole.substr(close + 3);
  // The frames follow the message and its place, one "  at ..." line each.
  std::vector<std::string_view> frames;
  constexpr std::string_view FRAME = "\n  at ";
  if (size_t first = message.find(FRAME); first != std::string_view::npos) {
    std::string_view rest = message.substr(first);
    message = message.substr(0, first);
    // Searching from at + 1 skips the marker that starts the current frame, so each pass takes one
    // frame up to the next marker or the end.
    for (size_t at = 0; at != std::string_view::npos;) {
      size_t next = rest.find(FRAME, at + 1);
      std::string_view frame = rest.substr(at, next == std::string_view::npos ? next : next - at);
      if (frame.starts_with(FRAME)) frames.push_back(trimmed(frame.substr(FRAME.size())));
      at = next;
    }
  }
  std::optional<Location> location;
  constexpr std::string_view LOCATION = "\nLocation: ";
  size_t at = message.rfind(LOCATION);
  if (at != std::string_view::npos) {
    location = parse_location(trimmed(message.substr(at + LOCATION.size())));
    // A location that does not parse is left in the message.
    if (location) message = trimmed(message.substr(0, at));
  }
  Json fields = kelp::make_map({str("message"), str(message), str("type"), str(type)});
  if (location) {
    fields = kelp::assoc(fields, str("line"), Json::integer(location->line));
    if (location->column) fields = kelp::assoc(fields, str("column"), Json::integer(*location->column));
    if (!location->file.empty()) fields = kelp::assoc(fields, str("file"), str(location->file));
  }
  if (!frames.empty()) {
    std::vector<Json> items;
    for (std::string_view f : frames) items.push_back(str(f));
    fields = kelp::assoc(fields, str("frames"), kelp::make_vector(items));
  }
  return fields;
}

std::string_view status_name(eval::Status s) {
  switch (s) {
    case eval::Status::Ok: return "ok";
    case eval::Status::Error: return "error";
    case eval::Status::Interrupted: return "interrupted";
    case eval::Status::Notice: return "notice";
  }
  // A status that matches no case reads as "notice".
  return "notice";
}

Json eval_data(std::string_view status, const Collected& out, int64_t ms, const eval::Result* result) {
  // status, output and ms are always present; err and dropped_chars appear only when there is
  // something to report. Without a result, nothing else is added; value is added only for Ok and
  // error only for Error.
  Json data = kelp::make_map({str("status"), str(status), str("output"), str(out.output), str("ms"),
                              Json::integer(ms)});
  if (!out.err.empty()) data = kelp::assoc(data, str("err"), str(out.err));
  if (out.dropped > 0) data = kelp::assoc(data, str("dropped_chars"), Json::integer(out.dropped));
  if (!result) return data;
  if (!result->ns.empty()) data = kelp::assoc(data, str("ns"), str(result->ns));
  if (result->status == eval::Status::Ok) data = kelp::assoc(data, str("value"), str(result->printed));
  if (result->status == eval::Status::Error)
    data = kelp::assoc(data, str("error"), error_fields(eval::console::error_text(*result)));
  return data;
}

}  // namespace orrery::mcp
