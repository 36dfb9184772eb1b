#include "kelp/data/seq.hpp"

#include <string>

#include "kelp/data/error.hpp"
#include "kelp/data/hash.hpp"

namespace kelp {

namespace {

const SeqObject& as_seq(const Value& s) {
  if (!s.has(SEQ)) {
    throw ValueError("java.lang.ClassCastException",
                     std::string(type_name(s)) + " cannot be cast to clojure.lang.ISeq");
  }
  return s.as<SeqObject>();
}

// A seq of a kind that keeps no metadata of its own (a vector's, a map's, a set's...), given some: the same
// elements under the same class name, answering the metadata.
class MetaSeq final : public SeqObject {
 public:
  MetaSeq(Value inner, Value meta)
      : SeqObject(Kind::Seq, META | (inner.has(COUNTED) ? COUNTED : 0)),
        inner_(std::move(inner)),
        meta_(std::move(meta)) {}
  Value first() const override { return inner().first(); }
  Value next() const override { return inner().next(); }
  int64_t count() const override { return inner().count(); }
  bool each(FunctionRef<bool(const Value&)> f) const override { return inner().each(f); }
  Value meta() const override { return meta_; }
  Value with_meta(const Value& m) const override { return Value::adopt(new MetaSeq(inner_, m)); }
  std::string_view type_name() const override { return inner().type_name(); }

 private:
  const SeqObject& inner() const { return inner_.as<SeqObject>(); }
  Value inner_;
  Value meta_;
};

}  // namespace

Value seq_with_meta(const Value& s, const Value& meta) { return Value::adopt(new MetaSeq(s, meta)); }

bool SeqObject::each(FunctionRef<bool(const Value&)> f) const {
  if (!f(first())) return false;
  // Only the current cell is held, so a long sequence is walked in constant space.
  for (Value s = next(); !s.is_nil();) {
    const SeqObject& cell = as_seq(s);
    if (!f(cell.first())) return false;
    Value rest = cell.next();
    s = std::move(rest);
  }
  return true;
}

int64_t SeqObject::count() const {
  int64_t n = 0;
  each([&](const Value&) { ++n; return true; });
  return n;
}

int32_t SeqObject::compute_hash() const {
  murmur3::Ordered h;
  each([&](const Value& x) { h.add(kelp::hash(x)); return true; });
  return h.finish();
}

Value SeqObject::seq() const { return Value::share(this); }

Value first(const Value& coll) {
  if (coll.is_nil()) return NIL;
  if (coll.has(SEQ)) return coll.as<SeqObject>().first();
  Value s = seq(coll);
  return s.is_nil() ? NIL : as_seq(s).first();
}

Value next(const Value& coll) {
  if (coll.is_nil()) return NIL;
  if (coll.has(SEQ)) return coll.as<SeqObject>().next();
  Value s = seq(coll);
  return s.is_nil() ? NIL : as_seq(s).next();
}

}  // namespace kelp
