/*
 * Finds where a var is used in a buffer of Lisp code without running it. Forms turns the tokens
 * into a tree of Nodes; read_decl reads the top-level ns, require and use forms into an NsDecl of
 * aliases, refers, refer-all libs and excluded core names; own_defs collects the names of
 * top-level def forms. Walker goes down the tree while keeping the local names in scope in a
 * multiset Env, and hands every symbol it visits to a callback. The callback drops locals and
 * calls resolve to turn the symbol into a VarName. resolve_at and find_usages rebuild all of this
 * on every call and walk the top-level forms in text order.
 */
#include "orrery/text/usages.hpp"

#include <algorithm>
#include <functional>

#include "orrery/text/syntax.hpp"

namespace orrery::text::usages {

namespace {

// The text read as forms: lists, vectors and maps (sets and fn literals read as their bracket's kind) over atoms.
struct Node {
  enum class Kind { Atom, List, Vector, Map } kind = Kind::Atom;
  Token token{};  // an atom's token
  std::vector<Node> kids;
};

bool is_symbol(const Node& n) { return n.kind == Node::Kind::Atom && is_symbol_like(n.token.type); }
bool is_keyword(const Node& n) { return n.kind == Node::Kind::Atom && n.token.type == TokenType::Keyword; }

class Forms {
 public:
  // The stack holds pointers to the open nodes from the root down. Siblings are added to a parent
  // only after its child has been popped, so a pointer already on the stack stays valid.
  explicit Forms(std::u32string_view text) : text_(text) {
    Node root;
    root.kind = Node::Kind::List;
    std::vector<Node*> stack{&root};
    std::vector<char32_t> closers;
    for (const Token& t : tokenize(text)) {
      // With comments and metatags dropped, a list's head and its pairs keep fixed positions, so
      // (defn ^:private f ...) reads as defn followed by f.
      if (t.type == TokenType::Comment || t.type == TokenType::Metatag) continue;
      if (t.type != TokenType::Bracket) {
        Node atom;
        atom.token = t;
        stack.back()->kids.push_back(atom);
        continue;
      }
      // The bracket token's first code point decides the kind: '(' gives List, '[' gives Vector,
      // and any other opener gives Map.
      const char32_t c = text[static_cast<size_t>(t.start)];
      if (is_opener(c)) {
        Node open;
        open.kind = c == U'(' ? Node::Kind::List : c == U'[' ? Node::Kind::Vector : Node::Kind::Map;
        stack.back()->kids.push_back(std::move(open));
        stack.push_back(&stack.back()->kids.back());
        closers.push_back(closer_of(c));
      } else if (!closers.empty() && closers.back() == c) {
        stack.pop_back();
        closers.pop_back();
      }
      // An unmatched closer is left out: half-typed text still reads.
    }
    // The synthetic root list is thrown away. Forms that were never closed stay nested under their
    // openers, with everything read after them.
    top_ = std::move(root.kids);
  }

  const std::vector<Node>& top() const { return top_; }
  std::u32string_view text(const Node& n) const {
    return text_.substr(static_cast<size_t>(n.token.start), static_cast<size_t>(n.token.end - n.token.start));
  }
  // A list's head symbol, or empty.
  std::u32string_view head(const Node& n) const {
    // For (clojure.core/let [a 1] a) this answers "clojure.core/let", and callers strip the
    // qualifier with bare.
    return n.kind == Node::Kind::List && !n.kids.empty() && is_symbol(n.kids[0]) ? text(n.kids[0]) : U"";
  }

 private:
  std::u32string_view text_;
  std::vector<Node> top_;
};

// The name part of a possibly qualified head (clojure.core/let reads as let).
std::u32string_view bare(std::u32string_view s) {
  const size_t slash = s.find(U'/');
  // Splits at the first slash, so "clojure.core/let" gives "let". A lone "/" stays "/".
  return slash == std::u32string_view::npos || s.size() == 1 ? s : s.substr(slash + 1);
}

bool one_of(std::u32string_view s, std::initializer_list<std::u32string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

bool is_let_like(std::u32string_view h) {
  return one_of(h, {U"let", U"let*", U"loop", U"loop*", U"when-let", U"if-let", U"when-some", U"if-some",
                    U"when-first", U"with-open", U"dotimes", U"with-local-vars", U"for", U"doseq"});
}
bool is_fn_like(std::u32string_view h) { return one_of(h, {U"fn", U"fn*"}); }
bool is_defn_like(std::u32string_view h) { return one_of(h, {U"defn", U"defn-", U"defmacro"}); }
bool is_def_like(std::u32string_view h) {
  return one_of(h, {U"def", U"defonce", U"defmulti", U"defprotocol", U"defrecord", U"deftype", U"definterface",
                    U"defstruct"});
}

using Env = std::multiset<std::u32string>;

// The local names a binding form makes: a symbol, a vector's elements (after & too, :as's name), a map's patterns
// and its :keys, :syms, :strs and :as names.
void pattern_names(const Forms& f, const Node& p, std::vector<std::u32string>& out) {
  // "&" marks the rest arguments in a vector pattern and binds nothing itself. A qualified symbol
  // binds its bare name.
  if (is_symbol(p)) {
    const std::u32string_view s = f.text(p);
    if (s != U"&") out.emplace_back(bare(s));
    return;
  }
  if (p.kind == Node::Kind::Vector) {
    // Keywords such as :as are skipped, while the symbol after :as is still collected as an
    // ordinary element.
    for (const Node& k : p.kids)
      if (!is_keyword(k)) pattern_names(f, k, out);
    return;
  }
  if (p.kind != Node::Kind::Map) return;
  // Kids are read as key/value pairs, and a trailing key without a value is ignored.
  for (size_t i = 0; i + 1 < p.kids.size(); i += 2) {
    const Node& key = p.kids[i];
    const Node& val = p.kids[i + 1];
    if (is_keyword(key)) {
      // "::keys" and ":keys" both reduce to "keys". A namespaced ":ns/keys" is bared to "keys" as
      // well.
      const std::u32string_view k = bare(f.text(key).substr(f.text(key).starts_with(U"::") ? 2 : 1));
      if (k == U"keys" || k == U"syms" || k == U"strs") {
        // {:keys [a :b ns/c]} binds a, b and c. A keyword loses its colon and is then bared.
        for (const Node& name : val.kids)
          if (is_symbol(name)) out.emplace_back(bare(f.text(name)));
          else if (is_keyword(name)) out.emplace_back(bare(f.text(name).substr(1)));
      } else if (k == U"as") {
        pattern_names(f, val, out);
      }
      continue;  // :or's defaults are values, not names
    }
    // A key that is not a keyword is itself a pattern: {x :x} binds x.
    pattern_names(f, key, out);
  }
}

class Walker {
 public:
  using Visit = std::function<void(const Node& sym, const Env& env)>;
  Walker(const Forms& f, Visit visit) : f_(f), visit_(std::move(visit)) {}

  // Each binding form visits its head, binds names, walks its body and then unbinds exactly what
  // it bound. This leaves env as it was before, for the form's siblings.
  void walk(const Node& n, Env& env) {
    if (is_symbol(n)) return visit_(n, env);
    if (n.kind != Node::Kind::List) {
      for (const Node& k : n.kids) walk(k, env);
      return;
    }
    const std::u32string_view h = bare(f_.head(n));
    // A quoted form names no vars, so nothing inside it is visited, the head included.
    if (h == U"quote") return;
    if (h == U"ns") return;  // its requires and refers name namespaces, not uses
    // Without a binding vector in second place, a let-like form falls through to the generic walk
    // and reads as an ordinary call.
    if (is_let_like(h) && n.kids.size() > 1 && n.kids[1].kind == Node::Kind::Vector) {
      visit_(n.kids[0], env);
      std::vector<std::u32string> added;
      bindings(n.kids[1], env, added);
      for (size_t i = 2; i < n.kids.size(); ++i) walk(n.kids[i], env);
      return unbind(env, added);
    }
    if (is_fn_like(h)) {
      visit_(n.kids[0], env);
      size_t i = 1;
      std::vector<std::u32string> added;
      // A named fn's own name is local inside its arities: in (fn fact [n] (fact n)), the inner
      // fact is a local.
      if (i < n.kids.size() && is_symbol(n.kids[i])) bind(env, added, f_.text(n.kids[i++]));
      arities(n, i, env);
      return unbind(env, added);
    }
    if (is_defn_like(h)) {
      visit_(n.kids[0], env);
      size_t i = 1;
      while (i < n.kids.size() && n.kids[i].kind == Node::Kind::Map) walk(n.kids[i++], env);  // ^{...} before it
      if (i < n.kids.size() && is_symbol(n.kids[i])) ++i;                                     // the name defined
      while (i < n.kids.size() && n.kids[i].kind == Node::Kind::Atom && !is_symbol(n.kids[i])) ++i;  // docstring
      if (i < n.kids.size() && n.kids[i].kind == Node::Kind::Map) walk(n.kids[i++], env);           // attr map
      return arities(n, i, env);
    }
    if (is_def_like(h)) {
      visit_(n.kids[0], env);
      size_t i = 1;
      while (i < n.kids.size() && n.kids[i].kind == Node::Kind::Map) walk(n.kids[i++], env);
      if (i < n.kids.size() && is_symbol(n.kids[i])) ++i;
      for (; i < n.kids.size(); ++i) walk(n.kids[i], env);
      return;
    }
    // In (defmethod area :sq [s] ...), area and the dispatch value are walked as ordinary code,
    // and the arities start at kid 3.
    if (h == U"defmethod" && n.kids.size() > 3) {
      visit_(n.kids[0], env);
      walk(n.kids[1], env);  // the multimethod is a use of its var
      walk(n.kids[2], env);
      return arities(n, 3, env);
    }
    // All letfn names are bound before any body is walked, so functions that call each other see
    // each other as locals.
    if (h == U"letfn" && n.kids.size() > 1 && n.kids[1].kind == Node::Kind::Vector) {
      visit_(n.kids[0], env);
      std::vector<std::u32string> added;
      for (const Node& spec : n.kids[1].kids)
        if (spec.kind == Node::Kind::List && !spec.kids.empty() && is_symbol(spec.kids[0]))
          bind(env, added, f_.text(spec.kids[0]));
      for (const Node& spec : n.kids[1].kids)
        if (spec.kind == Node::Kind::List) arities(spec, 1, env);
      for (size_t i = 2; i < n.kids.size(); ++i) walk(n.kids[i], env);
      return unbind(env, added);
    }
    // Only the symbol at kid 2 is bound, and only the kids from 3 on are walked as the body.
    if (h == U"catch" && n.kids.size() > 2 && is_symbol(n.kids[2])) {
      visit_(n.kids[0], env);
      std::vector<std::u32string> added;
      bind(env, added, f_.text(n.kids[2]));
      for (size_t i = 3; i < n.kids.size(); ++i) walk(n.kids[i], env);
      return unbind(env, added);
    }
    for (const Node& k : n.kids) walk(k, env);
  }

 private:
  void bind(Env& env, std::vector<std::u32string>& added, std::u32string_view name) {
    added.emplace_back(name);
    env.emplace(name);
  }
  void unbind(Env& env, const std::vector<std::u32string>& added) {
    // Removes one copy per name. Because Env is a multiset, an outer binding of the same name
    // stays in scope after an inner one ends.
    for (const std::u32string& name : added) env.erase(env.find(name));
  }

  // A binding vector's pairs: each init sees the names before it; for and doseq's :let, :when and :while too.
  void bindings(const Node& vec, Env& env, std::vector<std::u32string>& added) {
    // Each init is walked before its own pattern's names are bound. So in (let [x x] ...) the init
    // x is the outer x, while in (let [a 1 b a] ...) the second a is the local.
    for (size_t i = 0; i < vec.kids.size(); i += 2) {
      const Node& pattern = vec.kids[i];
      const Node* init = i + 1 < vec.kids.size() ? &vec.kids[i + 1] : nullptr;
      if (is_keyword(pattern)) {
        // A trailing keyword with no value ends the vector.
        if (!init) break;
        // Names from a nested :let vector go into the same added list, so they stay bound until
        // the whole for or doseq form ends.
        if (f_.text(pattern) == U":let" && init->kind == Node::Kind::Vector) bindings(*init, env, added);
        else walk(*init, env);
        continue;
      }
      if (init) walk(*init, env);
      // :or defaults are walked before the pattern's names are bound.
      defaults(pattern, env);
      std::vector<std::u32string> names;
      pattern_names(f_, pattern, names);
      for (const std::u32string& name : names) bind(env, added, name);
    }
  }

  // A map pattern's :or defaults are expressions.
  void defaults(const Node& pattern, Env& env) {
    if (pattern.kind == Node::Kind::Vector)
      for (const Node& k : pattern.kids) defaults(k, env);
    if (pattern.kind != Node::Kind::Map) return;
    for (size_t i = 0; i + 1 < pattern.kids.size(); i += 2) {
      if (is_keyword(pattern.kids[i]) && f_.text(pattern.kids[i]) == U":or") walk(pattern.kids[i + 1], env);
      else if (!is_keyword(pattern.kids[i])) defaults(pattern.kids[i], env);
    }
  }

  // A fn's arities from kid i on: [params] body..., or one ([params] body...) list after another.
  void arities(const Node& n, size_t i, Env& env) {
    // A vector right at kid i means a single arity; anything else means one list per arity.
    if (i < n.kids.size() && n.kids[i].kind == Node::Kind::Vector) return arity(n, i, env);
    for (; i < n.kids.size(); ++i) {
      const Node& a = n.kids[i];
      if (a.kind == Node::Kind::List && !a.kids.empty() && a.kids[0].kind == Node::Kind::Vector) arity(a, 0, env);
      else walk(a, env);  // a trailing attr map or anything else
    }
  }
  void arity(const Node& n, size_t params, Env& env) {
    std::vector<std::u32string> names, added;
    pattern_names(f_, n.kids[params], names);
    // The defaults are walked before the parameters are bound, the same order as in bindings.
    defaults(n.kids[params], env);
    for (const std::u32string& name : names) bind(env, added, name);
    for (size_t i = params + 1; i < n.kids.size(); ++i) walk(n.kids[i], env);
    unbind(env, added);
  }

  const Forms& f_;
  Visit visit_;
};

// A libspec of a require: lib, or [lib :as a :refer [x y]], or a prefix list [prefix suffix-spec ...].
void read_libspec(const Forms& f, const Node& spec, const std::u32string& prefix, bool use, NsDecl& out) {
  // In a prefix list, [clojure [set :as s]] gives the lib "clojure.set".
  auto lib_name = [&](const Node& n) {
    return prefix.empty() ? std::u32string(f.text(n)) : prefix + U"." + std::u32string(f.text(n));
  };
  if (is_symbol(spec)) {
    if (use) out.refer_all.insert(lib_name(spec));
    return;
  }
  if ((spec.kind != Node::Kind::Vector && spec.kind != Node::Kind::List) || spec.kids.empty() ||
      !is_symbol(spec.kids[0]))
    return;
  const std::u32string lib = lib_name(spec.kids[0]);
  // A second element that is not a keyword marks the spec as a prefix list, and each later element
  // is read with this lib as its prefix.
  if (spec.kids.size() > 1 && !is_keyword(spec.kids[1])) {  // a prefix list
    for (size_t i = 1; i < spec.kids.size(); ++i) read_libspec(f, spec.kids[i], lib, use, out);
    return;
  }
  // Under use, a bare [foo] refers all of foo.
  if (use && spec.kids.size() == 1) out.refer_all.insert(lib);
  for (size_t i = 1; i + 1 < spec.kids.size(); i += 2) {
    const std::u32string_view opt = f.text(spec.kids[i]);
    const Node& val = spec.kids[i + 1];
    if ((opt == U":as" || opt == U":as-alias") && is_symbol(val)) {
      out.aliases[std::u32string(f.text(val))] = lib;
    } else if (opt == U":refer" || opt == U":only") {
      // For :refer :all the loop below does nothing, because a keyword atom has no kids.
      if (is_keyword(val) && f.text(val) == U":all") out.refer_all.insert(lib);
      for (const Node& name : val.kids)
        if (is_symbol(name)) out.refers[std::u32string(f.text(name))] = lib;
    } else if (opt == U":rename" && val.kind == Node::Kind::Map) {
      // :rename {a b} records the new name b as referring to lib.
      for (size_t k = 0; k + 1 < val.kids.size(); k += 2)
        if (is_symbol(val.kids[k]) && is_symbol(val.kids[k + 1]))
          out.refers[std::u32string(f.text(val.kids[k + 1]))] = lib;
    }
  }
}

void read_requires(const Forms& f, const Node& clause, bool use, NsDecl& out) {
  // Starts at kid 1 to skip the head, whether that is :require or the require symbol. Keyword
  // flags among the specs are skipped.
  for (size_t i = 1; i < clause.kids.size(); ++i)
    if (!is_keyword(clause.kids[i])) read_libspec(f, clause.kids[i], U"", use, out);
}

NsDecl read_decl(const Forms& f) {
  NsDecl out;
  for (const Node& form : f.top()) {
    const std::u32string_view h = bare(f.head(form));
    // Only the first ns form with a symbol name sets the name and clauses. Top-level require and
    // use forms are read wherever they appear.
    if (h == U"ns" && out.name.empty() && form.kids.size() > 1 && is_symbol(form.kids[1])) {
      out.name = f.text(form.kids[1]);
      for (const Node& clause : form.kids) {
        if (clause.kind != Node::Kind::List || clause.kids.empty() || !is_keyword(clause.kids[0])) continue;
        const std::u32string_view k = f.text(clause.kids[0]);
        if (k == U":require") read_requires(f, clause, false, out);
        else if (k == U":use") read_requires(f, clause, true, out);
        else if (k == U":refer-clojure")
          for (size_t i = 1; i + 1 < clause.kids.size(); i += 2)
            if (f.text(clause.kids[i]) == U":exclude")
              for (const Node& name : clause.kids[i + 1].kids)
                if (is_symbol(name)) out.core_excluded.insert(std::u32string(f.text(name)));
      }
    } else if (h == U"require") {
      read_requires(f, form, false, out);
    } else if (h == U"use") {
      read_requires(f, form, true, out);
    }
  }
  return out;
}

// The names the file's own top-level def forms define.
std::set<std::u32string> own_defs(const Forms& f) {
  std::set<std::u32string> out;
  for (const Node& form : f.top()) {
    const std::u32string_view h = bare(f.head(form));
    if (!is_defn_like(h) && !is_def_like(h)) continue;
    // The defined name is the first kid that is not a map. If that kid is not a symbol, the form
    // adds nothing.
    for (size_t i = 1; i < form.kids.size(); ++i) {
      if (form.kids[i].kind == Node::Kind::Map) continue;
      if (is_symbol(form.kids[i])) out.emplace(f.text(form.kids[i]));
      break;
    }
  }
  return out;
}

// What an unlocal symbol names in this file.
VarName resolve(std::u32string_view sym, const NsDecl& decl, const std::set<std::u32string>& defs) {
  // A file without an ns form resolves into the "user" namespace.
  const std::u32string own = decl.name.empty() ? U"user" : decl.name;
  const size_t slash = sym.find(U'/');
  // A symbol counts as qualified only when the slash is neither first nor last. The prefix is
  // mapped through the aliases, or else taken as a namespace name.
  if (slash != std::u32string_view::npos && slash > 0 && slash + 1 < sym.size()) {
    const std::u32string prefix(sym.substr(0, slash));
    auto alias = decl.aliases.find(prefix);
    return {alias != decl.aliases.end() ? alias->second : prefix, std::u32string(sym.substr(slash + 1))};
  }
  const std::u32string name(sym);
  // Order of precedence: the file's own defs, then refers, then core names not excluded, then the
  // only refer-all lib. With two or more refer-all libs the name falls back to the file's own
  // namespace.
  if (defs.contains(name)) return {own, name};
  if (auto r = decl.refers.find(name); r != decl.refers.end()) return {r->second, name};
  if (!decl.core_excluded.contains(name) &&
      (is_special_form_word(name) || is_core_builtin_word(name) || is_constant_word(name)))
    return {U"clojure.core", name};
  if (decl.refer_all.size() == 1) return {*decl.refer_all.begin(), name};
  return {own, name};
}

}  // namespace

NsDecl read_ns(std::u32string_view text) { return read_decl(Forms(text)); }

std::optional<VarName> resolve_at(std::u32string_view text, Offset pos) {
  const std::optional<SymbolHit> hit = symbol_at_pos(text, pos);
  // The caret must be on a symbol-like token.
  if (!hit || !is_symbol_like(hit->type)) return std::nullopt;
  const Forms f(text);
  const NsDecl decl = read_decl(f);
  const std::set<std::u32string> defs = own_defs(f);
  std::optional<VarName> found;
  bool local = false;
  Walker walker(f, [&](const Node& sym, const Env& env) {
    // The symbol under the caret is matched by its token start, so other occurrences of the same
    // name are ignored.
    if (sym.token.start != hit->start) return;
    const std::u32string_view s = f.text(sym);
    // A qualified symbol is never local.
    local = s.find(U'/') == std::u32string_view::npos && env.contains(std::u32string(s));
    found = resolve(s, decl, defs);
  });
  Env env;
  for (const Node& form : f.top()) walker.walk(form, env);
  // A local names no var.
  if (local) return std::nullopt;
  // A name where it is defined (a def's own name, not walked as a use) names this file's var.
  if (!found) found = resolve(hit->symbol, decl, defs);
  return found;
}

std::vector<Usage> find_usages(std::u32string_view text, const VarName& var) {
  std::vector<Usage> out;
  // Texts that never contain the name are rejected before any parsing.
  if (var.name.empty() || text.find(var.name) == std::u32string_view::npos) return out;
  const Forms f(text);
  const NsDecl decl = read_decl(f);
  const std::set<std::u32string> defs = own_defs(f);
  Walker walker(f, [&](const Node& sym, const Env& env) {
    const std::u32string_view s = f.text(sym);
    // A cheap suffix test runs before the full resolve: "s/foo" and "foo" both end with "foo".
    if (!s.ends_with(var.name)) return;
    if (s.find(U'/') == std::u32string_view::npos && env.contains(std::u32string(s))) return;
    // The line is filled in below, once the usages are sorted.
    if (resolve(s, decl, defs) == var) out.push_back({Span{sym.token.start, sym.token.end}, 0});
  });
  Env env;
  for (const Node& form : f.top()) walker.walk(form, env);
  // In text order, each line counted once over the text.
  std::sort(out.begin(), out.end(), [](const Usage& a, const Usage& b) { return a.span.start < b.span.start; });
  // at only moves forward across the sorted usages, so the text is scanned once. Each line is 1
  // plus the number of newlines before the usage's start.
  int64_t line = 1;
  size_t at = 0;
  for (Usage& u : out) {
    for (; at < static_cast<size_t>(u.span.start) && at < text.size(); ++at)
      if (text[at] == U'\n') ++line;
    u.line = line;
  }
  return out;
}

}  // namespace orrery::text::usages
