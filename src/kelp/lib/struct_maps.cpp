// Struct maps (create-struct, struct, struct-map, accessor): maps whose first keys a shared definition fixes, kept
// in the definition's order ahead of any other keys, as clojure.lang.PersistentStructMap. A struct map is an
// ordinary map to every other function; only its own keys cannot be removed.
#include <optional>
#include <string>
#include <vector>

#include "kelp/data/coll_impl.hpp"
#include "kelp/data/list.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/lib/def.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/core_vars.hpp"
#include "kelp/rt/host.hpp"
#include "kelp/rt/throwable.hpp"

namespace kelp::lib {
namespace {

using rt::Args;

constexpr const char* DEF_CLASS = "clojure.lang.PersistentStructMap$Def";
constexpr const char* STRUCT_CLASS = "clojure.lang.PersistentStructMap";

[[noreturn]] void cannot_cast(const Value& v, std::string_view to) {
  rt::throw_class_cast("class " + std::string(type_name(v)) + " cannot be cast to class " + std::string(to));
}

// A definition: the keys in order, and each key's slot.
class StructDef final : public Object {
 public:
  StructDef(std::vector<Value> keys, Value slots)
      : Object(Kind::Host, 0), keys_(std::move(keys)), slots_(std::move(slots)) {}
  std::string_view type_name() const override { return DEF_CLASS; }
  const std::vector<Value>& keys() const { return keys_; }
  // The slot of key, or -1 when the definition has no such key.
  int64_t slot(const Value& key) const {
    const Value* i = get(slots_, key);
    return i ? i->as_int() : -1;
  }

 private:
  std::vector<Value> keys_;
  Value slots_;  // key -> index
};

const StructDef* as_def(const Value& v) {
  return v.is(Kind::Host) ? dynamic_cast<const StructDef*>(v.obj()) : nullptr;
}

// The definition a struct function was given; nil and anything else fail as the JVM's do.
const StructDef& need_def(const Value& v) {
  if (v.is_nil()) rt::throw_null_pointer("Cannot read field \"keyslots\" because \"def\" is null");
  const StructDef* d = as_def(v);
  if (!d) cannot_cast(v, DEF_CLASS);
  return *d;
}

class StructMap final : public ExtensionMap {
 public:
  StructMap(Value def, std::vector<Value> vals, Value ext, Value meta)
      : ExtensionMap(Kind::Other, MAP | COUNTED | COLL | META),
        def_(std::move(def)),
        vals_(std::move(vals)),
        ext_(std::move(ext)),
        meta_(std::move(meta)) {}

  const Value& def_value() const { return def_; }
  const StructDef& def() const { return *as_def(def_); }
  const Value& val(size_t i) const { return vals_[i]; }

  std::string_view type_name() const override { return STRUCT_CLASS; }
  int32_t compute_hash() const override { return coll::map_hash(*this); }
  int64_t count() const override {
    return static_cast<int64_t>(vals_.size()) + (ext_.is_nil() ? 0 : ext_.obj()->count());
  }
  bool each_entry(FunctionRef<bool(const Value&, const Value&)> f) const override {
    const std::vector<Value>& keys = def().keys();
    for (size_t i = 0; i < vals_.size(); ++i)
      if (!f(keys[i], vals_[i])) return false;
    return ext_.is_nil() || ext_.obj()->each_entry(f);
  }
  bool each(FunctionRef<bool(const Value&)> f) const override {
    return each_entry([&](const Value& k, const Value& v) { return f(map_entry(k, v)); });
  }
  const Value* lookup(const Value& key) const override {
    int64_t i = def().slot(key);
    if (i >= 0) return &vals_[static_cast<size_t>(i)];
    return ext_.is_nil() ? nullptr : ext_.obj()->lookup(key);
  }
  Value seq() const override {
    std::vector<Value> entries;
    each([&](const Value& e) {
      entries.push_back(e);
      return true;
    });
    return entries.empty() ? Value() : make_list(entries);
  }
  Value meta() const override { return meta_; }
  Value with_meta(const Value& m) const override { return Value::adopt(new StructMap(def_, vals_, ext_, m)); }

  Value assoc(Value key, Value val) const override {
    int64_t i = def().slot(key);
    if (i >= 0) {
      std::vector<Value> vals = vals_;
      vals[static_cast<size_t>(i)] = std::move(val);
      return Value::adopt(new StructMap(def_, std::move(vals), ext_, meta_));
    }
    Value ext = kelp::assoc(ext_.is_nil() ? empty_ext() : ext_, std::move(key), std::move(val));
    return Value::adopt(new StructMap(def_, vals_, std::move(ext), meta_));
  }
  Value dissoc(const Value& key) const override {
    if (def().slot(key) >= 0) rt::throw_error("java.lang.RuntimeException", "Can't remove struct key");
    if (ext_.is_nil() || !ext_.obj()->lookup(key)) return Value::share(this);
    Value ext = kelp::dissoc(ext_, key);
    return Value::adopt(new StructMap(def_, vals_, ext.obj()->count() ? ext : Value(), meta_));
  }
  // The definition's keys, each nil.
  Value empty() const override {
    return Value::adopt(new StructMap(def_, std::vector<Value>(vals_.size()), Value(), Value()));
  }

  // The keys beyond the definition's sit in a hash map, so they come out in hash order as on the JVM.
  static Value empty_ext() {
    static const Value empty = [] {
      TransientMap t;  // past the array stage once it has held more keys than an array map takes
      for (int64_t i = 0; i <= ARRAY_MAP_MAX; ++i) t.assoc(Value::integer(i), Value());
      for (int64_t i = 0; i <= ARRAY_MAP_MAX; ++i) t.dissoc(Value::integer(i));
      return t.persistent();
    }();
    return empty;
  }

 private:
  Value def_;
  std::vector<Value> vals_;
  Value ext_;  // nil or a map
  Value meta_;
};

const StructMap* as_struct(const Value& v) {
  return v.is(Kind::Other) ? dynamic_cast<const StructMap*>(v.obj()) : nullptr;
}

Value create_struct(Args a) {
  if (a.empty()) rt::throw_illegal_argument("Must supply keys");
  std::vector<Value> slots;
  for (size_t i = 0; i < a.size(); ++i) {
    slots.push_back(a[i]);
    slots.push_back(Value::integer(static_cast<int64_t>(i)));
  }
  Value dup;
  std::optional<Value> m = make_map_checked(slots, &dup);
  if (!m) rt::throw_illegal_argument("Duplicate key: " + pr_str(dup));
  return Value::adopt(new StructDef(std::vector<Value>(a.begin(), a.end()), *m));
}

Value make_struct(const Value& def_value, std::vector<Value> vals, Value ext) {
  vals.resize(need_def(def_value).keys().size());
  return Value::adopt(new StructMap(def_value, std::move(vals), std::move(ext), Value()));
}

// (struct s & vals): the values of the definition's keys in order; keys without one are nil.
Value struct_fn(Args a) {
  const StructDef& d = need_def(a[0]);
  if (a.size() - 1 > d.keys().size()) rt::throw_illegal_argument("Too many arguments to struct constructor");
  return make_struct(a[0], std::vector<Value>(a.begin() + 1, a.end()), Value());
}

// (struct-map s & inits): key and value pairs; keys beyond the definition's are kept too.
Value struct_map_fn(Args a) {
  need_def(a[0]);
  Value m = make_struct(a[0], {}, Value());
  for (size_t i = 1; i < a.size(); i += 2) {
    if (i + 1 >= a.size()) rt::throw_illegal_argument("No value supplied for key: " + pr_str(a[i]));
    m = as_struct(m)->assoc(a[i], a[i + 1]);
  }
  return m;
}

// (accessor s key): a function of one struct map of s answering its value for key, quicker than a lookup.
Value accessor_fn(Args a) {
  const StructDef& d = need_def(a[0]);
  int64_t i = d.slot(a[1]);
  if (i < 0) rt::throw_illegal_argument("Not a key of struct");
  Value def = a[0];
  return rt::make_native("clojure.lang.PersistentStructMap/1", 1, 1, [def, i](Args b) -> Value {
    if (b[0].is_nil()) rt::throw_null_pointer("Cannot read field \"def\" because \"m\" is null");
    const StructMap* s = as_struct(b[0]);
    if (!s) cannot_cast(b[0], STRUCT_CLASS);
    if (!s->def_value().identical(def)) rt::throw_error("java.lang.RuntimeException", "Accessor/struct mismatch");
    return s->val(static_cast<size_t>(i));
  });
}

}  // namespace

void install_struct_maps() {
  rt::host::add_class({DEF_CLASS, "java.lang.Object", nullptr, nullptr, nullptr, nullptr, nullptr});
  rt::host::add_class({STRUCT_CLASS, "java.lang.Object", nullptr, nullptr, nullptr, nullptr, nullptr});
  rt::Namespace* core = rt::core_vars().core;
  defn(core, "create-struct", 0, -1, create_struct,
       {"([& keys])", "Returns a structure basis object."});
  defn(core, "struct", 1, -1, struct_fn,
       {"([s & vals])", "Returns a new structmap instance with the keys of the structure-basis. vals must be supplied "
                        "for basis keys in order - where values are not supplied they will default to nil."});
  defn(core, "struct-map", 1, -1, struct_map_fn,
       {"([s & inits])", "Returns a new structmap instance with the keys of the structure-basis. keyvals may contain "
                         "all, some or none of the basis keys - where values are not supplied they will default to "
                         "nil. keyvals can also contain keys not in the basis."});
  defn(core, "accessor", 2, 2, accessor_fn,
       {"([s key])", "Returns a fn that, given an instance of a structmap with the basis, returns the value at the "
                     "key. The key must be in the basis. The returned function should be (slightly) more efficient "
                     "than using get, but such use of accessors should be limited to known performance-critical "
                     "areas."});
}

}  // namespace kelp::lib
