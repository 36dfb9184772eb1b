/*
 * Finds characters that would hide or reorder text and makes them visible. `is_hidden` decides for
 * one code point, `shown` rewrites each hidden one as a bracketed code, and `lines_with_hidden`
 * reports which lines hold one.
 */
#include "orrery/plugins/visible.hpp"

#include <cstdio>

#include "kelp/data/string.hpp"

namespace orrery::plugins::visible {

bool is_hidden(char32_t c) {
  // Line feed and tab are tested first because they fall below 0x20, and the next test would
  // otherwise count them as hidden.
  if (c == U'\n' || c == U'\t') return false;
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  switch (c) {
    case 0x00ad:  // soft hyphen
    case 0x034f:  // combining grapheme joiner
    case 0x061c:  // Arabic letter mark
    case 0x115f:
    case 0x1160:
    case 0x17b4:
    case 0x17b5:
    case 0x180e:
    case 0x3164:
    case 0xfeff:  // zero-width no-break space
    case 0xffa0:
      return true;
    default:
      break;
  }
  return (c >= 0x200b && c <= 0x200f) ||  // zero-width space, joiners, LRM, RLM
         (c >= 0x202a && c <= 0x202e) ||  // embeddings and overrides
         (c >= 0x2060 && c <= 0x206f) ||  // word joiner, invisible operators, isolates, deprecated format marks
         (c >= 0xfff9 && c <= 0xfffb) ||  // interlinear annotation
         (c >= 0xe0000 && c <= 0xe007f);  // tags
}

std::string shown(std::string_view utf8) {
  std::u32string text = kelp::to_u32(utf8);
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (!is_hidden(c)) {
      out.push_back(c);
      continue;
    }
    char code[16];
    // %04X pads to at least four upper-case hex digits, so 0xad becomes "U+00AD" while 0xe0001
    // keeps all five as "U+E0001".
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    out += U"\u27ea";
    // The code is plain ASCII, so each byte can be pushed as its own code point.
    for (const char* p = code; *p; ++p) out.push_back(static_cast<char32_t>(*p));
    out += U"\u27eb";
  }
  return kelp::to_utf8(out);
}

std::vector<int64_t> lines_with_hidden(std::string_view utf8) {
  std::vector<int64_t> out;
  int64_t line = 1;
  for (char32_t c : kelp::to_u32(utf8)) {
    if (c == U'\n') {
      ++line;
      continue;
    }
    // Lines only grow, so comparing with the last entry is enough to list each line once.
    if (is_hidden(c) && (out.empty() || out.back() != line)) out.push_back(line);
  }
  return out;
}

}  // namespace orrery::plugins::visible
