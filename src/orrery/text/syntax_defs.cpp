/*
 * Finds definitions in Clojure text, builds documentation entries from the kelp runtime or from
 * the text, caches per-text symbol summaries and ranks completion candidates. Definition lookup
 * works on comment-free tokens, looking for an opening paren, a def head and then the name; for a
 * definition in the text it reads the docstring and arglists inside the form's matching bracket
 * pair. Documentation asks the runtime first, resolving the name in a namespace, and falls back to
 * a definition found in the text; DocMap is then turned into display text or a kelp map, and back.
 * Completion merges user names (cached buffer symbols, optional extra text, the runtime namespace)
 * with a static table of builtins and special forms that is built once, then sorts them. The
 * buffer symbols cache is one shared immutable map keyed by text hash and swapped atomically.
 */
#include "orrery/text/syntax_defs.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cwctype>
#include <unordered_map>

#include "kelp/compile/compiler.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/namespace.hpp"
#include "kelp/rt/var.hpp"
#include "orrery/text/core_names.hpp"

namespace orrery::text {

namespace {

// Heads that make a parenthesised form a definition site; lookups are linear, so order carries no
// meaning.
constexpr std::array<std::u32string_view, 13> DEF_FORMS = {
    U"def",      U"defn",     U"defn-",       U"defmacro", U"defmulti", U"defmethod",    U"defonce",
    U"defprotocol", U"defrecord", U"deftype", U"deftest", U"defstruct", U"definterface"};
// Heads whose definitions also get an arglists string from extract_buffer_def_meta.
constexpr std::array<std::u32string_view, 8> FN_DEF_FORMS = {U"defn",      U"defn-",   U"defmacro", U"defmulti",
                                                             U"defmethod", U"deftest", U"fn",       U"fn*"};

// What a def puts in :file when the code came from no file: no file to show.
constexpr std::string_view NO_SOURCE = "NO_SOURCE_PATH";
// Put in :file when the var's metadata has no usable file string.
constexpr std::string_view UNKNOWN_FILE = "unknown";

// Offsets are expected to satisfy 0 <= start <= end <= text size; substr throws when start is past
// the end.
std::u32string_view slice(std::u32string_view text, Offset start, Offset end) {
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}
std::u32string_view token_text(std::u32string_view text, const Token& t) { return slice(text, t.start, t.end); }
// Compares only the token's first character with c.
bool is_bracket_char(std::u32string_view text, const Token& t, char32_t c) {
  return t.type == TokenType::Bracket && text[static_cast<size_t>(t.start)] == c;
}

// Comments are dropped so that a comment between the paren and the def head, or between head and
// name, does not hide a definition.
Tokens tokens_without_comments(std::u32string_view text) {
  Tokens tokens = tokenize(text);
  std::erase_if(tokens, [](const Token& t) { return t.type == TokenType::Comment; });
  return tokens;
}

// Returns the first index at or after i that is not a metatag, or tokens.size().
size_t skip_metatags(const Tokens& tokens, size_t i) {
  while (i < tokens.size() && tokens[i].type == TokenType::Metatag) ++i;
  return i;
}

// The token after a `(` + def head (skipping metatags) when tokens[i] opens such a form: its index and the head.
struct DefSite {
  // Not checked to be a symbol here; callers test its type.
  size_t name_index;
  // A view into the text, valid only while the text lives.
  std::u32string_view head;
};
// For (defn ^:private foo [x]) with i at the paren: head is defn, the metatag is skipped and
// name_index is i + 3.
std::optional<DefSite> def_site_at(std::u32string_view text, const Tokens& tokens, size_t i) {
  if (!is_bracket_char(text, tokens[i], U'(') || i + 1 >= tokens.size()) return std::nullopt;
  std::u32string_view head = token_text(text, tokens[i + 1]);
  if (!is_def_form(head)) return std::nullopt;
  size_t j = skip_metatags(tokens, i + 2);
  if (j >= tokens.size()) return std::nullopt;
  return DefSite{j, head};
}

// Every def hit of name in text order; only the first when first_only.
std::vector<DefinitionHit> def_hits(std::u32string_view text, std::u32string_view name, bool first_only) {
  // Hits are built with their head only when all hits are wanted; the first-only form leaves head
  // empty.
  std::vector<DefinitionHit> hits;
  // A blank name finds nothing, so whitespace never matches an empty name token.
  if (is_blank(name)) return hits;
  Tokens tokens = tokens_without_comments(text);
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::optional<DefSite> site = def_site_at(text, tokens, i);
    if (!site) continue;
    const Token& t = tokens[site->name_index];
    // Only tokens typed Symbol qualify, so a name the scanner classifies as builtin, special form
    // or constant is not matched here.
    if (t.type != TokenType::Symbol || token_text(text, t) != name) continue;
    hits.push_back({std::u32string(name), t.start, t.end, line_number_at_offset(text, t.start), DefKind::Def,
                    first_only ? std::u32string() : std::u32string(site->head)});
    if (first_only) break;
  }
  return hits;
}

// matches holds both directions, so this gives the closer for an opener and the opener for a
// closer.
std::optional<Offset> partner(const Brackets& b, Offset at) {
  auto it = b.matches.find(at);
  if (it == b.matches.end()) return std::nullopt;
  return it->second;
}

// The first token index at or after from whose start is at or past end.
size_t index_at_or_after(const Tokens& tokens, size_t from, Offset end) {
  while (from < tokens.size() && tokens[from].start < end) ++from;
  return from;
}

// The index of the first token after tokens[i] and whatever it encloses.
size_t next_sibling(std::u32string_view text, const Tokens& tokens, const Brackets& b, size_t i, Offset form_end) {
  // Anything but an opening bracket has no contents, so the next token is its sibling.
  const Token& t = tokens[i];
  if (t.type != TokenType::Bracket || !is_opener(text[static_cast<size_t>(t.start)])) return i + 1;
  // Skips to the first token starting past the closer; an unclosed opener runs to form_end.
  // Example: for ( a b ) c with the paren at 0 and its closer at 6, the result is the index of the
  // first token starting at 7 or later.
  return index_at_or_after(tokens, i + 1, partner(b, t.start).value_or(form_end) + 1);
}

// ([x] x) ([x y] y): each branch's first vector, joined; "[]" for a vector never closed.
std::optional<std::u32string> branch_arglists(std::u32string_view text, const Tokens& tokens, const Brackets& b,
                                              size_t i, Offset form_end) {
  // Walks sibling forms up to form_end; each parenthesised branch gives the first vector token
  // found inside it, at any depth.
  std::vector<std::u32string> vectors;
  for (; i < tokens.size() && tokens[i].start < form_end; i = next_sibling(text, tokens, b, i, form_end)) {
    if (!is_bracket_char(text, tokens[i], U'(')) continue;
    Offset close = partner(b, tokens[i].start).value_or(form_end);
    for (size_t k = i + 1; k < tokens.size() && tokens[k].start < close; ++k) {
      if (!is_bracket_char(text, tokens[k], U'[')) continue;
      std::optional<Offset> vec_end = partner(b, tokens[k].start);
      // A vector that never closes stands as [] so a half-typed branch still shows up.
      vectors.emplace_back(vec_end ? slice(text, tokens[k].start, *vec_end + 1) : U"[]");
      break;
    }
  }
  // No branch held a vector: no arglists.
  if (vectors.empty()) return std::nullopt;
  // Example: ([x] x) ([x y] y) gives ([x] [x y]).
  std::u32string out = U"(";
  for (size_t k = 0; k < vectors.size(); ++k) out += (k ? U" " : U"") + vectors[k];
  return out + U")";
}

std::optional<std::u32string> arglists_at(std::u32string_view text, const Tokens& tokens, const Brackets& b, size_t i,
                                          Offset form_end) {
  // A def with nothing after its name or docstring has no arglists.
  if (i >= tokens.size() || tokens[i].start >= form_end) return std::nullopt;
  // A single arity vector [x y] becomes ([x y]); unlike branches, an unclosed vector here gives
  // nothing.
  if (is_bracket_char(text, tokens[i], U'[')) {
    std::optional<Offset> end = partner(b, tokens[i].start);
    if (!end) return std::nullopt;
    return U"(" + std::u32string(slice(text, tokens[i].start, *end + 1)) + U")";
  }
  if (is_bracket_char(text, tokens[i], U'(')) return branch_arglists(text, tokens, b, i, form_end);
  return std::nullopt;
}

std::string utf8(std::u32string_view s) { return kelp::to_utf8(s); }

// ---------------------------------------------------------------------------------------------------------------
// The runtime.

bool is_var(const kelp::Value& v) { return v.is(kelp::Kind::Var); }

// Boots the runtime before lookup; falls back to the default namespace, and can still return null
// if that is missing too.
kelp::rt::Namespace* namespace_or_user(std::string_view ns) {
  kelp::boot();
  kelp::rt::Namespace* found = kelp::rt::find_ns(ns);
  return found ? found : kelp::rt::find_ns(DEFAULT_NS);
}

// The var sym names from ns: through an alias or namespace before a slash, else ns's own mappings; or nil.
kelp::Value resolve_var(kelp::rt::Namespace& ns, std::string_view sym) {
  // A slash counts only when it is neither first nor last, so / alone and foo/ fall through to a
  // plain lookup.
  size_t slash = sym.find('/');
  if (slash != std::string_view::npos && slash > 0 && slash + 1 < sym.size()) {
    std::string_view ns_part = sym.substr(0, slash);
    // Example str/join: str is tried as an alias of ns first, then as a namespace name.
    kelp::rt::Namespace* target = ns.lookup_alias(ns_part);
    if (!target) target = kelp::rt::find_ns(ns_part);
    // Only vars interned in the target are found, not those it refers to.
    return target ? target->find_interned(kelp::symbol(sym.substr(slash + 1))) : kelp::Value();
  }
  // A plain lookup goes through all of ns's mappings; anything that is not a var becomes nil.
  kelp::Value found = ns.find(kelp::symbol(sym));
  return is_var(found) ? found : kelp::Value();
}

// Null when meta is not a map or lacks the key.
const kelp::Value* meta_field(const kelp::Value& meta, std::string_view key) {
  return kelp::is_map(meta) ? kelp::get(meta, kelp::keyword(key)) : nullptr;
}
// Only string values count; any other type gives nothing.
std::optional<std::string> meta_string(const kelp::Value& meta, std::string_view key) {
  const kelp::Value* v = meta_field(meta, key);
  if (!v || !v->is(kelp::Kind::String)) return std::nullopt;
  return std::string(kelp::str_view(*v));
}

// Always reports Found; fields missing from metadata stay empty.
DocMap var_doc(std::string symbol, const kelp::rt::Var& var) {
  kelp::Value meta = var.meta();
  DocMap d;
  d.status = DocStatus::Found;
  d.symbol = std::move(symbol);
  // A var with no namespace is shown as clojure.core.
  d.ns = var.ns() ? std::string(var.ns()->name_str()) : "clojure.core";
  d.name = std::string(var.sym().as<kelp::Symbol>().name());
  const kelp::Value* arglists = meta_field(meta, "arglists");
  // Arglists are printed as kelp data, so a vector of vectors reads as it would in source.
  if (arglists && !arglists->is_nil()) d.arglists = kelp::pr_str(*arglists);
  d.doc = meta_string(meta, "doc");
  d.is_macro = var.is_macro();
  std::optional<std::string> file = meta_string(meta, "file");
  // An absent, empty or no-source file all show as unknown.
  d.file = file && *file != NO_SOURCE && !file->empty() ? *file : std::string(UNKNOWN_FILE);
  const kelp::Value* line = meta_field(meta, "line");
  // Line is taken only when it is an integer.
  if (line && line->is_int()) d.line = line->as_int();
  return d;
}

// The scanner's word list is checked before asking the compiler.
bool is_special_name(std::u32string_view name) {
  if (is_special_form_word(name)) return true;
  return kelp::compile::is_special(kelp::symbol(utf8(name)));
}

// Public vars interned in ns (not those it refers to).
std::vector<std::u32string> public_names(kelp::rt::Namespace& ns) {
  std::vector<std::u32string> names;
  for (const auto& [sym, target] : ns.mappings()) {
    if (!is_var(target)) continue;
    const kelp::rt::Var& var = kelp::rt::as_var(target);
    // Referred vars (owned by another namespace) and private vars are skipped.
    if (var.ns() != &ns || var.is_private()) continue;
    names.push_back(kelp::to_u32(sym.as<kelp::Symbol>().name()));
  }
  return names;
}

// ---------------------------------------------------------------------------------------------------------------
// Completion.

char32_t lower(char32_t c) { return static_cast<char32_t>(std::towlower(static_cast<wint_t>(c))); }
std::u32string lowered(std::u32string_view s) {
  std::u32string out(s);
  for (char32_t& c : out) c = lower(c);
  return out;
}
// lower_prefix must already be lower-cased; only name is lowered, char by char. An empty prefix
// matches every name.
bool starts_with_ignoring_case(std::u32string_view name, std::u32string_view lower_prefix) {
  if (name.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i)
    if (lower(name[i]) != lower_prefix[i]) return false;
  return true;
}

// all is sorted with special forms first, then case-insensitively; buckets hold the same
// candidates under their lowered first letter in that order; names answers exact membership.
struct StaticTable {
  std::vector<Candidate> all;  // stored order
  std::unordered_map<char32_t, std::vector<Candidate>> buckets;
  std::set<std::u32string> names;
};

const StaticTable& static_table() {
  // Built once, on first use; initialisation of a function-local static is thread-safe in C++.
  static const StaticTable table = [] {
    std::map<std::u32string, Category> by_name;
    std::vector<std::string> builtins(shared_builtins().begin(), shared_builtins().end());
    kelp::boot();
    if (kelp::rt::Namespace* core = kelp::rt::find_ns("clojure.core"))
      for (const std::u32string& n : public_names(*core)) builtins.push_back(utf8(n));
    // emplace keeps the first entry, so duplicate builtin names collapse to one.
    for (const std::string& n : builtins) by_name.emplace(kelp::to_u32(n), Category::Builtin);
    // Assignment overrides, so a name in both lists becomes Special.
    for (const std::string& n : kelp_special_forms()) by_name[kelp::to_u32(n)] = Category::Special;
    StaticTable t;
    for (auto& [name, category] : by_name) t.all.push_back({name, category});
    // false sorts before true, so specials come first; ties go by lowered name, then by exact code
    // points, so Foo precedes foo.
    std::sort(t.all.begin(), t.all.end(), [](const Candidate& a, const Candidate& b) {
      return std::tuple(a.category != Category::Special, lowered(a.symbol), a.symbol) <
             std::tuple(b.category != Category::Special, lowered(b.symbol), b.symbol);
    });
    for (const Candidate& c : t.all) {
      t.names.insert(c.symbol);
      // Filled in sorted order, so each bucket is already sorted.
      if (!c.symbol.empty()) t.buckets[lower(c.symbol[0])].push_back(c);
    }
    return t;
  }();
  return table;
}

// The span holding pos (start <= pos <= end), by binary search over spans in text order.
const SymbolSpan* span_at(const std::vector<SymbolSpan>& spans, Offset pos) {
  // Needs spans sorted by start; upper_bound finds the first span starting after pos, and the one
  // before it is the last starting at or before pos.
  auto it = std::upper_bound(spans.begin(), spans.end(), pos,
                             [](Offset p, const SymbolSpan& s) { return p < s.start; });
  if (it == spans.begin()) return nullptr;
  --it;
  // end is inclusive so a cursor right after a word still hits it. Example: spans [0,3] and [5,8];
  // pos 3 hits the first, pos 4 hits none.
  return pos <= it->end ? &*it : nullptr;
}

// Ranking follows the declaration order of Category.
int category_rank(Category c) { return static_cast<int>(c); }

// The user's names: definitions, the runtime namespace's public names and the words of the texts that are not
// special forms or builtins, minus the word being typed.
std::set<std::u32string> user_names(const CompletionQuery& q) {
  const StaticTable& table = static_table();
  std::set<std::u32string> names;
  auto add_words = [&](const std::set<std::u32string>& words, const std::set<std::u32string>& dropped) {
    for (const std::u32string& w : words)
      if (!dropped.contains(w) && !table.names.contains(w) && !is_special_name(w)) names.insert(w);
  };
  if (q.text) {
    std::shared_ptr<const BufferSymbols> buffer = get_cached_or_compute_buffer_symbols(*q.text);
    // Definitions are added without the static-name filter, so a user def named like a builtin is
    // still offered as the user's.
    names.insert(buffer->defs.begin(), buffer->defs.end());
    // The partial word itself is never offered.
    std::set<std::u32string> dropped{q.prefix};
    if (q.pos) {
      // The word under the cursor is dropped only if it occurs once, meaning it is the one being
      // typed; if it appears elsewhere it is a real name.
      if (const SymbolSpan* typed = span_at(buffer->spans, *q.pos)) {
        auto count = buffer->token_counts.find(typed->name);
        if (count != buffer->token_counts.end() && count->second == 1) dropped.insert(typed->name);
      }
    }
    add_words(buffer->all_tokens, dropped);
  }
  if (q.extra_context) {
    // extra_context is called only when set and may give no text.
    if (std::optional<std::u32string> extra = q.extra_context()) {
      std::shared_ptr<const BufferSymbols> more = get_cached_or_compute_buffer_symbols(*extra);
      names.insert(more->defs.begin(), more->defs.end());
      add_words(more->all_tokens, {});
    }
  }
  // Runtime public names are added unfiltered.
  if (kelp::rt::Namespace* ns = namespace_or_user(q.ns))
    for (std::u32string& n : public_names(*ns)) names.insert(std::move(n));
  return names;
}

// Wall-clock milliseconds, used only to order cache entries by age.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The buffer symbols cache: one immutable map replaced whole by compare-and-swap. Entries carry an insertion
// number besides the timestamp so that texts cached within one millisecond still leave oldest first.
struct CacheEntry {
  std::shared_ptr<const BufferSymbols> symbols;
  // Breaks ties between entries stored in the same millisecond.
  uint64_t seq = 0;
};
using SymbolsCache = std::unordered_map<size_t, CacheEntry>;
// Readers load a snapshot and never see a map being changed; writers replace it whole.
std::atomic<std::shared_ptr<const SymbolsCache>> symbols_cache{std::make_shared<const SymbolsCache>()};
std::atomic<uint64_t> cache_seq{0};

size_t text_hash(std::u32string_view text) { return std::hash<std::u32string_view>{}(text); }

// Copies the map, sets the entry (replacing any under the same key), then evicts the entry with
// the smallest (timestamp, seq) until the size is within BUFFER_SYMBOLS_CACHE_SIZE.
std::shared_ptr<const SymbolsCache> with_entry(const SymbolsCache& cache, size_t key, CacheEntry entry) {
  auto next = std::make_shared<SymbolsCache>(cache);
  (*next)[key] = std::move(entry);
  while (next->size() > BUFFER_SYMBOLS_CACHE_SIZE) {
    auto oldest = std::min_element(next->begin(), next->end(), [](const auto& a, const auto& b) {
      return std::pair(a.second.symbols->timestamp, a.second.seq) < std::pair(b.second.symbols->timestamp, b.second.seq);
    });
    next->erase(oldest);
  }
  return next;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Definitions.

std::span<const std::u32string_view> def_forms() { return DEF_FORMS; }
std::span<const std::u32string_view> fn_def_forms() { return FN_DEF_FORMS; }
bool is_def_form(std::u32string_view head) {
  return std::find(DEF_FORMS.begin(), DEF_FORMS.end(), head) != DEF_FORMS.end();
}
bool is_fn_def_form(std::u32string_view head) {
  return std::find(FN_DEF_FORMS.begin(), FN_DEF_FORMS.end(), head) != FN_DEF_FORMS.end();
}

// A def site wins; failing that and given a position, the nearest earlier symbol token with this
// name is reported as a local.
std::optional<DefinitionHit> find_definition(std::u32string_view text, std::u32string_view name,
                                             std::optional<Offset> pos) {
  if (is_blank(name)) return std::nullopt;
  std::vector<DefinitionHit> hits = def_hits(text, name, true);
  if (!hits.empty()) return hits.front();
  if (!pos) return std::nullopt;
  Tokens tokens = tokens_without_comments(text);
  // Scans backwards, so the closest preceding binding is found first. Example: in (let [x 1] (inc
  // x)) with pos at the second x, the first x is returned as Local.
  for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
    if (it->start >= *pos || it->type != TokenType::Symbol || token_text(text, *it) != name) continue;
    return DefinitionHit{std::u32string(name), it->start, it->end, line_number_at_offset(text, it->start),
                         DefKind::Local, {}};
  }
  return std::nullopt;
}

// Unlike find_definition, each hit keeps the def head it was found under.
std::vector<DefinitionHit> find_definitions(std::u32string_view text, std::u32string_view name) {
  return def_hits(text, name, false);
}

std::optional<BufferDefMeta> extract_buffer_def_meta(std::u32string_view text, const DefinitionHit& hit) {
  if (hit.kind != DefKind::Def) return std::nullopt;
  Tokens tokens = tokens_without_comments(text);
  // The hit is found again by its start offset, so it must come from this same text.
  auto found = std::find_if(tokens.begin(), tokens.end(), [&](const Token& t) { return t.start == hit.start; });
  if (found == tokens.end()) return std::nullopt;
  size_t name_index = static_cast<size_t>(found - tokens.begin());
  size_t k = name_index;
  while (k > 0 && tokens[k - 1].type == TokenType::Metatag) --k;
  if (k < 2 || !is_def_form(token_text(text, tokens[k - 1])) || !is_bracket_char(text, tokens[k - 2], U'('))
    return std::nullopt;
  std::u32string_view head = token_text(text, tokens[k - 1]);
  // Brackets come from the full token list; they are keyed by offset, so they still match the
  // comment-free token indexes used here.
  Brackets b = analyse_brackets(text, tokenize(text));
  std::optional<Offset> form_end = partner(b, tokens[k - 2].start);
  // An unclosed form gives no meta, since its end is unknown.
  if (!form_end) return std::nullopt;

  BufferDefMeta meta;
  size_t i = skip_metatags(tokens, name_index + 1);
  // A docstring is a string token right after the name (and its metatags), inside the form.
  if (i < tokens.size() && tokens[i].start < *form_end && tokens[i].type == TokenType::String) {
    std::u32string_view s = token_text(text, tokens[i]);
    // Strips the quotes; a half-typed string with no closing quote keeps all its content. Escapes
    // are left as written.
    s.remove_prefix(1);
    if (!s.empty() && s.back() == U'"') s.remove_suffix(1);
    meta.doc = std::u32string(s);
    i = skip_metatags(tokens, i + 1);
  }
  // Arglists are read from the token after the docstring, or after the name when there is none.
  if (is_fn_def_form(head)) meta.arglists = arglists_at(text, tokens, b, i, *form_end);
  return meta;
}

// ---------------------------------------------------------------------------------------------------------------
// Documentation.

std::optional<DocMap> runtime_doc(std::u32string_view name, std::string_view ns) {
  if (is_blank(name)) return std::nullopt;
  std::string sym = utf8(name);
  // A namespace that cannot be found leaves only the special-form check.
  if (kelp::rt::Namespace* home = namespace_or_user(ns)) {
    kelp::Value var = resolve_var(*home, sym);
    if (is_var(var)) return var_doc(sym, kelp::rt::as_var(var));
  }
  // kelp keeps no documentation of its special forms, so the entry holds just the name.
  if (is_special_name(name)) {
    DocMap d;
    d.status = DocStatus::Found;
    d.symbol = sym;
    d.name = sym;
    d.special_form = true;
    return d;
  }
  return std::nullopt;
}

std::optional<DocMap> get_symbol_doc(std::u32string_view name, std::optional<std::u32string_view> text,
                                     std::optional<Offset> pos, std::string_view ns) {
  if (is_blank(name)) return std::nullopt;
  // The runtime answer wins, so a text definition that shares a runtime name shows the runtime's
  // documentation.
  if (std::optional<DocMap> known = runtime_doc(name, ns)) return known;
  DocMap d;
  d.symbol = utf8(name);
  // With no text, only the symbol is set.
  if (!text) return d;
  std::optional<DefinitionHit> hit = find_definition(*text, name, pos);
  if (!hit) return d;
  // Line and kind come from the hit; doc and arglists only if the def form can be parsed.
  d.status = DocStatus::BufferDef;
  d.line = hit->line;
  d.kind = hit->kind;
  if (std::optional<BufferDefMeta> meta = extract_buffer_def_meta(*text, *hit)) {
    if (meta->doc) d.doc = utf8(*meta->doc);
    if (meta->arglists) d.arglists = utf8(*meta->arglists);
  }
  return d;
}

namespace {

// Trims only ASCII whitespace.
std::string trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string doc_header(const DocMap& d, const DocFormatOptions& opts) {
  std::string name = d.name.value_or(d.symbol);
  std::string qualified = d.ns ? *d.ns + "/" + name : name;
  if (d.special_form || opts.category == Category::Special) return name + "  [special form]";
  if (d.is_macro) return qualified + "  [macro]";
  if (d.status == DocStatus::BufferDef)
    return name + "  [buffer def" + (d.line ? ", line " + std::to_string(*d.line) : "") + "]";
  return qualified;
}

}  // namespace

std::string format_autocomplete_doc(const std::optional<DocMap>& doc, const DocFormatOptions& opts) {
  if (!doc || doc->status == DocStatus::NotFound || doc->status == DocStatus::Message) {
    // An explicit symbol in the options names the entry ahead of the doc's own symbol.
    std::string name = opts.symbol.value_or(doc ? doc->symbol : std::string());
    // A Message entry shows its doc text as the message.
    if (doc && doc->status == DocStatus::Message && doc->doc) return name + "\n\n" + *doc->doc;
    return name + "\n\n(No documentation found)";
  }
  std::string out = doc_header(*doc, opts);
  // A blank arglists string adds no line.
  if (doc->arglists && !trimmed(*doc->arglists).empty()) out += "\n" + *doc->arglists;
  out += "\n" + std::string(40, '-') + "\n";
  std::string body = doc->doc ? trimmed(*doc->doc) : std::string();
  return out + (body.empty() ? "(No documentation string)" : body);
}

// ---------------------------------------------------------------------------------------------------------------
// Buffer symbols.

BufferSymbols extract_text_symbols(std::u32string_view text) {
  BufferSymbols out;
  Tokens tokens = tokens_without_comments(text);
  for (size_t i = 0; i < tokens.size(); ++i) {
    // Definition names may be any symbol-like type here, unlike def_hits, which needs a plain
    // Symbol.
    if (std::optional<DefSite> site = def_site_at(text, tokens, i); site && is_symbol_like(tokens[site->name_index].type))
      out.defs.emplace(token_text(text, tokens[site->name_index]));
    // Only plain symbols feed the spans, counts and word set; spans follow text order, which
    // span_at relies on.
    if (tokens[i].type != TokenType::Symbol) continue;
    std::u32string name(token_text(text, tokens[i]));
    out.spans.push_back({name, tokens[i].start, tokens[i].end});
    ++out.token_counts[name];
    out.all_tokens.insert(std::move(name));
  }
  return out;
}

std::shared_ptr<const BufferSymbols> get_cached_or_compute_buffer_symbols(std::u32string_view text) {
  // Blank text gets a fresh empty result and is never cached.
  if (is_blank(text)) return std::make_shared<const BufferSymbols>();
  size_t key = text_hash(text);
  std::shared_ptr<const SymbolsCache> cache = symbols_cache.load();
  // Entries are found by hash alone.
  if (auto hit = cache->find(key); hit != cache->end()) return hit->second.symbols;
  auto computed = std::make_shared<BufferSymbols>(extract_text_symbols(text));
  computed->timestamp = now_ms();
  CacheEntry entry{computed, cache_seq.fetch_add(1)};
  // On failure compare_exchange_weak reloads cache with the current map, and the entry is merged
  // into that again; an entry stored meanwhile under the same key is replaced.
  while (!symbols_cache.compare_exchange_weak(cache, with_entry(*cache, key, entry))) {
  }
  return computed;
}

// Never computes; null on a miss.
std::shared_ptr<const BufferSymbols> cached_buffer_symbols(std::u32string_view text) {
  std::shared_ptr<const SymbolsCache> cache = symbols_cache.load();
  auto hit = cache->find(text_hash(text));
  return hit == cache->end() ? nullptr : hit->second.symbols;
}

size_t buffer_symbols_cache_count() { return symbols_cache.load()->size(); }

// Returns a copy of the cached set.
std::set<std::u32string> find_buffer_definitions(std::u32string_view text) {
  return get_cached_or_compute_buffer_symbols(text)->defs;
}

// ---------------------------------------------------------------------------------------------------------------
// The completion prefix and candidates.

bool is_symbol_char(char32_t c) {
  // Brackets, quotes, reader macros, comma, semicolon, colon and blanks end a symbol.
  if (std::u32string_view(U"()[]{}\"'`~@^\\,;:").find(c) != std::u32string_view::npos) return false;
  return !is_blank(std::u32string_view(&c, 1));
}

// Example: in (map inc xs) with pos 3, start walks back to 1, the prefix is ma and word_end is 4.
// pos is clamped to the text.
SymbolPrefix get_symbol_prefix_at_pos(std::u32string_view text, Offset pos) {
  Offset n = static_cast<Offset>(text.size());
  Offset end = std::clamp<Offset>(pos, 0, n);
  Offset start = end;
  while (start > 0 && is_symbol_char(text[static_cast<size_t>(start - 1)])) --start;
  Offset word_end = end;
  while (word_end < n && is_symbol_char(text[static_cast<size_t>(word_end)])) ++word_end;
  return {std::u32string(slice(text, start, end)), start, end, word_end};
}

const std::vector<Candidate>& static_candidates() { return static_table().all; }

std::vector<Candidate> get_autocomplete_candidates(const CompletionQuery& q) {
  const StaticTable& table = static_table();
  // A blank prefix counts as none, and the empty lower_prefix then matches every name.
  bool has_prefix = !is_blank(q.prefix);
  std::u32string lower_prefix = has_prefix ? lowered(q.prefix) : std::u32string();
  std::set<std::u32string> users = user_names(q);

  std::vector<Candidate> user;
  for (const std::u32string& n : users)
    if (starts_with_ignoring_case(n, lower_prefix)) user.push_back({n, Category::User});
  std::vector<Candidate> statics;
  const std::vector<Candidate>* source = &table.all;
  // With a prefix, only the bucket of its lowered first letter is scanned.
  if (has_prefix) {
    auto bucket = table.buckets.find(lower_prefix[0]);
    static const std::vector<Candidate> none;
    source = bucket == table.buckets.end() ? &none : &bucket->second;
  }
  for (const Candidate& c : *source)
    if (starts_with_ignoring_case(c.symbol, lower_prefix) && !users.contains(c.symbol)) statics.push_back(c);

  // Each candidate's sort key is computed once: lower-casing inside the comparison would redo it on every one.
  auto sort_by = [](std::vector<Candidate>& cs, auto key_of) {
    using Key = decltype(key_of(cs.front()));
    // Pairing each key with its index makes ties resolve by original position.
    std::vector<std::pair<Key, size_t>> keyed;
    keyed.reserve(cs.size());
    for (size_t i = 0; i < cs.size(); ++i) keyed.emplace_back(key_of(cs[i]), i);
    std::sort(keyed.begin(), keyed.end());
    std::vector<Candidate> out;
    out.reserve(cs.size());
    for (const auto& [key, i] : keyed) out.push_back(std::move(cs[i]));
    cs = std::move(out);
  };
  // Without a prefix, user names come first sorted case-insensitively, then statics in table
  // order.
  if (!has_prefix) {
    if (!user.empty())
      sort_by(user, [](const Candidate& c) { return std::pair(lowered(c.symbol), c.symbol); });
    user.insert(user.end(), statics.begin(), statics.end());
    return user;
  }
  user.insert(user.end(), statics.begin(), statics.end());
  if (!user.empty()) {
    // An exact-case prefix match sorts first, then category, then lowered and exact name. Example:
    // prefix ma puts map ahead of Max.
    sort_by(user, [&](const Candidate& c) {
      return std::tuple(!c.symbol.starts_with(q.prefix), category_rank(c.category), lowered(c.symbol), c.symbol);
    });
  }
  return user;
}

// ---------------------------------------------------------------------------------------------------------------
// Kelp data.

namespace {

kelp::Value kw(std::string_view name) { return kelp::keyword(name); }

// NotFound and any unlisted value give not-found.
std::string_view status_name(DocStatus s) {
  switch (s) {
    case DocStatus::Found: return "found";
    case DocStatus::BufferDef: return "buffer-def";
    case DocStatus::Message: return "message";
    case DocStatus::NotFound: break;
  }
  return "not-found";
}

// Builtin and any unlisted value give builtin.
std::string_view category_name(Category c) {
  switch (c) {
    case Category::User: return "user";
    case Category::Special: return "special";
    case Category::Builtin: break;
  }
  return "builtin";
}

// Only string values; any other type gives nothing.
std::optional<std::string> string_of(const kelp::Value& m, std::string_view key) {
  const kelp::Value* v = kelp::get(m, kw(key));
  if (!v || !v->is(kelp::Kind::String)) return std::nullopt;
  return std::string(kelp::str_view(*v));
}

// Gives the keyword's name, without the colon.
std::optional<std::string> keyword_of(const kelp::Value& m, std::string_view key) {
  const kelp::Value* v = kelp::get(m, kw(key));
  if (!v || !kelp::is_keyword(*v)) return std::nullopt;
  return std::string(v->as<kelp::Keyword>().name());
}

}  // namespace

// :status and :symbol are always present; the other keys only when set, and false flags are left
// out.
kelp::Value doc_map_value(const DocMap& d) {
  std::vector<kelp::Value> kvs{kw("status"), kw(status_name(d.status)), kw("symbol"), kelp::make_string(d.symbol)};
  auto add = [&](std::string_view key, kelp::Value v) {
    kvs.push_back(kw(key));
    kvs.push_back(std::move(v));
  };
  auto add_string = [&](std::string_view key, const std::optional<std::string>& s) {
    if (s) add(key, kelp::make_string(*s));
  };
  add_string("ns", d.ns);
  add_string("name", d.name);
  add_string("arglists", d.arglists);
  add_string("doc", d.doc);
  if (d.is_macro) add("macro?", kelp::Value::boolean(true));
  if (d.special_form) add("special-form", kelp::Value::boolean(true));
  add_string("file", d.file);
  if (d.line) add("line", kelp::Value::integer(*d.line));
  if (d.kind) add("kind", kw(*d.kind == DefKind::Def ? "def" : "local"));
  return kelp::make_map(kvs);
}

// Anything but a map gives nothing.
std::optional<DocMap> doc_map_of(const kelp::Value& v) {
  if (!kelp::is_map(v)) return std::nullopt;
  DocMap d;
  std::optional<std::string> status = keyword_of(v, "status");
  // A missing or unknown status keyword means NotFound.
  d.status = status == "found"        ? DocStatus::Found
             : status == "buffer-def" ? DocStatus::BufferDef
             : status == "message"    ? DocStatus::Message
                                      : DocStatus::NotFound;
  // A map from elsewhere that names a var but no status still documents something.
  if (!status && kelp::get(v, kw("name"))) d.status = DocStatus::Found;
  // symbol falls back to name, then to an empty string.
  d.symbol = string_of(v, "symbol").value_or(string_of(v, "name").value_or(""));
  d.ns = string_of(v, "ns");
  d.name = string_of(v, "name");
  d.arglists = string_of(v, "arglists");
  if (!d.arglists)
    if (const kelp::Value* a = kelp::get(v, kw("arglists")); a && !a->is_nil()) d.arglists = kelp::pr_str(*a);
  d.doc = string_of(v, "doc");
  auto flag = [&](std::string_view key) {
    const kelp::Value* f = kelp::get(v, kw(key));
    return f && f->truthy();
  };
  // Both :macro? and :macro are accepted.
  d.is_macro = flag("macro?") || flag("macro");
  d.special_form = flag("special-form");
  d.file = string_of(v, "file");
  if (const kelp::Value* line = kelp::get(v, kw("line")); line && line->is_int()) d.line = line->as_int();
  std::optional<std::string> kind = keyword_of(v, "kind");
  // Any kind other than local reads as Def.
  if (kind) d.kind = *kind == "local" ? DefKind::Local : DefKind::Def;
  return d;
}

// Each candidate becomes a map of :candidate (the name as a string) and :type (a category
// keyword), in the given order.
kelp::Value candidates_value(const std::vector<Candidate>& candidates) {
  std::vector<kelp::Value> items;
  items.reserve(candidates.size());
  for (const Candidate& c : candidates)
    items.push_back(kelp::make_map(
        {kw("candidate"), kelp::make_string(utf8(c.symbol)), kw("type"), kw(category_name(c.category))}));
  return kelp::make_vector(items);
}

}  // namespace orrery::text
