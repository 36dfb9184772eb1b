/*
 * Builds the command palette's rows and the console's "!" picker from the command registry, the
 * keymap, recent tabs and panels. `entries` gathers each palette command's chord labels across the
 * window and editor scopes into an Entry with a lowered haystack. `filter_entries` keeps the
 * entries whose haystack holds every typed word and orders them by Rank. `bang_pick` runs that
 * filter on a "!" line and settles on one command, a list of choices or none, which `bang_lines`
 * turns into console text, and `move` keeps the highlighted row inside the shown list.
 */
#include "orrery/keys/palette.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <unordered_map>

#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "orrery/ui/parts.hpp"

namespace orrery::keys::palette {

using keys::keymap::Mods;

namespace {

bool is_mac(std::string_view os) { return os == "Mac OS X"; }

// Only the six ASCII whitespace characters count; bytes past ASCII are never blank.
bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Lowers A–Z only; any other byte, including UTF-8, passes unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank_char(s.back())) s.remove_suffix(1);
  return s;
}

// Splits on runs of blank characters and drops empty words; the views point into `s`.
std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank_char(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !is_blank_char(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Display words for GDK key names; a name not in the table gives an empty view, and key_label
// falls back.
std::string_view key_word(std::string_view name) {
  struct Word {
    std::string_view name, word;
  };
  static constexpr Word WORDS[] = {
      {"equal", "="},       {"plus", "+"},         {"minus", "-"},           {"slash", "/"},
      {"semicolon", ";"},   {"bracketleft", "["},  {"braceleft", "{"},       {"braceright", "}"},
      {"space", "Space"},   {"Return", "Enter"},   {"KP_Enter", "Enter"},    {"Escape", "Esc"},
      {"period", "."},      {"greater", ">"},      {"comma", ","},           {"BackSpace", "Backspace"},
      {"grave", "`"},       {"parenleft", "("},    {"parenright", ")"},
  };
  for (const auto& w : WORDS)
    if (w.name == name) return w.word;
  return {};
}

// "a" becomes "A"; a name in the table uses its word, and any other longer name ("F5", "Tab")
// passes through unchanged.
std::string key_label(std::string_view name) {
  if (auto w = key_word(name); !w.empty()) return std::string(w);
  if (name.size() == 1) {
    char c = name[0];
    return std::string(1, c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
  }
  return std::string(name);
}

// Walks a fixed order so labels read alike everywhere: Cmd, Ctrl, Meta, Super, Alt or Option,
// Shift, each followed by "+". CTRL|SHIFT gives "Ctrl+Shift+", and on macOS ALT gives "Option+".
std::string modifiers_label(Mods shown, std::string_view os) {
  const bool mac = is_mac(os);
  struct Word {
    Mods mod;
    std::string_view word;
  };
  const Word order[] = {{keys::keymap::CMD, mac ? "Cmd" : "Ctrl"},
                        {keys::keymap::CTRL, "Ctrl"},
                        {keys::keymap::META, "Meta"},
                        {keys::keymap::SUPER, "Super"},
                        {keys::keymap::ALT, mac ? "Option" : "Alt"},
                        {keys::keymap::SHIFT, "Shift"}};
  std::string out;
  std::string_view last;
  for (const auto& w : order) {
    // :cmd and :ctrl together read "Ctrl" once off macOS.
    if (!(shown & w.mod) || w.word == last) continue;
    out += w.word;
    out += '+';
    last = w.word;
  }
  return out;
}

// "run/run" gives the keyword :run/run; an id with no slash, or with a leading slash, becomes a
// keyword of the whole text.
kelp::Value command_keyword(std::string_view id) {
  auto slash = id.find('/');
  if (slash == std::string_view::npos || slash == 0) return kelp::keyword(id);
  return kelp::keyword(id.substr(0, slash), id.substr(slash + 1));
}

}  // namespace

// Names are sorted and each gets the full modifier prefix, and labels that come out equal
// collapse: Return and KP_Enter under Ctrl give just "Ctrl+Enter", and :keys ["a" "b"] with Shift
// gives "Shift+A, Shift+B".
std::string chord_label(const Chord& c, std::string_view os) {
  std::string mods = modifiers_label(c.exact ? *c.exact : c.mods, os);
  std::vector<std::string> names = c.names();
  std::sort(names.begin(), names.end());
  std::vector<std::string> labels;
  for (const auto& n : names) {
    std::string l = mods + key_label(n);
    if (std::find(labels.begin(), labels.end(), l) == labels.end()) labels.push_back(std::move(l));
  }
  std::string out;
  for (size_t i = 0; i < labels.size(); ++i) out += (i ? ", " : "") + labels[i];
  return out;
}

// A sequence's later chords follow the first, space-separated, as in "Ctrl+K Ctrl+S".
std::string chord_label(const Binding& b, std::string_view os) {
  std::string out = keys::palette::chord_label(static_cast<const Chord&>(b), os);
  for (const auto& c : b.then) out += " " + keys::palette::chord_label(c, os);
  return out;
}

// The haystack is the lowered doc plus the printed id, built once here so filtering does not
// rebuild it.
Entry make_entry(kelp::Value id, std::string doc, std::vector<std::string> chords, std::string source) {
  std::string haystack = lower(doc + " " + kelp::pr_str(id));
  return {std::move(id), std::move(doc), std::move(chords), std::move(source), std::move(haystack)};
}

std::vector<Entry> entries(const keys::command_registry::Table& commands, const keys::keymap::Keymap& keymap,
                           std::string_view os) {
  // Keyed by command id; each label appears once per command, in scope order, window first, then
  // editor.
  std::unordered_map<std::string, std::vector<std::string>> chords;
  for (const char* scope : {"window", "editor"}) {
    auto it = keymap.find(scope);
    if (it == keymap.end()) continue;
    for (const auto& b : it->second) {
      // Bindings with an :outcome have no command and add no label.
      if (b.command.empty()) continue;
      auto& labels = chords[b.command];
      std::string l = keys::palette::chord_label(b, os);
      if (std::find(labels.begin(), labels.end(), l) == labels.end()) labels.push_back(std::move(l));
    }
  }
  std::vector<Entry> out;
  for (const auto& c : commands.all()) {
    if (!c.palette) continue;
    auto it = chords.find(c.id);
    out.push_back(make_entry(command_keyword(c.id), c.doc, it == chords.end() ? std::vector<std::string>{} : it->second,
                             c.plugin.empty() ? "built-in" : c.plugin));
    out.back().built = static_cast<bool>(c.run);
  }
  // A stable sort, so commands with the same doc keep the registry's order.
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.doc < b.doc; });
  return out;
}

namespace {

// The tab now showing is left out; each entry's id is the vector [command tab-id], and its doc is
// the prefix followed by the tab's label.
std::vector<Entry> tab_entries_as(const std::vector<Tab>& recent, const kelp::Value& current, std::string_view id,
                                  std::string_view doc, std::string_view source) {
  std::vector<Entry> out;
  const kelp::Value command = command_keyword(id);
  for (const auto& t : recent)
    if (!(t.id == current))
      out.push_back(make_entry(kelp::make_vector({command, t.id}), std::string(doc) + t.label, {}, std::string(source)));
  return out;
}

}  // namespace

std::vector<Entry> tab_entries(const std::vector<Tab>& recent, const kelp::Value& current) {
  return tab_entries_as(recent, current, "tab/switch", "Switch to tab: ", "tab");
}

std::vector<Entry> compare_tab_entries(const std::vector<Tab>& recent, const kelp::Value& current) {
  return tab_entries_as(recent, current, "compare/tab", "Compare with tab: ", "compare");
}

const PanelLabels& core_panel_labels() {
  static const PanelLabels labels = {{"inspector", "Inspector"}, {"source", "Source"}, {"plugins", "Plugins"}};
  return labels;
}

PanelLabels panel_labels(const PanelLabels& parts) {
  PanelLabels out = core_panel_labels();
  for (const auto& [key, label] : parts) {
    // The "review" and "history" keys never become palette panels.
    if (key == "review" || key == "history") continue;
    // A key that repeats a core panel or an earlier part throws, so a duplicate shows up as soon
    // as the labels are built.
    for (const auto& [k, l] : out)
      if (k == key) throw std::logic_error("Two panels are called :" + key + ".");
    out.emplace_back(key, label);
  }
  return out;
}

const PanelLabels& shipped_panel_labels() {
  // Built once from every part spec's panels; a duplicate panel key throws logic_error from the
  // first call.
  static const PanelLabels labels = [] {
    PanelLabels parts;
    for (const auto& spec : ui::parts::specs())
      for (const auto& p : spec.panels) parts.emplace_back(p.id, p.label);
    return panel_labels(parts);
  }();
  return labels;
}

std::vector<Entry> panel_entries(const std::vector<std::string>& recent, const std::optional<std::string>& showing,
                                 const PanelLabels& labels) {
  std::vector<Entry> out;
  std::vector<std::string> seen;
  const kelp::Value command = command_keyword("panel/switch");
  for (const auto& key : recent) {
    // Keeps the recent order, skipping the panel already showing, repeats, and keys with no label.
    if (key == showing || std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    auto it = std::find_if(labels.begin(), labels.end(), [&](const auto& kl) { return kl.first == key; });
    if (it == labels.end()) continue;
    out.push_back(
        make_entry(kelp::make_vector({command, kelp::keyword(key)}), "Switch to panel: " + it->second, {}, "panel"));
  }
  return out;
}

namespace {

bool holds_all(const Entry& e, const std::vector<std::string>& words) {
  // Entries made without make_entry have no haystack yet.
  std::string made;
  const std::string* hay = &e.haystack;
  // `made` holds a haystack built on the spot, and `hay` points at it for this call only.
  if (hay->empty()) hay = &(made = lower(e.doc + " " + kelp::pr_str(e.id)));
  for (const auto& w : words)
    if (hay->find(w) == std::string::npos) return false;
  return true;
}

std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> out;
  for (auto w : words_of(query)) out.push_back(lower(w));
  return out;
}

// A doc or the words of a `!` line as compared for an exact pick.
std::string normal(std::string_view s) {
  std::string out;
  for (auto w : words_of(s)) out += (out.empty() ? "" : " ") + lower(w);
  // A trailing period is dropped, so "Save all." and "save  all" both give "save all".
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// A doc's words as the ranking reads them: runs of letters and digits (any byte past ASCII counts as a letter),
// lower-cased, so "layout:" gives "layout" and "session's" "session" and "s".
std::vector<std::string> doc_words(std::string_view doc) {
  std::vector<std::string> out;
  std::string word;
  for (char ch : doc) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c >= 0x80) {
      word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// How well an entry's doc holds the typed words, lower first.
struct Rank {
  int built = 0;      // 1: not built yet
  int match = 0;      // 0: each typed word is a doc word; 1: each starts one; 2: some word only appears somewhere
  int partial = 0;    // 1: a destructive entry whose doc doesn't hold each typed word whole
  size_t place = 0;   // where in the doc the typed words come, summed
  size_t length = 0;  // the doc's words
  auto operator<=>(const Rank&) const = default;
};

// For each typed word the best doc word decides: 0 for an exact word, 1 for a prefix, otherwise 2
// with the position set past the end. The worst of these becomes match, and the positions add up
// into place. Against "Save all", typing "sa" gives match 1 at place 0, and "all" gives match 0 at
// place 1.
Rank rank_of(const Entry& e, const std::vector<std::string>& typed) {
  const std::vector<std::string> words = doc_words(e.doc);
  Rank r;
  r.built = e.built ? 0 : 1;
  r.length = words.size();
  for (const auto& t : typed) {
    int best = 2;
    size_t at = words.size();
    // The scan stops at the first exact word, so an exact hit records its earliest position, and a
    // later exact word still beats an earlier prefix.
    for (size_t i = 0; i < words.size() && best > 0; ++i) {
      const int m = words[i] == t ? 0 : words[i].starts_with(t) ? 1 : 2;
      if (m < best) best = m, at = i;
    }
    r.match = std::max(r.match, best);
    r.place += at;
  }
  // Only a match weaker than whole words can mark a destructive entry as partial.
  r.partial = r.match > 0 && is_destructive(e) ? 1 : 0;
  return r;
}

}  // namespace

// The doc's first word must be one of these verbs, so "Clear line counts" counts and "Line counts:
// clear" does not.
bool is_destructive(const Entry& e) {
  static constexpr std::string_view WORDS[] = {"forget", "delete",  "remove", "clear", "reset",
                                               "revert", "discard", "drop",   "erase", "restore"};
  const std::vector<std::string> words = doc_words(e.doc);
  return !words.empty() && std::find(std::begin(WORDS), std::end(WORDS), words.front()) != std::end(WORDS);
}

std::vector<Entry> filter_entries(const std::vector<Entry>& entries, std::string_view query) {
  auto words = query_words(query);
  std::vector<std::pair<Rank, const Entry*>> kept;
  for (const auto& e : entries) {
    // With no words every entry is kept, and only built-before-unbuilt changes the order.
    if (words.empty()) kept.push_back({Rank{e.built ? 0 : 1}, &e});
    else if (holds_all(e, words)) kept.push_back({rank_of(e, words), &e});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Return runs the first row: a partial match never puts something destructive there while anything else matches.
  if (!kept.empty() && kept.front().first.partial) {
    auto safe = std::find_if(kept.begin(), kept.end(), [](const auto& k) { return !k.first.partial; });
    // Moves the best non-partial entry up to the front and leaves the rest in their order; when
    // every entry is partial, nothing moves.
    if (safe != kept.end()) std::rotate(kept.begin(), safe, safe + 1);
  }
  std::vector<Entry> out;
  out.reserve(kept.size());
  for (const auto& [rank, e] : kept) out.push_back(*e);
  return out;
}

bool is_bang(std::string_view text) {
  // The Return that sent the line is no second line.
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  // A bracket, a quote or a line break still present after the trailing one is dropped rejects the
  // text.
  if (text.find_first_of("\n\r()[]{}\"") != std::string_view::npos) return false;
  size_t bang = text.find_first_not_of(" \t\f\v");
  if (bang == std::string_view::npos || text[bang] != '!') return false;
  std::string_view rest = text.substr(bang + 1);
  // After the bang there must be nothing or a blank somewhere: "!", "! clear" and "!clear line"
  // pass, and "!clear" does not.
  return rest.empty() || std::any_of(rest.begin(), rest.end(), is_blank_char);
}

BangPick bang_pick(const std::vector<Entry>& entries, std::string_view text) {
  std::string_view t = trim(text);
  if (!t.empty() && t.front() == '!') t.remove_prefix(1);
  std::string words(trim(t));
  BangPick pick;
  // With no words after the bang, the pick is returned untouched, holding no words.
  if (words.empty()) return pick;
  auto hits = filter_entries(entries, words);
  pick.words = words;
  if (hits.empty()) {
    pick.kind = BangPick::Kind::none;
    return pick;
  }
  // A single hit runs directly. Among several hits, the one entry whose normalised doc equals the
  // normalised words runs, and two such docs fall back to choices.
  const Entry* chosen = hits.size() == 1 ? &hits[0] : nullptr;
  if (!chosen) {
    std::string wanted = normal(words);
    for (const auto& e : hits) {
      if (normal(e.doc) != wanted) continue;
      if (chosen) {  // two docs equal the words: the person has to choose
        chosen = nullptr;
        break;
      }
      chosen = &e;
    }
  }
  if (chosen) {
    pick.kind = BangPick::Kind::run;
    pick.id = chosen->id;
    pick.doc = chosen->doc;
    return pick;
  }
  pick.kind = BangPick::Kind::choices;
  for (const auto& e : hits) pick.choices.push_back(e.doc);
  return pick;
}

std::vector<std::string> bang_lines(const BangPick& pick) {
  switch (pick.kind) {
    case BangPick::Kind::help: return {"; ! runs a command by name, as the palette does: !clear line counts"};
    case BangPick::Kind::run: return {};
    case BangPick::Kind::none:
      return {"; ! No command matches \"" + pick.words + "\". Cmd/Ctrl+Shift+P lists them all."};
    case BangPick::Kind::choices: {
      std::vector<std::string> out = {"; ! " + std::to_string(pick.choices.size()) + " commands match \"" +
                                      pick.words + "\":"};
      for (const auto& doc : pick.choices) out.push_back(";   " + doc);
      return out;
    }
  }
  return {};
}

std::string bang_failed_line(std::string_view message) { return "; ! failed: " + std::string(message); }

// The doc, then the chord labels separated by commas, then the source, each part two spaces apart;
// an unbuilt command adds "(not built yet)".
std::string row_text(const Entry& e) {
  std::string out = e.doc;
  if (!e.chords.empty()) {
    out += "  ";
    for (size_t i = 0; i < e.chords.size(); ++i) out += (i ? ", " : "") + e.chords[i];
  }
  out += "  " + e.source;
  return e.built ? out : out + "  (not built yet)";
}

std::optional<std::string> run_problem(const Entry& e) {
  if (e.built) return std::nullopt;
  std::string what = kelp::pr_str(e.id);
  return "The command " + what + " isn't built yet.";
}

// Clamps the moved index to the shown rows, treating an index already past the end as the last
// row. With 3 rows, index 1 and delta -5 give 0, index 9 and delta 0 give 2, and an empty list
// always gives 0.
State move(State s, long delta) {
  if (s.shown.empty()) {
    s.index = 0;
    return s;
  }
  long last = long(s.shown.size()) - 1;
  s.index = size_t(std::clamp(long(std::min<size_t>(s.index, size_t(last))) + delta, 0L, last));
  return s;
}

}  // namespace orrery::keys::palette
