// Reading the text's forms, the known heads and their shapes, and the walk that finds every spot.
#include "orrery/text/breakpoints.hpp"

#include <algorithm>
#include <unordered_map>

#include "kelp/data/string.hpp"
#include "orrery/text/syntax.hpp"

namespace orrery::text::breakpoints {

namespace {

// These are the characters that can stand before a form's body as reader prefixes. # and ? cover
// dispatch forms such as #?.
bool is_prefix_char(char32_t c) {
  return c == U'\'' || c == U'`' || c == U'~' || c == U'@' || c == U'#' || c == U'?';
}

// Offsets are half-open: slice(t, a, b) holds b - a characters.
std::u32string_view slice(std::u32string_view text, Offset a, Offset b) { return text.substr(a, b - a); }

// The token that ends at end (tokens are ordered and never overlap, so their ends are ordered too).
const Token* token_ending_at(const Tokens& tokens, Offset end) {
  // Binary search for the first token whose end is not before end; it matches only when that end
  // is equal.
  auto it = std::lower_bound(tokens.begin(), tokens.end(), end, [](const Token& t, Offset e) { return t.end < e; });
  return it != tokens.end() && it->end == end ? &*it : nullptr;
}

// Turns the form_tree's FormNodes into Nodes and adds what the tree doesn't give. That covers the
// prefix characters before each body, whether something else precedes them (has_meta), set
// recognition, tag joining and dropping #_ discards. The text is tokenized once, and token
// questions are answered by binary search over those tokens.
class NodeReader {
 public:
  explicit NodeReader(std::u32string_view text) : text_(text), tokens_(tokenize(text)) {}

  // forms start after from: the text's start, or just inside their list's opening bracket.
  std::vector<Node> read(const std::vector<FormNode>& forms, Offset from) {
    std::vector<Node> out;
    for (const FormNode& f : forms) {
      // from moves to each form's end, so spaced_prefix never reaches back into the previous
      // sibling.
      Node n = convert(f, from);
      from = f.end;
      // `#_foo` scans as one atom: the reader drops it, and so do we.
      if (n.type == NodeType::Atom && n.prefix.ends_with(U'#') && text_[n.body] == U'_') continue;
      // A bare # atom before a symbol or keyword is a tag. The next form takes over its start and
      // replaces it, marked tagged, so the pair becomes one node that is_quoted treats as data.
      if (!out.empty() && joins_next(out.back())) {
        Node& tag = out.back();
        n.start = tag.start;
        n.tagged = true;
        // Metadata on either the tag or the tagged form carries over to the joined node.
        n.has_meta = n.has_meta || tag.has_meta;
        tag = std::move(n);
        continue;
      }
      out.push_back(std::move(n));
    }
    return out;
  }

 private:
  // A `#tag` or a `#:ns` map prefix: the form after it is read by the tag's reader.
  bool joins_next(const Node& n) const {
    // An untagged atom whose whole prefix is # and whose body begins with a symbol-like token or
    // ':', as in #:ns{...}.
    return n.type == NodeType::Atom && !n.tagged && n.prefix == U"#" && n.body < n.end &&
           (is_symbol_like_at(n.body) || text_[n.body] == U':');
  }

  bool is_symbol_like_at(Offset at) const {
    // atom_end_at answers -1 when no token starts at at, and no token ends there, so the check
    // then fails.
    const Token* t = token_ending_at(tokens_, atom_end_at(at));
    return t && is_symbol_like(t->type);
  }
  Offset atom_end_at(Offset at) const {
    auto it = std::lower_bound(tokens_.begin(), tokens_.end(), at, [](const Token& t, Offset a) { return t.start < a; });
    return it != tokens_.end() && it->start == at ? it->end : -1;
  }

  // A bracketed form's body is its opening bracket, and its type comes from that character. An
  // atom's body starts at the token ending at its end, clamped to the form's start. Prefix
  // characters are then gathered backwards from the body.
  Node convert(const FormNode& f, Offset from) {
    Node n;
    n.start = f.start;
    n.end = f.end;
    if (f.bracketed()) {
      n.body = f.open;
      char32_t c = text_[f.open];
      n.type = c == U'(' ? NodeType::List : c == U'[' ? NodeType::Vector : NodeType::Map;
    } else {
      const Token* t = token_ending_at(tokens_, f.end);
      n.body = t ? std::max(t->start, f.start) : f.start;
    }
    Offset p = n.body;
    while (p > n.start && is_prefix_char(text_[p - 1])) --p;
    n.prefix = std::u32string(slice(text_, p, n.body));
    n.has_meta = p > n.start;
    spaced_prefix(n, from);
    // #{...} arrives as a map with a # prefix. It becomes a Set with the # removed, so is_quoted
    // sees no prefix and treats it as code.
    if (n.type == NodeType::Map && n.prefix.ends_with(U'#')) {
      n.type = NodeType::Set;
      n.prefix.pop_back();
    }
    // Children are read from just inside the opening bracket, so their own spaced prefixes can
    // reach back to it but not past it.
    n.kids = read(f.kids, f.bracketed() ? f.open + 1 : f.end);
    return n;
  }

  // ' ` ~ and @ may stand apart from their form ("' (f x)", "@ x"): the form starts at them, so that it is
  // quoted as the reader quotes it and an insertion never lands between a deref and its form.
  void spaced_prefix(Node& n, Offset from) const {
    // Loops because spaced prefixes can stack. Each round skips spaces, commas, tabs and newlines
    // back toward from. If a prefix character that is not part of a token lies there, that
    // character and any ~ ' ` run touching it join the prefix. Example: "' (f x)" with from 0
    // skips to offset 1, takes the quote at 0 and moves start to 0.
    Offset q = n.start;
    for (;;) {
      Offset r = q;
      while (r > from && (text_[r - 1] == U' ' || text_[r - 1] == U',' || text_[r - 1] == U'\t' ||
                          text_[r - 1] == U'\n' || text_[r - 1] == U'\r')) {
        --r;
      }
      // Stops when no whitespace was skipped, since a touching prefix was already gathered by
      // convert. It also stops on reaching from, or when the character belongs to a token.
      if (r == q || r <= from || in_token(r - 1)) return;
      char32_t c = text_[r - 1];
      if (c != U'\'' && c != U'`' && c != U'~' && c != U'@') return;
      Offset k = r - 1;
      while (k > from && !in_token(k - 1) && (text_[k - 1] == U'~' || text_[k - 1] == U'\'' || text_[k - 1] == U'`')) --k;
      n.prefix = std::u32string(slice(text_, k, r)) + n.prefix;
      n.start = q = k;
    }
  }

  // True when at lies inside a token: the last token starting at or before at must end after it.
  bool in_token(Offset at) const {
    auto it = std::upper_bound(tokens_.begin(), tokens_.end(), at, [](Offset a, const Token& t) { return a < t.start; });
    return it != tokens_.begin() && std::prev(it)->end > at;
  }

  std::u32string_view text_;
  Tokens tokens_;
};

using ShapeTable = std::unordered_map<std::u32string_view, Shape>;

// Built once, on first use. Each head maps to the Shape that decides which of the list's children
// are code positions. Keys are views of string literals, which live for the whole program.
const ShapeTable& shape_table() {
  static const ShapeTable table = [] {
    ShapeTable t;
    auto put = [&](Shape s, std::initializer_list<std::u32string_view> names) {
      for (auto n : names) t.emplace(n, s);
    };
    put(Shape::BindingBody, {U"let", U"loop", U"let*", U"loop*", U"binding", U"with-open", U"with-redefs",
                             U"with-local-vars", U"when-let", U"when-some", U"when-first", U"dotimes"});
    put(Shape::TestBody, {U"when", U"when-not", U"while", U"locking"});
    put(Shape::Body, {U"do", U"future", U"delay", U"lazy-seq", U"with-out-str"});
    put(Shape::AllArgs, {U"if", U"if-not", U"and", U"or", U"cond", U"condp", U"recur", U"throw"});
    put(Shape::FirstOnly, {U"->", U"->>", U"some->", U"some->>", U"cond->", U"cond->>", U"as->", U"doto"});
    put(Shape::NoCode, {U"quote", U"var", U"ns", U"import", U"require", U"use", U"refer", U"declare",
                        U"defprotocol", U"definterface", U"defmulti", U"defmacro", U"gen-class", U"refer-clojure",
                        U"in-ns", U"load", U"..", U"letfn*", U"case*", U"deftype*", U"reify*", U"monitor-enter",
                        U"monitor-exit"});
    put(Shape::Defn, {U"defn", U"defn-"});
    put(Shape::Fn, {U"fn", U"fn*"});
    put(Shape::Def, {U"def", U"defonce"});
    put(Shape::Defmethod, {U"defmethod"});
    put(Shape::Methods, {U"deftype", U"defrecord", U"reify", U"extend-type", U"extend-protocol", U"proxy"});
    put(Shape::IfLet, {U"if-let", U"if-some"});
    put(Shape::Doseq, {U"doseq"});
    put(Shape::For, {U"for"});
    put(Shape::Letfn, {U"letfn"});
    put(Shape::Try, {U"try"});
    put(Shape::Case, {U"case"});
    put(Shape::New, {U"new"});
    put(Shape::Comment, {U"comment"});
    return t;
  }();
  return table;
}

// Test heads, matched on the full head text, qualified or bare; is_known_elsewhere reads only this
// table.
const ShapeTable& test_table() {
  static const ShapeTable table = {
      {U"clojure.test/deftest", Shape::Deftest}, {U"deftest", Shape::Deftest},
      {U"clojure.test/testing", Shape::Testing}, {U"testing", Shape::Testing},
      {U"clojure.test/is", Shape::TestAssertion}, {U"is", Shape::TestAssertion},
      {U"clojure.test/are", Shape::TestAssertion}, {U"are", Shape::TestAssertion},
  };
  return table;
}

// Consulted only for unqualified heads, after names the text defines as macros and before
// opts.heads.
constexpr std::u32string_view SPECIAL_FORMS[] = {
    U"def",     U"if",   U"do",          U"let*",         U"letfn*",       U"quote", U"var",    U"fn*",
    U"loop*",   U"recur", U"throw",      U"try",          U"catch",        U"finally", U"monitor-enter",
    U"monitor-exit", U"new", U"set!",    U"case*",        U"deftype*",     U"reify*", U"import*", U".", U"&"};

// A plain string literal: an atom with no prefix whose body starts with a double quote.
bool is_string_atom(std::u32string_view text, const Node& n) {
  return n.type == NodeType::Atom && n.prefix.empty() && text[n.body] == U'"';
}
// A quoted list such as '(a b) is data, so it holds no code positions.
bool is_code_list(const Node& n) { return n.type == NodeType::List && !is_quoted(n); }

std::u32string_view atom_text(std::u32string_view text, const Node& n) { return slice(text, n.body, n.end); }

// The parts builder: each shape adds its code positions.
class Parts {
 public:
  Parts(std::u32string_view text, const Node& list) : text_(text), kids_(list.kids) {}

  std::vector<std::pair<const Node*, Position>> build(Shape shape) {
    const size_t n = kids_.size();
    switch (shape) {
      // (let [a 1 b 2] body...): the inits 1 and 2 are Expr and the body forms are Stmt. Without a
      // binding vector, nothing is added.
      case Shape::BindingBody:
        if (n > 1 && kids_[1].type == NodeType::Vector) {
          inits(kids_[1]);
          from(2, Position::Stmt);
        }
        break;
      case Shape::TestBody: add(1, Position::Expr); from(2, Position::Stmt); break;
      case Shape::Body: from(1, Position::Stmt); break;
      case Shape::AllArgs: from(1, Position::Expr); break;
      case Shape::FirstOnly: add(1, Position::Expr); break;
      case Shape::NoCode:
      case Shape::TestAssertion: break;
      case Shape::Defn: defn(); break;
      case Shape::Fn: fn_tail(kids_, 1, true); break;
      case Shape::Def: def(); break;
      case Shape::Defmethod: fn_tail(kids_, 3, true); break;
      case Shape::Methods:
        for (size_t i = 1; i < n; ++i) method(kids_[i]);
        break;
      case Shape::IfLet:
        if (n > 1 && kids_[1].type == NodeType::Vector && kids_[1].kids.size() > 1) {
          out_.emplace_back(&kids_[1].kids[1], Position::Expr);
        }
        from(2, Position::Expr);
        break;
      case Shape::Doseq:
      case Shape::For:
        if (n > 1 && kids_[1].type == NodeType::Vector) {
          seq_bindings(kids_[1]);
          from(2, shape == Shape::Doseq ? Position::Stmt : Position::Expr);
        }
        break;
      case Shape::Letfn:
        if (n > 1 && kids_[1].type == NodeType::Vector) {
          for (const Node& spec : kids_[1].kids) method(spec);
        }
        from(2, Position::Stmt);
        break;
      case Shape::Try: try_parts(); break;
      case Shape::Case:
        add(1, Position::Expr);
        for (size_t i = 3; i < n; i += 2) add(i, Position::Expr);
        // (case e k1 v1 k2 v2 default): the test constants at 2, 4, ... are skipped and the
        // results at 3, 5, ... are Expr. An odd count after e means a trailing default. Example: 7
        // kids add 1, 3, 5 and the default at 6.
        if (n > 2 && (n - 2) % 2 == 1) add(n - 1, Position::Expr);
        break;
      // (new Class args...): the class name at 1 is not code.
      case Shape::New: from(2, Position::Expr); break;
      // Top gives the comment's forms no spot of their own, but walk still descends into them.
      case Shape::Comment: from(1, Position::Top); break;
      // (deftest name body...): the name at 1 is skipped.
      case Shape::Deftest: from(2, Position::Stmt); break;
      case Shape::Testing: add(1, Position::Expr); from(2, Position::Stmt); break;
    }
    return std::move(out_);
  }

  // Public so that list_parts can add plain call arguments before calling build.
  void from(size_t i, Position p) {
    for (; i < kids_.size(); ++i) out_.emplace_back(&kids_[i], p);
  }

 private:
  void add(size_t i, Position p) {
    if (i < kids_.size()) out_.emplace_back(&kids_[i], p);
  }

  // Takes every second element from index 1: the values of [name value ...].
  void inits(const Node& vec) {
    for (size_t i = 1; i < vec.kids.size(); i += 2) out_.emplace_back(&vec.kids[i], Position::Expr);
  }

  // Statements from i on, a leading condition map left out when more forms follow it.
  void body(const std::vector<Node>& forms, size_t i) {
    // A leading unprefixed map is the pre/post condition map. It is skipped only when a body form
    // follows, since a lone map is the return value.
    if (i + 1 < forms.size() && forms[i].type == NodeType::Map && forms[i].prefix.empty()) ++i;
    for (; i < forms.size(); ++i) out_.emplace_back(&forms[i], Position::Stmt);
  }

  void fn_tail(const std::vector<Node>& forms, size_t i, bool named) {
    // When named, an optional name symbol is skipped first. Then comes either one [params]
    // followed by the body, or several (params body...) arity lists.
    if (named && i < forms.size() && forms[i].type == NodeType::Atom && is_symbol_like_text(forms[i])) ++i;
    if (i >= forms.size()) return;
    if (forms[i].type == NodeType::Vector) {
      body(forms, i + 1);
      return;
    }
    for (; i < forms.size(); ++i) {
      const Node& arity = forms[i];
      if (is_code_list(arity) && !arity.kids.empty() && arity.kids[0].type == NodeType::Vector) body(arity.kids, 1);
    }
  }

  // Looks only at the first character, enough to tell a name from a string, keyword or character
  // literal.
  bool is_symbol_like_text(const Node& n) const {
    char32_t c = text_[n.body];
    return n.prefix.empty() && c != U'"' && c != U':' && c != U'\\';
  }

  // (defn name doc? attr-map? ...): starts after the name at index 2 and skips a docstring and an
  // attribute map before the arities, so fn_tail is not asked to skip a name.
  void defn() {
    size_t i = 2;
    if (i < kids_.size() && is_string_atom(text_, kids_[i])) ++i;
    if (i < kids_.size() && kids_[i].type == NodeType::Map) ++i;
    fn_tail(kids_, i, false);
  }

  // (def x v) and (def x "doc" v) make v Expr; any other child count adds nothing.
  void def() {
    const size_t n = kids_.size();
    if (n == 3) add(2, Position::Expr);
    if (n == 4 && is_string_atom(text_, kids_[2])) add(3, Position::Expr);
  }

  // (name [params] body...) or (name ([params] body...) ...); anything else holds no code.
  void method(const Node& m) {
    if (!is_code_list(m) || m.kids.size() < 2) return;
    if (m.kids[1].type == NodeType::Vector) {
      body(m.kids, 2);
      return;
    }
    for (size_t i = 1; i < m.kids.size(); ++i) {
      const Node& arity = m.kids[i];
      if (is_code_list(arity) && !arity.kids.empty() && arity.kids[0].type == NodeType::Vector) body(arity.kids, 1);
    }
  }

  // Every second element is Expr, including :when and :while tests, while a :let contributes only
  // its inits. Example: [x xs :let [y (f x)]] gives xs and (f x).
  void seq_bindings(const Node& vec) {
    const auto& b = vec.kids;
    for (size_t i = 0; i + 1 < b.size(); i += 2) {
      std::u32string_view key = b[i].type == NodeType::Atom ? atom_text(text_, b[i]) : U"";
      if (key == U":let") {
        if (b[i + 1].type == NodeType::Vector) inits(b[i + 1]);
      } else {
        out_.emplace_back(&b[i + 1], Position::Expr);
      }
    }
  }

  // (catch Class e body...) has code from index 3 and (finally body...) from index 1. Every other
  // child, including the try body, is Stmt.
  void try_parts() {
    for (size_t i = 1; i < kids_.size(); ++i) {
      const Node& k = kids_[i];
      std::optional<std::u32string> head = is_code_list(k) ? head_symbol(text_, k) : std::nullopt;
      if (head == U"catch") {
        for (size_t j = 3; j < k.kids.size(); ++j) out_.emplace_back(&k.kids[j], Position::Stmt);
      } else if (head == U"finally") {
        for (size_t j = 1; j < k.kids.size(); ++j) out_.emplace_back(&k.kids[j], Position::Stmt);
      } else {
        out_.emplace_back(&k, Position::Stmt);
      }
    }
  }

  std::u32string_view text_;
  const std::vector<Node>& kids_;
  std::vector<std::pair<const Node*, Position>> out_;
};

}  // namespace

// Blank text gives no nodes, without tokenizing.
std::vector<Node> read_nodes(std::u32string_view text) {
  if (is_blank(text)) return {};
  NodeReader reader(text);
  return reader.read(form_tree(text), 0);
}

// Tagged nodes are always data. Any prefix besides a bare # on a list and a lone @, such as ' ` ~
// or #', makes the node data for walk.
bool is_quoted(const Node& node) {
  if (node.tagged) return true;
  if (node.prefix.empty()) return false;
  // #( is a function literal and #{ a set (its # is already taken off): both are code.
  if (node.prefix == U"#" && node.type == NodeType::List) return false;
  // @ derefs: the form after it is code.
  if (node.prefix == U"@") return false;
  return true;
}

// The body must be one symbol-like token covering it all, not a word is_constant_word accepts, and
// without metadata or any prefix but @. Example: @x qualifies, while 'x and a tagged atom do not.
bool is_symbol_atom(std::u32string_view text, const Node& node) {
  if (node.type != NodeType::Atom || node.has_meta || node.tagged) return false;
  if (!node.prefix.empty() && node.prefix != U"@") return false;
  std::u32string_view word = atom_text(text, node);
  if (word.empty() || is_constant_word(word)) return false;
  Tokens one = tokenize(word);
  return one.size() == 1 && is_symbol_like(one[0].type) && one[0].end == static_cast<Offset>(word.size());
}

bool is_pausable(std::u32string_view text, const Node& node) {
  if (is_quoted(node)) return false;
  return node.type == NodeType::List || is_symbol_atom(text, node);
}

// Only bare symbol heads count; has_meta is cleared on a copy so that metadata alone doesn't
// disqualify the head.
std::optional<std::u32string> head_symbol(std::u32string_view text, const Node& list) {
  if (list.type != NodeType::List || list.kids.empty()) return std::nullopt;
  const Node& head = list.kids.front();
  // Metadata on the head (^{:once true} fn*) does not change what it names.
  if (head.type != NodeType::Atom || !head.prefix.empty() || head.tagged) return std::nullopt;
  Node bare = head;
  bare.has_meta = false;
  if (!is_symbol_atom(text, bare)) return std::nullopt;
  return std::u32string(atom_text(text, head));
}

// A slash at either end, or no slash, gives no namespace: "/" and "a/" stay whole, while
// "clojure.core/let" splits in two. The first slash splits, so "a/b/c" gives "a" and "b/c".
std::pair<std::u32string, std::u32string> split_sym(std::u32string_view sym) {
  size_t slash = sym.find(U'/');
  if (slash == std::u32string_view::npos || slash == 0 || slash + 1 >= sym.size()) return {U"", std::u32string(sym)};
  return {std::u32string(sym.substr(0, slash)), std::u32string(sym.substr(slash + 1))};
}

std::optional<Shape> shapes(std::u32string_view name) {
  const ShapeTable& core = shape_table();
  if (auto it = core.find(name); it != core.end()) return it->second;
  const ShapeTable& tests = test_table();
  if (auto it = tests.find(name); it != tests.end()) return it->second;
  return std::nullopt;
}

bool is_known_core(std::u32string_view name) { return shape_table().contains(name); }
bool is_known_elsewhere(std::u32string_view name) { return test_table().contains(name); }
bool is_special_form(std::u32string_view name) {
  return std::find(std::begin(SPECIAL_FORMS), std::end(SPECIAL_FORMS), name) != std::end(SPECIAL_FORMS);
}

// Resolution order: a head that is not a symbol makes a call, and a name the text defines as a
// macro wins next. Unqualified special forms come after that, then opts.heads, keyed by the full
// head in UTF-8. A null entry there is a call when ns_found is set and a macro otherwise. A
// resolved var is known when it is a clojure.core var with a shape or a test var. Failing that,
// the head's own text decides, and anything unknown counts as a macro.
HeadKind head_kind(std::u32string_view text, const Node& list, const SpotsOptions& opts,
                   const std::set<std::u32string>& macros) {
  const HeadKind call{HeadKindTag::Call, {}}, macro{HeadKindTag::Macro, {}};
  auto known = [](std::u32string name) { return HeadKind{HeadKindTag::Known, std::move(name)}; };
  std::optional<std::u32string> head = head_symbol(text, list);
  // A list whose head is no plain symbol ((:k m), ((f) x), #(...)'s callee) is a call.
  if (!head) return call;
  auto [ns, name] = split_sym(*head);
  if (macros.contains(name)) return macro;
  if (ns.empty() && is_special_form(name)) return known(name);
  if (opts.heads) {
    auto it = opts.heads->find(kelp::to_utf8(*head));
    if (it != opts.heads->end()) {
      if (!it->second) return opts.ns_found ? call : macro;
      const HeadInfo& info = *it->second;
      auto [var_ns, var_name] = split_sym(kelp::to_u32(info.var));
      if (var_ns == U"clojure.core" && is_known_core(var_name)) return known(var_name);
      std::u32string var = kelp::to_u32(info.var);
      if (is_known_elsewhere(var)) return known(var);
      return info.macro ? macro : call;
    }
  }
  if (ns.empty() && is_known_core(name)) return known(name);
  if (is_known_elsewhere(*head)) return known(*head);
  return macro;
}

std::vector<std::pair<const Node*, Position>> list_parts(std::u32string_view text, const Node& list,
                                                         const SpotsOptions& opts,
                                                         const std::set<std::u32string>& macros) {
  // Macro heads, including every unknown head, give no parts, so their arguments get no spots.
  if (list.kids.empty()) return {};
  HeadKind kind = head_kind(text, list, opts, macros);
  if (kind.tag == HeadKindTag::Macro) return {};
  Parts parts(text, list);
  // from runs before build(NoCode), which adds nothing, so build returns exactly the call's
  // arguments as Expr.
  if (kind.tag == HeadKindTag::Call) {
    parts.from(1, Position::Expr);
    return parts.build(Shape::NoCode);
  }
  std::optional<Shape> shape = shapes(kind.known);
  // A known head in neither table, such as set! or catch, yields no parts.
  return shape ? parts.build(*shape) : std::vector<std::pair<const Node*, Position>>{};
}

// A quoted node ends the walk below it entirely. A pausable node in a Stmt or Expr position
// becomes a spot on the line of its start, and then the node's code children are walked.
void walk(std::u32string_view text, const Node& node, Position position, const SpotsOptions& opts,
          const std::set<std::u32string>& macros, const std::vector<Offset>& starts, std::vector<Spot>& acc) {
  if (is_quoted(node)) return;
  if (position != Position::Top && is_pausable(text, node)) {
    acc.push_back(Spot{node.start, node.end, position == Position::Stmt ? SpotKind::Statement : SpotKind::Expression,
                       line_of(starts, node.start)});
  }
  switch (node.type) {
    case NodeType::List:
      for (auto [kid, p] : list_parts(text, node, opts, macros)) walk(text, *kid, p, opts, macros, starts, acc);
      break;
    case NodeType::Vector:
    case NodeType::Map:
    case NodeType::Set:
      // The elements of a collection literal in an evaluated place are evaluated too.
      for (const Node& kid : node.kids) walk(text, kid, Position::Expr, opts, macros, starts, acc);
      break;
    case NodeType::Atom: break;
  }
}

std::vector<Spot> spots(std::u32string_view text, const SpotsOptions& opts) {
  std::vector<Node> nodes = read_nodes(text);
  std::set<std::u32string> macros = text_macros(text);
  std::vector<Offset> starts = line_starts(text);
  std::vector<Spot> acc;
  for (const Node& n : nodes) walk(text, n, Position::Top, opts, macros, starts, acc);
  // Spots are ordered by start, with the wider spot first on equal starts, so an outer form
  // precedes its first child. stable_sort keeps walk order for identical ranges.
  std::stable_sort(acc.begin(), acc.end(), [](const Spot& a, const Spot& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  return acc;
}

// Lines rise with starts, so spots sorted by spots() are also sorted by line. This answers the
// first spot on that line, which is the outermost of those starting earliest.
std::optional<Spot> spot_on(const std::vector<Spot>& spots, int64_t line) {
  auto it = std::lower_bound(spots.begin(), spots.end(), line, [](const Spot& s, int64_t l) { return s.line < l; });
  if (it != spots.end() && it->line == line) return *it;
  return std::nullopt;
}

Placement place(std::u32string_view text, int64_t line, const SpotsOptions& opts) {
  std::vector<Spot> all = spots(text, opts);
  auto it = std::lower_bound(all.begin(), all.end(), line, [](const Spot& s, int64_t l) { return s.line < l; });
  if (it == all.end()) return Placement{0, false, std::string(NOWHERE)};
  return Placement{it->line, it->line != line, std::nullopt};
}

// Holds the offset of each line's first character. starts[0] is 0, and a trailing newline adds an
// entry equal to the text's size.
std::vector<Offset> line_starts(std::u32string_view text) {
  std::vector<Offset> starts{0};
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == U'\n') starts.push_back(static_cast<Offset>(i + 1));
  }
  return starts;
}

// The 1-based line is the count of line starts at or before offset. Example: for "a\nb", offset 2
// gives starts {0, 2}, upper_bound lands past both, and the line is 2.
int64_t line_of(const std::vector<Offset>& starts, Offset offset) {
  auto it = std::upper_bound(starts.begin(), starts.end(), offset);
  return std::max<int64_t>(1, it - starts.begin());
}

}  // namespace orrery::text::breakpoints
