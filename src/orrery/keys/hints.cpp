/*
 * Builds the status bar's key hint for the thing at the caret. `at_caret` tokenizes only the
 * caret's line to decide whether the caret is on a symbol. `hint` then walks that kind's actions,
 * asks `first_chord` for a chord that dispatch would really reach, and joins the results.
 */
#include "orrery/keys/hints.hpp"

#include <algorithm>

#include "orrery/keys/palette.hpp"
#include "orrery/text/syntax.hpp"

namespace orrery::keys::hints {

using keys::keymap::Binding;

const std::vector<KindActions>& actions() {
  static const std::vector<KindActions> table = {
      {Kind::symbol, {{"help/quick-doc", "doc"}, {"help/jump", "jump"}, {"edit/rename", "rename"}}},
  };
  return table;
}

std::string chord(const Binding& b, std::string_view os) { return keys::palette::chord_label(b, os); }

namespace {

// The state a person holds to press the binding's chord: :cmd is Meta on macOS, Control elsewhere.
uint32_t pressed_state(const Binding& b, std::string_view os) {
  keys::keymap::Mods m = b.exact ? *b.exact : b.mods;
  if (m & keys::keymap::CMD)
    m = keys::keymap::Mods((m & ~keys::keymap::CMD) | (os == "Mac OS X" ? keys::keymap::META : keys::keymap::CTRL));
  return keys::keymap::mask_of(m);
}

// Whether an earlier binding matches every key of b, as pressed, for another command or a fixed outcome.
bool taken(const std::vector<const Binding*>& earlier, const Binding& b, std::string_view os) {
  const keys::keymap::Holds every = [](std::string_view) { return true; };
  const uint32_t state = pressed_state(b, os);
  for (uint32_t v : b.values) {
    bool free = v != 0;
    for (const Binding* e : earlier)
      if (keys::keymap::matches(*e, v, state, every)) {
        free = e->command == b.command && !e->outcome;
        break;
      }
    if (free) return false;
  }
  return true;
}

}  // namespace

// Editor bindings are scanned before window ones. Every binding seen is pushed to `earlier`,
// guarded or not, so a :when binding still shadows later bindings on the same keys.
std::optional<std::string> first_chord(const keys::keymap::Keymap& keymap, std::string_view command,
                                       std::string_view os) {
  std::vector<const Binding*> earlier;
  for (const char* scope : {"editor", "window"}) {
    auto it = keymap.find(scope);
    if (it == keymap.end()) continue;
    for (const auto& b : it->second) {
      if (b.command == command && b.when.empty() && !taken(earlier, b, os)) return chord(b, os);
      earlier.push_back(&b);
    }
  }
  return std::nullopt;
}

std::optional<std::string> hint(const keys::keymap::Keymap& keymap, Kind kind, std::string_view os) {
  std::string out;
  for (const auto& ka : actions()) {
    if (ka.kind != kind) continue;
    for (const auto& a : ka.actions)
      if (auto c = first_chord(keymap, a.command, os))
        out += (out.empty() ? "" : " · ") + *c + " " + std::string(a.word);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// pos is first clamped into the text. Example: for "ab\ncd", pos 4 finds the line feed at 2,
// giving the line "cd" and pos 1; pos 2, on the line feed itself, gives the line "ab" and pos 2.
LineAt line_at(std::u32string_view text, text::Offset pos) {
  size_t p = size_t(std::clamp<text::Offset>(pos, 0, text::Offset(text.size())));
  size_t start = 0;
  if (p > 0)
    if (size_t nl = text.rfind(U'\n', p - 1); nl != std::u32string_view::npos) start = nl + 1;
  size_t end = text.find(U'\n', p);
  if (end == std::u32string_view::npos) end = text.size();
  return {text.substr(start, end - start), text::Offset(p - start)};
}

std::optional<Kind> at_caret(std::u32string_view text, text::Offset pos) {
  LineAt at = line_at(text, pos);
  // The string_view form scans afresh, leaving the tokenizer's cache to the editor.
  text::Tokens tokens = text::tokenize(at.line);
  // Example: in "(foo)" a caret at 4 is on the closing bracket and also at foo's end, so the scan
  // below reports a symbol.
  const text::Token* on = nullptr;
  for (const auto& t : tokens) {
    if (t.start <= at.pos && at.pos < t.end) {
      on = &t;
      break;
    }
  }
  // A caret just after a symbol is on it, unless it sits inside another token.
  if (!on || !text::is_symbol_like(on->type))
    for (const auto& t : tokens)
      if (t.end == at.pos && is_symbol_like(t.type) && (!on || on->type == text::TokenType::Bracket))
        return Kind::symbol;
  if (on && text::is_symbol_like(on->type)) return Kind::symbol;
  return std::nullopt;
}

}  // namespace orrery::keys::hints
