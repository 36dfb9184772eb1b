// Text that someone else controls (a candidate plugin's log and messages, an agent's proposed source) shown so that
// nothing in it hides: control characters, bidirectional overrides and invisible characters become "⟪U+202E⟫".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orrery::plugins::visible {

// Whether c would hide or reorder text: a control character other than line feed and tab, a bidirectional mark,
// embedding, override or isolate, or a zero-width or otherwise invisible character.
bool is_hidden(char32_t c);
// The text with each such character as "⟪U+XXXX⟫"; invalid UTF-8 reads as U+FFFD.
std::string shown(std::string_view utf8);
// The 1-based lines that hold such a character.
std::vector<int64_t> lines_with_hidden(std::string_view utf8);

}  // namespace orrery::plugins::visible
