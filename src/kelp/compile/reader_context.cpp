/*
 * Answers the reader's questions from the live runtime: the current namespace and its aliases, its
 * symbol mappings, host class lookup, and the *data-readers* and default data reader vars. Every
 * method reads rt::current_ns() or the var at the moment it is called, so the answers follow any
 * namespace switch or rebinding made between reads.
 */
#include "kelp/compile/reader_context.hpp"

#include "kelp/compile/analyzer.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/rt/core_vars.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/rt/host.hpp"
#include "kelp/rt/namespace.hpp"

namespace kelp::compile {

std::string RuntimeReaderContext::current_ns() const { return std::string(rt::current_ns().name_str()); }

std::optional<std::string> RuntimeReaderContext::resolve_alias(std::string_view alias) const {
  rt::Namespace* ns = rt::current_ns().lookup_alias(alias);
  if (!ns) return std::nullopt;
  return std::string(ns->name_str());
}

Value RuntimeReaderContext::resolve_symbol(const Value& sym) const {
  const Symbol& s = sym.as<Symbol>();
  rt::Namespace& cur = rt::current_ns();
  if (s.has_ns()) {
    // An alias wins over everything else, so with alias s for some.ns, s/foo becomes some.ns/foo.
    if (rt::Namespace* ns = cur.lookup_alias(s.ns())) return symbol(ns->name_str(), s.name());
    // A qualifier that is not a namespace may name a class, either as a mapping in the current
    // namespace or through host lookup. A Var mapping does not count, so UUID/randomUUID becomes
    // the full class name with randomUUID.
    if (!rt::find_ns(s.ns())) {
      Value cls = cur.find(symbol(s.ns()));
      if (cls.is_nil() || cls.is(Kind::Var)) cls = rt::host::find_class(s.ns());
      if (!cls.is_nil() && !cls.is(Kind::Var))
        return symbol(cls.as<rt::host::HostClass>().name(), s.name());
    }
    return sym;
  }
  Value m = cur.find(symbol(s.name()));
  if (m.is(Kind::Var)) {
    const rt::Var& v = m.as<rt::Var>();
    // A referred var is qualified with its home namespace, not the current one. A var without a
    // namespace falls back to the current namespace.
    return symbol(v.ns() ? v.ns()->name_str() : cur.name_str(), s.name());
  }
  if (!m.is_nil()) return symbol(m.as<rt::host::HostClass>().name());
  // Classes every namespace sees (java.lang, clojure.lang) and dotted class names.
  Value cls = rt::host::find_class(s.name());
  if (!cls.is_nil()) return symbol(cls.as<rt::host::HostClass>().name());
  // Dotted names that are not classes stay unqualified. Every other name gets the current
  // namespace.
  if (s.name().find('.') != std::string_view::npos) return sym;
  return symbol(cur.name_str(), s.name());
}

int64_t RuntimeReaderContext::next_id() { return compile::next_id(); }

std::optional<Value> RuntimeReaderContext::read_with_tag_reader(const Value& tag, const Value& form) const {
  Value readers = rt::core_vars().data_readers.as<rt::Var>().deref();
  // Returns nullopt both when *data-readers* is nil and when it has no entry for the tag.
  if (const Value* f = readers.is_nil() ? nullptr : get(readers, tag)) return rt::call(*f, {form});
  return std::nullopt;
}

std::optional<Value> RuntimeReaderContext::read_tagged(const Value& tag, const Value& form) const {
  Value fallback = rt::core_vars().default_data_reader_fn.as<rt::Var>().deref();
  // The fallback function is called with the tag as well as the form, unlike the *data-readers*
  // entries, which get only the form.
  if (!fallback.is_nil()) return rt::call(fallback, {tag, form});
  return std::nullopt;
}

}  // namespace kelp::compile
