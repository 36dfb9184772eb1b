// clojure.core's collection functions: building, reading and updating collections, transients, and the
// collection predicates and equality.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>

#include "kelp/data/compare.hpp"
#include "kelp/data/hash.hpp"
#include "kelp/data/list.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/queue.hpp"
#include "kelp/data/set.hpp"
#include "kelp/data/sorted.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/lib/eduction.hpp"
#include "kelp/lib/num_ops.hpp"
#include "kelp/lib/seq_array.hpp"
#include "kelp/lib/seq_install.hpp"
#include "kelp/lib/seq_lazy.hpp"
#include "kelp/lib/seq_util.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/core_vars.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/rt/host.hpp"
#include "kelp/rt/lazy.hpp"
#include "kelp/rt/namespace.hpp"
#include "kelp/rt/tagged_literal.hpp"
#include "kelp/rt/thread.hpp"
#include "kelp/rt/throwable.hpp"
#include "kelp/rt/types.hpp"
#include "kelp/rt/var.hpp"

namespace kelp::lib {

using namespace seqs;
using rt::Args;

namespace {

// Throws a ClassCastException naming the value's runtime type and the target class. It is
// [[noreturn]], so many functions below end on it with no return after.
[[noreturn]] void cannot_cast(const Value& v, std::string_view to) {
  rt::throw_class_cast("class " + std::string(type_name(v)) + " cannot be cast to class " + std::string(to));
}

// What seqable? answers true for: Clojure's seqables, and arrays and the java.util collections.
bool is_seqable_value(const Value& v) {
  // Any one test passing is enough. The runtime's own seqable check comes first, then arrays,
  // java.util lists and maps, and eductions last.
  return rt::is_seqable(v) || as_array(v) || rt::host::is_java_list(v) || rt::host::is_java_map(v) || is_eduction(v);
}

// --- conj and assoc

// The entries of a seq conjoined onto a map: each must be an entry (a key and value pair).
template <class F>
void each_entry_of(const Value& entries, F f) {
  // Every item of the seq must carry the MAP_ENTRY flag; anything else fails with
  // ClassCastException. An entry is read as a two-item Vector: key at 0, value at 1. The walk
  // always continues, so an error is the only early stop.
  each_of(rt::seq(entries), [&](const Value& e) {
    if (!e.has(MAP_ENTRY)) cannot_cast(e, "java.util.Map$Entry");
    f(e.as<Vector>().nth(0), e.as<Vector>().nth(1));
    return true;
  });
}

// nil becomes a one-item list, so (conj nil 1) is (1). A non-object value, such as a number or
// character, is refused. Dispatch order: the kind switch for vectors, lists and sets, then queues,
// then anything flagged MAP, then anything flagged SEQ. The last is consed onto the front, so
// (conj (seq [1 2]) 0) is (0 1 2).
Value conj1(const Value& coll, Value x) {
  if (coll.is_nil()) return make_list({std::move(x)});
  if (!coll.is_obj()) cannot_cast(coll, "clojure.lang.IPersistentCollection");
  const Object* o = coll.obj();
  switch (o->kind()) {
    // The item goes through vector_element with the vector, as assoc1 does, so conj and assoc
    // store a vector's items the same way.
    case Kind::Vector: return vector_conj(coll, vector_element(coll, std::move(x)));
    case Kind::List: return list_conj(coll, std::move(x));
    case Kind::HashSet:
    case Kind::SortedSet: return set_conj(coll, std::move(x));
    default: break;
  }
  if (is_queue(coll)) return coll.as<Queue>().conj(std::move(x));
  if (o->has(MAP)) {
    if (x.is(Kind::Vector)) {
      // Map entries are Vectors too (they are read with as<Vector>), so they come this way as
      // well. [k v] is assoc'ed, while [1 2 3] fails with IllegalArgumentException.
      if (x.obj()->count() != 2) rt::throw_illegal_argument("Vector arg to map conj must be a pair");
      const auto& e = x.as<Vector>();
      return assoc(coll, e.nth(0), e.nth(1));
    }
    // A whole map is merged entry by entry, so its values overwrite coll's on equal keys.
    if (x.has(MAP)) {
      Value out = coll;
      x.obj()->each_entry([&](const Value& k, const Value& v) {
        out = assoc(std::move(out), k, v);
        return true;
      });
      return out;
    }
    // Anything else is taken as a seq of entries.
    Value out = coll;
    // For example, a list of entries: each item must be an entry, or each_entry_of throws.
    each_entry_of(x, [&](const Value& k, const Value& v) { out = assoc(std::move(out), k, v); });
    return out;
  }
  // For example, (conj (seq [1 2]) 0) gives (0 1 2).
  if (o->has(SEQ)) return rt::cons(std::move(x), coll);
  cannot_cast(coll, "clojure.lang.IPersistentCollection");
}

// A vector key must be a long or a big integer. The index may equal the count, which appends:
// (assoc [1 2] 2 3) is [1 2 3], while index 3 throws IndexOutOfBounds. nil and maps go to assoc;
// anything else fails as not Associative.
Value assoc1(const Value& coll, const Value& k, const Value& v) {
  if (coll.is(Kind::Vector)) {
    if (!k.is_int() && !k.is(Kind::BigInt)) rt::throw_illegal_argument("Key must be integer");
    int64_t i = num::int_value(k);
    if (i < 0 || i > coll.obj()->count()) throw_index_oob();
    return vector_assoc(coll, i, vector_element(coll, v));
  }
  if (!coll.is_nil() && !coll.has(MAP)) cannot_cast(coll, "clojure.lang.Associative");
  return assoc(coll, k, v);
}

// Declared ahead because get_in and the nested-update helpers use it before its definition.
Value get_of(const Value& coll, const Value& key, const Value& not_found);

// Without a not-found value every key is looked up, in nil once the path runs out, as the JVM's reduce over get does.
Value get_in(const Value& m, const Value& ks, const Value* not_found) {
  // With a not-found value, each lookup uses the sentinel as its default. The first key that
  // misses stops the walk, and not_found is returned. For example, (get-in {:a {:b 1}} [:a :c] 0):
  // :a gives {:b 1}, :c gives the sentinel, found is false, so the answer is 0. An empty ks
  // returns m itself.
  Value cur = m;
  static const Value missing = make_reduced(NIL);  // a value no collection holds
  bool found = each_of(ks, [&](const Value& k) {
    Value next = get_of(cur, k, not_found ? missing : NIL);
    // identical compares objects, not values, so a stored value that merely equals the sentinel's
    // contents is never taken for a miss.
    if (next.identical(missing)) return false;
    cur = std::move(next);
    return true;
  });
  return found ? cur : *not_found;
}

// One recursion level per key, all but the last. Each level looks up its child with get_of, which
// gives nil when absent. It rebuilds the child, then assoc1's the new child back in. Trace for {}
// and [:a :b]: k = :a, more = (:b), child nil, and the inner call is assoc1(nil, :b, v). Its
// result is assoc1'd into {} at :a. An empty ks gives k = nil, so v is stored under the key nil.
Value assoc_in(const Value& m, const Value& ks, const Value& v) {
  Value s = seq_of(ks);
  Value k = s.is_nil() ? NIL : first_of(s);
  Value more = s.is_nil() ? NIL : next_of(s);
  if (more.is_nil()) return assoc1(m, k, v);
  // The recursion takes a native frame per key. check_stack runs before each deeper call, so a
  // very long key path is checked before it can go further.
  rt::check_stack();
  return assoc1(m, k, assoc_in(get_of(m, k, NIL), more, v));
}

// With no extra arguments, f is called with old alone through call1. Otherwise the argument list
// is built as old followed by the extras, in order.
Value update_with(const Value& old, const Value& f, Args extra) {
  if (extra.empty()) return call1(f, old);
  std::vector<Value> args;
  args.reserve(extra.size() + 1);
  args.push_back(old);
  args.insert(args.end(), extra.begin(), extra.end());
  return rt::call(f, Args(args.data(), args.size()));
}

// Like assoc_in, but the old value is read at every level. At the last key it goes to f; above
// that it is the structure to descend into. An empty ks reads and updates the key nil.
Value update_in(const Value& m, const Value& ks, const Value& f, Args extra) {
  Value s = seq_of(ks);
  Value k = s.is_nil() ? NIL : first_of(s);
  Value more = s.is_nil() ? NIL : next_of(s);
  Value old = get_of(m, k, NIL);
  if (more.is_nil()) return assoc1(m, k, update_with(old, f, extra));
  rt::check_stack();
  return assoc1(m, k, update_in(old, more, f, extra));
}

// --- Transients

class Transient final : public Object {
 public:
  // Which persistent collection the transient edits. It chooses which one of vec, map or set below
  // holds the contents.
  enum class Of { Vector, Map, Set };
  // Created with Kind::Host and a count of 0. as_transient finds it among host objects with
  // dynamic_cast, and count reads the live storage rather than Object's count.
  explicit Transient(Of of) : Object(Kind::Host, 0), of_(of) {}
  std::string_view type_name() const override {
    switch (of_) {
      case Of::Vector: return "clojure.lang.PersistentVector$TransientVector";
      case Of::Map: return "clojure.lang.PersistentArrayMap$TransientArrayMap";
      case Of::Set: return "clojure.lang.PersistentHashSet$TransientHashSet";
    }
    return "clojure.lang.ATransientCollection";
  }
  // The editing fields are mutable because transients are reached through const Transient& (from
  // const Object*), and every edit happens through that reference.
  Of of_;
  // Set by persistent!. live() refuses any later use with IllegalAccessError.
  mutable bool done = false;
  // Only the storage matching of_ is used: vec for vectors, map for maps. set is a persistent set
  // value, replaced on each conj! or disj!.
  mutable std::optional<TransientVector> vec;
  mutable std::optional<TransientMap> map;
  mutable Value set;
};

// Non-null only for a Host-kind object that is a Transient. It only tests the type; live() is the
// check to use before reading or editing.
const Transient* as_transient(const Value& v) {
  if (v.is(Kind::Host)) {
    if (auto* t = dynamic_cast<const Transient*>(v.obj())) return t;
  }
  return nullptr;
}

// iface is the interface named in the ClassCastException when v is no transient. Each caller
// passes the interface its operation needs.
const Transient& live(const Value& v, const char* iface) {
  const Transient* t = as_transient(v);
  if (!t) cannot_cast(v, iface);
  if (t->done) rt::throw_error("java.lang.IllegalAccessError", "Transient used after persistent! call");
  return *t;
}

// Vectors of primitives (a nonzero element()) and map entries are refused and reach the cast error
// below. Array maps and hash maps both become Map transients. Only a HashSet becomes a Set
// transient, so sorted maps and sets are not editable. nil gets its own NullPointerException.
Value make_transient(const Value& coll) {
  if (coll.is(Kind::Vector) && !coll.as<Vector>().element() && !coll.has(MAP_ENTRY)) {  // an entry is no editable
    auto* t = new Transient(Transient::Of::Vector);
    t->vec.emplace(coll);
    return Value::adopt(t);
  }
  if (coll.is(Kind::ArrayMap) || coll.is(Kind::HashMap)) {
    auto* t = new Transient(Transient::Of::Map);
    t->map.emplace(coll);
    return Value::adopt(t);
  }
  if (coll.is(Kind::HashSet)) {
    auto* t = new Transient(Transient::Of::Set);
    t->set = coll;
    return Value::adopt(t);
  }
  if (coll.is_nil()) rt::throw_null_pointer("Cannot make a transient of nil.");
  cannot_cast(coll, "clojure.lang.IEditableCollection");
}

// done is set before the contents are handed out. The set value can therefore be moved out, since
// no later call may read it.
Value persistent(const Value& v) {
  const Transient& t = live(v, "clojure.lang.ITransientCollection");
  t.done = true;
  switch (t.of_) {
    case Transient::Of::Vector: return t.vec->persistent();
    case Transient::Of::Map: return t.map->persistent();
    case Transient::Of::Set: return std::move(t.set);
  }
  // Reached only if of_ held a value outside the enum, since the switch covers all three.
  return NIL;
}

// The Map case follows conj1's map rules: a two-item vector is a pair, a map merges its entries,
// and anything else is a seq of entries.
void transient_conj(const Transient& t, const Value& x) {
  switch (t.of_) {
    case Transient::Of::Vector: t.vec->conj(x); return;
    case Transient::Of::Set: t.set = set_conj(t.set, x); return;
    case Transient::Of::Map:
      if (x.is(Kind::Vector)) {
        if (x.obj()->count() != 2) rt::throw_illegal_argument("Vector arg to map conj must be a pair");
        t.map->assoc(x.as<Vector>().nth(0), x.as<Vector>().nth(1));
      } else if (x.has(MAP)) {
        x.obj()->each_entry([&](const Value& k, const Value& v) { t.map->assoc(k, v); return true; });
      } else {
        each_entry_of(x, [&](const Value& k, const Value& v) { t.map->assoc(k, v); });
      }
      return;
  }
}

// A Map takes any key. A Set is refused as not ITransientAssociative. A Vector follows assoc1's
// rules: integer key, and an index equal to the count appends.
void transient_assoc(const Transient& t, const Value& k, const Value& v) {
  if (t.of_ == Transient::Of::Map) return t.map->assoc(k, v);
  // Value::share wraps the transient itself, so the error can name its type.
  if (t.of_ != Transient::Of::Vector) cannot_cast(Value::share(&t), "clojure.lang.ITransientAssociative");
  if (!k.is_int() && !k.is(Kind::BigInt)) rt::throw_illegal_argument("Key must be integer");
  int64_t i = num::int_value(k);
  if (i < 0 || i > t.vec->count()) throw_index_oob();
  t.vec->assoc(i, v);
}

// --- Building

// Conjoins every item of from onto to, in place where `to` can be edited.
Value into(const Value& to, const Value& from) {
  // The test matches make_transient's exactly, so make_transient never throws here. Anything else,
  // such as lists, seqs, queues and sorted collections, is built up one conj1 at a time. On the
  // transient path, with_meta puts to's metadata on the persistent result.
  if ((to.is(Kind::Vector) && !to.as<Vector>().element() && !to.has(MAP_ENTRY)) || to.is(Kind::ArrayMap) ||
      to.is(Kind::HashMap) || to.is(Kind::HashSet)) {
    Value t = make_transient(to);
    const Transient& tr = *as_transient(t);
    size_t steps = 0;
    fold(from, [&](const Value& x) {
      // (++steps & 1023) == 0 holds at the 1024th, 2048th and later items, so a long fill reaches
      // a safe point regularly.
      if ((++steps & 1023) == 0) rt::safe_point();
      transient_conj(tr, x);
      return true;
    });
    return with_meta(persistent(t), meta(to));
  }
  Value out = to;
  fold(from, [&](const Value& x) {
    out = conj1(out, x);
    return true;
  });
  return out;
}

// A PersistentHashMap whatever its size, as hash-map makes.
Value hash_map_of(Args kvs) {
  // When the pairs alone would fit an array map, ARRAY_MAP_MAX + 1 spare keys go in first. They
  // take the transient past the array-map size before any real pair. They are dissoc'ed after the
  // real pairs, so the result is a hash map even for (hash-map :a 1). With more pairs than
  // ARRAY_MAP_MAX, the real pairs take it past that size themselves and no spares are made.
  TransientMap t;
  // Keys no other value equals push the transient past its array stage; they are removed again below.
  std::vector<Value> spare;
  if (kvs.size() / 2 <= static_cast<size_t>(ARRAY_MAP_MAX)) {
    for (int64_t i = 0; i <= ARRAY_MAP_MAX; ++i) {
      spare.push_back(make_reduced(NIL));
      t.assoc(spare.back(), NIL);
    }
  }
  // The caller has already checked for an even count. For a repeated key, the later value wins.
  for (size_t i = 0; i < kvs.size(); i += 2) t.assoc(kvs[i], kvs[i + 1]);
  for (const Value& s : spare) t.dissoc(s);
  return t.persistent();
}

// Comparisons go through fn_compare with the wrapped function.
class FnComparator final : public Comparator {
 public:
  explicit FnComparator(Value f) : f_(std::move(f)) {}
  int compare(const Value& a, const Value& b) const override { return fn_compare(f_, a, b); }

 private:
  Value f_;
};

// A null Comparator: made without complaint, it fails at its first comparison.
class NullComparator final : public Comparator {
 public:
  // Never returns: every comparison throws NullPointerException, so an empty sorted collection
  // built with it still works until a second item arrives.
  int compare(const Value&, const Value&) const override {
    rt::throw_null_pointer("Cannot compare with a nil comparator");
  }
};

// A function as a java.util.Comparator: what is callable but no function (keywords, maps, sets) is refused.
std::shared_ptr<const Comparator> fn_comparator(const Value& f) {
  // nil passes, as a null Comparator does: the first comparison calls it.
  check_comparator_class(f);
  // check_comparator_class has run first, so a keyword or a map used as a comparator fails here;
  // only nil takes this branch.
  if (f.is_nil()) return std::make_shared<NullComparator>();
  return std::make_shared<FnComparator>(f);
}

// A non-object (nil, numbers, characters) gives nil. Queues are tested before the kind switch. A
// vector of primitives keeps its element type. A map entry has no empty form and gives nil. Sorted
// maps and sets are emptied by removing every key from coll, so the result keeps coll's own
// comparator. Records refuse with UnsupportedOperationException, and extension maps supply their
// own empty.
Value empty_of(const Value& coll) {
  if (!coll.is_obj()) return NIL;
  const Object* o = coll.obj();
  Value m = o->meta();
  // A queue without metadata skips the with_meta call.
  if (is_queue(coll)) return m.is_nil() ? empty_queue() : with_meta(empty_queue(), m);
  switch (o->kind()) {
    case Kind::Vector:
      if (char e = coll.as<Vector>().element()) return with_meta(empty_vector_of(e), m);
      return coll.has(MAP_ENTRY) ? NIL : with_meta(empty_vector(), m);
    case Kind::List:
    case Kind::Seq: return with_meta(empty_list(), m);
    case Kind::ArrayMap:
    case Kind::HashMap: return with_meta(empty_map(), m);
    case Kind::HashSet: return with_meta(empty_set(), m);
    case Kind::SortedMap: {
      Value out = coll;
      o->each_entry([&](const Value& k, const Value&) {
        out = dissoc(out, k);
        return true;
      });
      return out;
    }
    case Kind::SortedSet: {
      Value out = coll;
      o->each([&](const Value& x) {
        out = set_disj(out, x);
        return true;
      });
      return out;
    }
    case Kind::Other:
      if (coll.has(RECORD))
        rt::throw_error("java.lang.UnsupportedOperationException", "Can't create empty: " + std::string(o->type_name()));
      if (const ExtensionMap* x = as_extension_map(coll)) return x->empty();
      return NIL;
    default: return NIL;
  }
}

// Called only when the count is odd. It names the last argument as pr_str prints it: (hash-map :a
// 1 :b) fails with "No value supplied for key: :b".
void check_pairs(Args kvs) {
  if (kvs.size() % 2) rt::throw_illegal_argument("No value supplied for key: " + pr_str(kvs.back()));
}

// A vector is copied item by item into a new vector in reverse, then seq'd, so an empty vector
// gives nil. Sorted maps and sets use sorted_rseq. Anything else is not Reversible.
Value rseq_of(const Value& coll) {
  if (coll.is(Kind::Vector)) {
    const auto& v = coll.as<Vector>();
    if (v.count() == 0) return NIL;
    std::vector<Value> items;
    items.reserve(static_cast<size_t>(v.count()));
    for (int64_t i = v.count() - 1; i >= 0; --i) items.push_back(v.nth(i));
    return seq_of(make_vector(items));
  }
  if (coll.is(Kind::SortedMap) || coll.is(Kind::SortedSet)) return sorted_rseq(coll);
  cannot_cast(coll, "clojure.lang.Reversible");
}

// Declared ahead for merge_with, which calls them before their definitions.
bool contains_key(const Value& coll, const Value& key);
Value get_of(const Value& coll, const Value& key, const Value& not_found);
Value map_entry_part(const Value& e, int64_t i);

// merge and merge-with as clojure.core defines them: nil when every argument is nil (or false), else the first
// argument with each later one conj'ed on (merge) or its entries merged in through f (merge-with), a nil
// accumulator starting over as {}. Anything conj and assoc take goes, as on the JVM: (merge nil [1 2]) is {1 2}.
Value merge_with(const Value* f, Args maps) {
  // The first argument is the start value. Before each later argument, a falsey accumulator is
  // replaced with {}. Example: (merge nil {:a 1}) turns nil into {} and conj1 adds :a. Example:
  // (merge {:a 1} nil) conj1s nil onto a map. That is an empty seq of entries, so the map comes
  // back unchanged.
  if (std::none_of(maps.begin(), maps.end(), [](const Value& m) { return m.truthy(); })) return NIL;
  Value out = maps[0];
  for (size_t i = 1; i < maps.size(); ++i) {
    if (!out.truthy()) out = empty_map();
    if (!f) {
      out = conj1(out, maps[i]);
      continue;
    }
    // Each item of the later map must be an entry; map_entry_part throws otherwise. A key already
    // present is combined as (f old new), so (merge-with + {:a 1} {:a 2}) is {:a 3}. A new key
    // takes the new value.
    each_of(rt::seq(maps[i]), [&](const Value& e) {
      Value k = map_entry_part(e, 0), v = map_entry_part(e, 1);
      out = assoc1(out, k, contains_key(out, k) ? call2(*f, get_of(out, k, NIL), v) : v);
      return true;
    });
  }
  return out;
}

// Indexes as the JVM's collections take them. A vector's key must be an integer (a long or a big integer), of
// which the low 32 bits count, as Number.intValue() gives them; a string or an array takes any number that way,
// so 1.5 is index 1 and NaN index 0.
bool is_integer_key(const Value& k) { return k.is_int() || k.is(Kind::BigInt); }
// Longs, doubles, and objects flagged NUMBER count as numeric keys. Strings and arrays accept all
// of them, while vectors accept only integer keys.
bool is_number_key(const Value& k) { return k.is_int() || k.is_double() || (k.is_obj() && k.has(NUMBER)); }
// nullopt means "not present", whether the key has the wrong type or is out of range. For a
// two-character string, key 1.5 gives 1, while 2 or -1 give nullopt.
std::optional<int64_t> index_in(const Value& key, int64_t count, bool any_number) {
  if (!(any_number ? is_number_key(key) : is_integer_key(key))) return std::nullopt;
  int64_t i = num::int_value(key);
  if (i < 0 || i >= count) return std::nullopt;
  return i;
}

// Maps and sets are checked by key, and a java.util.Map by a key of its snapshot. Vectors are
// checked by integer index only, so (contains? [1 2] 1.0) is false, while a string accepts 1.0. A
// transient is checked only while live. A list, for instance, ends in IllegalArgumentException.
bool contains_key(const Value& coll, const Value& key) {
  if (coll.is_nil()) return false;
  if (coll.has(MAP) || coll.has(SET)) return contains(coll, key);
  if (rt::host::is_java_map(coll)) return contains(*rt::host::printed_as(coll), key);  // a java.util.Map's containsKey
  if (coll.is(Kind::Vector)) return index_in(key, coll.obj()->count(), false).has_value();
  // A string or array with a non-numeric key falls through to the error at the end.
  if ((coll.is(Kind::String) || as_array(coll)) && is_number_key(key))
    return index_in(key, coll.obj()->count(), true).has_value();
  if (as_transient(coll)) {
    const Transient& t = live(coll, "clojure.lang.ITransientAssociative2");
    if (t.of_ == Transient::Of::Map) return t.map->get(key) != nullptr;
    if (t.of_ == Transient::Of::Set) return t.set.obj()->lookup(key) != nullptr;
    return index_in(key, t.vec->count(), false).has_value();
  }
  rt::throw_illegal_argument("contains? not supported on type: " + std::string(type_name(coll)));
}

// find: the entry of a map (or of a vector's index, keeping the key as given), nil when there is none.
Value find_entry(const Value& coll, const Value& key) {
  if (coll.is_nil()) return NIL;
  if (coll.has(MAP)) {
    const Value* v = coll.obj()->lookup(key);
    return v ? map_entry(key, *v) : NIL;
  }
  if (coll.is(Kind::Vector)) {
    std::optional<int64_t> i = index_in(key, coll.obj()->count(), false);
    // For example, (find [:x :y] 1) gives [1 :y].
    return i ? map_entry(key, *vector_get(coll, *i)) : NIL;
  }
  if (const Transient* t = as_transient(coll); t && t->of_ != Transient::Of::Set) {
    if (!contains_key(coll, key)) return NIL;
    return map_entry(key, get_of(coll, key, NIL));
  }
  rt::throw_illegal_argument("find not supported on type: " + std::string(type_name(coll)));
}

// i is 0 for the key and 1 for the value. nil gets a NullPointerException naming getKey or
// getValue to match, and a non-entry gets ClassCastException.
Value map_entry_part(const Value& e, int64_t i) {
  if (e.is_nil())
    rt::throw_null_pointer(std::string("Cannot invoke \"java.util.Map$Entry.") + (i == 0 ? "getKey" : "getValue") +
                           "()\" because \"e\" is null");
  if (!e.has(MAP_ENTRY)) cannot_cast(e, "java.util.Map$Entry");
  return e.as<Vector>().nth(i);
}

// A non-object, nil included, gives not_found, so (get 5 :a) is nil. The order is: maps and sets
// by key, vectors by integer index, strings and arrays by any number (a string answers a
// character), then live transients, then java.util collections, deftypes, and tagged literals.
// Anything else also gives not_found.
Value get_of(const Value& coll, const Value& key, const Value& not_found) {
  if (!coll.is_obj()) return not_found;
  const Object* o = coll.obj();
  if (o->has(MAP) || o->has(SET)) {
    const Value* v = o->lookup(key);
    return v ? *v : not_found;
  }
  if (o->kind() == Kind::Vector) {
    std::optional<int64_t> i = index_in(key, o->count(), false);
    return i ? *vector_get(coll, *i) : not_found;
  }
  if (o->kind() == Kind::String) {
    std::optional<int64_t> i = index_in(key, o->count(), true);
    return i ? Value::character(coll.as<String>().at(*i)) : not_found;
  }
  if (const JavaArray* arr = as_array(coll)) {
    std::optional<int64_t> i = index_in(key, arr->count(), true);
    return i ? arr->at(*i) : not_found;
  }
  if (as_transient(coll)) {
    const Transient& t = live(coll, "clojure.lang.ILookup");
    if (t.of_ == Transient::Of::Map) {
      const Value* v = t.map->get(key);
      return v ? *v : not_found;
    }
    // A Set transient keeps a persistent set, so the ordinary set lookup answers.
    if (t.of_ == Transient::Of::Set) return get_of(t.set, key, not_found);
    std::optional<int64_t> i = index_in(key, t.vec->count(), false);
    return i ? *t.vec->get(*i) : not_found;
  }
  // printed_as gives a persistent copy of a java.util map or list, and the lookup then runs again
  // on that copy.
  if (o->kind() == Kind::Host)  // java.util maps and lists: look in a snapshot of their contents
    if (std::optional<Value> snapshot = rt::host::printed_as(coll)) return get_of(*snapshot, key, not_found);
  if (const Value* f = rt::types::instance_method(coll, "valAt")) {  // a deftype that is an ILookup
    // A nil not_found picks the two-argument valAt, so (get x k) and (get x k nil) call the
    // deftype the same way.
    if (not_found.is_nil()) return rt::call(*f, {coll, key});
    return rt::call(*f, {coll, key, not_found});
  }
  if (const rt::TaggedLiteral* t = rt::as_tagged_literal(coll)) {
    const Value* v = t->field(key);
    return v ? *v : not_found;
  }
  return not_found;
}

// Eager: every item must be an entry, and they are all collected before the seq is made. Nothing
// collected gives nil, so (keys {}) is nil.
Value keys_or_vals(const Value& m, bool want_keys) {
  std::vector<Value> out;
  each_of(m, [&](const Value& e) {
    out.push_back(map_entry_part(e, want_keys ? 0 : 1));
    return true;
  });
  return out.empty() ? NIL : seq_of(make_vector(out));
}

void install_building(rt::Namespace* ns) {
  // With no arguments the result is []. With only coll, coll comes back as it is, nil included.
  def_native(ns, "conj", 0, -1, [](Args a) -> Value {
    if (a.empty()) return empty_vector();
    Value out = a[0];
    for (size_t i = 1; i < a.size(); ++i) out = conj1(out, a[i]);
    return out;
  }, "([] [coll] [coll x] [coll x & xs])", "Returns coll with the xs added where it adds best; nil gives a list.");
  // Pairs go in left to right: (assoc {} :a 1 :b) sets :a before it throws for the lone :b.
  def_native(ns, "assoc", 3, -1, [](Args a) {
    // Each pair is put in before a key without a value is found, as the JVM's loop does.
    Value out = a[0];
    for (size_t i = 1; i < a.size(); i += 2) {
      if (i + 1 == a.size())
        rt::throw_illegal_argument("assoc expects even number of arguments after map/vector, found odd number");
      out = assoc1(out, a[i], a[i + 1]);
    }
    return out;
  }, "([map key val] [map key val & kvs])", "Returns the map (or vector) with key mapped to val.");
  def_native(ns, "dissoc", 1, -1, [](Args a) {
    Value out = a[0];
    // With no keys, even a non-map comes back unchecked.
    if (a.size() == 1) return out;  // nothing to remove: whatever it is comes back
    // Once a dissoc gives nil (as with a nil map), the loop stops.
    if (!out.is_nil() && !out.has(MAP)) cannot_cast(out, "clojure.lang.IPersistentMap");
    for (size_t i = 1; i < a.size() && !out.is_nil(); ++i) out = dissoc(out, a[i]);
    return out;
  }, "([map] [map key] [map key & ks])", "Returns the map without the keys.");
  // Same pattern as dissoc: the set is returned unchecked when there are no keys, and the type is
  // checked only when there are keys to remove.
  def_native(ns, "disj", 1, -1, [](Args a) {
    Value out = a[0];
    if (a.size() == 1) return out;
    if (!out.is_nil() && !out.has(SET)) cannot_cast(out, "clojure.lang.IPersistentSet");
    for (size_t i = 1; i < a.size() && !out.is_nil(); ++i) out = set_disj(out, a[i]);
    return out;
  }, "([set] [set key] [set key & ks])", "Returns the set without the keys.");
  def_native(ns, "get", 2, 3, [](Args a) { return get_of(a[0], a[1], a.size() == 3 ? a[2] : NIL); },
             "([map key] [map key not-found])", "The value mapped to key in a map, set, vector or string; not-found or nil.");
  def_native(ns, "get-in", 2, 3, [](Args a) { return get_in(a[0], a[1], a.size() == 3 ? &a[2] : nullptr); },
             "([m ks] [m ks not-found])", "The value in nested associative structures at the keys ks.");
  def_native(ns, "assoc-in", 3, 3, [](Args a) { return assoc_in(a[0], a[1], a[2]); }, "([m [k & ks] v])",
             "Associates v at the keys ks in nested structures, creating maps where they are missing.");
  // The old value is read with a nil default, so f sees nil for a missing key. assoc1 applies the
  // map or vector rules to write the result back.
  def_native(ns, "update", 3, -1, [](Args a) {
    return assoc1(a[0], a[1], update_with(get_of(a[0], a[1], NIL), a[2], a.subspan(3)));
  }, "([m k f] [m k f x] [m k f x y] [m k f x y z] [m k f x y z & more])",
             "Updates the value at k with (f old & args).");
  def_native(ns, "update-in", 3, -1, [](Args a) { return update_in(a[0], a[1], a[2], a.subspan(3)); },
             "([m ks f & args])", "Updates the value at the keys ks in nested structures with (f old & args).");
  // 0 arguments give [], 1 gives to unchanged, 2 do a plain into, 3 run a transducer.
  def_native(ns, "into", 0, 3, [](Args a) -> Value {
    if (a.empty()) return empty_vector();
    if (a.size() == 1) return a[0];
    if (a.size() == 2) return into(a[0], a[1]);
    // (into to xform from): run the transducer over a reducing conj.
    static const Value conj_rf = rt::make_native("clojure.core/into/conj", 0, 2, +[](Args b) -> Value {
      if (b.empty()) return empty_vector();
      if (b.size() == 1) return b[0];
      return conj1(b[0], b[1]);
    });
    // The fold stops at the first reduced value and unwraps it. The completion step then always
    // runs last, so a transducer that buffers, such as partition-all, can flush. For (into []
    // (take 2) [1 2 3]), take returns a reduced value after 2, and the result is [1 2].
    Value rf = call1(a[1], conj_rf);
    Value acc = a[0];
    fold(a[2], [&](const Value& x) {
      acc = call2(rf, acc, x);
      if (!is_reduced(acc)) return true;
      Value v = reduced_value(acc);
      acc = std::move(v);
      return false;
    });
    return call1(rf, acc);
  }, "([] [to] [to from] [to xform from])", "Returns to with every item of from conjoined.");
  def_native(ns, "merge", 0, -1, [](Args a) { return merge_with(nullptr, a); }, "([& maps])",
             "Returns the maps merged left to right, later keys winning; nil when none is a map.");
  def_native(ns, "merge-with", 1, -1, [](Args a) { return merge_with(&a[0], a.subspan(1)); }, "([f & maps])",
             "As merge, combining the values of a repeated key with (f old new).");
  // Pairs stop with the shorter of the two seqs; for a repeated key, the later value wins.
  def_native(ns, "zipmap", 2, 2, [](Args a) {
    TransientMap t;
    Value ks = seq_of(a[0]), vs = seq_of(a[1]);
    for (; !ks.is_nil() && !vs.is_nil(); ks = next_of(ks), vs = next_of(vs)) t.assoc(first_of(ks), first_of(vs));
    return t.persistent();
  }, "([keys vals])", "Returns a map of the keys to the corresponding vals.");
  // Each key is looked up with find_entry, so missing keys are skipped, a vector answers by index,
  // and a key mapped to nil is still kept. The result carries the map's metadata.
  def_native(ns, "select-keys", 2, 2, [](Args a) {
    TransientMap t;
    each_of(a[1], [&](const Value& k) {
      if (Value e = find_entry(a[0], k); !e.is_nil()) t.assoc(k, e.as<Vector>().nth(1));
      return true;
    });
    Value m = a[0].has(META) ? a[0].obj()->meta() : NIL;
    return m.is_nil() ? t.persistent() : with_meta(t.persistent(), m);
  }, "([map keyseq])", "Returns a map of only the entries of map whose keys are in keyseq.");
  // Each item's count starts at 1 and goes up by one on every repeat; keys compare as map keys do.
  def_native(ns, "frequencies", 1, 1, [](Args a) {
    TransientMap t;
    fold(a[0], [&](const Value& x) {
      const Value* n = t.get(x);
      t.assoc(x, Value::integer(n ? n->as_int() + 1 : 1));
      return true;
    });
    return t.persistent();
  }, "([coll])", "Returns a map from the distinct items of coll to how many times each appears.");
  // Each group is a vector, filled in the order coll is walked.
  def_native(ns, "group-by", 2, 2, [](Args a) {
    TransientMap t;
    fold(a[1], [&](const Value& x) {
      Value k = call1(a[0], x);
      const Value* g = t.get(k);
      t.assoc(k, vector_conj(g ? *g : empty_vector(), x));
      return true;
    });
    return t.persistent();
  }, "([f coll])", "Returns a map from (f item) to the vector of the items with that result, in order.");
}

void install_constructors(rt::Namespace* ns) {
  def_native(ns, "vector", 0, -1, [](Args a) { return make_vector(a); }, "([] [a] [a b] [a b & args])",
             "Returns a new vector of the arguments.");
  // A vector comes back without its metadata, and a map entry is copied into a plain vector. Host
  // and Other values are tried with fold and fail there when they cannot be walked. Other
  // non-seqables fail with the JVM's "Unable to convert" message.
  def_native(ns, "vec", 1, 1, [](Args a) {
    if (a[0].is(Kind::Vector)) return a[0].has(MAP_ENTRY) ? make_vector(to_vector(a[0])) : with_meta(a[0], NIL);
    // A host object answers for itself (its seq throws when it has none); a transient and the runtime's other
    // values cannot become an array.
    bool host = (a[0].is(Kind::Host) || a[0].is(Kind::Other)) && !as_transient(a[0]);
    if (!host && !is_seqable_value(a[0]))
      rt::throw_error("java.lang.RuntimeException", "Unable to convert: class " + std::string(type_name(a[0])) +
                                                        " to Object[]");
    TransientVector t;
    fold(a[0], [&](const Value& x) { t.conj(x); return true; });
    return t.persistent();
  }, "([coll])", "Returns a vector of the items of coll.");
  def_native(ns, "list", 0, -1, [](Args a) { return make_list(a); }, "([& items])", "Returns a new list of the items.");
  // The last argument is seq'd, and the others are consed on from right to left: (list* 1 2 [3 4])
  // is (1 2 3 4), and (list* nil) is nil.
  def_native(ns, "list*", 1, -1, [](Args a) {
    Value out = seq_of(a.back());
    for (size_t i = a.size() - 1; i-- > 0;) out = rt::cons(a[i], out);
    return out;
  }, "([args] [a args] [a b args] [a b c args] [a b c d & more])",
             "Returns a seq of the items followed by the items of the last argument.");
  // An odd count always throws in check_pairs; the test only skips the call for even counts.
  def_native(ns, "hash-map", 0, -1, [](Args a) {
    if (a.size() % 2) check_pairs(a);
    return hash_map_of(a);
  }, "([] [& keyvals])", "Returns a new hash map of the key/value pairs.");
  def_native(ns, "array-map", 0, -1, [](Args a) {
    if (a.size() % 2) check_pairs(a);
    return make_map(a);
  }, "([] [& keyvals])", "Returns a new array map (insertion order) of the key/value pairs.");
  def_native(ns, "hash-set", 0, -1, [](Args a) { return make_set(a); }, "([] [& keys])",
             "Returns a new hash set of the keys.");
  // An existing set comes back without metadata. Any other collection is collected into a vector,
  // and make_set merges equal items.
  def_native(ns, "set", 1, 1, [](Args a) {
    if (a[0].is(Kind::HashSet) || a[0].is(Kind::SortedSet)) return with_meta(a[0], NIL);
    std::vector<Value> items = to_vector(a[0]);
    return make_set(items);
  }, "([coll])", "Returns a set of the distinct items of coll.");
  // The sorted map built from the first pairs is thrown away. It only lets a comparison error
  // among those pairs surface before the odd-count error.
  def_native(ns, "sorted-map", 0, -1, [](Args a) {
    // The pairs go in one by one before a key without a value is found, so comparing them may fail first.
    if (a.size() % 2) {
      make_sorted_map(a.first(a.size() - 1));
      check_pairs(a);
    }
    return make_sorted_map(a);
  }, "([& keyvals])", "Returns a new sorted map of the key/value pairs, ordered by compare.");
  def_native(ns, "sorted-set", 0, -1, [](Args a) { return make_sorted_set(a); }, "([& keys])",
             "Returns a new sorted set of the keys, ordered by compare.");
  // The comparator is built once and shared by both calls.
  def_native(ns, "sorted-map-by", 1, -1, [](Args a) {
    auto comparator = fn_comparator(a[0]);  // cast before the pairs are looked at, as the JVM does
    if ((a.size() - 1) % 2) {
      make_sorted_map(a.subspan(1, a.size() - 2), comparator);
      check_pairs(a.subspan(1));
    }
    return make_sorted_map(a.subspan(1), std::move(comparator));
  }, "([comparator & keyvals])", "Returns a new sorted map of the key/value pairs, ordered by comparator.");
  def_native(ns, "sorted-set-by", 1, -1, [](Args a) {
    return make_sorted_set(a.subspan(1), fn_comparator(a[0]));
  }, "([comparator & keys])", "Returns a new sorted set of the keys, ordered by comparator.");
  // (pred x y) truthy gives -1; otherwise (pred y x) truthy gives 1; otherwise 0. With <: 1 and 2
  // give -1, 2 and 1 give 1, and 1 and 1 give 0.
  def_native(ns, "comparator", 1, 1, [](Args a) {
    Value pred = a[0];
    return rt::make_native("comparator", 2, 2, std::function<Value(Args)>([pred](Args xy) {
      if (rt::call(pred, {xy[0], xy[1]}).truthy()) return Value::integer(-1);
      if (rt::call(pred, {xy[1], xy[0]}).truthy()) return Value::integer(1);
      return Value::integer(0);
    }));
  }, "([pred])", "Returns an implementation of java.util.Comparator based upon pred.");
  // With one coll, f is called directly during the fold. With more, lazy_map_n makes the mapped
  // seq, which is then poured into the vector.
  def_native(ns, "mapv", 2, -1, [](Args a) {
    TransientVector t;
    if (a.size() == 2) {
      fold(a[1], [&](const Value& x) { t.conj(call1(a[0], x)); return true; });
    } else {
      Value mapped = lazy_map_n(a[0], std::vector<Value>(a.begin() + 1, a.end()));
      fold(mapped, [&](const Value& x) { t.conj(x); return true; });
    }
    return t.persistent();
  }, "([f coll] [f c1 c2] [f c1 c2 c3] [f c1 c2 c3 & colls])", "As map, answering a vector.");
  def_native(ns, "filterv", 2, 2, [](Args a) {
    TransientVector t;
    fold(a[1], [&](const Value& x) {
      if (call1(a[0], x).truthy()) t.conj(x);
      return true;
    });
    return t.persistent();
  }, "([pred coll])", "As filter, answering a vector.");
}

void install_reading(rt::Namespace* ns) {
  // A transient is counted from its live storage, which fails after persistent!. Everything else
  // goes to count_of.
  def_native(ns, "count", 1, 1, [](Args a) {
    if (const Transient* t = as_transient(a[0])) {
      const Transient& l = live(a[0], "clojure.lang.Counted");
      (void)t;
      switch (l.of_) {
        case Transient::Of::Vector: return Value::integer(l.vec->count());
        case Transient::Of::Map: return Value::integer(l.map->count());
        case Transient::Of::Set: return Value::integer(l.set.obj()->count());
      }
    }
    return Value::integer(count_of(a[0]));
  }, "([coll])", "Returns the number of items in the collection; (count nil) is 0.");
  def_native(ns, "empty", 1, 1, [](Args a) { return empty_of(a[0]); }, "([coll])",
             "Returns an empty collection of the same kind as coll (with its metadata), or nil.");
  // Emptiness is judged by seq, so any seqable works and the original value, not its seq, is
  // returned.
  def_native(ns, "not-empty", 1, 1, [](Args a) { return seq_of(a[0]).is_nil() ? NIL : a[0]; }, "([coll])",
             "Returns coll when it has items, else nil.");
  def_native(ns, "keys", 1, 1, [](Args a) { return keys_or_vals(a[0], true); }, "([map])",
             "Returns a seq of the map's keys, or nil.");
  def_native(ns, "vals", 1, 1, [](Args a) { return keys_or_vals(a[0], false); }, "([map])",
             "Returns a seq of the map's values, or nil.");
  def_native(ns, "key", 1, 1, [](Args a) { return map_entry_part(a[0], 0); }, "([e])", "Returns the key of the map entry.");
  def_native(ns, "val", 1, 1, [](Args a) { return map_entry_part(a[0], 1); }, "([e])", "Returns the value in the map entry.");
  // nil gives nil. A vector gives its last item and a list its first; an empty vector gives nil. A
  // seq that is not a List kind fails as not IPersistentStack.
  def_native(ns, "peek", 1, 1, [](Args a) -> Value {
    const Value& c = a[0];
    if (c.is_nil()) return NIL;
    if (c.is(Kind::Vector)) return c.obj()->count() ? c.as<Vector>().nth(c.obj()->count() - 1) : NIL;
    if (c.is(Kind::List)) return c.as<List>().first();
    if (is_queue(c)) return c.as<Queue>().peek();
    cannot_cast(c, "clojure.lang.IPersistentStack");
  }, "([coll])", "The last item of a vector, the first of a list; nil when empty.");
  // An empty vector or list throws IllegalStateException. A one-item list has a nil rest, so it
  // gives an empty list carrying the list's metadata.
  def_native(ns, "pop", 1, 1, [](Args a) -> Value {
    const Value& c = a[0];
    if (c.is_nil()) return NIL;
    if (c.is(Kind::Vector)) {
      if (c.obj()->count() == 0) rt::throw_illegal_state("Can't pop empty vector");
      return vector_pop(c);
    }
    if (c.is(Kind::List)) {
      if (c.obj()->count() == 0) rt::throw_illegal_state("Can't pop empty list");
      const Value& r = c.as<List>().rest_list();
      return r.is_nil() ? with_meta(empty_list(), meta(c)) : r;
    }
    if (is_queue(c)) return c.as<Queue>().pop();
    cannot_cast(c, "clojure.lang.IPersistentStack");
  }, "([coll])", "A vector without its last item, a list without its first.");
  // Trace (subvec [1 2 3] 1): counted is 3, start is 1 and end is 3, giving [2 3].
  def_native(ns, "subvec", 2, 3, [](Args a) {
    // (subvec v start) is (subvec v start (count v)), so a value without a count fails first; then v is cast and
    // the indexes converted, and a nil v is found only once the indexes are in order.
    std::optional<int64_t> counted;
    if (a.size() == 2) counted = count_of(a[0]);
    if (!a[0].is_nil() && !a[0].is(Kind::Vector)) cannot_cast(a[0], "clojure.lang.IPersistentVector");
    int64_t start = int_param(a[1]);  // NaN is 0, 1.5 is 1
    int64_t end = a.size() == 3 ? int_param(a[2]) : *counted;
    // A negative start or an end before start fails here, before nil is looked at; an end beyond
    // the count fails after.
    if (start < 0 || end < start) throw_index_oob();
    if (a[0].is_nil())
      rt::throw_null_pointer("Cannot invoke \"clojure.lang.IPersistentVector.count()\" because \"v\" is null");
    const auto& v = a[0].as<Vector>();
    if (end > v.count()) throw_index_oob();
    // Vectors of primitives are rebuilt with vector_conj so their element type is kept; others go
    // through a TransientVector.
    if (char e = v.element()) {  // a vector of primitives' subvector still converts what goes into it
      Value out = empty_vector_of(e);
      for (int64_t i = start; i < end; ++i) out = vector_conj(out, v.nth(i));
      return out;
    }
    TransientVector t;
    for (int64_t i = start; i < end; ++i) t.conj(v.nth(i));
    return t.persistent();
  }, "([v start] [v start end])", "Returns the vector of the items of v from start (inclusive) to end (exclusive).");
  def_native(ns, "contains?", 2, 2, [](Args a) { return Value::boolean(contains_key(a[0], a[1])); }, "([coll key])",
             "Returns true if key is present in coll: a key of a map or set, an index of a vector or string.");
  def_native(ns, "find", 2, 2, [](Args a) { return find_entry(a[0], a[1]); }, "([map key])",
             "Returns the map entry for key, or nil.");
  def_native(ns, "rseq", 1, 1, [](Args a) { return rseq_of(a[0]); }, "([rev])",
             "Returns a seq of the items of a vector or sorted collection in reverse, in constant time; nil when empty.");
}

// --- subseq and rsubseq

// Which of clojure.core's comparison functions a test is: <, <=, > or >=.
enum class Test { Lt, Le, Gt, Ge };

// A test is recognized only when it is the very object currently held by clojure.core's <, <=, >
// or >= var. A wrapper or another function of the same meaning gets nullopt and the slower
// bound_test path. The loop index maps onto the order Lt, Le, Gt, Ge.
std::optional<Test> test_of(const Value& f) {
  static const char* const names[] = {"<", "<=", ">", ">="};
  for (int i = 0; i < 4; ++i) {
    Value var = rt::core_vars().core->find(symbol(names[i]));
    if (var.is(Kind::Var) && rt::as_var(var).deref().obj() == f.obj() && f.is_obj()) return static_cast<Test>(i);
  }
  return std::nullopt;
}

// nil and non-sorted values are refused with the JVM's messages before any test is looked at.
const Value& sorted_arg(const Value& sc) {
  if (sc.is_nil())
    rt::throw_null_pointer("Cannot invoke \"clojure.lang.Sorted.seqFrom(Object, boolean)\" because \"sc\" is null");
  if (!sc.is(Kind::SortedMap) && !sc.is(Kind::SortedSet)) cannot_cast(sc, "clojure.lang.Sorted");
  return sc;
}

// Any other test is called as clojure.core calls it: an entry is in while (test (compare entry-key key) 0) holds,
// the comparison made by sc's own comparator.
Value bound_test(const Value& sc, const Value& test, const Value& key) {
  // For a sorted map, the element is an entry and its key (index 0) is compared. The comparison is
  // clamped to -1, 0 or 1 and passed as (test c 0). If sc's comparator gives 5 and the test is <=,
  // the call is (<= 1 0), which is false.
  return rt::make_native("clojure.core/mk-bound-fn/fn", 1, 1, std::function<Value(Args)>([sc, test, key](Args a) {
    const Value& ek = sc.is(Kind::SortedMap) ? *vector_get(a[0], 0) : a[0];
    int c = sorted_compare(sc, ek, key);
    return rt::call(test, {Value::integer(c < 0 ? -1 : c > 0), Value::integer(0)});
  }));
}

// The walk of subseq and rsubseq with start and end tests: from the entry at or beyond `from_key`, skipping it
// when it fails its own test, for as long as the other test holds.
Value bounded_walk(const Value& sc, bool ascending, const Value& first_test, const Value& from_key,
                   const Value& while_test, const Value& while_key) {
  // The walk starts at or beyond from_key. Only that first element is checked against first_test:
  // for a strict test, an element equal to the key fails and is dropped. From then on, while_test
  // ends the lazy walk.
  Value s = sorted_seq_from(sc, from_key, ascending, true);
  if (s.is_nil()) return NIL;
  Value from = call1(bound_test(sc, first_test, from_key), first_of(s)).truthy() ? s : next_of(s);
  return lazy_take_while(bound_test(sc, while_test, while_key), from);
}

// The first `n` elements of s, lazily (() when n <= 0).
Value take_counted(const Value& s, int64_t n) { return lazy_take(n, s); }

// The elements of the sequence `from` before those of `rest_from`, a tail of it (nil: to the end).
Value up_to(const Value& from, const Value& rest_from) {
  // Counts both seqs, walking them, and takes the difference. If from has 5 items and rest_from
  // has 2, the first 3 are taken; a nil rest_from counts 0.
  return take_counted(from, count_of(from) - count_of(rest_from));
}

// (subseq sc test key): the elements whose keys pass (test key-of-element key), ascending.
Value subseq1(const Value& sc, Test t, const Value& key) {
  // > and >= are just a seq from key, including an equal key only for >=. For < and <=, the first
  // failing element is found as a tail, inclusive of key for <. Example on #{1 2 3 4} with < 3:
  // the tail is (3 4), 4 minus 2 leaves 2 items, so the answer is (1 2).
  if (t == Test::Gt || t == Test::Ge) return sorted_seq_from(sc, key, true, t == Test::Ge);
  // The elements below the first one that fails the test.
  return up_to(seq_of(sc), sorted_seq_from(sc, key, true, t == Test::Lt));
}

// Start tests Ge and Le include an element equal to start. End tests Lt and Gt start the excluded
// tail at end itself. Example on 1..5 with >= 2 < 4: from is (2 3 4 5), the tail is (4 5), so (2
// 3).
Value subseq2(const Value& sc, Test start_t, const Value& start, Test end_t, const Value& end) {
  Value from = sorted_seq_from(sc, start, true, start_t == Test::Ge || start_t == Test::Le);
  if (from.is_nil()) return NIL;
  return up_to(from, sorted_seq_from(sc, end, true, end_t == Test::Lt || end_t == Test::Gt));
}

// Mirrors subseq1 on a descending walk. < and <= walk down from key. > and >= take the reverse seq
// up to the first failing element. Example on #{1 2 3 4} with > 2: rseq has 4 items, the tail from
// 2 down is (2 1), so (4 3).
Value rsubseq1(const Value& sc, Test t, const Value& key) {
  if (t == Test::Lt || t == Test::Le) return sorted_seq_from(sc, key, false, t == Test::Le);
  return up_to(sorted_rseq(sc), sorted_seq_from(sc, key, false, t == Test::Gt));
}

// The descending walk starts at the end key, and the excluded tail starts at the start key,
// inclusive for > and <.
Value rsubseq2(const Value& sc, Test start_t, const Value& start, Test end_t, const Value& end) {
  Value from = sorted_seq_from(sc, end, false, end_t == Test::Le || end_t == Test::Ge);
  if (from.is_nil()) return NIL;
  return up_to(from, sorted_seq_from(sc, start, false, start_t == Test::Gt || start_t == Test::Lt));
}

void install_subseq(rt::Namespace* ns) {
  // Four arguments are refused with an arity error, so only 3 or 5 reach the rest. When
  // clojure.core's own tests are given, sorted seeks are used; any other test falls back to a walk
  // calling the test on each element.
  def_native(ns, "subseq", 3, 5, [](Args a) -> Value {
    if (a.size() == 4) rt::throw_arity(4, "clojure.core/subseq");
    const Value& sc = sorted_arg(a[0]);
    auto t = test_of(a[1]);
    if (a.size() == 3) return t ? subseq1(sc, *t, a[2]) : lazy_take_while(bound_test(sc, a[1], a[2]), seq_of(sc));
    auto end_t = test_of(a[3]);
    if (t && end_t) return subseq2(sc, *t, a[2], *end_t, a[4]);
    return bounded_walk(sc, true, a[1], a[2], a[3], a[4]);
  }, "([sc test key] [sc start-test start-key end-test end-key])",
     "sc must be a sorted collection, test(s) one of <, <=, > or >=. Returns a seq of those entries with keys ek for "
     "which (test (.. sc comparator (compare ek key)) 0) is true");
  def_native(ns, "rsubseq", 3, 5, [](Args a) -> Value {
    if (a.size() == 4) rt::throw_arity(4, "clojure.core/rsubseq");
    const Value& sc = sorted_arg(a[0]);
    auto t = test_of(a[1]);
    if (a.size() == 3) return t ? rsubseq1(sc, *t, a[2]) : lazy_take_while(bound_test(sc, a[1], a[2]), sorted_rseq(sc));
    auto end_t = test_of(a[3]);
    if (t && end_t) return rsubseq2(sc, *t, a[2], *end_t, a[4]);
    // A descending walk begins at the end key, so the end test and key come first and the start
    // pair bounds the walk.
    return bounded_walk(sc, false, a[3], a[4], a[1], a[2]);
  }, "([sc test key] [sc start-test start-key end-test end-key])",
     "sc must be a sorted collection, test(s) one of <, <=, > or >=. Returns a reverse seq of those entries with keys "
     "ek for which (test (.. sc comparator (compare ek key)) 0) is true");
}

void install_transients(rt::Namespace* ns) {
  def_native(ns, "transient", 1, 1, [](Args a) { return make_transient(a[0]); }, "([coll])",
             "Returns a transient version of the vector, map or set.");
  def_native(ns, "persistent!", 1, 1, [](Args a) { return persistent(a[0]); }, "([coll])",
             "Returns the persistent version of the transient; the transient may not be used afterwards.");
  // With no arguments, a transient of [] is made. With one argument, it comes back unchecked, as
  // the completion step of a reduction over conj!.
  def_native(ns, "conj!", 0, 2, [](Args a) -> Value {
    if (a.empty()) return make_transient(empty_vector());
    if (a.size() == 1) return a[0];
    transient_conj(live(a[0], "clojure.lang.ITransientCollection"), a[1]);
    return a[0];
  }, "([] [coll] [coll x])", "Adds x to the transient collection and returns it.");
  def_native(ns, "assoc!", 3, -1, [](Args a) {
    const Transient& t = live(a[0], "clojure.lang.ITransientAssociative");
    // As clojure.core's loop over the pairs: a key left without a value is set to nil.
    for (size_t i = 1; i < a.size(); i += 2) transient_assoc(t, a[i], i + 1 < a.size() ? a[i + 1] : NIL);
    return a[0];
  }, "([coll key val] [coll key val & kvs])", "Sets key to val in the transient map or vector and returns it.");
  // live() checks use and the kind check is separate, so a used-up non-map transient reports
  // IllegalAccessError rather than ClassCastException.
  def_native(ns, "dissoc!", 2, -1, [](Args a) {
    const Transient& t = live(a[0], "clojure.lang.ITransientMap");
    if (t.of_ != Transient::Of::Map) cannot_cast(a[0], "clojure.lang.ITransientMap");
    for (size_t i = 1; i < a.size(); ++i) t.map->dissoc(a[i]);
    return a[0];
  }, "([map key] [map key & ks])", "Removes the keys from the transient map and returns it.");
  // With no keys, the argument comes back unchecked, whatever it is.
  def_native(ns, "disj!", 1, -1, [](Args a) {
    if (a.size() == 1) return a[0];
    const Transient& t = live(a[0], "clojure.lang.ITransientSet");
    if (t.of_ != Transient::Of::Set) cannot_cast(a[0], "clojure.lang.ITransientSet");
    for (size_t i = 1; i < a.size(); ++i) t.set = set_disj(t.set, a[i]);
    return a[0];
  }, "([set] [set key] [set key & ks])", "Removes the keys from the transient set and returns it.");
  // Pops by making a persistent copy, popping it, and starting a fresh TransientVector from the
  // result. An empty vector throws IllegalStateException first.
  def_native(ns, "pop!", 1, 1, [](Args a) {
    const Transient& t = live(a[0], "clojure.lang.ITransientVector");
    if (t.of_ != Transient::Of::Vector) cannot_cast(a[0], "clojure.lang.ITransientVector");
    if (t.vec->count() == 0) rt::throw_illegal_state("Can't pop empty vector");
    Value v = vector_pop(t.vec->persistent());
    t.vec.emplace(v);
    return a[0];
  }, "([coll])", "Removes the last item of the transient vector and returns it.");
}

bool is_list(const Value& v) { return v.is(Kind::List); }

// An int argument of the hash helpers: a number cast as (int x) casts it; a character is none.
int32_t int_arg(const Value& v) {
  if (v.is_char()) cannot_cast(v, "java.lang.Number");
  return num::int_cast(v);
}

// hash-ordered-coll and hash-unordered-coll: they take an Iterable, which a string, an array or a java.util.Map is
// not.
template <class Hasher>
Value coll_hash(Args a) {
  if (a[0].is_nil()) rt::throw_null_pointer("Cannot hash the elements of nil: it is no collection.");
  static const Value iterable = rt::host::find_class("java.lang.Iterable");
  if (!rt::host::is_instance(iterable, a[0])) cannot_cast(a[0], "java.lang.Iterable");
  Hasher h;
  each_of(a[0], [&](const Value& x) { h.add(kelp::hash(x)); return true; });
  return Value::integer(h.finish());
}

void install_predicates(rt::Namespace* ns) {
  def_native(ns, "seq?", 1, 1, [](Args a) { return Value::boolean(a[0].has(SEQ)); }, "([x])",
             "Returns true if x is a seq.");
  def_native(ns, "seqable?", 1, 1, [](Args a) {
    return Value::boolean(is_seqable_value(a[0]));
  },
             "([x])",
             "Returns true if (seq x) will succeed.");
  def_native(ns, "coll?", 1, 1, [](Args a) { return Value::boolean(a[0].has(COLL) || a[0].has(MAP) || a[0].has(SET)); },
             "([x])", "Returns true if x is a persistent collection.");
  // Queues answer true alongside lists.
  def_native(ns, "list?", 1, 1, [](Args a) { return Value::boolean(is_list(a[0]) || is_queue(a[0])); }, "([x])",
             "Returns true if x is a list.");
  def_native(ns, "vector?", 1, 1, [](Args a) { return Value::boolean(a[0].is(Kind::Vector)); }, "([x])",
             "Returns true if x is a vector.");
  def_native(ns, "map-entry?", 1, 1, [](Args a) { return Value::boolean(a[0].has(MAP_ENTRY)); }, "([x])",
             "Returns true if x is a map entry.");
  def_native(ns, "map?", 1, 1, [](Args a) { return Value::boolean(a[0].has(MAP)); }, "([x])",
             "Returns true if x is a map.");
  def_native(ns, "set?", 1, 1, [](Args a) { return Value::boolean(a[0].has(SET)); }, "([x])",
             "Returns true if x is a set.");
  def_native(ns, "sequential?", 1, 1, [](Args a) { return Value::boolean(a[0].has(SEQUENTIAL) || is_eduction(a[0])); }, "([coll])",
             "Returns true if coll is sequential (ordered).");
  def_native(ns, "associative?", 1, 1, [](Args a) { return Value::boolean(a[0].has(MAP) || a[0].is(Kind::Vector)); },
             "([coll])", "Returns true if coll is associative: a map or a vector.");
  def_native(ns, "sorted?", 1, 1, [](Args a) {
    return Value::boolean(a[0].is(Kind::SortedMap) || a[0].is(Kind::SortedSet));
  }, "([coll])", "Returns true if coll is a sorted collection.");
  // Host values are counted only when they are transients; any other object needs the COUNTED flag
  // or one of the listed kinds.
  def_native(ns, "counted?", 1, 1, [](Args a) {
    const Value& c = a[0];
    if (c.is(Kind::Host)) return Value::boolean(as_transient(c) != nullptr);  // arrays and java.util ones are not
    return Value::boolean(c.is_obj() && (c.obj()->has(COUNTED) || c.is(Kind::Vector) || c.is(Kind::List) ||
                                         c.has(MAP) || c.has(SET)));
  }, "([coll])", "Returns true if coll counts itself in constant time.");
  def_native(ns, "reversible?", 1, 1, [](Args a) {
    return Value::boolean(a[0].is(Kind::Vector) || a[0].is(Kind::SortedMap) || a[0].is(Kind::SortedSet));
  }, "([coll])", "Returns true if coll supports rseq.");
  // Example (distinct? 1 2 1): 1 and 2 differ, then the set rejects the second 1, giving false.
  // The first two are inserted again into the set; they differ, so this changes nothing.
  def_native(ns, "distinct?", 1, -1, [](Args a) {
    // Two arguments are only compared; more are hashed into a set, so an endless seq among two is no trouble.
    if (a.size() == 1) return TRUE_V();
    if (equiv(a[0], a[1])) return FALSE_V();
    if (a.size() == 2) return TRUE_V();
    std::unordered_set<Value, ValueHash, ValueEq> seen;
    for (const Value& x : a)
      if (!seen.insert(x).second) return FALSE_V();
    return TRUE_V();
  }, "([x] [x y] [x y & more])", "Returns true if no two of the arguments are equal.");
  // Adjacent pairs are compared, stopping at the first unequal pair; one argument is always true.
  def_native(ns, "=", 1, -1, [](Args a) {
    for (size_t i = 1; i < a.size(); ++i)
      if (!equiv(a[i - 1], a[i])) return FALSE_V();
    return TRUE_V();
  }, "([x] [x y] [x y & more])", "Equality: numbers by category and value, collections by contents.");
  def_native(ns, "not=", 1, -1, [](Args a) {
    for (size_t i = 1; i < a.size(); ++i)
      if (!equiv(a[i - 1], a[i])) return TRUE_V();
    return FALSE_V();
  }, "([x] [x y] [x y & more])", "Same as (not (= obj1 obj2)).");
  def_native(ns, "identical?", 2, 2, [](Args a) { return Value::boolean(a[0].identical(a[1])); }, "([x y])",
             "Tests if the two arguments are the same object.");
  def_native(ns, "compare", 2, 2, [](Args a) { return Value::integer(kelp::compare(a[0], a[1])); }, "([x y])",
             "Negative, zero or positive as x is less than, equal to or greater than y.");
  def_native(ns, "hash", 1, 1, [](Args a) { return Value::integer(kelp::hash(a[0])); }, "([x])",
             "Returns the hash code of x, consistent with =.");
  def_native(ns, "hash-ordered-coll", 1, 1, coll_hash<murmur3::Ordered>, "([coll])", "Returns the hash code, consistent with =, for an external ordered collection implementing Iterable.");
  def_native(ns, "hash-unordered-coll", 1, 1, coll_hash<murmur3::Unordered>, "([coll])", "Returns the hash code, consistent with =, for an external unordered collection implementing Iterable.");
  // Both the basis and the count are cast as int_arg casts them, so a character in either is
  // refused.
  def_native(ns, "mix-collection-hash", 2, 2, [](Args a) {
    int32_t basis = int_arg(a[0]);
    return Value::integer(murmur3::mix_coll_hash(basis, int_arg(a[1])));
  }, "([hash-basis count])", "Mix final collection hash for ordered or unordered collections.");
  // As the JVM's: the seed mixed with y's Java hashCode, not its hasheq.
  def_native(ns, "hash-combine", 2, 2, [](Args a) {
    return Value::integer(murmur3::hash_combine(int_arg(a[0]), java_hash_code(a[1])));
  }, "([x y])", "Mixes the hash of y into the hash x.");
}

}  // namespace

// Defines every native in this file into the given namespace, one group after another.
void install_core_coll(rt::Namespace* core) {
  install_building(core);
  install_constructors(core);
  install_reading(core);
  install_transients(core);
  install_subseq(core);
  install_predicates(core);
}

// nullopt for anything but a vector transient. A vector transient must be live, or live() throws
// IllegalAccessError. Its vec->get(i) result is returned as it stands.
std::optional<const Value*> transient_vector_get(const Value& coll, int64_t i) {
  const Transient* t = as_transient(coll);
  if (!t || t->of_ != Transient::Of::Vector) return std::nullopt;
  return live(coll, "clojure.lang.Indexed").vec->get(i);
}

}  // namespace kelp::lib
