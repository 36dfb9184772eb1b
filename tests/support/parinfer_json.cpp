// Runs Parinfer over JSON requests: one {"mode", "text", "options"} object a line on standard input, one result a
// line on standard output, with the published option and result names. A request that cannot be read answers
// {"success":false,"error":{"name":"unhandled",...}} and the loop goes on.
// Columns on the wire count UTF-16 code units, as the published implementation's strings do; the engine counts code
// points, so every x is converted at this edge, against the line it names.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/vector.hpp"
#include "orrery/mcp/json.hpp"
#include "orrery/text/parinfer.hpp"

namespace {

using kelp::Value;
namespace pi = orrery::text::parinfer;

const Value* member(const Value& map, std::string_view key) {
  return kelp::is_map(map) ? kelp::get(map, kelp::make_string(key)) : nullptr;
}

std::optional<int64_t> int_member(const Value& map, std::string_view key) {
  const Value* v = member(map, key);
  if (v && v->is_int()) return v->as_int();
  return std::nullopt;
}

std::u32string string_member(const Value& map, std::string_view key) {
  const Value* v = member(map, key);
  return v && v->is(kelp::Kind::String) ? kelp::to_u32(kelp::str_view(*v)) : std::u32string();
}

bool bool_member(const Value& map, std::string_view key) {
  const Value* v = member(map, key);
  return v && v->truthy();
}

// The lines of a text as the engine splits them (a CR before LF belongs to the line end), converting columns.
class Columns {
 public:
  explicit Columns(std::u32string_view text) {
    size_t start = 0;
    for (;;) {
      size_t nl = text.find(U'\n', start);
      std::u32string_view line = text.substr(start, nl == std::u32string_view::npos ? std::u32string_view::npos : nl - start);
      if (!line.empty() && line.back() == U'\r' && nl != std::u32string_view::npos) line.remove_suffix(1);
      lines_.push_back(line);
      if (nl == std::u32string_view::npos) break;
      start = nl + 1;
    }
  }
  // Code points to UTF-16 units on line `line_no`; a column past the line's end counts one unit a column beyond it.
  bool has(int64_t line_no) const { return line_no >= 0 && line_no < static_cast<int64_t>(lines_.size()); }
  int64_t units(int64_t line_no, int64_t x) const {
    std::u32string_view line = at(line_no);
    int64_t u = 0;
    int64_t i = 0;
    for (; i < x && i < static_cast<int64_t>(line.size()); ++i) u += line[static_cast<size_t>(i)] > 0xFFFF ? 2 : 1;
    return u + (x - i);
  }
  // UTF-16 units to code points; a unit inside a surrogate pair counts as the character after it.
  int64_t points(int64_t line_no, int64_t units) const {
    std::u32string_view line = at(line_no);
    int64_t u = 0;
    int64_t i = 0;
    for (; u < units && i < static_cast<int64_t>(line.size()); ++i) u += line[static_cast<size_t>(i)] > 0xFFFF ? 2 : 1;
    return i + (units - u > 0 ? units - u : 0);
  }

 private:
  std::u32string_view at(int64_t line_no) const {
    return has(line_no) ? lines_[static_cast<size_t>(line_no)] : std::u32string_view();
  }
  std::vector<std::u32string_view> lines_;
};

// A result's columns convert against its own text; a partial result stops at the line that failed, and lines past
// it are still the input's.
struct OutputColumns {
  const Columns& output;
  const Columns& input;
  int64_t units(int64_t line_no, int64_t x) const {
    return (output.has(line_no) ? output : input).units(line_no, x);
  }
};

void to_points(pi::Options& o, const Columns& input) {
  if (o.cursor_x && o.cursor_line) o.cursor_x = input.points(*o.cursor_line, *o.cursor_x);
  // The previous cursor names a line of the text before the edit; lines the edit left alone read the same.
  if (o.prev_cursor_x && o.prev_cursor_line) o.prev_cursor_x = input.points(*o.prev_cursor_line, *o.prev_cursor_x);
  for (pi::Change& c : o.changes) c.x = input.points(c.line_no, c.x);
}

void to_units(std::vector<pi::Paren>& parens, const OutputColumns& output, const Columns& input) {
  for (pi::Paren& p : parens) {
    if (p.arg_x) p.arg_x = output.units(p.line_no, *p.arg_x);
    p.x = output.units(p.line_no, p.x);
    p.input_x = input.units(p.input_line_no, p.input_x);
    if (p.closer.line_no >= 0) p.closer.x = output.units(p.closer.line_no, p.closer.x);
    if (p.closer.trail) {
      p.closer.trail->start_x = output.units(p.closer.trail->line_no, p.closer.trail->start_x);
      p.closer.trail->end_x = output.units(p.closer.trail->line_no, p.closer.trail->end_x);
    }
    to_units(p.children, output, input);
  }
}

// Every column of a result in UTF-16 units. A failed result without partial output is the input text, so errors
// convert against the text the result carries either way.
void to_units(pi::Result& r, const Columns& input) {
  const Columns text(r.text);
  const OutputColumns output{text, input};
  if (r.cursor_x && r.cursor_line) r.cursor_x = output.units(*r.cursor_line, *r.cursor_x);
  if (r.error) {
    r.error->x = output.units(r.error->line_no, r.error->x);
    if (r.error->extra) r.error->extra->x = output.units(r.error->extra->line_no, r.error->extra->x);
  }
  for (pi::TabStop& t : r.tab_stops) {
    if (t.arg_x) t.arg_x = output.units(t.line_no, *t.arg_x);
    t.x = output.units(t.line_no, t.x);
  }
  if (r.paren_trails) {
    for (pi::ParenTrail& t : *r.paren_trails) {
      t.start_x = output.units(t.line_no, t.start_x);
      t.end_x = output.units(t.line_no, t.end_x);
    }
  }
  if (r.parens) to_units(*r.parens, output, input);
}

pi::Options read_options(const Value& o) {
  pi::Options opts;
  opts.cursor_x = int_member(o, "cursorX");
  opts.cursor_line = int_member(o, "cursorLine");
  opts.prev_cursor_x = int_member(o, "prevCursorX");
  opts.prev_cursor_line = int_member(o, "prevCursorLine");
  opts.selection_start_line = int_member(o, "selectionStartLine");
  opts.force_balance = bool_member(o, "forceBalance");
  opts.partial_result = bool_member(o, "partialResult");
  opts.return_parens = bool_member(o, "returnParens");
  if (const Value* changes = member(o, "changes"); changes && changes->is(kelp::Kind::Vector)) {
    for (int64_t i = 0; i < kelp::count(*changes); ++i) {
      const Value& c = changes->as<kelp::Vector>().nth(i);
      opts.changes.push_back({int_member(c, "lineNo").value_or(0), int_member(c, "x").value_or(0),
                              string_member(c, "oldText"), string_member(c, "newText")});
    }
  }
  // A string is a set of comment characters; in a list each one-character entry is one.
  if (const Value* cc = member(o, "commentChars")) {
    if (cc->is(kelp::Kind::String)) {
      opts.comment_chars = kelp::to_u32(kelp::str_view(*cc));
    } else if (cc->is(kelp::Kind::Vector)) {
      opts.comment_chars.clear();
      for (int64_t i = 0; i < kelp::count(*cc); ++i) {
        const Value& s = cc->as<kelp::Vector>().nth(i);
        if (!s.is(kelp::Kind::String)) continue;
        std::u32string one = kelp::to_u32(kelp::str_view(s));
        if (one.size() == 1) opts.comment_chars += one;
      }
    }
  }
  return opts;
}

void put_string(std::string& out, std::u32string_view s) {
  out += orrery::mcp::encode(kelp::make_string(kelp::to_utf8(s)));
}

void put_char(std::string& out, char32_t c) { put_string(out, c ? std::u32string(1, c) : std::u32string()); }

void put_int(std::string& out, std::optional<int64_t> v) { out += v ? std::to_string(*v) : "null"; }

void put_trail(std::string& out, const pi::ParenTrail& t) {
  out += "{\"lineNo\":" + std::to_string(t.line_no) + ",\"startX\":" + std::to_string(t.start_x) +
         ",\"endX\":" + std::to_string(t.end_x) + "}";
}

void put_parens(std::string& out, const std::vector<pi::Paren>& parens) {
  out += '[';
  for (size_t i = 0; i < parens.size(); ++i) {
    const pi::Paren& p = parens[i];
    if (i) out += ',';
    out += "{\"lineNo\":" + std::to_string(p.line_no) + ",\"x\":" + std::to_string(p.x) + ",\"ch\":";
    put_char(out, p.ch);
    out += ",\"indentDelta\":" + std::to_string(p.indent_delta) + ",\"maxChildIndent\":" +
           std::to_string(p.max_child_indent);
    if (p.arg_x) out += ",\"argX\":" + std::to_string(*p.arg_x);
    out += ",\"inputLineNo\":" + std::to_string(p.input_line_no) + ",\"inputX\":" + std::to_string(p.input_x);
    out += ",\"children\":";
    put_parens(out, p.children);
    out += ",\"closer\":{\"lineNo\":" + std::to_string(p.closer.line_no) + ",\"x\":" + std::to_string(p.closer.x) +
           ",\"ch\":";
    put_char(out, p.closer.ch);
    if (p.closer.trail) {
      out += ",\"trail\":";
      put_trail(out, *p.closer.trail);
    }
    out += "}}";
  }
  out += ']';
}

std::string encode(const pi::Result& r) {
  std::string out = "{\"success\":";
  out += r.success ? "true" : "false";
  out += ",\"text\":";
  put_string(out, r.text);
  out += ",\"cursorX\":";
  put_int(out, r.cursor_x);
  out += ",\"cursorLine\":";
  put_int(out, r.cursor_line);
  out += ",\"error\":";
  if (r.error) {
    out += "{\"name\":\"" + std::string(pi::error_name(r.error->name)) + "\",\"message\":";
    put_string(out, kelp::to_u32(r.error->message));
    out += ",\"lineNo\":" + std::to_string(r.error->line_no) + ",\"x\":" + std::to_string(r.error->x) + ",\"extra\":";
    if (r.error->extra) {
      out += "{\"name\":\"" + std::string(pi::error_name(r.error->extra->name)) + "\",\"lineNo\":" +
             std::to_string(r.error->extra->line_no) + ",\"x\":" + std::to_string(r.error->extra->x) + "}";
    } else {
      out += "null";
    }
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"tabStops\":";
  if (r.tab_stops.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < r.tab_stops.size(); ++i) {
      const pi::TabStop& t = r.tab_stops[i];
      if (i) out += ',';
      out += "{\"ch\":";
      put_char(out, t.ch);
      out += ",\"x\":" + std::to_string(t.x) + ",\"lineNo\":" + std::to_string(t.line_no);
      out += ",\"argX\":";
      put_int(out, t.arg_x);
      out += '}';
    }
    out += ']';
  }
  out += ",\"parenTrails\":";
  if (r.paren_trails) {
    out += '[';
    for (size_t i = 0; i < r.paren_trails->size(); ++i) {
      if (i) out += ',';
      put_trail(out, (*r.paren_trails)[i]);
    }
    out += ']';
  } else {
    out += "null";
  }
  if (r.parens) {
    out += ",\"parens\":";
    put_parens(out, *r.parens);
  }
  out += '}';
  return out;
}

pi::Result run(const std::string& line) {
  Value req = orrery::mcp::decode(line);
  std::u32string text = string_member(req, "text");
  const Value* opts_value = member(req, "options");
  pi::Options opts = opts_value ? read_options(*opts_value) : pi::Options{};
  const Columns input(text);
  to_points(opts, input);
  std::u32string mode = string_member(req, "mode");
  pi::Result r;
  if (mode == U"paren") r = pi::paren_mode(text, opts);
  else if (mode == U"smart") r = pi::smart_mode(text, opts);
  else if (mode == U"indent") r = pi::indent_mode(text, opts);
  else throw std::runtime_error("unknown mode");
  to_units(r, input);
  return r;
}

}  // namespace

// --time-indent FILE N: the engine alone, Indent mode over FILE N times; prints the median milliseconds of a call.
int time_indent(const char* file, int rounds) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::u32string text = kelp::to_u32(ss.str());
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    pi::Result r = pi::indent_mode(text);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r.success) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::cout << ms[ms.size() / 2] << '\n';
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--time-indent") return time_indent(argv[2], std::atoi(argv[3]));
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::string out;
    try {
      out = encode(run(line));
    } catch (const std::exception& e) {
      pi::Result r;
      r.error = pi::Error{pi::ErrorName::Unhandled, e.what(), 0, 0, std::nullopt};
      out = encode(r);
    }
    std::cout << out << '\n' << std::flush;
  }
  return 0;
}
