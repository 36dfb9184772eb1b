// Persistent first-in-first-out queues (clojure.lang.PersistentQueue): conj adds at the rear, peek and pop work at
// the front. The front is a list and the rear a vector; when pop empties the front, the rear becomes the front.
#pragma once

#include "kelp/data/value.hpp"

namespace kelp {

class Queue final : public Object {
 public:
  // front: nil or a non-empty list; rear: a vector, empty whenever front is nil.
  Queue(Value front, Value rear, int64_t count, Value meta);
  int64_t count() const override { return count_; }
  bool each(FunctionRef<bool(const Value&)> f) const override;
  Value seq() const override;
  Value meta() const override { return meta_; }
  Value with_meta(const Value& m) const override;
  int32_t compute_hash() const override;
  std::string_view type_name() const override { return "clojure.lang.PersistentQueue"; }

  Value conj(Value x) const;
  Value peek() const;
  // Without the front item; the empty queue pops to itself.
  Value pop() const;

 private:
  Value front_, rear_;
  int64_t count_;
  Value meta_;
};

// clojure.lang.PersistentQueue/EMPTY.
Value empty_queue();
inline bool is_queue(const Value& v) { return v.is(Kind::Other) && dynamic_cast<const Queue*>(v.obj()); }

}  // namespace kelp
