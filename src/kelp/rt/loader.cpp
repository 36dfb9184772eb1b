/*
 * Maps lib names to resource paths, finds their text under the source roots or among kelp's
 * built-in sources, and hands that text to the compiler. Roots and the set of loaded lib names are
 * process-wide state under one mutex. A thread-local stack of the resources this thread is loading
 * detects cyclic loads. The load path runs load_lib → find_source check → load_resource →
 * compile::load_string, and the lib is marked loaded only after that path succeeds.
 */
#include "kelp/rt/loader.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "kelp/compile/compiler.hpp"
#include "kelp/data/compare.hpp"
#include "kelp/data/sorted.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/lib/embedded.hpp"
#include "kelp/rt/core_vars.hpp"
#include "kelp/rt/namespace.hpp"
#include "kelp/rt/throwable.hpp"

namespace kelp::rt::loader {

namespace {

struct LoaderState {
  std::mutex mutex;
  std::vector<std::string> roots;
  // Names of the loaded libs; a std::set keeps them in order for loaded-libs.
  std::set<std::string> loaded;
};

LoaderState& state() {
  static LoaderState* s = new LoaderState;  // never destroyed: loads may run while the process exits
  return *s;
}

// The resources being loaded on this thread, innermost last.
thread_local std::vector<std::string> tl_pending;

bool read_file(const std::string& path, std::string* text) {
  // Read in binary mode so the bytes arrive unchanged; false only when the file cannot be opened.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  *text = std::move(buf).str();
  return true;
}

std::string sym_name(const Value& sym) {
  const Symbol& s = sym.as<Symbol>();
  // A namespaced symbol keeps both parts: a.b/c becomes "a.b/c".
  if (!s.has_ns()) return std::string(s.name());
  return std::string(s.ns()) + "/" + std::string(s.name());
}

// "a/b_c" -> "a": the folder a relative load is resolved against.
std::string folder_of(std::string_view base) {
  size_t slash = base.rfind('/');
  // A base without a slash, such as "a", has an empty folder.
  return slash == std::string_view::npos ? std::string() : std::string(base.substr(0, slash));
}

[[noreturn]] void throw_cyclic(const std::string& path) {
  // Newest first, the repeated resource in brackets: "[ /a ]->/b->[ /a ]", as Clojure reports it.
  std::string chain = "[ " + path + " ]";
  // With /a and /b pending and /a loaded again, this walks /b then /a, giving "[ /a ]->/b->[ /a
  // ]".
  for (auto it = tl_pending.rbegin(); it != tl_pending.rend(); ++it)
    chain += "->" + (*it == path ? "[ " + *it + " ]" : *it);
  throw_error("java.lang.Exception", "Cyclic load dependency: " + chain);
}

struct PendingScope {
  // The destructor pops even when the load throws, keeping the stack balanced.
  explicit PendingScope(std::string path) { tl_pending.push_back(std::move(path)); }
  ~PendingScope() { tl_pending.pop_back(); }
  PendingScope(const PendingScope&) = delete;
  PendingScope& operator=(const PendingScope&) = delete;
};

}  // namespace

void set_source_roots(std::vector<std::string> roots) {
  std::lock_guard lock(state().mutex);
  state().roots = std::move(roots);
}

void add_source_root(std::string root) {
  std::lock_guard lock(state().mutex);
  // A root already present is ignored, so the search order is kept.
  for (const std::string& r : state().roots)
    if (r == root) return;
  state().roots.push_back(std::move(root));
}

std::vector<std::string> source_roots() {
  std::lock_guard lock(state().mutex);
  // A copy is returned so callers can search the roots without holding the mutex.
  return state().roots;
}

std::string lib_path(std::string_view lib) {
  std::string out(lib);
  for (char& c : out) {
    // "my-app.core" becomes "my_app/core".
    if (c == '.') c = '/';
    else if (c == '-') c = '_';
  }
  return out;
}

std::optional<Source> find_source(std::string_view base) {
  static constexpr std::string_view EXTENSIONS[] = {".clj", ".cljc", ".kelp"};
  for (const std::string& root : source_roots()) {
    for (std::string_view ext : EXTENSIONS) {
      std::string file = root;
      // An empty root adds no slash, so base is looked up relative to the working directory.
      if (!file.empty() && file.back() != '/') file += '/';
      file.append(base).append(ext);
      Source s;
      // Each root tries every extension before the next root is tried; the first file that opens
      // wins.
      if (read_file(file, &s.text)) {
        s.path = std::move(file);
        return s;
      }
    }
  }
  for (std::string_view ext : EXTENSIONS) {
    std::string resource = std::string(base) + std::string(ext);
    // A built-in source is named by base plus extension, with no root.
    if (auto text = lib::embedded_source(resource)) return Source{resource, std::string(*text)};
  }
  return std::nullopt;
}

bool is_prelude(std::string_view base) { return base == "clojure/core" || base.starts_with("clojure/core_"); }

void load_resource(std::string_view path) {
  std::string absolute = path.starts_with('/')
                             ? std::string(path)
                             : "/" + folder_of(lib_path(current_ns().name_str())) + "/" + std::string(path);
  if (absolute.starts_with("//")) absolute.erase(0, 1);
  // The cycle check comes before the prelude test, so a repeated resource throws even when it
  // would load nothing.
  for (const std::string& p : tl_pending)
    if (p == absolute) throw_cyclic(absolute);
  std::string base = absolute.substr(1);
  if (is_prelude(base)) return;
  std::optional<Source> src = find_source(base);
  if (!src)
    throw_error("java.io.FileNotFoundException", "Could not locate " + base + "__init.class, " + base +
                                                     ".clj or " + base + ".cljc on classpath.");
  // The resource is pushed only once its source is found, and stays pending for exactly as long as
  // load_string runs.
  PendingScope pending(absolute);
  compile::load_string(src->text, src->path);
}

void load_lib(const Value& lib_sym, bool reload) {
  std::string name = sym_name(lib_sym);
  if (!reload && is_loaded(lib_sym)) return;
  // Remembered so a failure during a reload keeps the lib's earlier record.
  bool was_loaded = is_loaded(lib_sym);
  std::string base = lib_path(name);
  try {
    // The source is looked up here to add the dashes hint; load_resource searches again.
    if (!find_source(base)) {
      // Clojure's wording, including its hint about dashes and underscores.
      std::string msg = "Could not locate " + base + "__init.class, " + base + ".clj or " + base +
                        ".cljc on classpath.";
      if (name.find('-') != std::string::npos)
        msg += " Please check that namespaces with dashes use underscores in the Clojure file name.";
      throw_error("java.io.FileNotFoundException", msg);
    }
    // The leading slash makes the path absolute, not relative to the current namespace.
    load_resource("/" + base);
  } catch (...) {
    // A failed first load erases any record of the name made while it ran, so a later require
    // tries again.
    if (!was_loaded) {
      std::lock_guard lock(state().mutex);
      state().loaded.erase(name);
    }
    throw;
  }
  mark_loaded(lib_sym);
}

Namespace* find_or_autoload_ns(std::string_view name) {
  if (Namespace* ns = find_ns(name)) return ns;
  static constexpr std::string_view PRELOADED[] = {"clojure.edn", "clojure.walk", "clojure.java.io", "clojure.pprint",
                                                   "clojure.core.protocols"};
  // Only names in this list are autoloaded; any other unknown name gives null without touching the
  // loader.
  if (std::find(std::begin(PRELOADED), std::end(PRELOADED), name) == std::end(PRELOADED)) return nullptr;
  load_lib(symbol(name), false);
  // Looked up again, so a lib that defines no namespace of that name still yields null.
  return find_ns(name);
}

bool is_loaded(const Value& lib_sym) {
  std::string name = sym_name(lib_sym);
  std::lock_guard lock(state().mutex);
  return state().loaded.count(name) != 0;
}

void mark_loaded(const Value& lib_sym) {
  std::string name = sym_name(lib_sym);
  std::lock_guard lock(state().mutex);
  state().loaded.insert(std::move(name));
}

void unmark_loaded(const Value& lib_sym) {
  std::string name = sym_name(lib_sym);
  std::lock_guard lock(state().mutex);
  state().loaded.erase(name);
}

Value loaded_libs() {
  std::vector<Value> syms;
  {
    std::lock_guard lock(state().mutex);
    for (const std::string& n : state().loaded) syms.push_back(symbol(n));
  }
  return make_sorted_set(syms);
}

}  // namespace kelp::rt::loader
