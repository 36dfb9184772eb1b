// Refs and transactions: ref, dosync, alter, commute, ref-set, ensure.
//
// One process-wide lock serialises transactions, so none ever has to retry. A transaction keeps its new values to
// itself until the body returns; only then are they validated, installed together and the watches told. A body that
// throws leaves every ref as it was.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelp/data/map.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/lib/def.hpp"
#include "kelp/lib/num_ops.hpp"
#include "kelp/lib/state_refs.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/throwable.hpp"

namespace kelp::lib {

namespace {

using rt::Args;

struct Transaction {
  std::vector<std::pair<Value, Value>> writes;  // ref, value as this transaction sees it

  Value* find(const Ref* r) {
    for (auto& [ref, v] : writes)
      if (ref.obj() == r) return &v;
    return nullptr;
  }
};

thread_local Transaction* tl_tx = nullptr;

std::recursive_mutex& commit_lock() {
  static auto* m = new std::recursive_mutex;
  return *m;
}

Transaction& running_tx() {
  if (!tl_tx) rt::throw_illegal_state("No transaction running");
  return *tl_tx;
}

}  // namespace

Ref::Ref(Value v, Value meta, Value validator)
    : Reference(Type::Ref, std::move(meta)), val_(std::move(v)), validator_(std::move(validator)) {
  validate_state(validator_, val_);
}

Value Ref::deref() const {
  if (tl_tx)
    if (Value* v = tl_tx->find(this)) return *v;
  std::lock_guard lock(mutex_);
  return val_;
}

Value Ref::status_map() const { return make_map({keyword("status"), keyword("ready"), keyword("val"), deref()}); }

Value Ref::set(Value v) const {
  Transaction& tx = running_tx();
  if (Value* cur = tx.find(this)) *cur = v;
  else tx.writes.emplace_back(Value::share(this), v);
  return v;
}

void Ref::restore(Value v) const {
  std::lock_guard lock(mutex_);
  val_ = std::move(v);
}

Value Ref::alter(const Value& f, Args args) const {
  std::vector<Value> argv;
  argv.reserve(args.size() + 1);
  running_tx();
  argv.push_back(deref());
  argv.insert(argv.end(), args.begin(), args.end());
  return set(rt::call(f, Args(argv.data(), argv.size())));
}

void Ref::add_watch(Value key, Value fn) const {
  std::lock_guard lock(mutex_);
  watches_ = assoc(watches_.is_nil() ? empty_map() : watches_, std::move(key), std::move(fn));
}

void Ref::remove_watch(const Value& key) const {
  std::lock_guard lock(mutex_);
  if (!watches_.is_nil()) watches_ = dissoc(watches_, key);
}

void Ref::set_validator(Value fn) const {
  validate_state(fn, deref());
  std::lock_guard lock(mutex_);
  validator_ = std::move(fn);
}

Value Ref::validator() const {
  std::lock_guard lock(mutex_);
  return validator_;
}

bool in_transaction() { return tl_tx != nullptr; }

Value run_in_transaction(const Value& thunk) {
  if (tl_tx) return rt::call(thunk);  // nested dosync joins the outer transaction
  std::lock_guard serial(commit_lock());
  Transaction tx;
  tl_tx = &tx;
  Value result;
  try {
    result = rt::call(thunk);
  } catch (...) {
    tl_tx = nullptr;
    throw;
  }
  tl_tx = nullptr;
  struct Change {
    const Ref* ref;
    Value old_v, new_v, watches;
  };
  std::vector<Change> changes;
  for (auto& [ref, v] : tx.writes) validate_state(ref.as<Ref>().validator(), v);
  for (auto& [ref, v] : tx.writes) {
    const Ref& r = ref.as<Ref>();
    std::lock_guard lock(r.mutex_);
    changes.push_back({&r, r.val_, v, r.watches_});
    r.val_ = v;
  }
  for (const Change& c : changes) notify_watches(c.watches, Value::share(c.ref), c.old_v, c.new_v);
  return result;
}

namespace {

const Ref& ref_of(const Value& v) {
  if (v.is_nil()) rt::throw_null_pointer("Cannot use nil as a ref.");
  if (const Reference* r = as_reference(v, Reference::Type::Ref)) return static_cast<const Ref&>(*r);
  rt::throw_class_cast("class " + std::string(type_name(v)) + " cannot be cast to class clojure.lang.Ref");
}

// (ref x & options): :meta m, :validator f, :min-history n, :max-history n.
Value make_ref(Args a) {
  if (a.size() % 2 == 0) rt::throw_illegal_argument("No value supplied for key: " + pr_str(a.back()));
  Value meta, validator;
  std::optional<int32_t> min_history, max_history;
  for (size_t i = 1; i + 1 < a.size(); i += 2) (void)hash(a[i]);  // the options become a hash map first
  for (size_t i = 1; i + 1 < a.size(); i += 2) {
    if (a[i].identical(keyword("meta"))) meta = a[i + 1];
    else if (a[i].identical(keyword("validator"))) validator = a[i + 1];
    else if (a[i].identical(keyword("min-history"))) min_history = num::int_cast(a[i + 1]);
    else if (a[i].identical(keyword("max-history"))) max_history = num::int_cast(a[i + 1]);
  }
  check_meta_option(meta);
  auto* r = new Ref(a[0], std::move(meta), std::move(validator));
  Value ref = Value::adopt(r);
  if (min_history) r->set_min_history(*min_history);
  if (max_history) r->set_max_history(*max_history);
  return ref;
}

// (ref-min-history ref) reads a bound; (ref-min-history ref n) sets it and answers the ref.
template <bool Min>
Value history_bound(Args a) {
  if (a[0].is_nil() && a.size() == 2) num::int_cast(a[1]);  // the JVM converts n before it meets the nil ref
  const Ref& r = ref_of(a[0]);
  if (a.size() == 1) return Value::integer(Min ? r.min_history() : r.max_history());
  int32_t n = num::int_cast(a[1]);
  if (Min) r.set_min_history(n);
  else r.set_max_history(n);
  return a[0];
}

void def(rt::Namespace* ns, std::string_view name, int min, int max, rt::NativeBody body, const char* arglists) {
  defn(ns, name, min, max, body, NativeDoc{arglists, nullptr});
}

}  // namespace

// (alter ref fun & args): the ref and the function are both cast before a nil ref is found.
Value alter_ref(Args a) {
  if (!a[0].is_nil()) ref_of(a[0]);
  rt::check_callable(a[1]);
  return ref_of(a[0]).alter(a[1], a.subspan(2));
}

void install_refs(rt::Namespace* core) {
  def(core, "ref", 1, -1, make_ref, "([x] [x & options])");
  def(core, "sync*", 1, 1, [](Args a) { return run_in_transaction(a[0]); }, "([f])");
  def(core, "-in-transaction?", 0, 0, [](Args) { return Value::boolean(in_transaction()); }, "([])");
  def(core, "alter", 2, -1, alter_ref, "([ref fun & args])");
  // Transactions never overlap, so a commute is an alter.
  def(core, "commute", 2, -1, alter_ref, "([ref fun & args])");
  def(core, "ref-set", 2, 2, [](Args a) { return ref_of(a[0]).set(a[1]); }, "([ref val])");
  def(core, "ensure", 1, 1,
      [](Args a) {
        const auto& r = ref_of(a[0]);  // a ref first, as the JVM casts before it looks for a transaction
        running_tx();
        return r.deref();
      },
      "([ref])");
  def(core, "ref-min-history", 1, 2, history_bound<true>, "([ref] [ref n])");
  def(core, "ref-max-history", 1, 2, history_bound<false>, "([ref] [ref n])");
  def(core, "ref-history-count", 1, 1, [](Args a) { ref_of(a[0]); return Value::integer(0); }, "([ref])");
}

}  // namespace kelp::lib
