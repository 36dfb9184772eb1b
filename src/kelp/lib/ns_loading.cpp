// require, use, refer, load, load-file and loaded-libs.
#include "kelp/lib/ns_loading.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "kelp/compile/compiler.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/set.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/lib/def.hpp"
#include "kelp/lib/embedded.hpp"
#include "kelp/lib/ns_common.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/core_vars.hpp"
#include "kelp/rt/host.hpp"
#include "kelp/rt/io.hpp"
#include "kelp/rt/loader.hpp"

namespace kelp::lib {

using namespace ns_detail;
using rt::Args;
using rt::Namespace;

namespace {

// Looks up an option keyword by name in a table of eleven keywords built on the first call; the
// scan is linear, and a name not in the table yields a static nil Value rather than a new keyword.
const Value& kw(std::string_view name) {
  // The option keywords, interned once.
  static const std::vector<std::pair<std::string_view, Value>> table = [] {
    std::vector<std::pair<std::string_view, Value>> t;
    for (std::string_view n : {"as", "as-alias", "refer", "rename", "exclude", "only", "all", "reload", "reload-all",
                               "verbose", "use"})
      t.emplace_back(n, keyword(n));
    return t;
  }();
  for (auto& [n, k] : table)
    if (n == name) return k;
  static const Value none;
  return none;
}

// Callers treat a null result as the option being absent; opts may itself be nil, as with a bare
// symbol libspec or refer_all.
const Value* opt(const Value& opts, std::string_view name) { return get(opts, kw(name)); }

// ---------------------------------------------------------------------------------------------------------------
// refer

void refer_var(Namespace& to, const Value& sym, const Value& var) {
  // find_interned only sees a mapping that already exists in `to`; re-referring the same var is a
  // no-op.
  Value mine = to.find_interned(sym);
  if (!mine.is_nil()) {
    if (mine.identical(var)) return;
    // A clojure.core var quietly yields to a name this namespace defines itself; a var of any other namespace
    // replaces it, as JVM Clojure 1.11 does.
    if (var.as<rt::Var>().ns() == rt::core_vars().core) return;
    to.unmap(sym);
  }
  to.refer(sym, var);
}

// Only vars whose home is ns itself count, so names that ns merely refers from elsewhere are never
// passed on, and private vars are skipped.
bool is_public_var_of(const Value& target, const Namespace& ns) {
  return target.is(Kind::Var) && target.as<rt::Var>().ns() == &ns && !target.as<rt::Var>().is_private();
}

// (refer from :exclude [...] :only [...] :rename {...}) into `to`; `:refer` is :only by another name (or :all).
void refer_filtered(Namespace& to, Namespace& from, const Value& filters) {
  const Value* exclude = opt(filters, "exclude");
  const Value* rename = opt(filters, "rename");
  const Value* only = opt(filters, "refer");
  // :refer takes precedence over :only, and :refer :all means "no list". For example, {:refer :all
  // :only [a]} ends up using [a] from :only, while {:refer [b] :only [a]} uses [b].
  if (only && only->identical(kw("all"))) only = nullptr;
  if (!only) only = opt(filters, "only");
  // Exclusion is checked against the original name, before any rename.
  std::vector<Value> excluded;
  if (exclude) each_item(*exclude, [&](const Value& s) { excluded.push_back(s); });
  auto refer_one = [&](const Value& sym, const Value& var) {
    for (const Value& e : excluded)
      if (e == sym) return;
    // A renamed symbol replaces the name in `to`; a symbol missing from the rename map keeps its
    // own name.
    const Value* renamed = rename && !rename->is_nil() ? get(*rename, sym) : nullptr;
    refer_var(to, renamed ? *renamed : sym, var);
  };
  if (only) {
    // With a list, every named symbol must be a public var of `from`: a missing one raises "does
    // not exist", a private or foreign one raises "is not public", and a non-symbol raises a
    // ClassCastException.
    each_item(*only, [&](const Value& sym) {
      need_symbol(sym);
      Value var = from.find_interned(sym);
      if (!is_public_var_of(var, from))
        rt::throw_error("java.lang.IllegalAccessError",
                        symbol_text(sym) + (var.is_nil() ? " does not exist" : " is not public"));
      refer_one(sym, var);
    });
    return;
  }
  // Without a list, every public var of `from` is referred, minus the exclusions.
  for (auto& [sym, target] : from.mappings())
    if (is_public_var_of(target, from)) refer_one(sym, target);
}

Value filters_map(Args kvs) {
  // Filters come as key/value pairs. An odd count blames the last item as a key with no value; for
  // example, (refer 'x :only) reports ":only".
  if (kvs.size() % 2) rt::throw_illegal_argument("No value supplied for key: " + pr_str(kvs.back()));
  return make_map(kvs);
}

Value refer(Args a) {
  need_symbol(a[0]);
  // refer never loads anything, so the namespace must already exist.
  Namespace* from = rt::find_ns(a[0]);
  if (!from) rt::throw_error("java.lang.Exception", "No namespace: " + symbol_text(a[0]));
  refer_filtered(rt::current_ns(), *from, filters_map(a.subspan(1)));
  return {};
}

// ---------------------------------------------------------------------------------------------------------------
// require and use

// The libs reloaded so far by a :reload-all on this thread (null outside one): each loads once per pass.
thread_local std::set<std::string>* tl_reload_pass = nullptr;

void load_one(const Value& lib, bool reload, bool verbose) {
  // Within a :reload-all pass, the first load of a given lib name forces a reload, because insert
  // returns true; later loads of the same name in that pass reload only if asked to.
  if (tl_reload_pass) reload = tl_reload_pass->insert(symbol_text(lib)).second || reload;
  // :verbose prints the load line only when something will actually be loaded.
  if (verbose && (reload || !rt::loader::is_loaded(lib)))
    rt::out_write("(clojure.core/load \"/" + rt::loader::lib_path(symbol_text(lib)) + "\")\n");
  rt::loader::load_lib(lib, reload);
}

struct Flags {
  bool reload = false, reload_all = false, verbose = false, use = false;
};

void load_libspec(const Value& lib, const Value& opts, const Flags& flags) {
  if (!is_symbol(lib)) throw_cannot_cast(lib, "clojure.lang.Symbol");
  const Value* as = opt(opts, "as");
  const Value* as_alias = opt(opts, "as-alias");
  bool refers = flags.use || opt(opts, "refer");
  bool need_ns = as || flags.use;
  bool was_loaded = rt::loader::is_loaded(lib);
  // The pass set lives on this frame. The outer pointer is restored on both normal and exceptional
  // exit, so nested passes and failed loads leave the thread's state as it was.
  if (flags.reload_all) {
    std::set<std::string> pass;
    std::set<std::string>* saved = tl_reload_pass;
    tl_reload_pass = &pass;
    try {
      load_one(lib, true, flags.verbose);
    } catch (...) {
      tl_reload_pass = saved;
      throw;
    }
    tl_reload_pass = saved;
  } else if (flags.reload || !was_loaded) {
    // :as-alias alone names a namespace without loading anything.
    if (as_alias && !need_ns && !refers) rt::create_ns(lib);
    else load_one(lib, flags.reload, flags.verbose);
  }
  // :as and use need a real namespace after loading. The error adds the "after loading" path only
  // when a load was attempted this call.
  Namespace* ns = rt::find_ns(lib);
  if (need_ns && !ns) {
    std::string name = symbol_text(lib);
    bool loaded_now = flags.reload || flags.reload_all || !was_loaded;
    rt::throw_error("java.lang.Exception",
                    "namespace '" + name + "' not found" +
                        (loaded_now ? " after loading '/" + rt::loader::lib_path(name) + "'" : std::string()));
  }
  Namespace& here = rt::current_ns();
  // With :as, ns is non-null here because of the check above; with :as-alias alone, a missing
  // namespace is created empty.
  if (as) here.add_alias(*as, ns ? ns : rt::create_ns(lib));
  if (as_alias) here.add_alias(*as_alias, ns ? ns : rt::create_ns(lib));
  // Reached for use or an explicit :refer. A lib that loaded without defining its namespace fails
  // here with "No namespace".
  if (refers) {
    if (!ns) rt::throw_error("java.lang.Exception", "No namespace: " + symbol_text(lib));
    refer_filtered(here, *ns, opts);
  }
}

// A libspec is a symbol or a vector whose second element, if any, is an option keyword; anything else
// sequential is a prefix list: (prefix lib-or-libspec...).
bool is_libspec(const Value& spec) {
  // For example, foo, [foo], [foo :as f] and [foo nil] are libspecs, while [foo bar baz] and (foo
  // bar) are prefix lists.
  if (is_symbol(spec)) return true;
  if (!spec.is(Kind::Vector)) return false;
  Value second = rt::second(spec);
  return second.is_nil() || is_keyword(second);
}

// The lib a prefix list names: prefix.lib, where lib itself has no period.
Value prefixed(const Value& prefix, const Value& lib) {
  // Outside a prefix list the lib is unchanged. Inside one, prefix clojure and lib set give
  // clojure.set.
  if (prefix.is_nil()) return lib;
  std::string name = symbol_text(lib), p = rt::host::to_string(prefix);
  if (name.find('.') != std::string::npos)
    rt::throw_error("java.lang.Exception", "Found lib name '" + name + "' containing period with prefix '" + p +
                                               "'.  lib names inside prefix lists must not contain periods");
  return symbol(p + "." + name);
}

void load_spec(const Value& spec, const Value& prefix, const Flags& flags) {
  // A bare symbol carries no options.
  if (is_symbol(spec)) return load_libspec(prefixed(prefix, spec), Value(), flags);
  // Prefix lists are recognised only at the top level; inside one, every non-symbol element is
  // read as a libspec.
  if (prefix.is_nil() && !is_libspec(spec)) {
    // A prefix list: its first element names the prefix of the libs that follow it (rt::seq refuses what cannot be
    // walked, as the JVM does).
    Value items = rt::seq(spec);
    Value inner_prefix = rt::first(items);
    if (inner_prefix.is_nil()) rt::throw_error("java.lang.Exception", "prefix cannot be nil");
    each_item(rt::next(items), [&](const Value& s) { load_spec(s, inner_prefix, flags); });
    return;
  }
  // A libspec: a vector, or anything within a prefix list that is not a symbol: (lib option value ...).
  Value items = rt::seq(spec);
  // An empty spec is an IllegalArgumentException, a nil lib a NullPointerException, and a
  // non-symbol lib a ClassCastException.
  if (items.is_nil()) rt::throw_illegal_argument("The libspec " + pr_str(spec) + " names no lib.");
  Value lib = rt::first(items);
  if (lib.is_nil()) rt::throw_null_pointer("The libspec " + pr_str(spec) + " names no lib.");
  if (!is_symbol(lib)) throw_cannot_cast(lib, "clojure.lang.Named");
  // The elements after the lib become the option map, under the same odd-count rule as refer's
  // filters.
  std::vector<Value> kvs;
  each_item(rt::next(items), [&](const Value& x) { kvs.push_back(x); });
  Value map = filters_map(kvs);
  load_libspec(prefixed(prefix, lib), map, flags);
}

Value load_libs(Args a, bool use) {
  Flags flags;
  flags.use = use;
  std::string unsupported;
  // Flags are matched by keyword name alone and apply to every spec, wherever they appear. Every
  // other keyword is collected, so (require :foo :bar 'x) fails with ":foo,:bar" before anything
  // loads.
  for (const Value& x : a) {
    if (!is_keyword(x)) continue;
    std::string_view k = x.as<Keyword>().name();
    if (k == "reload") flags.reload = true;
    else if (k == "reload-all") flags.reload_all = true;
    else if (k == "verbose") flags.verbose = true;
    else unsupported += (unsupported.empty() ? "" : ",") + pr_str(x);
  }
  if (!unsupported.empty()) rt::throw_error("java.lang.Exception", "Unsupported option(s) supplied: " + unsupported);
  // Zero arguments, or flags only, load nothing and are an error.
  if (std::none_of(a.begin(), a.end(), [](const Value& x) { return !is_keyword(x); }))
    rt::throw_error("java.lang.Exception", "Nothing specified to load");
  for (const Value& x : a)
    if (!is_keyword(x)) load_spec(x, Value(), flags);
  return {};
}

Value require(Args a) { return load_libs(a, false); }
Value use(Args a) { return load_libs(a, true); }

// ---------------------------------------------------------------------------------------------------------------
// load, load-file

Value load(Args a) {
  // Each path is checked just before it is loaded, so the paths before a non-string one are
  // already loaded when the error is thrown.
  for (const Value& p : a) {
    if (!p.is(Kind::String)) throw_cannot_cast(p, "java.lang.String");
    rt::loader::load_resource(str_view(p));
  }
  return {};
}

Value load_file(Args a) {
  if (!a[0].is(Kind::String)) throw_cannot_cast(a[0], "java.lang.String");
  std::string path(str_view(a[0]));
  // The whole file is read as bytes and compiled under its own path name; the result of the last
  // form is returned.
  std::ifstream in(path, std::ios::binary);
  if (!in) rt::throw_error("java.io.FileNotFoundException", path + " (No such file or directory)");
  std::ostringstream text;
  text << in.rdbuf();
  return compile::load_string(text.str(), path);
}

Value loaded_libs(Args) { return rt::loader::loaded_libs(); }

}  // namespace

// Nil filters mean every public var of `from`, with no exclusions or renames.
void refer_all(Namespace& to, Namespace& from) { refer_filtered(to, from, Value()); }

const std::vector<ReplRefers>& repl_requires() {
  static const std::vector<ReplRefers> refers = {
      {"clojure.repl", {"source", "apropos", "dir", "pst", "doc", "find-doc"}},
      {"clojure.pprint", {"pp", "pprint"}},
  };
  return refers;
}

// A lib not yet loaded is loaded only if it has an embedded .clj or .cljc source; otherwise it is
// skipped without error.
void refer_repl(Namespace& ns, const std::vector<ReplRefers>& refers) {
  for (const auto& [lib, names] : refers) {
    Namespace* from = rt::find_ns(lib);
    if (!from) {
      const std::string base = rt::loader::lib_path(lib);
      if (!embedded_source(base + ".clj") && !embedded_source(base + ".cljc")) continue;
      rt::loader::load_lib(symbol(lib), false);
      from = rt::find_ns(lib);
      if (!from) continue;
    }
    for (const char* name : names) {
      Value sym = symbol(name);
      // find also sees referred mappings, so a name that is defined or referred by ns is never
      // overwritten.
      if (!ns.find(sym).is_nil()) continue;  // the namespace has its own, or already refers one
      Value var = from->find_interned(sym);
      if (!var.is_nil()) ns.refer(sym, var);
    }
  }
}

// Each docstring is held as an arglist string plus a text string.
void install_ns_loading(Namespace* core) {
  defn(core, "refer", 1, -1, refer,
       {"([ns-sym & filters])", "refers to all public vars of ns, subject to filters. filters can include at most "
                                "one each of: :exclude list-of-symbols, :only list-of-symbols, :rename map-of-"
                                "fromsymbol-tosymbol"});
  defn(core, "require", 0, -1, require,
       {"([& args])", "Loads libs, skipping any that are already loaded. Each argument is either a libspec that "
                      "identifies a lib, a prefix list that identifies multiple libs whose names share a common "
                      "prefix, or a flag that modifies how all the identified libs are loaded (:reload, "
                      ":reload-all, :verbose)."});
  defn(core, "use", 0, -1, use,
       {"([& args])", "Like 'require, but also refers to each lib's namespace using clojure.core/refer."});
  defn(core, "load", 0, -1, load,
       {"([& paths])", "Loads Clojure code from resources in the source roots. A path is interpreted as "
                       "root-relative if it begins with a slash or relative to the root directory for the "
                       "current namespace otherwise."});
  defn(core, "load-file", 1, 1, load_file,
       {"([name])", "Sequentially read and evaluate the set of forms contained in the file."});
  defn(core, "loaded-libs", 0, 0, loaded_libs, {"([])", "Returns a sorted set of symbols naming the currently "
                                                        "loaded libs"});
}

}  // namespace kelp::lib
