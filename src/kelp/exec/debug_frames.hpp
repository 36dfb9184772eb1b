// The frames of debug-compiled code, kept readable for the debugger.
//
// Code compiled in debug mode gives every named local a slot of its own, and its invocations link themselves into
// a per-thread list while they run. A throw on a thread with such a frame captures the innermost frames of the call
// trace, with the locals of the debug frames among them, before anything unwinds. Code compiled without debug mode
// never touches the list, and a throw where no debug frame runs pays one thread-local test.
//
// A break handler sees an exception that would escape the thunk it watches before anything unwinds: while one is
// installed, the catches entered inside the thunk list themselves per thread, and a throw that none of them takes
// calls the handler from the throw itself (a two-phase search: find a catch first, unwind second).
#pragma once

#include <cstddef>
#include <vector>

#include "kelp/data/error.hpp"
#include "kelp/exec/node.hpp"

namespace kelp::exec {

struct Arity;
struct CatchClause;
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

// The catch clauses of a try whose body is running, inside a thunk watched by a break handler.
struct CatchRecord {
  const CatchRecord* prev;
  const CatchClause* clauses;
  size_t count;
};
inline thread_local const CatchRecord* tl_catch_top = nullptr;

// An installed break handler: the catches listed since it was installed are the ones inside its thunk.
struct BreakScope {
  const BreakScope* prev;
  Value handler;
  const CatchRecord* catch_base;
};
inline thread_local const BreakScope* tl_break_top = nullptr;

// Lists a try's catches for as long as its body runs, when a break handler is installed (otherwise it costs a test).
class CatchRecordScope {
 public:
  CatchRecordScope(const CatchClause* clauses, size_t count) {
    if (tl_break_top) {
      record_ = {tl_catch_top, clauses, count};
      tl_catch_top = &record_;
      listed_ = true;
    }
  }
  ~CatchRecordScope() {
    if (listed_) tl_catch_top = record_.prev;
  }
  CatchRecordScope(const CatchRecordScope&) = delete;
  CatchRecordScope& operator=(const CatchRecordScope&) = delete;

 private:
  CatchRecord record_{};
  bool listed_ = false;
};

// (kelp.debug/call-with-break-handler handler thunk)
Value call_with_break_handler(const Value& handler, const Value& thunk);
// (kelp.debug/call-with-break-handler handler (fn* [] body...)) compiled inline: the body runs in the caller's frame
// under the handler, with no closure made and no call, so a breakpoint passed in a loop costs little more than its
// throw.
NodePtr make_break_scope(NodePtr handler, NodePtr body);

// The frames an exception was thrown from as Clojure data, innermost first: maps of :fn, :file, :line and :locals.
Value frames_value(const Value& ex);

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
    kelp::detail::tl_keep_frames = frame_.prev != nullptr || tl_break_top != nullptr;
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
