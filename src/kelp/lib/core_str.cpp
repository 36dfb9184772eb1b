// clojure.core's strings, names and regular expressions: str, subs, name, keyword, symbol, the ident predicates,
// char, and re-pattern re-find re-matches re-seq re-matcher re-groups. Printing lives in core_print.cpp.
#include <cmath>
#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "kelp/data/map.hpp"
#include "kelp/data/pattern.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/lib/def.hpp"
#include "kelp/lib/install.hpp"
#include "kelp/lib/num_ops.hpp"
#include "kelp/lib/seq_install.hpp"
#include "kelp/lib/seq_util.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/lib/str_regex.hpp"
#include "kelp/lib/str_util.hpp"
#include "kelp/rt/core_vars.hpp"
#include "kelp/rt/lazy.hpp"
#include "kelp/rt/tagged_literal.hpp"
#include "kelp/rt/thread.hpp"
#include "kelp/rt/var.hpp"

namespace kelp::lib {

// Called last in install_core_str, after the string and regex functions are defined.
void install_core_print();  // core_print.cpp

using rt::Args;
using namespace strs;

namespace strs {

// A Matcher pairs a pattern with its text and keeps mutable search state (pos_, last_, matched_)
// behind mutex_. This is why its const methods can update that state.
Matcher::Matcher(Value pattern, Value text)
    : Object(Kind::Host, 0), pattern_(std::move(pattern)), text_(std::move(text)) {}

bool Matcher::find() const {
  std::lock_guard lock(mutex_);
  std::string_view s = str_view(text_);
  // pos_ <= size allows a match at the very end, such as an empty one. A miss parks pos_ at size +
  // 1, so every later find fails until reset or find_from.
  matched_ = pos_ <= s.size() && regex_find(pattern_, s, pos_, last_);
  pos_ = matched_ ? regex_resume(s, last_) : s.size() + 1;
  return matched_;
}

bool Matcher::find_from(int64_t start) const {
  const String& text = text_.as<String>();
  // start counts code points and may equal count(), which allows a match at the end. It becomes a
  // byte offset before the search.
  if (start < 0 || start > text.count())
    rt::throw_error("java.lang.IndexOutOfBoundsException", "Illegal start index");
  {
    // The lock is scoped so it is released before find() takes it again.
    std::lock_guard lock(mutex_);
    pos_ = text.byte_offset(start);
  }
  return find();
}

bool Matcher::matches() const {
  std::lock_guard lock(mutex_);
  // matches and looking_at test from the text's start and neither reads nor moves pos_; only last_
  // and matched_ change.
  matched_ = regex_matches(pattern_, str_view(text_), last_);
  return matched_;
}

bool Matcher::looking_at() const {
  std::lock_guard lock(mutex_);
  matched_ = regex_looking_at(pattern_, str_view(text_), last_);
  return matched_;
}

void Matcher::reset() const {
  std::lock_guard lock(mutex_);
  // last_ is left as it is, but groups and group refuse it while matched_ is false.
  pos_ = 0;
  matched_ = false;
}

Value Matcher::groups() const {
  std::lock_guard lock(mutex_);
  // Requires a successful find, matches or looking_at since the last reset.
  if (!matched_) rt::throw_illegal_state("No match found");
  return match_groups(pattern_, str_view(text_), last_);
}

size_t Matcher::checked_group(int64_t g) const {
  // The caller must hold mutex_. Group 0 is the whole match, and a valid g lies in [0, groups()).
  if (!matched_) rt::throw_illegal_state("No match found");
  if (g < 0 || static_cast<size_t>(g) >= last_.groups())
    rt::throw_error("java.lang.IndexOutOfBoundsException", fmt::format("No group {}", g));
  return static_cast<size_t>(g);
}

Value Matcher::group(int64_t g) const {
  std::lock_guard lock(mutex_);
  size_t i = checked_group(g);
  // A group that took no part in the match answers nil.
  return last_.matched(i) ? make_string(last_.group(str_view(text_), i)) : NIL;
}

Value Matcher::group(std::string_view name) const {
  // The name resolves to an index through the pattern alone; group(int) then takes the lock.
  int g = pattern_group_index(pattern_, name);
  if (g < 0) rt::throw_illegal_argument(fmt::format("No group with name <{}>", name));
  return group(g);
}

int64_t Matcher::start(int64_t g) const {
  std::lock_guard lock(mutex_);
  size_t i = checked_group(g);
  // last_ holds byte offsets, which cp_index turns into code-point indices. A group that did not
  // match answers -1.
  return last_.matched(i) ? cp_index(text_, last_.start(i)) : -1;
}

int64_t Matcher::end(int64_t g) const {
  std::lock_guard lock(mutex_);
  size_t i = checked_group(g);
  return last_.matched(i) ? cp_index(text_, last_.end(i)) : -1;
}

std::string Matcher::java_string() const {
  std::lock_guard lock(mutex_);
  std::string_view s = str_view(text_);
  // The region end is the text's code-point count; lastmatch is empty when nothing matched.
  return fmt::format("java.util.regex.Matcher[pattern={} region=0,{} lastmatch={}]", pattern_source(pattern_),
                     text_.as<String>().count(), matched_ ? last_.group(s) : std::string_view());
}

const Matcher* as_matcher(const Value& v) {
  // nullptr for any value that is not a Matcher, so callers raise their own cast error.
  return v.is(Kind::Host) ? dynamic_cast<const Matcher*>(v.obj()) : nullptr;
}

}  // namespace strs

namespace {

Value pattern_arg(const Value& v) {
  if (is_pattern(v)) return v;
  cannot_cast(v, "java.util.regex.Pattern");
}

// --- str and names

Value str(Args args) {
  // A lone string is returned as the same value, with no copy.
  if (args.size() == 1 && args[0].is(Kind::String)) return args[0];
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    append_str(out, args[i]);
    // A safe point every 4096 arguments (i = 4095, 8191, ...) keeps very long concatenations from
    // running without one.
    if ((i & 4095) == 4095) rt::safe_point();
  }
  return make_string(out);
}

// (apply str coll): appends as it walks coll, as the JVM's str does with its rest seq.
Value str_apply(Args fixed, const Value& more) {
  std::string out;
  for (const Value& v : fixed) append_str(out, v);
  size_t i = 0;
  for (Value s = seqs::seq_of(more); !s.is_nil(); s = kelp::next(s)) {
    append_str(out, kelp::first(s));
    // i is incremented before the test, so safe points fall after the 4096th, 8192nd, ... element.
    if ((++i & 4095) == 0) rt::safe_point();
  }
  return make_string(out);
}

Value subs(Args args) {
  // As (.substring s start end) runs: s is cast, then each index, and only then is a nil s found.
  if (!args[0].is_nil() && !args[0].is(Kind::String)) cannot_cast(args[0], "java.lang.String");
  // Both indices are cast before the nil check below, so a bad index on a nil s reports the index.
  int64_t start = int_param(args[1]);
  std::optional<int64_t> end_arg;
  if (args.size() > 2) end_arg = int_param(args[2]);
  if (args[0].is_nil())
    rt::throw_null_pointer("Cannot invoke \"String.substring(int)\" because \"s\" is null");
  std::string_view s = str_view(args[0]);
  // len counts code points, not bytes.
  const int64_t len = args[0].as<String>().count();
  int64_t end = end_arg.value_or(len);
  // Requires 0 <= start <= end <= len. (subs "abc" 2 1) fails with "begin 2, end 1, length 3".
  if (start < 0 || end > len || start > end)
    rt::throw_error("java.lang.StringIndexOutOfBoundsException",
                    fmt::format("begin {}, end {}, length {}", start, end, len));
  // For ASCII text, code-point indices equal byte offsets, so a plain substr is enough.
  if (args[0].as<String>().ascii()) return make_string(s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
  return substring(args[0], start, end);
}

Value name(Args args) {
  const Value& x = args[0];
  if (x.is(Kind::String)) return x;
  if (is_keyword(x)) return make_string(x.as<Keyword>().name());
  if (is_symbol(x)) return make_string(x.as<Symbol>().name());
  cannot_cast(x, "clojure.lang.Named");
}

Value namespace_of(Args args) {
  const Value& x = args[0];
  // An unqualified keyword or symbol answers nil.
  if (is_keyword(x)) return x.as<Keyword>().has_ns() ? make_string(x.as<Keyword>().ns()) : NIL;
  if (is_symbol(x)) return x.as<Symbol>().has_ns() ? make_string(x.as<Symbol>().ns()) : NIL;
  cannot_cast(x, "clojure.lang.Named");
}

Value to_keyword(Args args) {
  if (args.size() == 2) {
    // The name is cast first. A nil namespace gives an unqualified keyword.
    std::string_view name = string_arg(args[1]);
    return args[0].is_nil() ? keyword(name) : keyword(string_arg(args[0]), name);
  }
  const Value& x = args[0];
  if (is_keyword(x)) return x;
  if (is_symbol(x)) {
    const auto& s = x.as<Symbol>();
    return s.has_ns() ? keyword(s.ns(), s.name()) : keyword(s.name());
  }
  // Strings go through keyword_from; any other value answers nil rather than throwing.
  if (x.is(Kind::String)) return keyword_from(str_view(x));
  return NIL;
}

// find-keyword: the keyword of a name interned before, never interning a new one.
Value find_keyword_fn(Args args) {
  if (args.size() == 2) {
    // Both arguments are cast to String before either is used.
    std::string_view ns = args[0].is_nil() ? std::string_view() : string_arg(args[0]);
    std::string_view name = string_arg(args[1]);
    return args[0].is_nil() ? find_keyword({}, name, false) : find_keyword(ns, name, true);
  }
  const Value& x = args[0];
  if (is_keyword(x)) return x;
  if (is_symbol(x)) {
    const auto& s = x.as<Symbol>();
    return find_keyword(s.ns(), s.name(), s.has_ns());
  }
  if (x.is(Kind::String)) {
    std::string_view t = str_view(x);
    size_t slash = t.find('/');
    // Splits at the first '/'. "a/b" looks up namespace a with name b, while "/" and strings
    // starting with '/', such as "/x", are looked up whole and unqualified.
    if (slash == std::string_view::npos || t == "/" || slash == 0) return find_keyword({}, t, false);
    return find_keyword(t.substr(0, slash), t.substr(slash + 1), true);
  }
  return NIL;
}

Value to_symbol(Args args) {
  if (args.size() == 2) {
    // Both arguments are cast to String before either is used.
    std::string_view ns = args[0].is_nil() ? std::string_view() : string_arg(args[0]);
    std::string_view name = string_arg(args[1]);
    return args[0].is_nil() ? symbol(name) : symbol(ns, name);
  }
  const Value& x = args[0];
  if (is_symbol(x)) return x;
  if (x.is(Kind::String)) return symbol_from(str_view(x));
  if (is_keyword(x)) {
    const auto& k = x.as<Keyword>();
    return k.has_ns() ? symbol(k.ns(), k.name()) : symbol(k.name());
  }
  // A var becomes the symbol of its full name; any other kind is refused.
  if (x.is(Kind::Var)) return symbol_from(x.as<rt::Var>().full_name());
  rt::throw_illegal_argument("no conversion to symbol");
}

Value to_char(Args args) {
  const Value& x = args[0];
  if (x.is_char()) return x;
  // As RT.charCast: a Java char is 16 bits, and a number outside them is refused, not wrapped.
  auto out_of_range = [&] { rt::throw_illegal_argument("Value out of range for char: " + pr_str(x)); };
  int64_t c = 0;
  if (x.is_int()) {
    c = x.as_int();
  } else if (x.is_double()) {
    double d = x.as_double();
    if (std::isnan(d)) return Value::character(0);  // Number.longValue() of NaN is 0
    // The negated test also refuses infinities. 65535.9 truncates to 65535, while 65536.0 and -0.5
    // are refused.
    if (!(d >= 0 && d < 65536)) out_of_range();
    c = static_cast<int64_t>(d);
  } else if (x.is_obj() && x.has(NUMBER)) {
    // Other numeric objects go through long_arg and then share the range check below.
    c = long_arg(x);
  } else if (x.is_nil()) {
    rt::throw_null_pointer("Cannot invoke \"java.lang.Number.longValue()\" because \"x\" is null");
  } else {
    cannot_cast(x, "java.lang.Number");
  }
  // Integers outside 0..0xFFFF are refused, e.g. 65536 or -1.
  if (c < 0 || c > 0xFFFF) out_of_range();
  return Value::character(static_cast<char32_t>(c));
}

// The namespace part of a keyword or symbol, and whether there is one; false for other values.
bool ident_ns(const Value& x, bool& has_ns) {
  // has_ns is set only when x is a keyword or symbol.
  if (is_keyword(x)) has_ns = x.as<Keyword>().has_ns();
  else if (is_symbol(x)) has_ns = x.as<Symbol>().has_ns();
  else return false;
  return true;
}

template <Kind K, int Qualified>  // Qualified: -1 either, 0 simple only, 1 qualified only
Value ident_pred(Args args) {
  const Value& x = args[0];
  bool has_ns = false;
  // Kind::Other accepts any keyword or symbol; otherwise x must also be of kind K. simple-symbol?
  // on :a is false here.
  if (K == Kind::Other ? !ident_ns(x, has_ns) : (!x.is(K) || !ident_ns(x, has_ns))) return FALSE_V();
  if (Qualified < 0) return TRUE_V();
  // Qualified 0 wants no namespace and 1 wants one; (qualified-keyword? :a/b) is true.
  return Value::boolean(has_ns == (Qualified == 1));
}

// --- regular expressions

Value re_pattern(Args args) {
  // A pattern is returned unchanged; anything else must be a string to compile.
  if (is_pattern(args[0])) return args[0];
  return make_pattern(string_arg(args[0]));
}

Value re_matcher(Args args) {
  if (!args[1].is_nil()) string_arg(args[1]);  // the text is cast before the pattern is used
  Value p = pattern_arg(args[0]);
  // A nil text is checked only here, after the pattern.
  string_arg(args[1]);
  // The text is kept as the Value itself, so the matcher holds the string for its own lifetime.
  return Value::adopt(new Matcher(std::move(p), args[1]));
}

Value re_groups(Args args) {
  const Matcher* m = as_matcher(args[0]);
  if (!m) cannot_cast(args[0], "java.util.regex.Matcher");
  return m->groups();
}

Value re_find(Args args) {
  if (args.size() == 1) {
    const Matcher* m = as_matcher(args[0]);
    if (!m) cannot_cast(args[0], "java.util.regex.Matcher");
    // This form advances the matcher's own position, so repeated calls step through the matches
    // and answer nil once they run out.
    return m->find() ? m->groups() : NIL;
  }
  if (!args[1].is_nil()) string_arg(args[1]);  // the text is cast before the pattern is used
  Value p = pattern_arg(args[0]);
  std::string_view s = string_arg(args[1]);
  RegexMatch m;
  // This form keeps no state: each call searches afresh from offset 0.
  return regex_find(p, s, 0, m) ? match_groups(p, s, m) : NIL;
}

Value re_matches(Args args) {
  if (!args[1].is_nil()) string_arg(args[1]);  // the text is cast before the pattern is used
  Value p = pattern_arg(args[0]);
  std::string_view s = string_arg(args[1]);
  RegexMatch m;
  return regex_matches(p, s, m) ? match_groups(p, s, m) : NIL;
}

// The matches from byte offset `from` on, found one at a time as the sequence is walked.
Value re_seq_from(Value p, Value s, size_t from) {
  // The lambda captures p and s by value, so the unrealized tail keeps both alive. from is a byte
  // offset.
  return rt::make_lazy_seq(std::function<Value()>([p = std::move(p), s = std::move(s), from]() -> Value {
    std::string_view text = str_view(s);
    RegexMatch m;
    if (!regex_find(p, text, from, m)) return NIL;
    Value groups = match_groups(p, text, m);
    return rt::cons(std::move(groups), re_seq_from(p, s, regex_resume(text, m)));
  }));
}

// The first match is found at once, so no match at all answers nil, as JVM Clojure's re-seq does.
Value re_seq(Args args) {
  if (!args[1].is_nil()) string_arg(args[1]);  // the text is cast before the pattern is used
  Value p = pattern_arg(args[0]);
  std::string_view text = string_arg(args[1]);
  RegexMatch m;
  // An empty text or a pattern with no match answers nil, not an empty seq.
  if (!regex_find(p, text, 0, m)) return NIL;
  Value groups = match_groups(p, text, m);
  // The text passes on as args[1], the Value, so the lazy tail keeps it alive instead of the
  // string_view.
  return rt::cons(std::move(groups), re_seq_from(std::move(p), args[1], regex_resume(text, m)));
}

}  // namespace

void install_core_str() {
  rt::Namespace* core = rt::core_vars().core;
  Value str_var = defn(core, "str", 0, -1, str,
       {"([] [x] [x & ys])",
        "With no args, returns the empty string. With one arg x, returns\n  x.toString().  (str nil) returns the "
        "empty string. With more than\n  one arg, returns the concatenation of the str values of the args."});
  // After defn, the native fn in str's var gets str_apply as its apply body. The const_cast is
  // needed because deref yields a const value.
  const_cast<rt::NativeFn&>(str_var.as<rt::Var>().deref().as<rt::NativeFn>()).set_apply_body(str_apply);
  defn(core, "subs", 2, 3, subs,
       {"([s start] [s start end])",
        "Returns the substring of s beginning at start inclusive, and ending\n  at end (defaults to length of "
        "string), exclusive."});
  defn(core, "name", 1, 1, name, {"([x])", "Returns the name String of a string, symbol or keyword."});
  defn(core, "namespace", 1, 1, namespace_of, {"([x])", "Returns the namespace String of a symbol or keyword, or nil if not present."});
  defn(core, "keyword", 1, 2, to_keyword,
       {"([name] [ns name])",
        "Returns a Keyword with the given namespace and name.  Do not use :\n  in the keyword strings, it will be "
        "added automatically."});
  defn(core, "find-keyword", 1, 2, find_keyword_fn,
       {"([name] [ns name])",
        "Returns a Keyword with the given namespace and name if one already\n  exists.  This function will not "
        "intern a new keyword. If the keyword\n  has not already been interned, it will return nil.  Do not use :\n  "
        "in the keyword strings, it will be added automatically."});
  // Characters as the printer writes them; maps, so a character without a name or escape answers nil.
  auto char_map = [](std::initializer_list<std::pair<char32_t, const char*>> entries) {
    // Entries alternate character and string, as make_map's key/value list needs.
    std::vector<Value> kvs;
    for (auto [c, text] : entries) {
      kvs.push_back(Value::character(c));
      kvs.push_back(make_string(text));
    }
    return make_map(kvs);
  };
  defvar(core, "char-escape-string",
         char_map({{'\n', "\\n"}, {'\t', "\\t"}, {'\r', "\\r"}, {'"', "\\\""}, {'\\', "\\\\"}, {'\f', "\\f"},
                   {'\b', "\\b"}}),
         false, "Returns escape string for char or nil if none");
  defvar(core, "char-name-string",
         char_map({{'\n', "newline"}, {'\t', "tab"}, {' ', "space"}, {'\b', "backspace"}, {'\f', "formfeed"},
                   {'\r', "return"}}),
         false, "Returns name string for char or nil if none");
  // Syntax-quote's markers: vars without a value, so calling one outside a syntax-quote says so.
  core->intern(symbol("unquote"));
  core->intern(symbol("unquote-splicing"));
  defn(core, "tagged-literal", 2, 2, +[](Args a) {
    // The tag must be a symbol; the form may be any value.
    if (!is_symbol(a[0])) cannot_cast(a[0], "clojure.lang.Symbol");
    return Value::adopt(new rt::TaggedLiteral(a[0], a[1]));
  }, {"([tag form])", "Construct a data representation of a tagged literal from a\n  tag symbol and form."});
  defn(core, "tagged-literal?", 1, 1, +[](Args a) { return Value::boolean(rt::as_tagged_literal(a[0]) != nullptr); },
       {"([value])", "Return true if the value is the data representation of a tagged literal"});
  defn(core, "boolean?", 1, 1, +[](Args a) { return Value::boolean(a[0].is_bool()); },
       {"([x])", "Return true if x is a Boolean"});
  defn(core, "symbol", 1, 2, to_symbol, {"([name] [ns name])", "Returns a Symbol with the given namespace and name."});
  defn(core, "char", 1, 1, to_char, {"([x])", "Coerce to char"});
  defn(core, "string?", 1, 1, +[](Args a) { return Value::boolean(a[0].is(Kind::String)); },
       {"([x])", "Return true if x is a String"});
  defn(core, "char?", 1, 1, +[](Args a) { return Value::boolean(a[0].is_char()); },
       {"([x])", "Return true if x is a Character"});
  defn(core, "keyword?", 1, 1, +[](Args a) { return Value::boolean(is_keyword(a[0])); },
       {"([x])", "Return true if x is a Keyword"});
  defn(core, "symbol?", 1, 1, +[](Args a) { return Value::boolean(is_symbol(a[0])); },
       {"([x])", "Return true if x is a Symbol"});
  // The seven ident predicates are instances of ident_pred: the kind picks ident, symbol or
  // keyword, and the number picks either, simple or qualified.
  defn(core, "ident?", 1, 1, ident_pred<Kind::Other, -1>, {"([x])", "Return true if x is a symbol or keyword"});
  defn(core, "simple-ident?", 1, 1, ident_pred<Kind::Other, 0>,
       {"([x])", "Return true if x is a symbol or keyword without a namespace"});
  defn(core, "qualified-ident?", 1, 1, ident_pred<Kind::Other, 1>,
       {"([x])", "Return true if x is a symbol or keyword with a namespace"});
  defn(core, "simple-symbol?", 1, 1, ident_pred<Kind::Symbol, 0>,
       {"([x])", "Return true if x is a symbol without a namespace"});
  defn(core, "qualified-symbol?", 1, 1, ident_pred<Kind::Symbol, 1>,
       {"([x])", "Return true if x is a symbol with a namespace"});
  defn(core, "simple-keyword?", 1, 1, ident_pred<Kind::Keyword, 0>,
       {"([x])", "Return true if x is a keyword without a namespace"});
  defn(core, "qualified-keyword?", 1, 1, ident_pred<Kind::Keyword, 1>,
       {"([x])", "Return true if x is a keyword with a namespace"});

  defn(core, "re-pattern", 1, 1, re_pattern,
       {"([s])", "Returns an instance of java.util.regex.Pattern, for use, e.g. in\n  re-matcher."});
  defn(core, "re-matcher", 2, 2, re_matcher,
       {"([re s])", "Returns an instance of java.util.regex.Matcher, for use, e.g. in\n  re-find."});
  defn(core, "re-groups", 1, 1, re_groups,
       {"([m])",
        "Returns the groups from the most recent match/find. If there are no\n  nested groups, returns a string of "
        "the entire match. If there are\n  nested groups, returns a vector of the groups, the first element\n  "
        "being the entire match."});
  defn(core, "re-find", 1, 2, re_find,
       {"([m] [re s])",
        "Returns the next regex match, if any, of string to pattern, using\n  java.util.regex.Matcher.find().  "
        "Uses re-groups to return the\n  groups."});
  defn(core, "re-matches", 2, 2, re_matches,
       {"([re s])",
        "Returns the match, if any, of string to pattern, using\n  java.util.regex.Matcher.matches().  Uses "
        "re-groups to return the\n  groups."});
  defn(core, "re-seq", 2, 2, re_seq,
       {"([re s])",
        "Returns a lazy sequence of successive matches of pattern in string,\n  using java.util.regex.Matcher.find(),"
        " each such match processed with\n  re-groups."});
  // The printing functions are installed last, after every string and regex function is defined.
  install_core_print();
}

}  // namespace kelp::lib
