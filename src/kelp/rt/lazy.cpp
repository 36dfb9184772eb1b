/*
 * Implements lazy seqs, cons cells and the runtime's free seq functions. A LazySeq keeps its thunk
 * until body_value has run it, then caches the body's answer; realize unwraps any chain of lazy
 * answers in a loop and stores the final seq in seq_, and first, next, seq and each all go through
 * realize. Both steps hold the seq's recursive mutex, so one thread realises it while others wait.
 * Cons pairs a first value with an unforced rest, and rest, cons and is_seqable dispatch on these
 * two classes before falling back to kelp's own seq helpers.
 */
#include "kelp/rt/lazy.hpp"

#include "kelp/data/list.hpp"
#include "kelp/data/string.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/rt/thread.hpp"
#include "kelp/rt/throwable.hpp"
#include "kelp/rt/types.hpp"

namespace kelp::rt {

namespace {
constexpr uint32_t LAZY_TRAITS = META;
}

LazySeq::LazySeq(Value thunk, Value meta)
    : SeqObject(Kind::Seq, LAZY_TRAITS), thunk_(std::move(thunk)), meta_(std::move(meta)) {}

Value LazySeq::body_value() const {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  // Once realised, seq_ holds the final unwrapped seq, and the body's raw answer is no longer
  // kept.
  if (realized_) return seq_;
  if (!ran_) {
    safe_point();
    check_stack();
    answer_ = call(thunk_);  // a throw leaves the body to run again on the next use
    // ran_ is set only after call returns, so a throwing body leaves ran_ false and the thunk in
    // place.
    ran_ = true;
    // Dropping the thunk releases whatever its closure captured once its answer is cached.
    thunk_ = Value();
  }
  return answer_;
}

Value LazySeq::realize() const {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  if (realized_) return seq_;
  // The mutex is recursive, so body_value can take it again on this same thread.
  Value v = body_value();
  // A body answering another lazy seq: run that one's body in turn, rather than realising it (which would
  // unwrap its own chain one frame deeper).
  while (v.is(Kind::Seq)) {
    // Only LazySeq answers are unwrapped; any other seq kind ends the loop. For example, a body
    // answering (lazy-seq (lazy-seq [1])) runs both inner bodies here, then seqs [1].
    const auto* inner = dynamic_cast<const LazySeq*>(v.obj());
    if (!inner) break;
    Value next = inner->body_value();
    v = std::move(next);
  }
  seq_ = kelp::seq(v);
  realized_ = true;
  // The raw answer is released once seq_ holds the unwrapped result.
  answer_ = Value();
  return seq_;
}

Value LazySeq::seq() const { return realize(); }

Value LazySeq::first() const {
  Value s = realize();
  return s.is_nil() ? Value() : kelp::first(s);
}

Value LazySeq::next() const {
  Value s = realize();
  return s.is_nil() ? Value() : kelp::next(s);
}

bool LazySeq::each(FunctionRef<bool(const Value&)> f) const {
  Value s = realize();
  // A nil seq visits nothing and reports true, as if every element had been accepted.
  return s.is_nil() || s.obj()->each(f);
}

bool LazySeq::is_realized() const {
  // Atomic reads without the lock, so a seq whose body has run but is not yet unwrapped already
  // counts as realised.
  return realized_.load(std::memory_order_acquire) || ran_.load(std::memory_order_acquire);  // once the body has run
}

Value LazySeq::with_meta(const Value& m) const {
  Value s = realize();
  // The copy is created already realised with this seq's result, so it never runs a body; calling
  // with_meta forces this seq.
  auto* copy = new LazySeq(Value(), m);
  copy->seq_ = std::move(s);
  copy->realized_ = true;
  return Value::adopt(copy);
}

int32_t LazySeq::compute_hash() const { return SeqObject::compute_hash(); }

Cons::Cons(Value first, Value more, Value meta)
    : SeqObject(Kind::Seq, META), first_(std::move(first)), more_(std::move(more)), meta_(std::move(meta)) {}

// The rest is seqed again, so an empty collection as the rest makes next nil.
Value Cons::next() const { return kelp::seq(more_); }

Value Cons::with_meta(const Value& m) const { return Value::adopt(new Cons(first_, more_, m)); }

Value make_lazy_seq(Value thunk) { return Value::adopt(new LazySeq(std::move(thunk))); }

Value make_lazy_seq(std::function<Value()> body) {
  // Wrapping the C++ function as a native fn lets it take the same thunk path as a Clojure fn.
  Value thunk = make_native("clojure.core/lazy-seq", 0, 0,
                            std::function<Value(Args)>([body = std::move(body)](Args) { return body(); }));
  return make_lazy_seq(std::move(thunk));
}

Value cons(Value x, const Value& coll) {
  // Consing onto nil builds a one-element list rather than a Cons.
  if (coll.is_nil()) return make_list({std::move(x)});
  // A rest that is already a seq is stored unforced; anything else is seqed once now.
  if (coll.has(SEQ)) return Value::adopt(new Cons(std::move(x), coll));
  return Value::adopt(new Cons(std::move(x), kelp::seq(coll)));
}

Value seq(const Value& coll) { return kelp::seq(coll); }
Value first(const Value& coll) { return kelp::first(coll); }
Value next(const Value& coll) { return kelp::next(coll); }

Value rest(const Value& coll) {
  if (coll.is(Kind::Seq)) {
    // A Cons answers its stored rest without forcing it, or () when it has none.
    if (auto* c = dynamic_cast<const Cons*>(coll.obj())) return c->more().is_nil() ? empty_list() : c->more();
    if (auto* lazy = dynamic_cast<const LazySeq*>(coll.obj())) {
      Value s = lazy->seq();
      // A lazy seq is realised first, and rest recurses on the realised seq.
      return s.is_nil() ? empty_list() : rest(s);
    }
  }
  // Every other value goes through next, with nil mapped to (), so rest never answers nil.
  Value n = kelp::next(coll);
  return n.is_nil() ? empty_list() : n;
}

Value second(const Value& coll) { return kelp::first(kelp::next(coll)); }

bool is_seqable(const Value& v) {
  if (v.is_nil()) return true;
  if (!v.is_obj()) return false;
  const Object* o = v.obj();
  // Strings, vectors and lists qualify by kind even without the trait flags; types::seqs_itself
  // covers the remaining seqable types.
  return o->has(COLL) || o->has(SEQ) || o->has(MAP) || o->has(SET) || o->kind() == Kind::String ||
         o->kind() == Kind::Vector || o->kind() == Kind::List || types::seqs_itself(v);
}

bool is_seq(const Value& v) { return v.has(SEQ); }

}  // namespace kelp::rt
