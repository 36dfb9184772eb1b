// clojure.core's state and exceptions: atoms, volatiles, delays, promises, futures, deref, locking, timing, and the
// ex-info family.
#include <chrono>
#include <string>

#include "kelp/data/map.hpp"
#include "kelp/data/number.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/lib/def.hpp"
#include "kelp/lib/install.hpp"
#include "kelp/lib/num_ops.hpp"
#include "kelp/lib/seq_lazy.hpp"
#include "kelp/lib/seq_util.hpp"
#include "kelp/lib/state_refs.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/core_vars.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/rt/host.hpp"
#include "kelp/rt/io.hpp"
#include "kelp/rt/lazy.hpp"
#include "kelp/rt/throwable.hpp"
#include "kelp/rt/types.hpp"
#include "kelp/rt/var.hpp"

namespace kelp::lib {

namespace {

using rt::Args;
using RT = Reference::Type;

[[noreturn]] void cannot_cast(const Value& v, std::string_view to) {
  rt::throw_class_cast("class " + std::string(type_name(v)) + " cannot be cast to class " + std::string(to));
}

// nil passes the JVM's cast, and its first use is a NullPointerException.
[[noreturn]] void not_of_class(const Value& v, std::string_view to) {
  if (v.is_nil()) rt::throw_null_pointer("Cannot use nil as a " + std::string(to) + ".");
  cannot_cast(v, to);
}

const Atom& atom_of(const Value& v) {
  // Returns the atom inside v. A nil v raises NullPointerException through not_of_class, and any
  // other non-atom raises a ClassCastException that names clojure.lang.IAtom.
  if (const Reference* r = as_reference(v, RT::Atom)) return static_cast<const Atom&>(*r);
  not_of_class(v, "clojure.lang.IAtom");
}

const Volatile& volatile_of(const Value& v) {
  if (const Reference* r = as_reference(v, RT::Volatile)) return static_cast<const Volatile&>(*r);
  not_of_class(v, "clojure.lang.Volatile");
}

// Promises and futures share the Pending base, so timed deref and realized? treat them alike. Any
// other value gives nullptr rather than an error, and each caller picks its own error.
const Pending* pending_of(const Value& v) {
  if (const Reference* r = as_reference(v, RT::Promise)) return static_cast<const Pending*>(r);
  if (const Reference* r = as_reference(v, RT::Future)) return static_cast<const Pending*>(r);
  return nullptr;
}

// Unlike atom_of, nil gets no NullPointerException here: it fails through cannot_cast like any
// other non-future.
const Future& future_of(const Value& v) {
  if (const Reference* r = as_reference(v, RT::Future)) return static_cast<const Future&>(*r);
  cannot_cast(v, "java.util.concurrent.Future");
}

// Never throws; backs the volatile?, delay? and future? predicates.
bool is_ref(const Value& v, RT t) { return as_reference(v, t) != nullptr; }

// --- Atoms

// (atom x & options): :meta m, :validator f.
Value atom(Args a) {
  // x plus key/value pairs makes an odd count, so an even count means the last key has no value.
  // For example, (atom 0 :meta) has size 2, and the message names :meta.
  if (a.size() % 2 == 0) rt::throw_illegal_argument("No value supplied for key: " + pr_str(a.back()));
  Value meta, validator;
  // A key that cannot be hashed throws here, before :meta or :validator is looked at.
  for (size_t i = 1; i + 1 < a.size(); i += 2) (void)hash(a[i]);  // the options become a hash map first
  // Keys are compared by identity with the interned keywords. Unknown keys are ignored, and a
  // repeated key keeps its last value: (atom 0 :meta {:a 1} :meta {:b 2}) keeps {:b 2}.
  for (size_t i = 1; i + 1 < a.size(); i += 2) {
    if (a[i].identical(keyword("meta"))) meta = a[i + 1];
    else if (a[i].identical(keyword("validator"))) validator = a[i + 1];
  }
  // The :meta value is checked before any atom is allocated.
  check_meta_option(meta);
  return Value::adopt(new Atom(a[0], std::move(meta), std::move(validator)));
}

// The function is cast to IFn before the atom is used, so it is refused ahead of a nil atom.
void check_swap_fn(Args a) {
  // The IFn class is looked up once and kept in a function-local static.
  static const Value ifn = rt::host::find_class("clojure.lang.IFn");
  // This only matters for a nil atom. With both the atom and f nil, atom_of then raises
  // NullPointerException. A non-nil atom is checked by atom_of first.
  if (a[0].is_nil() && !a[1].is_nil() && !rt::host::is_instance(ifn, a[1])) cannot_cast(a[1], "clojure.lang.IFn");
}

Value swap(Args a) {
  check_swap_fn(a);
  // Atom::swap yields an (old, new) pair; swap! answers the new value. Arguments after f pass
  // through as a[2] onward.
  return atom_of(a[0]).swap(a[1], a.subspan(2)).second;
}

Value swap_vals(Args a) {
  check_swap_fn(a);
  auto [old_v, new_v] = atom_of(a[0]).swap(a[1], a.subspan(2));
  // swap-vals! answers the pair as the two-element vector [old new].
  return make_vector({std::move(old_v), std::move(new_v)});
}

// reset! answers the new value from the same (old, new) pair that reset-vals! returns whole.
Value reset(Args a) { return atom_of(a[0]).reset(a[1]).second; }

Value reset_vals(Args a) {
  auto [old_v, new_v] = atom_of(a[0]).reset(a[1]);
  return make_vector({std::move(old_v), std::move(new_v)});
}

// The watch and validator functions serve atoms, agents and refs alike.
template <class F>
auto on_iref(const Value& v, F&& f) {
  // Tries agent, then ref, then atom. Anything else reaches atom_of's error, so its message names
  // clojure.lang.IAtom. Every branch must return one type, which is why the callers' lambdas
  // return 0.
  if (const Reference* r = as_reference(v, RT::Agent)) return f(static_cast<const Agent&>(*r));
  if (const Reference* r = as_reference(v, RT::Ref)) return f(static_cast<const Ref&>(*r));
  return f(atom_of(v));
}

Value add_watch(Args a) {
  // Cached as in check_swap_fn.
  static const Value ifn = rt::host::find_class("clojure.lang.IFn");
  // The watch is cast to IFn: nil passes, as the JVM's cast lets it.
  if (!a[2].is_nil() && !rt::host::is_instance(ifn, a[2])) cannot_cast(a[2], "clojure.lang.IFn");
  // The fn check comes first, so a bad fn with a nil reference reports the cast, not the nil.
  if (a[0].is_nil()) rt::throw_null_pointer("Cannot add a watch to nil.");
  // Vars carry their own watches and are handled outside on_iref.
  if (a[0].is(Kind::Var)) rt::as_var(a[0]).add_watch(a[1], a[2]);
  else on_iref(a[0], [&](const auto& r) { r.add_watch(a[1], a[2]); return 0; });
  return a[0];
}

Value remove_watch(Args a) {
  if (a[0].is_nil()) rt::throw_null_pointer("Cannot remove a watch from nil.");
  if (a[0].is(Kind::Var)) rt::as_var(a[0]).remove_watch(a[1]);
  else on_iref(a[0], [&](const auto& r) { r.remove_watch(a[1]); return 0; });
  return a[0];
}

Value set_validator(Args a) {
  // set-validator! answers nil. Unlike add-watch it has no nil check of its own, so a nil
  // reference raises NullPointerException from atom_of.
  on_iref(a[0], [&](const auto& r) { r.set_validator(a[1]); return 0; });
  return NIL;
}

Value get_validator(Args a) {
  return on_iref(a[0], [](const auto& r) { return r.validator(); });
}

// --- deref and realized?

Value deref(Args a) {
  const Value& r = a[0];
  // The three-argument form (deref ref timeout-ms timeout-val) accepts only promises and futures.
  if (a.size() == 3) {
    const Pending* p = pending_of(r);
    // Errors come in argument order: a non-nil non-pending value is a cast failure at once. A nil
    // value reaches its NullPointerException only after the timeout has been cast to a number.
    if (!p) {
      if (!r.is_nil()) cannot_cast(r, "java.util.concurrent.Future");
      num::category(a[1]);  // the timeout is cast to a number before nil is used
      not_of_class(r, "java.util.concurrent.Future");
    }
    // Non-integer timeouts truncate through double, so 2.9 becomes 2 ms. Negative timeouts clamp
    // to zero, so -5 waits 0 ms.
    int64_t ms = a[1].is_int() ? a[1].as_int() : static_cast<int64_t>(num::to_double(a[1]));
    return p->deref_within(std::chrono::milliseconds(std::max<int64_t>(ms, 0)), a[2]);
  }
  // In the one-argument form, each Reference kind answers with its own deref.
  if (r.is(Kind::Reference)) return r.as<Reference>().deref();
  if (r.is(Kind::Var)) return rt::as_var(r).deref();
  // A reduced wrapper unwraps to its value.
  if (r.is(Kind::Reduced)) return seqs::reduced_value(r);
  // A type that defines an instance method named deref is called with itself as the only argument.
  if (const Value* f = rt::types::instance_method(r, "deref")) return rt::call(*f, {r});
  not_of_class(r, "java.util.concurrent.Future");
}

Value realized(Args a) {
  const Value& r = a[0];
  // Checks promises and futures first, then delays, then lazy seqs. Other seqs ask
  // seqs::pending_realized, and a seq it has no answer for falls through to the cast error.
  if (const Pending* p = pending_of(r)) return Value::boolean(p->realized());
  if (const Reference* d = as_reference(r, RT::Delay)) return Value::boolean(static_cast<const Delay*>(d)->realized());
  if (r.is(Kind::Seq)) {
    if (auto* lazy = dynamic_cast<const rt::LazySeq*>(r.obj())) return Value::boolean(lazy->is_realized());
    if (std::optional<bool> done = seqs::pending_realized(r)) return Value::boolean(*done);
  }
  if (r.is_nil()) rt::throw_null_pointer("Cannot invoke \"clojure.lang.IPending.isRealized()\" because \"x\" is null");
  cannot_cast(r, "clojure.lang.IPending");
}

// --- Exceptions

Value ex_info(Args a) {
  // Checks run in argument order: the message may be nil or a string, the data a non-nil map, and
  // the cause nil or a throwable. A bad message is reported before bad data.
  if (!a[0].is_nil() && !a[0].is(Kind::String)) cannot_cast(a[0], "java.lang.String");
  if (a[1].is_nil()) rt::throw_illegal_argument("Additional data must be non-nil.");
  if (!is_map(a[1])) cannot_cast(a[1], "clojure.lang.IPersistentMap");
  Value cause = a.size() > 2 ? a[2] : NIL;
  if (!cause.is_nil() && !rt::is_throwable(cause)) cannot_cast(cause, "java.lang.Throwable");
  // The ExceptionInfo is returned as a value, not thrown.
  return rt::make_throwable(rt::exception_class("clojure.lang.ExceptionInfo"), a[0], a[1], cause);
}

// These three answer nil for any non-throwable instead of throwing.
Value ex_data(Args a) { return rt::is_throwable(a[0]) ? rt::throwable(a[0]).data() : NIL; }
Value ex_message(Args a) { return rt::is_throwable(a[0]) ? rt::throwable(a[0]).message() : NIL; }
Value ex_cause(Args a) { return rt::is_throwable(a[0]) ? rt::throwable(a[0]).cause() : NIL; }

// A trace line as the JVM shows one: [class method file line]; kelp's "user/f" shows as user$f.
Value trace_vec(const rt::TraceElement& t) {
  // Class name from the function name: "my-ns/do-it" becomes my_ns$do_it. The method is always
  // invoke, and an empty file becomes NO_SOURCE_FILE.
  std::string cls = t.fn;
  for (char& c : cls) {
    if (c == '/') c = '$';
    else if (c == '-') c = '_';
  }
  return make_vector({symbol(cls), symbol("invoke"), make_string(t.file.empty() ? "NO_SOURCE_FILE" : t.file),
                      Value::integer(t.line)});
}

Value trace_of(const rt::Throwable& t) {
  Value v = empty_vector();
  // One vector per trace element, in the order trace() yields them.
  for (const rt::TraceElement& e : t.trace()) v = vector_conj(v, trace_vec(e));
  return v;
}

Value via_entry(const rt::Throwable& t) {
  // :type is always present. :message, :data and :at are added only when present, and :at is the
  // first trace element.
  Value m = make_map({keyword("type"), symbol(t.cls().name)});
  if (!t.message().is_nil()) m = assoc(m, keyword("message"), t.message());
  if (!t.data().is_nil()) m = assoc(m, keyword("data"), t.data());
  if (!t.trace().empty()) m = assoc(m, keyword("at"), trace_vec(t.trace().front()));
  return m;
}

Value throwable_to_map(Args a) {
  if (!rt::is_throwable(a[0])) cannot_cast(a[0], "java.lang.Throwable");
  Value via = empty_vector();
  Value root = a[0];
  // Walks the cause chain outward, adding one via entry per link, outermost first; root ends as
  // the last throwable. For A caused by B with no further cause, via is [A-entry B-entry] and root
  // is B.
  for (Value t = a[0]; rt::is_throwable(t); t = rt::throwable(t).cause()) {
    via = vector_conj(via, via_entry(rt::throwable(t)));
    root = t;
  }
  const rt::Throwable& r = rt::throwable(root);
  // :trace, :cause and :data describe the root, not the throwable passed in.
  Value m = make_map({keyword("via"), via, keyword("trace"), trace_of(r)});
  if (!r.message().is_nil()) m = assoc(m, keyword("cause"), r.message());
  if (!r.data().is_nil()) m = assoc(m, keyword("data"), r.data());
  // :phase comes from the outermost throwable's data under :clojure.error/phase.
  const Value& top_data = rt::throwable(a[0]).data();
  if (!top_data.is_nil()) {
    if (const Value* phase = get(top_data, keyword("clojure.error", "phase"))) m = assoc(m, keyword("phase"), *phase);
  }
  return m;
}

// (time* thunk): runs it and prints the elapsed time as (time expr) does.
Value time_call(Args a) {
  // steady_clock is monotonic, so wall-clock changes cannot skew the timing. If the thunk throws,
  // nothing is printed.
  auto start = std::chrono::steady_clock::now();
  Value result = rt::call(a[0]);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  rt::out_write("\"Elapsed time: " + format_double(ms) + " msecs\"\n");
  return result;
}

// Registers a native function with arglists but no docstring. A max of -1 marks it variadic, as
// the arglists show.
void def(rt::Namespace* ns, std::string_view name, int min, int max, rt::NativeBody body, const char* arglists) {
  defn(ns, name, min, max, body, NativeDoc{arglists, nullptr});
}

void def_atoms(rt::Namespace* ns) {
  def(ns, "atom", 1, -1, atom, "([x] [x & options])");
  def(ns, "swap!", 2, -1, swap, "([atom f] [atom f x] [atom f x y] [atom f x y & args])");
  def(ns, "swap-vals!", 2, -1, swap_vals, "([atom f] [atom f x] [atom f x y] [atom f x y & args])");
  def(ns, "reset!", 2, 2, reset, "([atom newval])");
  def(ns, "reset-vals!", 2, 2, reset_vals, "([atom newval])");
  def(ns, "compare-and-set!", 3, 3,
      [](Args a) { return Value::boolean(atom_of(a[0]).compare_and_set(a[1], a[2])); }, "([atom oldval newval])");
  def(ns, "add-watch", 3, 3, add_watch, "([reference key fn])");
  def(ns, "remove-watch", 2, 2, remove_watch, "([reference key])");
  def(ns, "set-validator!", 2, 2, set_validator, "([iref validator-fn])");
  def(ns, "get-validator", 1, 1, get_validator, "([iref])");
  // volatile! wraps any value without checks; vreset! answers what Volatile::reset returns.
  def(ns, "volatile!", 1, 1, [](Args a) { return Value::adopt(new Volatile(a[0])); }, "([val])");
  def(ns, "vreset!", 2, 2, [](Args a) { return volatile_of(a[0]).reset(a[1]); }, "([vol newval])");
  def(ns, "volatile?", 1, 1, [](Args a) { return Value::boolean(is_ref(a[0], RT::Volatile)); }, "([x])");
}

void def_pending(rt::Namespace* ns) {
  def(ns, "deref", 1, 3, deref, "([ref] [ref timeout-ms timeout-val])");
  def(ns, "realized?", 1, 1, realized, "([x])");
  // delay* takes the function to run. force derefs only delays and returns anything else
  // unchanged.
  def(ns, "delay*", 1, 1, [](Args a) { return Value::adopt(new Delay(a[0])); }, "([f])");
  def(ns, "delay?", 1, 1, [](Args a) { return Value::boolean(is_ref(a[0], RT::Delay)); }, "([x])");
  def(ns, "force", 1, 1,
      [](Args a) { return is_ref(a[0], RT::Delay) ? a[0].as<Reference>().deref() : a[0]; }, "([x])");
  def(ns, "promise", 0, 0, [](Args) { return Value::adopt(new Promise()); }, "([])");
  def(ns, "deliver", 2, 2,
      [](Args a) {
        // A promise is a function of the value delivered; anything else given is called so, as it would be.
        const Reference* p = as_reference(a[0], RT::Promise);
        if (!p) {
          if (a[0].is_nil()) rt::throw_null_pointer("Cannot deliver to nil.");
          return rt::call(a[0], {a[1]});
        }
        // deliver answers the promise when Promise::deliver reports success, otherwise nil.
        return static_cast<const Promise*>(p)->deliver(a[1]) ? a[0] : NIL;
      },
      "([promise val])");
  def(ns, "future-call", 1, 1, [](Args a) { return Future::start(a[0]); }, "([f])");
  def(ns, "future?", 1, 1, [](Args a) { return Value::boolean(is_ref(a[0], RT::Future)); }, "([x])");
  // future-done?, future-cancel and future-cancelled? all go through future_of, so nil or a
  // non-future raises ClassCastException.
  def(ns, "future-done?", 1, 1, [](Args a) { return Value::boolean(future_of(a[0]).done()); }, "([f])");
  def(ns, "future-cancel", 1, 1, [](Args a) { return Value::boolean(future_of(a[0]).cancel()); }, "([f])");
  def(ns, "future-cancelled?", 1, 1, [](Args a) { return Value::boolean(future_of(a[0]).cancelled()); }, "([f])");
  // locking* runs f through call_locked with x as the lock.
  def(ns, "locking*", 2, 2, [](Args a) { return call_locked(a[0], a[1]); }, "([x f])");
  def(ns, "time*", 1, 1, time_call, "([f])");
  // shutdown-agents does nothing and answers nil.
  def(ns, "shutdown-agents", 0, 0, [](Args) { return NIL; }, "([])");
  // Both executor setters share one body that always throws an unsupported-operation error.
  for (const char* name : {"set-agent-send-executor!", "set-agent-send-off-executor!"})
    def(ns, name, 1, 1, [](Args) -> Value {
      rt::throw_unsupported("Agent actions run on kelp's own threads; they cannot be handed to an executor.");
    }, "([executor])");
}

void def_exceptions(rt::Namespace* ns) {
  def(ns, "ex-info", 2, 3, ex_info, "([msg map] [msg map cause])");
  def(ns, "ex-data", 1, 1, ex_data, "([ex])");
  def(ns, "ex-message", 1, 1, ex_message, "([ex])");
  def(ns, "ex-cause", 1, 1, ex_cause, "([ex])");
  def(ns, "Throwable->map", 1, 1, throwable_to_map, "([o])");
}

}  // namespace

void install_agents(rt::Namespace* core);  // state_agents.cpp
void install_refs(rt::Namespace* core);    // state_stm.cpp

void install_core_state() {
  // Every function here goes into the clojure.core namespace held by core_vars().
  rt::Namespace* core = rt::core_vars().core;
  install_agents(core);
  install_refs(core);
  def_atoms(core);
  def_pending(core);
  def_exceptions(core);
}

}  // namespace kelp::lib
