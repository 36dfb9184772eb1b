/*
 * Runs compiled functions. The argument count picks an arity through a small index or a search.
 * The arguments are copied into slots on the native stack, and the body is evaluated again for
 * each recur. Each call is pushed onto the per-thread call trace. The debug variant also marks
 * locals that are not yet bound and registers its frame for the debugger. Letfn siblings are
 * reached through shared markers, which become fresh closures over their group.
 */
#include "kelp/exec/closure.hpp"

#include <mutex>

#include <alloca.h>

#include "kelp/data/list.hpp"
#include "kelp/exec/call_trace.hpp"
#include "kelp/exec/debug_frames.hpp"
#include "kelp/rt/thread.hpp"

namespace kelp::exec {

// A fixed arity takes its exact count even over an earlier variadic arity, and a variadic one
// fills only the counts still empty. For example, with [x] and [x & r], by_argc[1] is 0 and
// by_argc[2..7] is 1.
void FnCode::index_arities() {
  by_argc.fill(-1);
  for (size_t i = 0; i < arities.size(); ++i) {
    const Arity& a = arities[i];
    for (int n = a.required; n < DIRECT; ++n) {
      if (n == a.required || a.variadic) {
        if (by_argc[n] < 0 || (!a.variadic)) by_argc[n] = static_cast<int8_t>(i);
      }
    }
  }
}

// Counts of DIRECT or more bypass the table: an exact fixed arity is tried first, then the first
// variadic arity whose required count fits.
const Arity* FnCode::pick(size_t argc) const {
  if (argc < DIRECT) {
    int i = by_argc[argc];
    return i < 0 ? nullptr : &arities[i];
  }
  for (const Arity& a : arities)
    if (static_cast<size_t>(a.required) == argc && !a.variadic) return &a;
  for (const Arity& a : arities)
    if (a.variadic && argc >= static_cast<size_t>(a.required)) return &a;
  return nullptr;
}

Value Closure::invoke(rt::Args args) const {
  rt::check_stack();
  rt::safe_point();
  const Arity* a = code_->pick(args.size());
  if (!a) rt::throw_arity(args.size(), code_->name);
  int n = a->nslots;
  // At least one Value is allocated, so an arity with no slots still gets a usable pointer.
  Value* slots = static_cast<Value*>(alloca(sizeof(Value) * (n > 0 ? n : 1)));
  SlotsGuard guard(slots, n);
  for (int i = 0; i < a->required; ++i) slots[i] = args[i];
  if (a->variadic && args.size() > static_cast<size_t>(a->required))
    slots[a->required] = make_list(args.subspan(a->required));
  Frame f{slots, captured_.data(), this, false};
  const size_t depth = enter_call(code_.get());
  // A recur sets f.recur and reruns the body in the same frame, with no new trace entry. A throw
  // skips leave_call, as call_trace.hpp expects.
  for (;;) {
    Value v = a->body->eval(f);
    if (!f.recur) {
      leave_call(depth);
      return v;
    }
    f.recur = false;
    rt::safe_point();
  }
}

Value DebugClosure::invoke(rt::Args args) const {
  rt::check_stack();
  rt::safe_point();
  const Arity* a = code_->pick(args.size());
  if (!a) rt::throw_arity(args.size(), code_->name);
  int n = a->nslots;
  Value* slots = static_cast<Value*>(alloca(sizeof(Value) * (n > 0 ? n : 1)));
  SlotsGuard guard(slots, n);
  const int params = a->required + (a->variadic ? 1 : 0);
  // Slots past the parameters start unbound, so keep_locals leaves out locals whose binding has
  // not run yet.
  for (int i = params; i < n; ++i) slots[i] = unbound_local();
  for (int i = 0; i < a->required; ++i) slots[i] = args[i];
  if (a->variadic && args.size() > static_cast<size_t>(a->required))
    slots[a->required] = make_list(args.subspan(a->required));
  Frame f{slots, captured_.data(), this, false};
  const size_t depth = enter_call(code_.get());
  // The debug frame records the same depth as the call trace, which is how capture_throw_frames
  // pairs the two.
  DebugFrameScope debug_frame(depth, code_.get(), *a, slots, captured_.data());
  for (;;) {
    Value v = a->body->eval(f);
    if (!f.recur) {
      leave_call(depth);
      return v;
    }
    f.recur = false;
    rt::safe_point();
  }
}

Value Closure::with_meta(const Value& m) const { return make_closure(code_, captured_, m, group_); }

Value make_closure(std::shared_ptr<const FnCode> code, std::vector<Value> captured, Value meta,
                   std::shared_ptr<const LetfnGroup> group) {
  if (code->debug)
    return Value::adopt(new DebugClosure(std::move(code), std::move(captured), std::move(meta), std::move(group)));
  return Value::adopt(new Closure(std::move(code), std::move(captured), std::move(meta), std::move(group)));
}

namespace {
class SiblingMarker final : public Object {
 public:
  explicit SiblingMarker(size_t i) : Object(Kind::Other, 0), index(i) {}
  std::string_view type_name() const override { return "letfn sibling"; }
  size_t index;
};
}  // namespace

// Markers are created up to i on demand and are never freed. Each i always answers the same
// marker, and the mutex guards growth across threads.
Value sibling_marker(size_t i) {
  static std::mutex mutex;
  static std::vector<Value>* markers = new std::vector<Value>();
  std::lock_guard<std::mutex> g(mutex);
  while (markers->size() <= i) {
    auto* m = new SiblingMarker(markers->size());
    m->make_immortal();
    markers->push_back(Value::adopt(m));
  }
  return (*markers)[i];
}

// Each read of a marker builds a new closure, whose group is the running closure's group.
Value resolve_captured(const Value& v, const Closure* running) {
  if (!is_sibling_marker(v) || !running || !running->group()) return v;
  const LetfnGroup& g = *running->group();
  size_t i = static_cast<const SiblingMarker&>(*v.obj()).index;
  return make_closure(g.codes[i], g.captured[i], g.metas[i], running->group());
}

}  // namespace kelp::exec
