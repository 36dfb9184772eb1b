/*
 * Implements persistent maps in two forms: an ArrayMap that stores up to ARRAY_MAP_MAX entries
 * inline after the object and scans them in insertion order, and a HashMap that keeps non-nil keys
 * in a reference-counted hamt trie, with a nil key held beside it. The free functions assoc,
 * dissoc, get, contains and keys dispatch on the object's Kind, and also reach sorted maps,
 * vectors and extension maps. An array map that would gain a ninth key becomes a hash map through
 * HashBuilder. HashBuilder also drives make_map, the handed-over assoc and TransientMap. Seqs over
 * either map hold the map itself, so its entries or trie stay alive while they walk.
 */
#include "kelp/data/map.hpp"

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "kelp/data/coll_impl.hpp"
#include "kelp/data/error.hpp"
#include "kelp/data/hamt.hpp"
#include "kelp/data/list.hpp"
#include "kelp/data/seq.hpp"
#include "kelp/data/vector.hpp"

namespace kelp {

namespace coll {
// Throws a ValueError carrying the JVM exception class name, with a message such as "X cannot be
// cast to clojure.lang.Associative", where X is the value's type name.
void cannot_cast(const Value& v, const char* java_interface) {
  throw ValueError("java.lang.ClassCastException",
                   std::string(type_name(v)) + " cannot be cast to " + java_interface);
}
}  // namespace coll

namespace {

using hamt::KV;
using MapNode = hamt::Node<KV>;

// --- Array maps: up to eight entries in insertion order, stored right after the object.

class ArrayMap final : public Object {
 public:
  // A map of n entries, each to be constructed by the caller in entries().
  static ArrayMap* create(int n, Value meta) {
    // One block holds the object and its entries; for n = 3 it is sizeof(ArrayMap) + 3 *
    // sizeof(KV) bytes. The KV slots are raw memory until the caller constructs them.
    void* p = ::operator new(sizeof(ArrayMap) + n * sizeof(KV));
    return ::new (p) ArrayMap(n, std::move(meta));
  }
  static ArrayMap* create(const KV* kvs, int n, Value meta) {
    ArrayMap* m = create(n, std::move(meta));
    // Copy-constructs each entry into its slot, so the new map holds its own references to the
    // keys and values.
    for (int i = 0; i < n; ++i) new (m->entries() + i) KV(kvs[i]);
    return m;
  }
  // Deleting an ArrayMap frees the whole block from create, trailing entries included, with the
  // matching global operator delete.
  static void operator delete(void* p) { ::operator delete(p); }
  ~ArrayMap() override {
    // Only the n_ constructed entries are destroyed; the block itself is released by operator
    // delete.
    for (int i = 0; i < n_; ++i) entries()[i].~KV();
  }

  // Entries begin right after the object, sizeof(ArrayMap) bytes in; the static_assert below keeps
  // that address aligned for KV.
  KV* entries() { return reinterpret_cast<KV*>(this + 1); }
  const KV* entries() const { return reinterpret_cast<const KV*>(this + 1); }
  int size() const { return n_; }
  // Linear search with key_equiv over at most eight entries; -1 when the key is absent.
  int index_of(const Value& key) const {
    for (int i = 0; i < n_; ++i)
      if (hamt::key_equiv(entries()[i].key, key)) return i;
    return -1;
  }

  int64_t count() const override { return n_; }
  // Visits entries in insertion order, wrapped as map entries; stops and answers false as soon as
  // f answers false.
  bool each(FunctionRef<bool(const Value&)> f) const override {
    for (int i = 0; i < n_; ++i)
      if (!f(map_entry(entries()[i].key, entries()[i].val))) return false;
    return true;
  }
  bool each_entry(FunctionRef<bool(const Value&, const Value&)> f) const override {
    for (int i = 0; i < n_; ++i)
      if (!f(entries()[i].key, entries()[i].val)) return false;
    return true;
  }
  const Value* lookup(const Value& key) const override {
    int i = index_of(key);
    return i < 0 ? nullptr : &entries()[i].val;
  }
  Value seq() const override;
  Value meta() const override { return meta_; }
  // Copies every entry into a new block, because the entries live inside the object and cannot be
  // shared with the new map.
  Value with_meta(const Value& m) const override { return Value::adopt(create(entries(), n_, m)); }
  int32_t compute_hash() const override { return coll::map_hash(*this); }
  std::string_view type_name() const override { return "clojure.lang.PersistentArrayMap"; }

 private:
  ArrayMap(int n, Value meta) : Object(Kind::ArrayMap, MAP | COUNTED | COLL | META), n_(n), meta_(std::move(meta)) {}
  int n_;
  Value meta_;
};
static_assert(sizeof(ArrayMap) % alignof(KV) == 0);

// Walks an array map by index; holding the map Value keeps the inline entries alive for as long as
// the seq is alive.
class ArrayMapSeq final : public SeqObject {
 public:
  ArrayMapSeq(Value map, int i) : SeqObject(Kind::Seq, COUNTED), map_(std::move(map)), i_(i) {}
  Value first() const override { return map_entry(entry().key, entry().val); }
  // Past the last index the seq ends in NIL. For a 3-entry map, the seq at index 2 has no next.
  Value next() const override { return i_ + 1 < map().size() ? Value::adopt(new ArrayMapSeq(map_, i_ + 1)) : NIL; }
  // Counts the remaining entries. For a 3-entry map, the seq at index 1 counts 2.
  int64_t count() const override { return map().size() - i_; }
  std::string_view type_name() const override { return "clojure.lang.PersistentArrayMap$Seq"; }

 private:
  const ArrayMap& map() const { return map_.as<ArrayMap>(); }
  const KV& entry() const { return map().entries()[i_]; }
  Value map_;
  int i_;
};

// An empty map has no seq, so this answers NIL rather than an empty seq object.
Value ArrayMap::seq() const { return n_ == 0 ? NIL : Value::adopt(new ArrayMapSeq(Value::share(this), 0)); }

// --- Hash maps: a trie of the entries whose key is not nil; a nil key is kept apart and comes first.

class HashMap final : public Object {
 public:
  // Adopts root.
  HashMap(int64_t count, MapNode* root, bool has_null, Value null_val, Value meta)
      : Object(Kind::HashMap, MAP | COUNTED | COLL | META),
        count_(count),
        root_(root),
        has_null_(has_null),
        null_val_(std::move(null_val)),
        meta_(std::move(meta)) {}
  // The constructor adopted one reference to root, and that reference is released here.
  ~HashMap() override { hamt::release(root_); }

  int64_t count() const override { return count_; }
  bool each(FunctionRef<bool(const Value&)> f) const override {
    return each_entry([&](const Value& k, const Value& v) { return f(map_entry(k, v)); });
  }
  bool each_entry(FunctionRef<bool(const Value&, const Value&)> f) const override {
    // The nil entry, when present, is visited before any trie entry. This matches the order of
    // HashMap::seq.
    if (has_null_ && !f(NIL, null_val_)) return false;
    // A null root means the trie is empty, so only the nil entry, if any, was visited.
    return !root_ || hamt::each(root_, [&](const KV& e) { return f(e.key, e.val); });
  }
  const Value* lookup(const Value& key) const override {
    if (key.is_nil()) return has_null_ ? &null_val_ : nullptr;
    const KV* e = hamt::find(root_, hamt::key_hash(key), key);
    return e ? &e->val : nullptr;
  }
  Value seq() const override;
  Value meta() const override { return meta_; }
  Value with_meta(const Value& m) const override {
    // The new map shares the same trie, so it needs its own reference before it adopts root.
    hamt::retain(root_);
    return Value::adopt(new HashMap(count_, root_, has_null_, null_val_, m));
  }
  int32_t compute_hash() const override { return coll::map_hash(*this); }
  std::string_view type_name() const override { return "clojure.lang.PersistentHashMap"; }

  int64_t count_;
  MapNode* root_;
  bool has_null_;
  Value null_val_;
  Value meta_;
};

// Walks a hash map; when at_null_ is set, this element is the nil entry and the cursor still rests
// on the first trie entry.
class HashMapSeq final : public SeqObject {
 public:
  HashMapSeq(Value map, bool at_null, hamt::Cursor<KV> cursor)
      : SeqObject(Kind::Seq, 0), map_(std::move(map)), at_null_(at_null), cursor_(cursor) {}
  Value first() const override {
    if (at_null_) return map_entry(NIL, map_.as<HashMap>().null_val_);
    return map_entry(cursor_.current()->key, cursor_.current()->val);
  }
  Value next() const override {
    hamt::Cursor<KV> c = cursor_;
    // After the nil entry, the cursor is already on the first trie entry, so it advances only from
    // a trie element.
    if (!at_null_) c.advance();
    return c.current() ? Value::adopt(new HashMapSeq(map_, false, c)) : NIL;
  }
  std::string_view type_name() const override { return "clojure.lang.PersistentHashMap$NodeSeq"; }

 private:
  Value map_;  // keeps the trie the cursor walks alive
  bool at_null_;
  hamt::Cursor<KV> cursor_;
};

Value HashMap::seq() const {
  hamt::Cursor<KV> c(root_);
  // With no nil entry and no trie entry, the map is empty and has no seq.
  if (!has_null_ && !c.current()) return NIL;
  return Value::adopt(new HashMapSeq(Value::share(this), has_null_, c));
}

// A trie of one entry.
MapNode* single(uint32_t h, KV&& e) {
  // Makes a node holding one entry, placed at the bit that the hash selects at level 0.
  MapNode* n = hamt::alloc<KV>(false, hamt::bitpos(h, 0), 0, 1, 0);
  new (n->entries()) KV(std::move(e));
  return n;
}

Value hash_assoc(const HashMap& m, Value key, Value val) {
  if (key.is_nil()) {
    // Assoc of the very value already held under nil returns the same map, so nothing is
    // allocated.
    if (m.has_null_ && m.null_val_.identical(val)) return Value::share(&m);
    hamt::retain(m.root_);
    // The trie is shared with the old map. The count grows only when nil was not yet a key.
    return Value::adopt(new HashMap(m.count_ + (m.has_null_ ? 0 : 1), m.root_, true, std::move(val), m.meta_));
  }
  uint32_t h = hamt::key_hash(key);
  KV e{std::move(key), std::move(val)};
  bool added = false;
  MapNode* root;
  if (m.root_) {
    // The edit flag is false here, whereas HashBuilder passes hamt::exclusive; the old map's trie
    // is left as it was.
    root = hamt::assoc(m.root_, 0, h, e, false, added);
    // An unchanged root means nothing changed, so the same map is returned.
    if (root == m.root_) return Value::share(&m);
  } else {
    root = single(h, std::move(e));
    added = true;
  }
  return Value::adopt(new HashMap(m.count_ + (added ? 1 : 0), root, m.has_null_, m.null_val_, m.meta_));
}

Value hash_dissoc(const HashMap& m, const Value& key) {
  if (key.is_nil()) {
    // Removing an absent nil key returns the same map.
    if (!m.has_null_) return Value::share(&m);
    hamt::retain(m.root_);
    return Value::adopt(new HashMap(m.count_ - 1, m.root_, false, NIL, m.meta_));
  }
  if (!m.root_) return Value::share(&m);
  bool removed = false;
  MapNode* root = hamt::without(m.root_, 0, hamt::key_hash(key), key, false, removed);
  // The key was absent, so the map is returned unchanged.
  if (!removed) return Value::share(&m);
  return Value::adopt(new HashMap(m.count_ - 1, root, m.has_null_, m.null_val_, m.meta_));
}

// Builds a hash map in place: the trie nodes it alone holds are edited rather than copied.
struct HashBuilder {
  MapNode* root = nullptr;
  int64_t count = 0;
  bool has_null = false;
  Value null_val;

  HashBuilder() = default;
  // Starts from an existing map. The retain gives the builder its own reference to the shared
  // trie.
  explicit HashBuilder(const HashMap& m) : root(m.root_), count(m.count_), has_null(m.has_null_), null_val(m.null_val_) {
    hamt::retain(root);
  }
  HashBuilder(const HashBuilder&) = delete;
  HashBuilder& operator=(const HashBuilder&) = delete;
  ~HashBuilder() { hamt::release(root); }

  // Answers whether the key is new.
  bool assoc(Value key, Value val) {
    if (key.is_nil()) {
      // A nil key replaces any earlier nil value, and the count rises only the first time.
      bool added = !has_null;
      has_null = true;
      null_val = std::move(val);
      count += added ? 1 : 0;
      return added;
    }
    uint32_t h = hamt::key_hash(key);
    KV e{std::move(key), std::move(val)};
    bool added = false;
    if (!root) {
      root = single(h, std::move(e));
      added = true;
    } else {
      // When assoc hands back a different root, the builder drops its reference to the old root
      // and keeps the new one.
      MapNode* r = hamt::assoc(root, 0, h, e, hamt::exclusive(true, root), added);
      if (r != root) {
        hamt::release(root);
        root = r;
      }
    }
    count += added ? 1 : 0;
    return added;
  }
  void dissoc(const Value& key) {
    if (key.is_nil()) {
      // The count falls only when a nil entry was present.
      if (has_null) --count;
      has_null = false;
      null_val = NIL;
      return;
    }
    if (!root) return;
    bool removed = false;
    // Same root exchange as in assoc: a new root replaces the old one, and the old root's
    // reference is released.
    MapNode* r = hamt::without(root, 0, hamt::key_hash(key), key, hamt::exclusive(true, root), removed);
    if (r != root) {
      hamt::release(root);
      root = r;
    }
    count -= removed ? 1 : 0;
  }
  const Value* get(const Value& key) const {
    if (key.is_nil()) return has_null ? &null_val : nullptr;
    const KV* e = hamt::find(root, hamt::key_hash(key), key);
    return e ? &e->val : nullptr;
  }
  Value persistent(Value meta = NIL) {
    MapNode* r = root;
    // Nulling root passes its reference to the new map, so the destructor has nothing left to
    // release. The other fields keep their values.
    root = nullptr;
    return Value::adopt(new HashMap(count, r, has_null, std::move(null_val), std::move(meta)));
  }
};

// --- Array map operations

Value array_map_of(const std::vector<KV>& kvs, const Value& meta) {
  // An empty map without meta is the shared empty_map singleton rather than a fresh object.
  if (kvs.empty() && meta.is_nil()) return empty_map();
  return Value::adopt(ArrayMap::create(kvs.data(), static_cast<int>(kvs.size()), meta));
}

Value array_assoc(const ArrayMap& m, Value key, Value val) {
  int i = m.index_of(key);
  int n = m.size();
  if (i >= 0) {
    // Re-assoc of the identical value returns the same map.
    if (m.entries()[i].val.identical(val)) return Value::share(&m);
    // The key exists, so the whole map is copied and the one value is overwritten at the same
    // position.
    ArrayMap* out = ArrayMap::create(m.entries(), n, m.meta());
    out->entries()[i].val = std::move(val);
    return Value::adopt(out);
  }
  // Room remains below eight, so the new key is appended last. This keeps insertion order.
  if (n < ARRAY_MAP_MAX) {
    ArrayMap* out = ArrayMap::create(n + 1, m.meta());
    for (int j = 0; j < n; ++j) new (out->entries() + j) KV(m.entries()[j]);
    new (out->entries() + n) KV{std::move(key), std::move(val)};
    return Value::adopt(out);
  }
  // A ninth key: the entries move to a hash map, in order, then the new one.
  HashBuilder b;
  // The eight old entries are added in order and then the ninth, giving a 9-entry hash map that
  // carries the meta.
  for (int j = 0; j < n; ++j) b.assoc(m.entries()[j].key, m.entries()[j].val);
  b.assoc(std::move(key), std::move(val));
  return b.persistent(m.meta());
}

Value array_dissoc(const ArrayMap& m, const Value& key) {
  int i = m.index_of(key);
  // An absent key leaves the map unchanged.
  if (i < 0) return Value::share(&m);
  std::vector<KV> rest;
  rest.reserve(m.size() - 1);
  for (int j = 0; j < m.size(); ++j)
    if (j != i) rest.push_back(m.entries()[j]);
  // The remaining entries keep their order. Removing the only entry of a map without meta gives
  // the empty_map singleton.
  return array_map_of(rest, m.meta());
}

// Entries as if assoc'ed in order, for the small maps: the first position of a key, its last value.
bool add_small(std::vector<KV>& kvs, const Value& key, const Value& val) {
  for (KV& e : kvs) {
    if (hamt::key_equiv(e.key, key)) {
      e.val = val;
      return false;
    }
  }
  // A new key goes at the end, and the result is true. A repeated key returns false after its
  // value has been overwritten in place.
  kvs.push_back(KV{key, val});
  return true;
}

void check_pairs(std::span<const Value> kvs) {
  // An odd count means the last key has no value. With 3 values, the message names the type of
  // kvs[2].
  if (kvs.size() % 2 != 0) {
    throw ValueError("java.lang.IllegalArgumentException", "No value supplied for key: " +
                                                               std::string(type_name(kvs.back())) + ".");
  }
}

}  // namespace

Value empty_map() {
  // Built once on first use, as a function-local static. Marking it immortal keeps reference
  // counting from ever freeing it.
  static const Value empty = [] {
    ArrayMap* m = ArrayMap::create(0, NIL);
    m->make_immortal();
    return Value::adopt(m);
  }();
  return empty;
}

Value map_entry(Value k, Value v) { return make_map_entry(std::move(k), std::move(v)); }

bool is_map(const Value& v) { return v.has(MAP); }

Value assoc(const Value& map, Value key, Value val) {
  // Assoc on nil starts from the empty array map, so the result is a 1-entry array map.
  if (map.is_nil()) return array_assoc(empty_map().as<ArrayMap>(), std::move(key), std::move(val));
  switch (map.is_obj() ? map.obj()->kind() : Kind::Other) {
    case Kind::ArrayMap: return array_assoc(map.as<ArrayMap>(), std::move(key), std::move(val));
    case Kind::HashMap: return hash_assoc(map.as<HashMap>(), std::move(key), std::move(val));
    case Kind::SortedMap: return coll::sorted_assoc(map, std::move(key), std::move(val));
    case Kind::Vector:
      // Vectors take only integer keys, which are used as indices.
      if (!key.is_int()) throw ValueError("java.lang.IllegalArgumentException", "Key must be integer.");
      return vector_assoc(map, key.as_int(), std::move(val));
    case Kind::Other:
      if (const ExtensionMap* x = as_extension_map(map)) return x->assoc(std::move(key), std::move(val));
      // cannot_cast throws, so this case never reaches default.
      coll::cannot_cast(map, "clojure.lang.Associative");
    default: coll::cannot_cast(map, "clojure.lang.Associative");
  }
}

Value assoc(Value&& handed_over, Value key, Value val) {
  // Only a hash map whose single reference is this one, with a non-nil key, can be edited in
  // place. Every other case goes through the ordinary assoc.
  if (!handed_over.is(Kind::HashMap) || handed_over.obj()->ref_count() != 1 || key.is_nil())
    return assoc(static_cast<const Value&>(handed_over), std::move(key), std::move(val));
  // Take the caller's handle, so it is left nil rather than pointing at the map emptied below.
  Value map = std::move(handed_over);
  // Nobody else can reach this map or the trie nodes only it holds: take its trie and edit it in place.
  std::atomic_thread_fence(std::memory_order_acquire);  // pairs with the release of the last other holder
  auto& m = const_cast<HashMap&>(map.as<HashMap>());
  HashBuilder b;
  // Taking the root and nulling it in the map means the map's destructor releases nothing. Its
  // trie now belongs to the builder.
  b.root = std::exchange(m.root_, nullptr);
  b.count = m.count_;
  b.has_null = m.has_null_;
  b.null_val = m.null_val_;
  b.assoc(std::move(key), std::move(val));
  // The result keeps the old map's meta. The emptied old map is released when `map` goes out of
  // scope.
  return b.persistent(m.meta_);
}

Value dissoc(const Value& map, const Value& key) {
  // Dissoc on nil answers nil.
  if (map.is_nil()) return NIL;
  switch (map.is_obj() ? map.obj()->kind() : Kind::Other) {
    case Kind::ArrayMap: return array_dissoc(map.as<ArrayMap>(), key);
    case Kind::HashMap: return hash_dissoc(map.as<HashMap>(), key);
    case Kind::SortedMap: return coll::sorted_dissoc(map, key);
    case Kind::Other:
      if (const ExtensionMap* x = as_extension_map(map)) return x->dissoc(key);
      coll::cannot_cast(map, "clojure.lang.IPersistentMap");
    default: coll::cannot_cast(map, "clojure.lang.IPersistentMap");
  }
}

const Value* get(const Value& map, const Value& key) {
  // Immediate values answer nullptr for any key.
  if (!map.is_obj()) return nullptr;
  // Sets answer through the same lookup, so get on a set finds a member.
  if (map.has(MAP) || map.has(SET)) return map.obj()->lookup(key);
  if (map.is(Kind::Vector) && key.is_int()) return vector_get(map, key.as_int());
  return nullptr;
}

bool contains(const Value& map_or_set, const Value& key) {
  if (map_or_set.is_nil()) return false;
  if (map_or_set.has(MAP) || map_or_set.has(SET)) return map_or_set.obj()->lookup(key) != nullptr;
  // A vector contains only integer indices that vector_get finds; any other key answers false.
  if (map_or_set.is(Kind::Vector)) return key.is_int() && vector_get(map_or_set, key.as_int()) != nullptr;
  // Any type other than nil, maps, sets and vectors is an error rather than false.
  throw ValueError("java.lang.IllegalArgumentException",
                   "contains? not supported on type: " + std::string(type_name(map_or_set)));
}

Value keys(const Value& map) {
  if (map.is_nil()) return NIL;
  if (!map.has(MAP)) coll::cannot_cast(map, "java.util.Map$Entry");
  std::vector<Value> ks;
  ks.reserve(static_cast<size_t>(map.obj()->count()));
  // Keys come in each_entry order, so a hash map's nil key comes first.
  map.obj()->each_entry([&](const Value& k, const Value&) { ks.push_back(k); return true; });
  // A map with no keys answers NIL, not an empty list.
  return ks.empty() ? NIL : make_list(ks);
}

Value make_map(std::span<const Value> kvs) {
  check_pairs(kvs);
  // Compares pair counts, not value counts: 16 values make 8 pairs, which take the array path.
  if (kvs.size() / 2 <= static_cast<size_t>(ARRAY_MAP_MAX)) {
    KV small[ARRAY_MAP_MAX];  // no heap for the entries being gathered: small maps are made all the time
    int n = 0;
    for (size_t i = 0; i < kvs.size(); i += 2) {
      int j = 0;
      while (j < n && !hamt::key_equiv(small[j].key, kvs[i])) ++j;
      if (j < n) small[j].val = kvs[i + 1];
      else small[n++] = KV{kvs[i], kvs[i + 1]};
    }
    // Zero pairs give the shared empty map.
    if (n == 0) return empty_map();
    return Value::adopt(ArrayMap::create(small, n, NIL));
  }
  HashBuilder b;
  // Later values of a repeated key overwrite earlier ones inside the builder.
  for (size_t i = 0; i < kvs.size(); i += 2) b.assoc(kvs[i], kvs[i + 1]);
  return b.persistent();
}

Value make_map(std::initializer_list<Value> kvs) { return make_map(std::span(kvs.begin(), kvs.size())); }

std::optional<Value> make_map_checked(std::span<const Value> kvs, Value* dup) {
  check_pairs(kvs);
  // dup may be null; in either case the result is no map.
  auto duplicate = [&](const Value& key) {
    if (dup) *dup = key;
    return std::nullopt;
  };
  if (kvs.size() / 2 <= static_cast<size_t>(ARRAY_MAP_MAX)) {
    std::vector<KV> small;
    for (size_t i = 0; i < kvs.size(); i += 2)
      if (!add_small(small, kvs[i], kvs[i + 1])) return duplicate(kvs[i]);
    return array_map_of(small, NIL);
  }
  HashBuilder b;
  for (size_t i = 0; i < kvs.size(); i += 2)
    if (!b.assoc(kvs[i], kvs[i + 1])) return duplicate(kvs[i]);
  return b.persistent();
}

// --- Transient maps: insertion-ordered up to eight entries, as Clojure's transient array map, then a trie.

struct TransientMap::Impl {
  bool hashed = false;
  std::vector<KV> small;
  HashBuilder big;
};

using coll::live;

TransientMap::TransientMap() : impl_(std::make_unique<Impl>()) {}

// A hash map's trie is shared, with a retain for the builder's reference. An array map's entries
// are copied. Nil starts empty, and any other value throws.
TransientMap::TransientMap(const Value& map) : impl_(std::make_unique<Impl>()) {
  if (map.is(Kind::HashMap)) {
    const auto& m = map.as<HashMap>();
    impl_->hashed = true;
    hamt::retain(m.root_);
    impl_->big.root = m.root_;
    impl_->big.count = m.count_;
    impl_->big.has_null = m.has_null_;
    impl_->big.null_val = m.null_val_;
  } else if (map.is(Kind::ArrayMap)) {
    const auto& m = map.as<ArrayMap>();
    impl_->small.assign(m.entries(), m.entries() + m.size());
  } else if (!map.is_nil()) {
    coll::cannot_cast(map, "clojure.lang.IEditableCollection");
  }
}

TransientMap::~TransientMap() = default;
TransientMap::TransientMap(TransientMap&&) noexcept = default;
TransientMap& TransientMap::operator=(TransientMap&&) noexcept = default;

void TransientMap::assoc(Value key, Value val) {
  Impl& t = live(impl_);
  if (t.hashed) {
    t.big.assoc(std::move(key), std::move(val));
    return;
  }
  // An existing key keeps its position and takes the new value.
  for (KV& e : t.small) {
    if (hamt::key_equiv(e.key, key)) {
      e.val = std::move(val);
      return;
    }
  }
  if (t.small.size() < static_cast<size_t>(ARRAY_MAP_MAX)) {
    t.small.push_back(KV{std::move(key), std::move(val)});
    return;
  }
  // The ninth distinct key moves the eight held entries into the trie in order, then adds the new
  // one.
  for (KV& e : t.small) t.big.assoc(std::move(e.key), std::move(e.val));
  t.small.clear();
  t.hashed = true;
  t.big.assoc(std::move(key), std::move(val));
}

void TransientMap::dissoc(const Value& key) {
  Impl& t = live(impl_);
  if (t.hashed) {
    t.big.dissoc(key);
    return;
  }
  for (size_t i = 0; i < t.small.size(); ++i) {
    if (hamt::key_equiv(t.small[i].key, key)) {
      // Erasing from the vector keeps the order of the remaining entries.
      t.small.erase(t.small.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

const Value* TransientMap::get(const Value& key) const {
  const Impl& t = live(impl_);
  if (t.hashed) return t.big.get(key);
  for (const KV& e : t.small)
    if (hamt::key_equiv(e.key, key)) return &e.val;
  return nullptr;
}

int64_t TransientMap::count() const {
  const Impl& t = live(impl_);
  return t.hashed ? t.big.count : static_cast<int64_t>(t.small.size());
}

Value TransientMap::persistent() {
  Impl& t = live(impl_);
  Value out = t.hashed ? t.big.persistent() : array_map_of(t.small, NIL);
  // Releases the implementation, so the transient holds nothing once its map has been handed out.
  impl_.reset();
  return out;
}

}  // namespace kelp
