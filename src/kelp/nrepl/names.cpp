/*
 * Answers the completion and lookup ops by walking a namespace's mappings and aliases, the loaded
 * namespaces and a fixed list of special-form names. completions collects candidates into a map
 * keyed and sorted by name, where the first kind found for a name is kept, and then turns each
 * into a string-keyed map. find_var and lookup_info resolve a possibly qualified symbol the same
 * way, through qualifier_ns, which tries the namespace's aliases before full namespace names.
 * openable_file turns a var's :file text into a path that opens here, trying absolute paths
 * directly and bare names only under the loader's source roots.
 */
#include "kelp/nrepl/names.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kelp/compile/compiler.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/rt/loader.hpp"
#include "kelp/rt/var.hpp"

namespace kelp::nrepl {

namespace {

// The names tried as special forms; each is offered only when compile::is_special agrees, so a
// name the compiler does not treat as special never appears.
constexpr const char* SPECIAL_FORMS[] = {"def",  "if",    "do",      "let*",  "letfn*",  "quote", "var",
                                         "fn*",  "loop*", "recur",   "throw", "try",     "catch", "finally",
                                         "new",  "set!",  ".",       "case*", "import*", "monitor-enter",
                                         "monitor-exit", "deftype*", "reify*", "&"};

// One completion's kind and, for a var, the namespace it was interned in.
struct Candidate {
  std::string type;
  std::string home;  // the var's namespace, "" for none
};

// The macro test comes first, so a macro var whose root is also a fn is reported as "macro".
std::string var_type(const rt::Var& v) {
  if (v.is_macro()) return "macro";
  if (v.has_root() && rt::is_fn(v.root())) return "function";
  return "var";
}

// A private var counts as visible only from the namespace that owns it.
bool is_public_here(const rt::Var& v, const rt::Namespace& ns) { return !v.is_private() || v.ns() == &ns; }

// The namespace a qualifier names from ns: an alias, else a namespace's full name.
rt::Namespace* qualifier_ns(rt::Namespace& ns, std::string_view q) {
  // Aliases are tried first: an alias spelled like another namespace's full name resolves to the
  // alias's target.
  if (rt::Namespace* aliased = ns.lookup_alias(q)) return aliased;
  return rt::find_ns(q);
}

// The "ns" key is left out when home is empty, as it is for classes and namespaces.
Value candidate_map(const std::string& name, const Candidate& c) {
  std::vector<Value> kvs{make_string("candidate"), make_string(name), make_string("type"), make_string(c.type)};
  if (!c.home.empty()) {
    kvs.push_back(make_string("ns"));
    kvs.push_back(make_string(c.home));
  }
  return make_map(kvs);
}

// emplace never replaces, so an earlier entry for the same name wins. With publics_only every
// private var is dropped, even one owned by ns; otherwise ns's own private vars stay. A mapping
// that is neither a var nor nil is taken to be a class.
void add_mapping(std::map<std::string, Candidate>& out, const std::string& name, const Value& target,
                 const rt::Namespace& ns, bool publics_only) {
  if (target.is(Kind::Var)) {
    const rt::Var& v = rt::as_var(target);
    if (publics_only ? v.is_private() : !is_public_here(v, ns)) return;
    out.emplace(name, Candidate{var_type(v), v.ns() ? std::string(v.ns()->name_str()) : ""});
  } else if (!target.is_nil()) {
    out.emplace(name, Candidate{"class", ""});
  }
}

// A string comes back without quotes; any other value is appended through append_str.
std::string text(const Value& v) {
  if (v.is(Kind::String)) return std::string(str_view(v));
  std::string s;
  append_str(s, v);
  return s;
}

}  // namespace

Value completions(std::string_view prefix, rt::Namespace& ns) {
  std::map<std::string, Candidate> found;  // sorted by name
  // slash > 0 means a leading "/" (or "/" alone) is completed as a plain name rather than split
  // into qualifier and rest.
  size_t slash = prefix.find('/');
  if (slash != std::string_view::npos && slash > 0) {
    std::string_view q = prefix.substr(0, slash);
    std::string_view rest = prefix.substr(slash + 1);
    // For example, with an alias str, "str/jo" yields "str/join"-style names built from the
    // qualifier as typed; an unknown qualifier yields an empty vector.
    if (rt::Namespace* other = qualifier_ns(ns, q))
      for (const auto& [sym, target] : other->mappings()) {
        std::string_view name = sym.as<Symbol>().name();
        // Only vars interned in the qualified namespace itself: vars it merely refers from
        // elsewhere are skipped.
        if (!name.starts_with(rest) || !target.is(Kind::Var) || rt::as_var(target).ns() != other) continue;
        add_mapping(found, std::string(q) + "/" + std::string(name), target, ns, true);
      }
  } else {
    for (const auto& [sym, target] : ns.mappings()) {
      std::string_view name = sym.as<Symbol>().name();
      if (name.starts_with(prefix)) add_mapping(found, std::string(name), target, ns, false);
    }
    for (const char* special : SPECIAL_FORMS)
      if (std::string_view(special).starts_with(prefix) && compile::is_special(symbol(special)))
        found.emplace(special, Candidate{"special-form", "clojure.core"});
    // Loaded namespaces match by their full dotted name against the whole prefix.
    for (rt::Namespace* n : rt::all_ns())
      if (n->name_str().starts_with(prefix)) found.emplace(std::string(n->name_str()), Candidate{"namespace", ""});
    // Aliases of ns are offered as namespace candidates too; one equal to a namespace's name stays
    // a single entry.
    for (const auto& [alias, target] : ns.aliases()) {
      std::string name(alias.as<Symbol>().name());
      if (name.starts_with(prefix)) found.emplace(name, Candidate{"namespace", ""});
    }
  }
  std::vector<Value> items;
  // Iterating the std::map gives the candidates in byte order of their names.
  for (const auto& [name, c] : found) items.push_back(candidate_map(name, c));
  return make_vector(items);
}

// Empty text gives nil before symbol_from is reached.
Value find_var(std::string_view sym_text, rt::Namespace& ns) {
  if (sym_text.empty()) return {};
  Value sym = symbol_from(sym_text);
  const Symbol& s = sym.as<Symbol>();
  Value target;
  if (s.has_ns()) {
    if (rt::Namespace* other = qualifier_ns(ns, s.ns())) target = other->find_interned(symbol(s.name()));
  } else if (!compile::is_special(sym)) {
    target = ns.find(sym);
  }
  // A class mapping or no mapping gives nil.
  return target.is(Kind::Var) ? target : Value();
}

std::optional<std::string> openable_file(std::string_view file) {
  namespace fs = std::filesystem;
  // URLs pass through unchecked.
  if (file.starts_with("jar:") || file.starts_with("file:")) return std::string(file);
  // Gives the canonical path only when p is a regular file and canonicalisation succeeds; the
  // error_code overloads turn filesystem failures into nullopt instead of throwing.
  auto existing = [](const fs::path& p) -> std::optional<std::string> {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    fs::path canonical = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return canonical.string();
  };
  if (file.empty() || file == "NO_SOURCE_PATH") return std::nullopt;
  // Such a path is checked as it stands; no source root is consulted.
  if (file.starts_with("/") || file.starts_with("./")) return existing(fs::path(file));
  for (const std::string& root : rt::loader::source_roots()) {
    if (root.empty()) continue;
    // For example, root "src" gives prefix "src/": "src/demo/util.clj" is tried as given and then
    // as "src/src/demo/util.clj", while "demo/util.clj" is tried as "src/demo/util.clj". Roots are
    // tried in order and the first hit wins.
    std::string prefix = root.back() == '/' ? root : root + "/";
    if (file.starts_with(prefix))
      if (auto found = existing(fs::path(file))) return found;
    if (auto found = existing(fs::path(prefix + std::string(file)))) return found;
  }
  return std::nullopt;
}

Value lookup_info(std::string_view sym_text, rt::Namespace& ns) {
  if (sym_text.empty()) return {};
  Value sym = symbol_from(sym_text);
  const Symbol& s = sym.as<Symbol>();
  // Special forms are checked before any mapping and get an empty arglists-str.
  if (!s.has_ns() && compile::is_special(sym))
    return make_map({make_string("ns"), make_string("clojure.core"), make_string("name"), make_string(s.name()),
                     make_string("special-form"), make_string("true"), make_string("arglists-str"), make_string("")});
  Value target;
  if (s.has_ns()) {
    if (rt::Namespace* other = qualifier_ns(ns, s.ns())) target = other->find_interned(symbol(s.name()));
  } else {
    target = ns.find(sym);
  }
  if (target.is(Kind::Var)) {
    const rt::Var& v = rt::as_var(target);
    Value meta = v.meta();
    std::vector<Value> kvs{make_string("ns"), make_string(v.ns() ? v.ns()->name_str() : ""), make_string("name"),
                           make_string(v.sym().as<Symbol>().name())};
    auto field = [&](const char* key) -> const Value* {
      const Value* x = get(meta, keyword(key));
      return x && !x->is_nil() ? x : nullptr;
    };
    // The arglists are printed once and sent under both keys, an empty string when the meta has
    // none.
    std::string arglists = field("arglists") ? pr_str(*field("arglists")) : "";
    kvs.insert(kvs.end(), {make_string("arglists-str"), make_string(arglists), make_string("arglists"),
                           make_string(arglists)});
    if (const Value* doc = field("doc")) kvs.insert(kvs.end(), {make_string("doc"), make_string(text(*doc))});
    if (const Value* file = field("file")) kvs.insert(kvs.end(), {make_string("file"), make_string(text(*file))});
    // line and column are kept only when they are integers.
    for (const char* key : {"line", "column"})
      if (const Value* n = field(key); n && n->is_int()) kvs.insert(kvs.end(), {make_string(key), *n});
    if (v.is_macro()) kvs.insert(kvs.end(), {make_string("macro"), make_string("true")});
    return make_map(kvs);
  }
  // An unqualified name that is no var is tried as an alias or namespace name; the reply then
  // gives that namespace's full name as both ns and name.
  if (!s.has_ns())
    if (rt::Namespace* named = qualifier_ns(ns, s.name())) {
      std::vector<Value> kvs{make_string("ns"), make_string(named->name_str()), make_string("name"),
                             make_string(named->name_str())};
      if (const Value* doc = get(named->meta(), keyword("doc")); doc && !doc->is_nil())
        kvs.insert(kvs.end(), {make_string("doc"), make_string(text(*doc))});
      return make_map(kvs);
    }
  // Nil: the name resolves to nothing.
  return {};
}

}  // namespace kelp::nrepl
