/*
 * Keeps namespaces: each maps symbols to vars or imported classes and aliases to other namespaces,
 * guarded by its own mutex. A process-wide registry maps names to namespace values and hands out
 * raw Namespace pointers. A removed namespace is moved to a separate list rather than freed, so
 * those pointers and vars' pointers to their namespace stay valid. intern creates vars that belong
 * to the namespace, while refer maps symbols to vars from elsewhere and refuses to hide a var
 * interned here.
 */
#include "kelp/rt/namespace.hpp"

#include <fmt/format.h>

#include <map>

#include "kelp/data/symbol.hpp"
#include "kelp/rt/io.hpp"
#include "kelp/rt/throwable.hpp"

namespace kelp::rt {

namespace {

struct NsRegistry {
  std::mutex mutex;
  // The transparent comparator lets string_view names be looked up without building a std::string.
  std::map<std::string, Value, std::less<>> by_name;
  // Removed namespaces: vars keep a raw pointer to their namespace, so one that is removed lives on, held here
  // where leak checkers see it is still reachable.
  std::vector<Value> removed;
};

NsRegistry& ns_registry() {
  static NsRegistry* r = new NsRegistry();  // lives to the end of the process: vars point into namespaces
  return *r;
}

// Only the name part is used; a namespace part on the symbol is ignored.
std::string_view sym_name(const Value& sym) { return sym.as<Symbol>().name(); }

}  // namespace

Namespace::Namespace(Value name_sym) : Object(Kind::Namespace, META), name_(std::move(name_sym)) {}

std::string_view Namespace::name_str() const { return sym_name(name_); }

Value Namespace::find(const Value& sym) const {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = mappings_.find(sym);
  return it == mappings_.end() ? Value() : it->second;
}

Value Namespace::find_interned(const Value& sym) const {
  Value v = find(sym);
  // A mapping to another namespace's var, such as a refer, is not interned here, so this answers
  // nil.
  if (v.is(Kind::Var) && v.as<Var>().ns() == this) return v;
  return Value();
}

Value Namespace::intern(const Value& sym) {
  Value replaced;
  Value var;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = mappings_.find(sym);
    // A var already interned here is returned unchanged, so interning twice gives the same var.
    if (it != mappings_.end() && it->second.is(Kind::Var) && it->second.as<Var>().ns() == this) return it->second;
    var = make_var(this, sym);
    // A refer or imported class under the same symbol is overwritten by the new var.
    if (it != mappings_.end()) {
      replaced = it->second;
      it->second = var;
    } else {
      mappings_.emplace(sym, var);
    }
  }
  // The warning is written after the lock is released, and only when the replaced var came from
  // clojure.core; replacing any other mapping is silent.
  if (replaced.is(Kind::Var)) {
    const Var& old = replaced.as<Var>();
    if (old.ns() && old.ns()->name_str() == "clojure.core")
      err_write(fmt::format("WARNING: {} already refers to: #'{} in namespace: {}, being replaced by: #'{}/{}\n",
                            sym_name(sym), old.full_name(), name_str(), name_str(), sym_name(sym)));
  }
  return var;
}

void Namespace::refer(const Value& sym, const Value& var) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = mappings_.find(sym);
  if (it != mappings_.end()) {
    // Referring the very same var again changes nothing.
    if (it->second.identical(var)) return;
    // A var interned here cannot be replaced by a refer; refers from elsewhere and classes are
    // replaced without a word.
    if (it->second.is(Kind::Var) && it->second.as<Var>().ns() == this)
      throw_illegal_state(fmt::format("{} already refers to: #'{} in namespace: {}", sym_name(sym),
                                      it->second.as<Var>().full_name(), name_str()));
    it->second = var;
    return;
  }
  mappings_.emplace(sym, var);
}

void Namespace::import_class(const Value& sym, const Value& cls) {
  std::lock_guard<std::mutex> g(mutex_);
  // An import overwrites any mapping, even a var interned here, without a check.
  mappings_[sym] = cls;
}

void Namespace::unmap(const Value& sym) {
  Value old;
  std::lock_guard<std::mutex> g(mutex_);
  auto it = mappings_.find(sym);
  if (it == mappings_.end()) return;
  // old is declared before the lock guard, so the removed value is released only after the mutex
  // is unlocked.
  old = std::move(it->second);
  mappings_.erase(it);
}

std::vector<std::pair<Value, Value>> Namespace::mappings() const {
  std::lock_guard<std::mutex> g(mutex_);
  // A snapshot, so callers iterate without holding the lock.
  return {mappings_.begin(), mappings_.end()};
}

void Namespace::add_alias(const Value& alias, Namespace* ns) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = aliases_.find(alias);
  // Aliasing the same namespace again is allowed; pointing an existing alias at another namespace
  // throws.
  if (it != aliases_.end() && it->second != ns)
    throw_illegal_state(fmt::format("Alias {} already exists in namespace {}, aliasing {}", sym_name(alias),
                                    name_str(), it->second->name_str()));
  aliases_[alias] = ns;
}

void Namespace::remove_alias(const Value& alias) {
  std::lock_guard<std::mutex> g(mutex_);
  aliases_.erase(alias);
}

Namespace* Namespace::lookup_alias(const Value& alias) const {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = aliases_.find(alias);
  return it == aliases_.end() ? nullptr : it->second;
}

Namespace* Namespace::lookup_alias(std::string_view alias) const { return lookup_alias(symbol(alias)); }

std::vector<std::pair<Value, Namespace*>> Namespace::aliases() const {
  std::lock_guard<std::mutex> g(mutex_);
  return {aliases_.begin(), aliases_.end()};
}

Value Namespace::meta() const {
  std::lock_guard<std::mutex> g(mutex_);
  return meta_;
}

void Namespace::set_meta(Value m) {
  std::lock_guard<std::mutex> g(mutex_);
  meta_ = std::move(m);
}

Namespace* find_ns(std::string_view name) {
  NsRegistry& r = ns_registry();
  std::lock_guard<std::mutex> g(r.mutex);
  auto it = r.by_name.find(name);
  return it == r.by_name.end() ? nullptr : const_cast<Namespace*>(&it->second.as<Namespace>());
}

Namespace* find_ns(const Value& sym) { return sym.is(Kind::Symbol) ? find_ns(sym_name(sym)) : nullptr; }

Namespace* create_ns(std::string_view name) {
  NsRegistry& r = ns_registry();
  std::lock_guard<std::mutex> g(r.mutex);
  auto it = r.by_name.find(name);
  // An existing namespace is returned, and the check and insert share one lock, so concurrent
  // creators get the same namespace.
  if (it != r.by_name.end()) return const_cast<Namespace*>(&it->second.as<Namespace>());
  Value ns = Value::adopt(new Namespace(symbol(name)));
  auto* p = const_cast<Namespace*>(&ns.as<Namespace>());
  r.by_name.emplace(std::string(name), std::move(ns));
  return p;
}

Namespace* create_ns(const Value& sym) { return create_ns(sym_name(sym)); }

bool remove_ns(const Value& sym) {
  if (!sym.is(Kind::Symbol)) return false;
  // clojure.core is refused before the registry lock is taken.
  if (sym_name(sym) == "clojure.core") throw_illegal_argument("Cannot remove clojure namespace");
  NsRegistry& r = ns_registry();
  std::lock_guard<std::mutex> g(r.mutex);
  auto it = r.by_name.find(sym_name(sym));
  if (it == r.by_name.end()) return false;
  // Moved into the removed list so pointers to it stay valid; find_ns no longer finds it, and a
  // later create_ns with the name builds a fresh namespace.
  r.removed.push_back(std::move(it->second));
  r.by_name.erase(it);
  return true;
}

std::vector<Namespace*> all_ns() {
  NsRegistry& r = ns_registry();
  std::lock_guard<std::mutex> g(r.mutex);
  std::vector<Namespace*> out;
  // The pointers come out in name order, as the map keeps them.
  for (auto& [name, v] : r.by_name) out.push_back(const_cast<Namespace*>(&v.as<Namespace>()));
  return out;
}

Value ns_value(Namespace* ns) { return Value::share(ns); }

}  // namespace kelp::rt
