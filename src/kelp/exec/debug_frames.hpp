// The frames of debug-compiled code, kept readable for the debugger.
//
// Code compiled in debug mode gives every named local a slot of its own, and its invocations link themselves into
// a per-thread list while they run. A throw on a thread with such a frame captures the innermost frames of the call
// trace, with the locals of the debug frames among them, before anything unwinds. Code compiled without debug mode
// never touches the list, and a throw where no debug frame runs pays one thread-local test.
#pragma once

#include <cstddef>
#include <vector>

#include "kelp/data/error.hpp"
#include "kelp/exec/node.hpp"

namespace kelp::exec {

struct Arity;
struct FnCode;

struct DebugFrame {
  const DebugFrame* prev;  // the debug frame it was called from, however far out
  size_t depth;            // its place in the call trace
  const FnCode* code;
  const Arity* arity;
  const Value* slots;
  const Value* captured;
};

inline thread_local const DebugFrame* tl_debug_top = nullptr;

// Links one invocation into the list for as long as it runs, however it leaves.
class DebugFrameScope {
 public:
  DebugFrameScope(size_t depth, const FnCode* code, const Arity& arity, const Value* slots, const Value* captured)
      : frame_{tl_debug_top, depth, code, &arity, slots, captured} {
    tl_debug_top = &frame_;
    kelp::detail::tl_keep_frames = true;
  }
  ~DebugFrameScope() {
    tl_debug_top = frame_.prev;
    kelp::detail::tl_keep_frames = frame_.prev != nullptr;
  }
  DebugFrameScope(const DebugFrameScope&) = delete;
  DebugFrameScope& operator=(const DebugFrameScope&) = delete;

 private:
  DebugFrame frame_;
};

// How many of the innermost frames a throw keeps.
constexpr size_t KEPT_FRAMES = 64;

// What a debug slot holds while its local is out of scope (not bound yet, or its let has ended).
const Value& unbound_local();

// Debug code only: runs the body of a let, loop, letfn or catch, then marks the locals it bound out of scope, so a
// later throw in the same invocation does not show them.
class ScopeExitNode final : public Node {
 public:
  ScopeExitNode(NodePtr body, std::vector<int> slots) : body_(std::move(body)), slots_(std::move(slots)) {}
  Value eval(Frame& f) const override;

 private:
  NodePtr body_;
  std::vector<int> slots_;
};

}  // namespace kelp::exec
