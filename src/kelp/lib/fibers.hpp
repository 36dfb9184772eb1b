// Fibers (kelp.fibers). A fiber is a task of its own: it runs its function on a worker thread of its own (the
// thread is its carrier), under an interrupt token of its own, with its spawner's dynamic bindings, as a future
// does. It is :running until the function returns (:done), or throws or is killed (:dead).
//
// interrupt! and kill! fire the fiber's token: its code meets the runtime's interrupted exception at its next safe
// point or blocking wait, the same exception a Stop brings, and a fired token stays fired, so no catch keeps a busy
// fiber running. The exception they are given must be a throwable but does not reach the fiber's code: safe points
// throw only the interrupted exception.
// A killed fiber is :dead even when its code caught the interrupt and returned; an interrupted one that did so is
// :done. Monitors run on the carrier once the fiber ends, or at once on the caller's thread when it already has.
#pragma once

#include "kelp/data/value.hpp"
#include "kelp/rt/fn.hpp"

namespace kelp::lib::fibers {

// The functions kelp.fibers names, for C++ callers; each throws as its Clojure form does.
Value spawn(const Value& f, rt::Args args);
Value state(const Value& fiber);                       // :running, :done or :dead
void monitor(const Value& fiber, const Value& callback);  // (callback fiber) once it ends
bool interrupt(const Value& fiber, const Value& ex);      // false when it had already finished
bool kill(const Value& fiber, const Value& ex);
bool is_fiber(const Value& v);

}  // namespace kelp::lib::fibers
