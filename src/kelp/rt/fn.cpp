/*
 * Implements calling a value. call dispatches on the callee's kind: a Fn is invoked and a Var
 * calls its current value. Keywords and symbols look themselves up in their argument, vectors
 * index, and maps and sets other than records look up their argument. Failing those, call tries a
 * deftype's invoke method, then a transient through clojure.core, then a promise, which delivers.
 * NativeFn puts a C++ function pointer or std::function behind an arity check. apply and
 * Fn::apply_to spread a trailing seq into one argument array unless a native has its own apply
 * body. is_callable follows the same dispatch for ifn?.
 */
#include "kelp/rt/fn.hpp"

#include <fmt/format.h>

#include <vector>

#include "kelp/data/map.hpp"
#include "kelp/data/number.hpp"
#include "kelp/data/set.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/core_vars.hpp"
#include "kelp/rt/lazy.hpp"
#include "kelp/rt/namespace.hpp"
#include "kelp/rt/tagged_literal.hpp"
#include "kelp/rt/thread.hpp"
#include "kelp/rt/throwable.hpp"
#include "kelp/rt/types.hpp"
#include "kelp/rt/var.hpp"

namespace kelp::rt {

NativeFn::NativeFn(std::string name, int min_args, int max_args, NativeBody body)
    : name_(std::move(name)), min_(min_args), max_(max_args), body_(body) {}

NativeFn::NativeFn(std::string name, int min_args, int max_args, std::function<Value(Args)> body)
    : name_(std::move(name)), min_(min_args), max_(max_args), closure_(std::move(body)) {}

Value NativeFn::invoke(Args args) const {
  const auto n = static_cast<int>(args.size());
  // A max_ of -1 lifts the upper bound. With min 1 and max 1, two arguments throw "Wrong number of
  // args (2) passed to: name" before the body runs.
  if (n < min_ || (max_ >= 0 && n > max_)) throw_arity(args.size(), name_);
  // The pointer body is tried first; the std::function constructor leaves it null, so closure_
  // runs instead.
  return body_ ? body_(args) : closure_(args);
}

Value NativeFn::apply_to(Args fixed, const Value& more) const {
  // Without an apply body, the Fn default spreads more into an array and calls invoke, which also
  // checks arity.
  if (apply_body_) return apply_body_(fixed, more);
  return Fn::apply_to(fixed, more);
}

Value NativeFn::with_meta(const Value& m) const {
  // A new NativeFn of the same body kind is built, so the original keeps its metadata; the apply
  // body is carried over by hand because neither constructor takes it.
  NativeFn* copy = body_ ? new NativeFn(name_, min_, max_, body_) : new NativeFn(name_, min_, max_, closure_);
  copy->apply_body_ = apply_body_;
  copy->meta_ = m;
  return Value::adopt(copy);
}

Value make_native(std::string name, int min_args, int max_args, NativeBody body) {
  return Value::adopt(new NativeFn(std::move(name), min_args, max_args, body));
}

Value make_native(std::string name, int min_args, int max_args, std::function<Value(Args)> body) {
  return Value::adopt(new NativeFn(std::move(name), min_args, max_args, std::move(body)));
}

void throw_arity(size_t n, std::string_view name) {
  throw Thrown(make_throwable("clojure.lang.ArityException",
                              fmt::format("Wrong number of args ({}) passed to: {}", n, name)));
}

namespace {

std::vector<Value> spread(Args fixed, const Value& more) {
  std::vector<Value> all(fixed.begin(), fixed.end());
  size_t steps = 0;
  for (Value s = rt::seq(more); !s.is_nil(); s = rt::next(s)) {
    all.push_back(rt::first(s));
    // A seq that never ends keeps this loop running; safe_point is reached once per 1024 elements,
    // at the 1024th, the 2048th and so on.
    if ((++steps & 1023) == 0) safe_point();
  }
  return all;
}

// An integer's low 32 bits, as Number.intValue() gives them: the index a vector takes from an integer key.
int32_t low_int(const Value& k) {
  // The cast keeps the low 32 bits, so 4294967299 gives 3.
  if (k.is_int()) return static_cast<int32_t>(k.as_int());
  mpz_class r;
  // A floor remainder is never negative, so a bigint -1 gives 4294967295, which the cast turns
  // back into -1.
  mpz_fdiv_r_2exp(r.get_mpz_t(), to_mpz(k).get_mpz_t(), 32);
  return static_cast<int32_t>(static_cast<uint32_t>(r.get_ui()));
}

// Transients live in the library layer; as on the JVM, they look keys up through get and are functions of their
// keys, so they are reached here through clojure.core.
bool is_transient(const Value& v) {
  if (!v.is(Kind::Host)) return false;
  std::string_view name = v.obj()->type_name();
  // Transients are recognised by their type name alone.
  return name.starts_with("clojure.lang.Persistent") && name.find("$Transient") != std::string_view::npos;
}

Value call_core(const char* name, std::initializer_list<Value> args) {
  return call(core_vars().core->find(symbol(name)), Args(args.begin(), args.size()));
}

Value call_transient(const Value& t, Args args) {
  // A transient map or set takes a key and an optional default; a transient vector takes only an
  // index.
  if (args.empty() || args.size() > 2) throw_arity(args.size(), t.obj()->type_name());
  if (t.obj()->type_name().ends_with("$TransientVector")) {
    if (args.size() != 1) throw_arity(args.size(), t.obj()->type_name());
    if (!args[0].is_int() && !args[0].is(Kind::BigInt)) throw_illegal_argument("Key must be integer");
    return call_core("nth", {t, Value::integer(low_int(args[0]))});  // the key's intValue, as a vector takes it
  }
  return args.size() == 1 ? call_core("get", {t, args[0]}) : call_core("get", {t, args[0], args[1]});
}

Value lookup_or(const Value& coll, const Value& key, const Value& dflt) {
  if (is_transient(coll)) return call_core("get", {coll, key, dflt});
  if (coll.is_obj()) {
    const Object* o = coll.obj();
    if (o->has(MAP) || o->has(SET)) {
      const Value* v = o->lookup(key);
      return v ? *v : dflt;
    }
    if (const Value* f = types::instance_method(coll, "valAt")) {  // a deftype that is an ILookup
      // With a nil default, valAt is called without one, so (:k obj nil) reaches the deftype
      // exactly as (:k obj) does.
      if (dflt.is_nil()) return call(*f, {coll, key});
      return call(*f, {coll, key, dflt});
    }
    if (const TaggedLiteral* t = as_tagged_literal(coll)) {
      const Value* v = t->field(key);
      return v ? *v : dflt;
    }
  }
  // Anything else, such as a string or a number, answers the default, so (:a "s") is nil.
  return dflt;
}

// The class name a promise gives itself, as the JVM's reify of IFn and IDeref.
constexpr std::string_view PROMISE_TYPE = "clojure.core$promise$reify__8591";

[[noreturn]] void not_callable(const Value& f) {
  throw_class_cast(fmt::format("class {} cannot be cast to class clojure.lang.IFn", type_name(f)));
}

}  // namespace

Value Fn::apply_to(Args fixed, const Value& more) const {
  std::vector<Value> all = spread(fixed, more);
  return invoke(Args(all.data(), all.size()));
}

Value call(const Value& f, Args args) {
  if (f.is_nil()) throw_null_pointer("Cannot invoke \"clojure.lang.IFn.invoke()\" because the function called is nil.");
  if (!f.is_obj()) not_callable(f);
  const Object* o = f.obj();
  switch (o->kind()) {
    case Kind::Fn: return static_cast<const Fn*>(o)->invoke(args);
    case Kind::Var: {
      // The var is read at each call, so a new root or binding takes effect on the next call.
      Value target = static_cast<const Var*>(o)->deref();
      return call(target, args);
    }
    case Kind::Keyword:
    case Kind::Symbol:
      if (args.size() == 1) return lookup_or(args[0], f, Value());
      if (args.size() == 2) return lookup_or(args[0], f, args[1]);
      // The JVM names a keyword by itself and a symbol by its class.
      throw_arity(args.size(), o->kind() == Kind::Keyword ? pr_str(f) : std::string("clojure.lang.Symbol"));
    case Kind::Vector: {
      if (args.size() != 1) throw_arity(args.size(), "clojure.lang.PersistentVector");
      if (!args[0].is_int() && !args[0].is(Kind::BigInt)) throw_illegal_argument("Key must be integer");
      // The key's low 32 bits index the vector, so ([1 2] 4294967296) reads index 0 and gives 1;
      // an index outside the vector throws with an empty message.
      const Value* v = vector_get(f, low_int(args[0]));
      if (!v) throw_index_out_of_bounds("");
      return *v;
    }
    default:
      if ((o->has(MAP) || o->has(SET)) && !o->has(RECORD)) {  // records are not functions
        if (args.size() == 1) return lookup_or(f, args[0], Value());
        // Only a map takes a default, so (#{1} 1 2) is an arity error.
        if (args.size() == 2 && o->has(MAP)) return lookup_or(f, args[0], args[1]);
        throw_arity(args.size(), o->type_name());
      }
      if (const Value* m = types::instance_method(f, "invoke")) {
        std::vector<Value> all{f};
        all.insert(all.end(), args.begin(), args.end());
        // The deftype's invoke method receives the instance as its first argument, ahead of the
        // caller's.
        return call(*m, Args(all.data(), all.size()));
      }
      if (is_transient(f)) return call_transient(f, args);
      // Reached only after the invoke method and transient checks have failed.
      if (o->type_name() == PROMISE_TYPE) {  // (p x) delivers x, as deliver does
        if (args.size() != 1) throw_arity(args.size(), PROMISE_TYPE);
        Value deliver = core_vars().core->find(symbol("deliver"));
        return call(deliver, {f, args[0]});
      }
      not_callable(f);
  }
}

Value call(const Value& f, std::initializer_list<Value> args) { return call(f, Args(args.begin(), args.size())); }

Value apply(const Value& f, Args fixed, const Value& more) {
  // Checked before spreading, so (apply 5 (range)) throws ClassCastException without walking an
  // endless seq.
  check_callable(f);
  // A Fn spreads through its own apply_to, so a variadic function can leave the rest unrealised;
  // other callables get a flat array.
  if (f.is(Kind::Fn)) return f.as<Fn>().apply_to(fixed, more);
  std::vector<Value> all = spread(fixed, more);
  return call(f, Args(all.data(), all.size()));
}

void check_callable(const Value& f) {
  if (!f.is_nil() && !f.is(Kind::Fn) && !is_callable(f)) not_callable(f);
}

bool is_callable(const Value& v) {
  if (!v.is_obj()) return false;
  const Object* o = v.obj();
  switch (o->kind()) {
    case Kind::Fn:
    case Kind::Var:
    case Kind::Keyword:
    case Kind::Symbol:
    case Kind::Vector: return true;
    default:
      // Mirrors the default branch of call, so every value accepted here reaches a case in call.
      return ((o->has(MAP) || o->has(SET)) && !o->has(RECORD)) || types::instance_method(v, "invoke") ||
             o->type_name() == PROMISE_TYPE || is_transient(v);
  }
}

}  // namespace kelp::rt
