// Fibers (kelp.fibers). A fiber is a task of its own: it runs its function on a worker thread of its own (the
// thread is its carrier), under an interrupt token of its own, with its spawner's dynamic bindings, as a future
// does. It is :running until the function returns (:done) or throws or is killed (:dead). An interrupt fires the
// token: the fiber's code meets the runtime's interrupted exception at its next safe point or blocking wait (a
// fired token stays fired, so no catch keeps it running), and the exception given to interrupt! is what the fiber
// ended with. A kill does the same and leaves the fiber :dead even when its code caught the interrupt and returned.
// Monitors run on the carrier once the fiber ends, or at once on the caller's thread when it already has.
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
