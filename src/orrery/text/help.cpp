/*
 * Serves the editor's help features over Clojure text: the completion popup as plain state
 * transitions, the symbol under the caret or selection, go-to-definition, quick-documentation
 * strings, scope-aware rename and namespace alias lookup. The popup functions never mutate: each
 * takes a PopupState and returns a new one, with is_still_valid deciding when the word being
 * completed has changed. Scope tokenizes a text once, lists the forms enclosing an offset
 * innermost first, and asks each list form which locals it binds there. Rename resolves every
 * occurrence of the target's name through Scope and keeps those that resolve to the same binding
 * start.
 */
#include "orrery/text/help.hpp"

#include <algorithm>
#include <array>
#include <cwctype>
#include <map>

#include "kelp/data/map.hpp"
#include "kelp/data/seq.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/read/reader.hpp"
#include "orrery/text/edit.hpp"
#include "orrery/text/syntax.hpp"

namespace orrery::text::help {

namespace {

bool has_selection(const Snapshot& snap) { return snap.sel_start != snap.sel_end; }

// Offsets before the text become 0 and offsets past it become its size.
Offset clamp_to(std::u32string_view text, Offset pos) { return std::clamp<Offset>(pos, 0, static_cast<Offset>(text.size())); }

// Case folding goes through the C library's towlower one code point at a time, so it depends on
// the current locale and never changes a string's length.
char32_t lower(char32_t c) { return static_cast<char32_t>(std::towlower(static_cast<wint_t>(c))); }

// An empty prefix matches every name; a name shorter than the prefix never matches.
bool starts_with_ignoring_case(std::u32string_view name, std::u32string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(name[i]) != lower(prefix[i])) return false;
  return true;
}

std::u32string_view trimmed(std::u32string_view s) {
  // A character is trimmed exactly when is_blank says a one-character view of it is blank, so an
  // entry of only blanks trims to empty.
  auto blank = [](char32_t c) { return is_blank(std::u32string_view(&c, 1)); };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The row showing name, or the first row when name is no longer listed.
size_t index_of_or_first(const std::vector<Candidate>& candidates, const std::optional<Candidate>& was) {
  // With no previous selection the first row is chosen.
  if (!was) return 0;
  auto it = std::find_if(candidates.begin(), candidates.end(),
                         [&](const Candidate& c) { return c.symbol == was->symbol; });
  // Rows are matched by symbol alone, so the same name with another category still counts as the
  // same row.
  return it == candidates.end() ? 0 : static_cast<size_t>(it - candidates.begin());
}

// ---------------------------------------------------------------------------------------------------------------
// Scope analysis.

constexpr std::array<std::u32string_view, 10> LET_LIKE = {U"let",      U"loop",       U"binding",  U"when-let",
                                                          U"when-some", U"when-first", U"if-let",   U"if-some",
                                                          U"dotimes",  U"with-open"};
// Forms with a then and an else branch: their bindings are not seen in the else branch, the fourth
// child, and binds_at skips the whole form when pos lies there.
constexpr std::array<std::u32string_view, 2> IF_LET_LIKE = {U"if-let", U"if-some"};
// defmethod also counts as fn-like, but is tested separately in is_fn_like because its body starts
// at a fixed position.
constexpr std::array<std::u32string_view, 5> FN_LIKE = {U"fn", U"fn*", U"defn", U"defn-", U"defmacro"};

template <size_t N>
bool is_in(const std::array<std::u32string_view, N>& words, std::u32string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// The implicit parameters of an anonymous fn literal: %, %&, and %1 to %9; a two-digit name such
// as %10 is not recognised.
bool is_percent_name(std::u32string_view name) {
  if (name == U"%" || name == U"%&") return true;
  return name.size() == 2 && name[0] == U'%' && name[1] >= U'1' && name[1] <= U'9';
}

// A name made visible by a form: seen from `from` on, except inside `hidden` (the value it is bound to).
struct Scoped {
  // The name's own token, which is what a jump lands on and what rename compares.
  Target binding;
  Offset from = 0;
  std::optional<Span> hidden;
  bool visible_at(Offset pos) const {
    // For (let [x (f x)] x) the pattern x is seen from its own start but hidden inside (f x), so
    // only the body's x resolves to it.
    return pos >= from && !(hidden && hidden->start <= pos && pos < hidden->end);
  }
};

// A direct child of a bracketed form: one token, or a bracket and everything up to its partner.
struct Child {
  size_t tok = 0;
  Offset start = 0;
  Offset end = 0;  // exclusive
  Span span() const { return {start, end}; }
};

// Comments are dropped before any walk, so a bracket or symbol inside a comment never becomes a
// child or a binding.
class Scope {
 public:
  // Brackets are analysed over the full token list, before comments are erased; every token index
  // used below refers to the comment-free tokens_.
  explicit Scope(std::u32string_view text) : text_(text) {
    Tokens all = tokenize(text);
    brackets_ = analyse_brackets(text, all);
    std::erase_if(all, [](const Token& t) { return t.type == TokenType::Comment; });
    tokens_ = std::move(all);
  }

  // The innermost enclosing list that binds a visible name wins; within one form the binding
  // starting last wins, so in (let [x 1 x 2] x) the second x is found. A form whose binds_at
  // answers false is passed over entirely.
  std::optional<Target> binding_of(std::u32string_view name, Offset pos) const {
    std::vector<size_t> chain = enclosing(pos);
    for (size_t i = 0; i < chain.size(); ++i) {
      // Only lists bind; an enclosing vector or map is reached as a child of the list around it.
      if (!opens(chain[i], U'(')) continue;
      std::vector<Scoped> names;
      if (!binds_at(chain, i, name, pos, names)) continue;
      const Scoped* best = nullptr;
      for (const Scoped& s : names) {
        if (s.binding.symbol != name || !s.visible_at(pos)) continue;
        if (!best || s.binding.start >= best->binding.start) best = &s;
      }
      if (best) return best->binding;
    }
    return std::nullopt;
  }

 private:
  // A view of the constructor's text: the Scope must not outlive that text.
  std::u32string_view text_;
  Tokens tokens_;
  Brackets brackets_;

  std::u32string_view text_of(size_t tok) const {
    const Token& t = tokens_[tok];
    return text_.substr(static_cast<size_t>(t.start), static_cast<size_t>(t.end - t.start));
  }
  bool opens(size_t tok, char32_t c) const {
    const Token& t = tokens_[tok];
    return t.type == TokenType::Bracket && text_[static_cast<size_t>(t.start)] == c;
  }
  bool is_opener_tok(size_t tok) const {
    const Token& t = tokens_[tok];
    return t.type == TokenType::Bracket && is_opener(text_[static_cast<size_t>(t.start)]);
  }
  // A symbol that can name a local (true, false and nil cannot).
  bool is_name(size_t tok) const {
    return is_symbol_like(tokens_[tok].type) && tokens_[tok].type != TokenType::Constant;
  }
  bool is_keyword(size_t tok, std::u32string_view word) const {
    return tokens_[tok].type == TokenType::Keyword && text_of(tok) == word;
  }
  // The character glued before a token, NUL at the text's start; it tells quoted ('), anonymous-fn
  // (#) and metadata (^) openers apart.
  char32_t before(Offset at) const { return at > 0 ? text_[static_cast<size_t>(at - 1)] : U'\0'; }
  // An opener's partner; a form never closed runs to the end of the text.
  Offset close_of(size_t tok) const {
    // brackets_.matches is looked up by the opener's start and yields the partner's offset.
    auto it = brackets_.matches.find(tokens_[tok].start);
    return it == brackets_.matches.end() ? static_cast<Offset>(text_.size()) : it->second;
  }
  size_t first_token_from(Offset at) const {
    // tokens_ is in text order, so a binary search gives the first token starting at or after
    // `at`, or the token count when there is none.
    auto it = std::lower_bound(tokens_.begin(), tokens_.end(), at,
                               [](const Token& t, Offset o) { return t.start < o; });
    return static_cast<size_t>(it - tokens_.begin());
  }

  // The openers enclosing pos, innermost first.
  std::vector<size_t> enclosing(Offset pos) const {
    // Every opener starting before pos is tested; pos at or before its partner counts as inside,
    // so a caret on a closing bracket is still within that form.
    std::vector<size_t> chain;
    for (size_t k = 0; k < tokens_.size() && tokens_[k].start < pos; ++k) {
      // Outer openers start earlier and are pushed first, so reversing puts the innermost form
      // first.
      if (is_opener_tok(k) && pos <= close_of(k)) chain.push_back(k);
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
  }

  // Metadata (^:tag, ^{...}) is not a child: it belongs to the form after it.
  std::vector<Child> children(size_t open) const {
    std::vector<Child> out;
    const Offset close = close_of(open);
    size_t k = open + 1;
    while (k < tokens_.size() && tokens_[k].start < close) {
      const Token& t = tokens_[k];
      // Closers and ^ tags are never children; a closer without its own opener is passed over too.
      if (t.type == TokenType::Metatag || (t.type == TokenType::Bracket && !is_opener_tok(k))) {
        ++k;
        continue;
      }
      if (is_opener_tok(k)) {
        // An unclosed form runs to the text's end, and the clamp keeps its end from passing the
        // text's size.
        Offset end = std::min<Offset>(close_of(k) + 1, static_cast<Offset>(text_.size()));
        // An opener right after ^ is a metadata map or form and is skipped as a whole, like a tag.
        if (before(t.start) != U'^') out.push_back({k, t.start, end});
        // Jumping past the partner makes everything nested inside this child part of it rather
        // than a sibling.
        k = first_token_from(end);
        continue;
      }
      out.push_back({k, t.start, t.end});
      ++k;
    }
    return out;
  }

  void bind_symbol(size_t tok, Offset from, std::optional<Span> hidden, std::vector<Scoped>& out) const {
    const Token& t = tokens_[tok];
    out.push_back({{std::u32string(text_of(tok)), t.start, t.end}, from, hidden});
  }

  // A destructuring pattern: a symbol, a vector (all but & and :as, then the name after :as) or a map (:keys,
  // :strs and :syms names, the name after :as, the key side of plain entries; never what :or holds).
  void bind_pattern(const Child& c, Offset from, std::optional<Span> hidden, std::vector<Scoped>& out) const {
    if (opens(c.tok, U'[')) {
      std::vector<Child> elements = children(c.tok);
      for (size_t k = 0; k < elements.size(); ++k) {
        // The element after :as is bound as a pattern; a trailing :as with nothing after it binds
        // nothing.
        if (is_keyword(elements[k].tok, U":as")) {
          if (k + 1 < elements.size()) bind_pattern(elements[++k], from, hidden, out);
          continue;
        }
        // A & in the vector goes through here too and is dropped by the symbol test at the end.
        bind_pattern(elements[k], from, hidden, out);
      }
      return;
    }
    if (opens(c.tok, U'{')) {
      std::vector<Child> entries = children(c.tok);
      // Entries are read in key-value pairs; a non-keyword key is itself a pattern, so {a :a}
      // binds a, and keyword keys other than :as and the names directives, :or among them, bind
      // nothing.
      for (size_t k = 0; k < entries.size(); k += 2) {
        const Child& key = entries[k];
        const Child* value = k + 1 < entries.size() ? &entries[k + 1] : nullptr;
        if (tokens_[key.tok].type != TokenType::Keyword) {
          bind_pattern(key, from, hidden, out);
          continue;
        }
        if (!value) continue;
        if (is_keyword(key.tok, U":as")) {
          if (is_name(value->tok)) bind_symbol(value->tok, from, hidden, out);
        } else if (is_names_directive(text_of(key.tok)) && opens(value->tok, U'[')) {
          for (const Child& n : children(value->tok)) {
            bind_key_name(n.tok, from, hidden, out);
            // The key name is recorded only when bind_key_name actually pushed a binding ending at
            // this token; it skips non-names, all-colon keywords and &.
            if (!out.empty() && out.back().binding.end == tokens_[n.tok].end)
              note_key_name(out.back().binding.start, n.tok, key.tok, close_of(c.tok));
          }
        }
      }
      return;
    }
    if (is_name(c.tok) && text_of(c.tok) != U"&") bind_symbol(c.tok, from, hidden, out);
  }

  // :keys, :strs, :syms, and their namespaced forms (:person/keys, ::keys).
  static bool is_names_directive(std::u32string_view kw) {
    // ":person/keys" gives "keys" from after the slash, "::keys" and ":keys" give "keys" after the
    // colons; a keyword of only colons gives an empty part and matches nothing.
    size_t slash = kw.rfind(U'/');
    size_t skip = slash == std::u32string_view::npos ? kw.find_first_not_of(U':') : slash + 1;
    std::u32string_view last = skip < kw.size() ? kw.substr(skip) : std::u32string_view();
    return last == U"keys" || last == U"strs" || last == U"syms";
  }

  // What a name under :keys, :strs or :syms reads from the map: ":x" (":a/x", "::x"), "\"x\"" or "'x".
  void note_key_name(Offset binding_start, size_t tok, size_t directive, Offset map_close) const {
    const Token& t = tokens_[tok];
    std::u32string_view name = text_of(tok), dir = text_of(directive);
    const size_t slash = dir.rfind(U'/');
    const std::u32string_view kind = slash == std::u32string_view::npos ? dir.substr(dir.find_first_not_of(U':'))
                                                                       : dir.substr(slash + 1);
    // The directive's namespace: "::" for ::keys, "ns/" for :ns/keys, none for :keys.
    std::u32string ns;
    // For ":a/keys", slash is 2, so substr(1, 2) is "a/"; "::keys" gives ":" and ":keys" nothing.
    if (slash != std::u32string_view::npos) ns = std::u32string(dir.substr(1, slash));
    else if (dir.starts_with(U"::")) ns = U":";
    const bool qualified = name.find(U'/') != std::u32string_view::npos;
    std::u32string key;
    // Traced: :keys [x] gives ":x", ::keys [x] gives "::x", :a/keys [x] gives ":a/x", :strs [x]
    // gives "\"x\"", :syms [x] gives "'x", :a/syms [x] gives "'a/x" and ::syms [x] gives "'x". A
    // keyword name keeps its own text, and a qualified name such as a/x ignores the directive's
    // namespace.
    if (kind == U"strs") key = U"\"" + std::u32string(name) + U"\"";
    else if (kind == U"syms") key = U"'" + (qualified || !ns.ends_with(U'/') ? U"" : ns) + std::u32string(name);
    else if (t.type == TokenType::Keyword) key = name;
    else key = U":" + (qualified ? U"" : ns) + std::u32string(name);
    // Keyed by the binding's start, which bind_key_name may place after a namespace; a later walk
    // over the same pattern overwrites the entry with the same values.
    key_names_[binding_start] = KeyName{{t.start, t.end}, std::move(key), map_close};
  }

 public:
  struct KeyName {
    Span token;            // the name in the :keys vector
    std::u32string key;    // the key it reads, as written in a map entry
    Offset map_close = 0;  // the map pattern's closing brace
  };
  // The key name whose binding starts there, or null.
  const KeyName* key_name(Offset binding_start) const {
    auto it = key_names_.find(binding_start);
    return it == key_names_.end() ? nullptr : &it->second;
  }

 private:
  // Filled as a side effect of binding_of, so key_name only answers for patterns some earlier
  // binding_of call walked.
  mutable std::map<Offset, KeyName> key_names_;

  // A name under :keys: a symbol or keyword, bound by the part after any namespace.
  void bind_key_name(size_t tok, Offset from, std::optional<Span> hidden, std::vector<Scoped>& out) const {
    const Token& t = tokens_[tok];
    if (!is_name(tok) && t.type != TokenType::Keyword) return;
    std::u32string_view s = text_of(tok);
    // Leading colons are skipped, so ":x" and "::x" bind x; a token of only colons binds nothing.
    size_t skip = s.find_first_not_of(U':');
    if (skip == std::u32string_view::npos) return;
    size_t slash = s.rfind(U'/');
    // Traced: ":a/x" and "a/x" both bind x, starting after the slash; a slash at the very end or
    // right at the skip point is kept in the name.
    if (slash != std::u32string_view::npos && slash + 1 < s.size() && slash > skip) skip = slash + 1;
    std::u32string_view name = s.substr(skip);
    if (name.empty() || name == U"&") return;
    // The binding's start is shifted past the skipped prefix, so a jump lands on the bare name.
    out.push_back({{std::u32string(name), t.start + static_cast<Offset>(skip), t.end}, from, hidden});
  }

  // [pattern value pattern value ...]: each pattern is seen after its value, by later bindings and the body.
  void bind_let_vector(size_t vec, std::vector<Scoped>& out) const {
    // Pairs are taken in order: each pattern is visible from its own start on, hidden only inside
    // its own value, so a later value sees earlier patterns; a last pattern without a value is
    // never hidden.
    std::vector<Child> elements = children(vec);
    for (size_t k = 0; k < elements.size(); k += 2) {
      std::optional<Span> value;
      if (k + 1 < elements.size()) value = elements[k + 1].span();
      bind_pattern(elements[k], elements[k].start, value, out);
    }
  }

  // for and doseq: pattern and sequence pairs, :let binding as let does, :when and :while binding nothing.
  void bind_for_vector(size_t vec, std::vector<Scoped>& out) const {
    std::vector<Child> elements = children(vec);
    for (size_t k = 0; k < elements.size(); k += 2) {
      const Child& e = elements[k];
      // A keyword takes its following element with it, because k steps by two: :when and :while
      // skip their test, and :let binds only when a vector follows.
      if (tokens_[e.tok].type == TokenType::Keyword) {
        if (is_keyword(e.tok, U":let") && k + 1 < elements.size() && opens(elements[k + 1].tok, U'[')) {
          bind_let_vector(elements[k + 1].tok, out);
        }
        continue;
      }
      std::optional<Span> seq;
      if (k + 1 < elements.size()) seq = elements[k + 1].span();
      bind_pattern(e, e.start, seq, out);
    }
  }

  // Every element of a parameter vector binds, except the lone &.
  void bind_params(const Child& vec, std::vector<Scoped>& out) const {
    // Parameters are visible from the vector's start and never hidden.
    for (const Child& p : children(vec.tok)) bind_pattern(p, vec.start, std::nullopt, out);
  }

  // The child after a fn-like form's optional name, docstring and attribute map (defmethod: after its name and
  // dispatch value).
  size_t fn_body_index(const std::vector<Child>& c) const {
    std::u32string_view op = text_of(c[0].tok);
    // (defmethod name dispatch [args] ...) always has its parameters at index 3.
    if (op == U"defmethod") return 3;
    // Traced: (defn f "doc" {:a 1} [x] ...) gives 4, (fn [x] ...) gives 1; each optional part is
    // taken at most once and in this order.
    size_t i = 1;
    if (i < c.size() && is_name(c[i].tok)) ++i;
    if (i < c.size() && tokens_[c[i].tok].type == TokenType::String) ++i;
    if (i < c.size() && opens(c[i].tok, U'{')) ++i;
    return i;
  }
  bool is_fn_like(const std::vector<Child>& c) const {
    if (c.empty() || !is_name(c[0].tok)) return false;
    std::u32string_view op = text_of(c[0].tok);
    return is_in(FN_LIKE, op) || op == U"defmethod";
  }
  // A quoted form is data: binds_at gives it no names.
  bool is_quoted(size_t tok) const { return before(tokens_[tok].start) == U'\''; }

  // Whether chain[i], a list, is an entry of a letfn's binding vector.
  bool is_letfn_entry(const std::vector<size_t>& chain, size_t i) const {
    // chain[i + 1] must be the vector holding this entry and chain[i + 2] the list around it,
    // whose second child must be that very vector and whose operator must be letfn.
    if (i + 2 >= chain.size() || !opens(chain[i + 1], U'[') || !opens(chain[i + 2], U'(')) return false;
    std::vector<Child> outer = children(chain[i + 2]);
    return outer.size() > 1 && is_name(outer[0].tok) && text_of(outer[0].tok) == U"letfn" &&
           outer[1].tok == chain[i + 1];
  }

  // Whether chain[i] is a list holding arity clauses: a fn-like form or letfn entry whose body is a list.
  bool is_multi_arity(const std::vector<size_t>& chain, size_t i) const {
    if (!opens(chain[i], U'(') || is_quoted(chain[i])) return false;
    std::vector<Child> c = children(chain[i]);
    if (is_fn_like(c)) {
      size_t at = fn_body_index(c);
      return at < c.size() && opens(c[at].tok, U'(');
    }
    // A letfn entry is multi-arity when its second child, after the name, is a list.
    return is_letfn_entry(chain, i) && c.size() > 1 && opens(c[1].tok, U'(');
  }

  // The names chain[i] binds; false when it must be passed over (pos in an if-let's else branch).
  bool binds_at(const std::vector<size_t>& chain, size_t i, std::u32string_view name, Offset pos,
                std::vector<Scoped>& out) const {
    const size_t form = chain[i];
    const Offset start = tokens_[form].start;
    // A quoted form binds nothing but does not stop the search in outer forms.
    if (is_quoted(form)) return true;
    if (before(start) == U'#') {
      // In #(...) a percent name resolves to the # and the opener together, visible everywhere
      // inside the form.
      if (is_percent_name(name)) out.push_back({{std::u32string(name), start - 1, start + 1}, 0, std::nullopt});
      return true;
    }
    std::vector<Child> c = children(form);
    if (c.empty()) return true;
    if (opens(c[0].tok, U'[')) {
      // A clause such as ([x] body) binds its parameters only when its parent holds arity clauses;
      // otherwise a list starting with a vector binds nothing.
      if (i + 1 < chain.size() && is_multi_arity(chain, i + 1)) bind_params(c[0], out);
      return true;
    }
    if (is_letfn_entry(chain, i)) {
      if (c.size() > 1 && opens(c[1].tok, U'[')) bind_params(c[1], out);
      return true;
    }
    // An operator that is not a name, such as ((fn ...) 1), makes the form bind nothing.
    if (!is_name(c[0].tok)) return true;
    std::u32string_view op = text_of(c[0].tok);
    const bool has_vector = c.size() > 1 && opens(c[1].tok, U'[');
    // The else branch of (if-let [x v] then else) is c[3]; returning false there makes binding_of
    // ignore this form's names.
    if (is_in(IF_LET_LIKE, op) && c.size() > 3 && c[3].start <= pos && pos < c[3].end) return false;
    if (is_in(LET_LIKE, op)) {
      if (has_vector) bind_let_vector(c[1].tok, out);
    } else if (op == U"for" || op == U"doseq") {
      if (has_vector) bind_for_vector(c[1].tok, out);
    } else if (op == U"letfn") {
      if (!has_vector) return true;
      // Each entry's name is seen from the letfn form's start, so entries can call each other and
      // themselves.
      for (const Child& entry : children(c[1].tok)) {
        if (!opens(entry.tok, U'(')) continue;
        std::vector<Child> e = children(entry.tok);
        if (!e.empty() && is_name(e[0].tok)) bind_symbol(e[0].tok, start, std::nullopt, out);
      }
    } else if (is_fn_like(c)) {
      // A named fn sees its own name everywhere inside it, so it can call itself.
      if ((op == U"fn" || op == U"fn*") && c.size() > 1 && is_name(c[1].tok))
        bind_symbol(c[1].tok, start, std::nullopt, out);
      size_t at = fn_body_index(c);
      if (at < c.size() && opens(c[at].tok, U'[')) bind_params(c[at], out);
    } else if (op == U"catch") {
      // In (catch Exception e ...) only the third child binds, from its own start.
      if (c.size() > 2 && is_name(c[2].tok)) bind_symbol(c[2].tok, c[2].start, std::nullopt, out);
    }
    return true;
  }
};

}  // namespace

// --- Completion popup ----------------------------------------------------------------------------------------

std::optional<SymbolPrefix> prefix_at(const Snapshot& snap) {
  // No completion with a selection or when the caret is not after part of a symbol.
  if (has_selection(snap)) return std::nullopt;
  SymbolPrefix p = get_symbol_prefix_at_pos(snap.text, snap.caret);
  if (p.prefix.empty()) return std::nullopt;
  return p;
}

std::optional<PopupState> open_state(const SymbolPrefix& prefix_info, std::vector<Candidate> candidates) {
  if (candidates.empty()) return std::nullopt;
  const bool single = candidates.size() == 1;
  // single is set only for exactly one candidate; the popup opens not waiting, on the first row.
  return PopupState{prefix_info, std::move(candidates), 0, single, false};
}

PopupState move(const PopupState& state, int64_t delta) {
  PopupState out = state;
  if (state.candidates.empty()) {
    out.index = 0;
    return out;
  }
  const int64_t last = static_cast<int64_t>(state.candidates.size()) - 1;
  // Moving clamps rather than wraps: with three rows at index 2, a delta of +5 stays at 2 and -10
  // goes to 0.
  out.index = static_cast<size_t>(std::clamp<int64_t>(static_cast<int64_t>(state.index) + delta, 0, last));
  return out;
}

std::optional<Candidate> selected(const PopupState& state) {
  if (state.index >= state.candidates.size()) return std::nullopt;
  return state.candidates[state.index];
}

bool is_still_valid(const PopupState& state, const Snapshot& snap) {
  if (has_selection(snap)) return false;
  SymbolPrefix p = get_symbol_prefix_at_pos(snap.text, snap.caret);
  // The popup lives while the word at the caret still starts where the popup's word did: typing
  // more keeps it, moving to another word or erasing the prefix ends it.
  return !p.prefix.empty() && p.start == state.prefix_info.start;
}

std::optional<EditOp> commit_op(const PopupState& state, const Snapshot& snap) {
  std::optional<Candidate> choice = selected(state);
  if (!choice || !is_still_valid(state, snap)) return std::nullopt;
  SymbolPrefix p = get_symbol_prefix_at_pos(snap.text, snap.caret);
  EditOp op;
  // The whole word is replaced, up to word_end, including any characters after the caret; the
  // caret then lands after the inserted symbol.
  op.edits.push_back({p.start, p.word_end, choice->symbol});
  op.caret = p.start + static_cast<Offset>(choice->symbol.size());
  return op;
}

std::string candidate_label(const Candidate& candidate, const std::set<std::u32string>& buffer_defs) {
  switch (candidate.category) {
    // A user symbol defined in the buffer itself is labelled "buffer"; the return after the switch
    // covers a value outside the enum.
    case Category::User: return buffer_defs.contains(candidate.symbol) ? "buffer" : "user";
    case Category::Special: return "special";
    case Category::Builtin: return "builtin";
  }
  return "user";
}

std::optional<PopupState> refine(const PopupState& state, const Snapshot& snap, std::vector<Candidate> candidates) {
  if (!is_still_valid(state, snap) || candidates.empty()) return std::nullopt;
  // A fresh prefix and candidate list, back on the first row, neither single nor waiting.
  return PopupState{get_symbol_prefix_at_pos(snap.text, snap.caret), std::move(candidates), 0, false, false};
}

std::optional<PopupState> waiting_state(const std::optional<SymbolPrefix>& prefix_info,
                                        std::vector<Candidate> candidates) {
  if (!prefix_info) return std::nullopt;
  // A popup shown before its candidates arrive; waiting stays true until arrive replaces them.
  return PopupState{*prefix_info, std::move(candidates), 0, false, true};
}

std::optional<PopupState> refine_waiting(const PopupState& state, const Snapshot& snap) {
  if (!is_still_valid(state, snap)) return std::nullopt;
  PopupState out = state;
  out.prefix_info = get_symbol_prefix_at_pos(snap.text, snap.caret);
  // While waiting, the list already held is narrowed locally by a case-insensitive prefix test,
  // without asking for new candidates.
  std::erase_if(out.candidates,
                [&](const Candidate& c) { return !starts_with_ignoring_case(c.symbol, out.prefix_info.prefix); });
  // The selected symbol stays selected when it survives the filter, otherwise the first row is
  // chosen.
  out.index = index_of_or_first(out.candidates, selected(state));
  out.single = false;
  return out;
}

PopupState arrive(const PopupState& state, std::vector<Candidate> candidates) {
  PopupState out = state;
  out.candidates = std::move(candidates);
  // selected(state) is read from the unchanged input, so the previous choice is found in the new
  // list by symbol.
  out.index = index_of_or_first(out.candidates, selected(state));
  out.single = false;
  out.waiting = false;
  return out;
}

// --- Targets and jumps ---------------------------------------------------------------------------------------

std::optional<Target> target(const Snapshot& snap) {
  std::u32string_view text = snap.text;
  if (has_selection(snap)) {
    Offset lo = clamp_to(text, std::min(snap.sel_start, snap.sel_end));
    Offset hi = clamp_to(text, std::max(snap.sel_start, snap.sel_end));
    std::optional<SymbolHit> hit = symbol_at_pos(text, lo);
    // A selection counts only when it covers exactly one symbol; any other selection falls back to
    // the symbol at the caret.
    if (hit && hit->start == lo && hit->end == hi) return Target{hit->symbol, hit->start, hit->end};
  }
  std::optional<SymbolHit> hit = symbol_at_pos(text, clamp_to(text, snap.caret));
  if (!hit) return std::nullopt;
  return Target{hit->symbol, hit->start, hit->end};
}

std::optional<std::u32string> target_symbol(const Snapshot& snap) {
  std::optional<Target> t = target(snap);
  if (!t) return std::nullopt;
  return t->symbol;
}

std::optional<Target> local_binding(std::u32string_view text, std::u32string_view name, Offset pos) {
  if (is_blank(name)) return std::nullopt;
  // Builds a whole Scope, tokenizing the full text, on each call.
  return Scope(text).binding_of(name, clamp_to(text, pos));
}

std::optional<JumpTarget> jump_target(const Snapshot& snap, const std::optional<DocMap>& doc) {
  std::optional<Target> t = target(snap);
  if (!t) return std::nullopt;
  // The order of preference is a local binding, then a definition in the buffer, then an external
  // var from the documentation.
  if (std::optional<Target> local = local_binding(snap.text, t->symbol, t->start)) {
    return JumpTarget{JumpTarget::Kind::Buffer, local->start, std::nullopt};
  }
  if (std::optional<DefinitionHit> def = find_definition(snap.text, t->symbol)) {
    return JumpTarget{JumpTarget::Kind::Buffer, def->start, std::nullopt};
  }
  // A special form has no var and so nowhere to go.
  if (doc && doc->status == DocStatus::Found && !doc->special_form) {
    // An external target has no buffer offset; the documentation carries where to go.
    return JumpTarget{JumpTarget::Kind::External, 0, doc};
  }
  return std::nullopt;
}

// --- Quick documentation -------------------------------------------------------------------------------------

std::string doc_text(const std::optional<DocMap>& doc, const std::optional<std::string>& location) {
  // The location, when given, follows the documentation after one blank line.
  std::string out = format_autocomplete_doc(doc);
  if (location) out += "\n\n" + *location;
  return out;
}

std::optional<std::string> location_line(const std::optional<std::string>& location) {
  if (!location) return std::nullopt;
  std::string_view where = *location;
  // For a path inside a jar, everything before the jar file's name is dropped:
  // "…/lib/foo.jar!/foo/core.clj" becomes "foo.jar!/foo/core.clj"; other locations are kept whole.
  size_t jar = where.find(".jar!/");
  if (jar != std::string_view::npos) {
    size_t slash = where.rfind('/', jar);
    if (slash != std::string_view::npos) where.remove_prefix(slash + 1);
  }
  return "Defined in " + std::string(where);
}

std::optional<std::string> full_doc_status(const FullDocResult& result) {
  switch (result.status) {
    // Only Ok gives no message; every other status names its reason.
    case FullDocStatus::Ok: return std::nullopt;
    case FullDocStatus::NoOp: return "This server has no full-doc op.";
    case FullDocStatus::Timeout: return "Full docs for " + result.symbol + " timed out.";
    case FullDocStatus::NotAttached: return "No docs: Orrery isn't attached to the server yet. Run something first.";
    case FullDocStatus::NotLoaded:
      return "No docs: " + result.ns + " isn't loaded in the server yet. Run the file first.";
    case FullDocStatus::NotFound: return "No full docs: the server doesn't know " + result.symbol + ".";
  }
  return std::nullopt;
}

// --- Rename --------------------------------------------------------------------------------------------------

namespace {

// plan_rename fills exactly one of the two: a problem sentence or the edit op.
struct RenamePlan {
  std::optional<std::string> problem;
  std::optional<EditOp> op;
};

// The edits that rename what the target's name means: the occurrences that resolve to the same local binding
// (the binding itself included), or, for a name no local binds at the target, every occurrence no local binding
// shadows. A name bound under :keys, :strs or :syms reads the key it is named after, so it leaves that vector
// and comes back as a plain entry naming the same key: {:keys [x]} becomes {:keys [] y :x}.
std::vector<Edit> rename_edits(std::u32string_view text, const Target& t, std::u32string_view new_name) {
  const Scope scope(text);
  auto binding_start = [&](Offset pos) -> std::optional<Offset> {
    std::optional<Target> b = scope.binding_of(t.symbol, pos);
    return b ? std::optional<Offset>(b->start) : std::nullopt;
  };
  // This first binding_of call also fills the scope's key names, which key_name reads on the next
  // line.
  const std::optional<Offset> wanted = binding_start(t.start);
  const Scope::KeyName* keyed = wanted ? scope.key_name(*wanted) : nullptr;
  std::vector<Edit> out;
  // For a name no local binds, wanted is empty and only occurrences that resolve to no binding
  // match; the :keys token itself is left to the removal below.
  for (Span s : find_symbol_occurrences(text, t.symbol))
    if (binding_start(s.start) == wanted && !(keyed && s.start == keyed->token.start))
      out.push_back({s.start, s.end, std::u32string(new_name)});
  if (!keyed) return out;
  // The name leaves the vector with a blank beside it, and the entry goes in before the map's closing brace.
  Span gone = keyed->token;
  const auto blank = [&](Offset at) { return at >= 0 && at < static_cast<Offset>(text.size()) && text[at] == U' '; };
  // The space after the name is taken when there is one, otherwise the space before it: renaming x
  // to z in {:keys [x y]} gives {:keys [y] z :x}.
  if (blank(gone.end)) ++gone.end;
  else if (blank(gone.start - 1)) --gone.start;
  out.push_back({gone.start, gone.end, U""});
  out.push_back({keyed->map_close, keyed->map_close, U" " + std::u32string(new_name) + U" " + keyed->key});
  // Stable sorting keeps insertion order among edits with the same start.
  std::stable_sort(out.begin(), out.end(), [](const Edit& a, const Edit& b) { return a.start < b.start; });
  return out;
}

RenamePlan plan_rename(const Snapshot& snap, std::u32string_view entry) {
  std::optional<Target> t = target(snap);
  // Checks run in this order, and the first failing one gives the only problem reported.
  if (!t) return {"Put the caret on a symbol first.", std::nullopt};
  std::u32string_view new_name = trimmed(entry);
  if (new_name.empty()) return {"Type a new name.", std::nullopt};
  if (new_name == t->symbol) return {"That's the current name.", std::nullopt};
  std::vector<Edit> edits;
  // An invalid name and a rename with no edits get the same refusal.
  if (is_valid_symbol_name(new_name)) edits = rename_edits(snap.text, *t, new_name);
  if (edits.empty()) {
    return {"Can't rename '" + kelp::to_utf8(t->symbol) + "' to '" + kelp::to_utf8(new_name) + "'.", std::nullopt};
  }
  std::optional<EditOp> op = EditOp{};
  op->edits = std::move(edits);
  // The caret and any selection are carried through the edits by shift_offset, so they stay on the
  // same text.
  op->caret = shift_offset(op->edits, clamp_to(snap.text, snap.caret));
  op->sel.reset();
  if (has_selection(snap)) {
    op->sel = Span{shift_offset(op->edits, clamp_to(snap.text, snap.sel_start)),
                   shift_offset(op->edits, clamp_to(snap.text, snap.sel_end))};
  }
  return {std::nullopt, std::move(op)};
}

}  // namespace

std::optional<std::string> rename_problem(const Snapshot& snap, std::u32string_view new_name) {
  return plan_rename(snap, new_name).problem;
}

std::optional<EditOp> rename_op(const Snapshot& snap, std::u32string_view new_name) {
  return plan_rename(snap, new_name).op;
}

size_t renamed_count(const EditOp& op) {
  // Edits with empty text, the removal of a :keys name, are not counted; its replacement entry is.
  return static_cast<size_t>(
      std::count_if(op.edits.begin(), op.edits.end(), [](const Edit& e) { return !e.text.empty(); }));
}

std::string renamed_status(std::u32string_view old_name, std::u32string_view new_name, size_t count) {
  // One gives "Renamed 1 occurrence of 'a' to 'b'."; any other count takes the plural.
  return "Renamed " + std::to_string(count) + " occurrence" + (count == 1 ? "" : "s") + " of '" +
         kelp::to_utf8(old_name) + "' to '" + kelp::to_utf8(new_name) + "'.";
}

namespace {

bool is_symbol_named(const kelp::Value& v, std::string_view name) {
  // Only an unqualified symbol matches; ns/name never does.
  return kelp::is_symbol(v) && v.as<kelp::Symbol>().ns().empty() && v.as<kelp::Symbol>().name() == name;
}

// alias -> namespace, from the (:require [lib :as alias] ...) clauses of the first ns form.
std::map<std::string, std::string, std::less<>> ns_aliases(std::u32string_view text) {
  std::map<std::string, std::string, std::less<>> aliases;
  // Any reader error ends the scan, keeping the aliases collected before it.
  try {
    const std::string source = kelp::to_utf8(text);  // the reader keeps a view of it
    kelp::read::Reader reader(source);
    while (std::optional<kelp::Value> form = reader.next()) {
      if (!form->is(kelp::Kind::List) || !is_symbol_named(kelp::first(*form), "ns")) continue;
      // The two next calls skip the ns symbol and the namespace's name; only list clauses headed
      // by :require are read.
      for (kelp::Value clauses = kelp::next(kelp::next(*form)); !clauses.is_nil(); clauses = kelp::next(clauses)) {
        kelp::Value clause = kelp::first(clauses);
        if (!clause.is(kelp::Kind::List) || !kelp::is_keyword(kelp::first(clause)) ||
            kelp::first(clause).as<kelp::Keyword>().name() != "require")
          continue;
        for (kelp::Value libs = kelp::next(clause); !libs.is_nil(); libs = kelp::next(libs)) {
          kelp::Value spec = kelp::first(libs);
          // A spec needs at least a lib and one option pair; options after the lib are read two at
          // a time, :as and :as-alias both giving an alias, a later one replacing an earlier.
          if (!spec.is(kelp::Kind::Vector) || kelp::count(spec) < 3 || !kelp::is_symbol(kelp::first(spec))) continue;
          const std::string lib(kelp::first(spec).as<kelp::Symbol>().name());
          for (kelp::Value opts = kelp::next(spec); !opts.is_nil() && !kelp::next(opts).is_nil();
               opts = kelp::next(kelp::next(opts))) {
            kelp::Value key = kelp::first(opts), alias = kelp::first(kelp::next(opts));
            if (kelp::is_keyword(key) && kelp::is_symbol(alias) &&
                (key.as<kelp::Keyword>().name() == "as" || key.as<kelp::Keyword>().name() == "as-alias"))
              aliases[std::string(alias.as<kelp::Symbol>().name())] = lib;
          }
        }
      }
      // Only the first ns form is read.
      break;
    }
  } catch (...) {
  }
  return aliases;
}

}  // namespace

std::string lookup_name(std::u32string_view text, std::string_view sym) {
  const size_t slash = sym.find('/');
  // A name with no slash, a leading slash or nothing after the slash is returned as it is.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= sym.size()) return std::string(sym);
  auto aliases = ns_aliases(text);
  auto found = aliases.find(sym.substr(0, slash));
  if (found == aliases.end()) return std::string(sym);
  // With [clojure.string :as str] required, "str/join" becomes "clojure.string/join"; an unknown
  // alias leaves the name unchanged.
  return found->second + std::string(sym.substr(slash));
}

}  // namespace orrery::text::help
