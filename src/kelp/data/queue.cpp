/*
 * Implements the persistent queue over a front list and a rear vector. conj puts an item into the
 * rear vector, or, when the front is nil, makes it a one-item front list. peek and pop work on the
 * front list. When pop spends the front, the rear's items are copied into a new front list and the
 * rear becomes the empty vector. each, seq and hashing visit the front, then the rear, which is
 * the queue's order.
 */
#include "kelp/data/queue.hpp"

#include <vector>

#include "kelp/data/hash.hpp"
#include "kelp/data/list.hpp"
#include "kelp/data/vector.hpp"

namespace kelp {

Queue::Queue(Value front, Value rear, int64_t count, Value meta)
    : Object(Kind::Other, SEQUENTIAL | COUNTED | COLL | META),
      front_(std::move(front)), rear_(std::move(rear)), count_(count), meta_(std::move(meta)) {}

bool Queue::each(FunctionRef<bool(const Value&)> f) const {
  if (!front_.is_nil() && !front_.obj()->each(f)) return false;
  // rear_ is always a vector, never nil, so it is dereferenced without a check.
  return rear_.obj()->each(f);
}

Value Queue::seq() const {
  if (count_ == 0) return NIL;
  // With an empty rear, the front list already holds every item in order, so it is answered as it
  // is, without copying.
  if (rear_.obj()->count() == 0) return front_;
  std::vector<Value> items;
  items.reserve(static_cast<size_t>(count_));
  each([&](const Value& x) {
    items.push_back(x);
    return true;
  });
  return make_list(items);
}

Value Queue::with_meta(const Value& m) const { return Value::adopt(new Queue(front_, rear_, count_, m)); }

int32_t Queue::compute_hash() const {
  murmur3::Ordered h;
  each([&](const Value& x) {
    h.add(kelp::hash(x));
    return true;
  });
  return h.finish();
}

Value Queue::conj(Value x) const {
  // A nil front means the rear is empty too, so the new item starts the front list and the queue
  // stays well-formed.
  if (front_.is_nil()) return Value::adopt(new Queue(make_list({std::move(x)}), rear_, count_ + 1, meta_));
  return Value::adopt(new Queue(front_, vector_conj(rear_, std::move(x)), count_ + 1, meta_));
}

Value Queue::peek() const { return front_.is_nil() ? NIL : front_.as<List>().first(); }

Value Queue::pop() const {
  if (front_.is_nil()) return Value::share(this);
  Value rest = front_.as<List>().next();
  if (!rest.is_nil()) return Value::adopt(new Queue(std::move(rest), rear_, count_ - 1, meta_));
  // The front is spent: the rear's items, oldest first, become the new front.
  std::vector<Value> items;
  rear_.obj()->each([&](const Value& x) {
    items.push_back(x);
    return true;
  });
  // The rear can be empty here (a one-item queue), and then the front goes back to nil.
  Value front = items.empty() ? NIL : make_list(items);
  return Value::adopt(new Queue(std::move(front), empty_vector(), count_ - 1, meta_));
}

Value empty_queue() {
  static const Value EMPTY = [] {
    auto* q = new Queue(NIL, empty_vector(), 0, NIL);
    q->make_immortal();
    return Value::adopt(q);
  }();
  return EMPTY;
}

}  // namespace kelp
