#include "kelp/exec/debug_frames.hpp"

#include <algorithm>
#include <new>

#include "kelp/exec/call_trace.hpp"
#include "kelp/exec/closure.hpp"
#include "kelp/rt/throwable.hpp"

namespace kelp::exec {

namespace {

class UnboundLocal final : public Object {
 public:
  UnboundLocal() : Object(Kind::Other, 0) {}
  std::string_view type_name() const override { return "unbound local"; }
};

void keep_locals(const DebugFrame& d, rt::CapturedFrame& out) {
  const FnCode& code = *d.code;
  for (size_t i = 0; i < code.capture_syms.size(); ++i) {
    const Value& v = d.captured[i];
    if (!is_sibling_marker(v)) out.locals.emplace_back(code.capture_syms[i], v);
  }
  for (const DebugLocal& l : d.arity->locals) {
    const Value& v = d.slots[l.slot];
    if (v.obj() != unbound_local().obj() && !is_sibling_marker(v)) out.locals.emplace_back(l.sym, v);
  }
}

}  // namespace

const Value& unbound_local() {
  static const Value* marker = [] {
    auto* m = new UnboundLocal();
    m->make_immortal();
    return new Value(Value::adopt(m));
  }();
  return *marker;
}

Value ScopeExitNode::eval(Frame& f) const {
  struct Exit {
    Frame& f;
    const std::vector<int>& slots;
    ~Exit() {
      for (int s : slots) f.slots[s] = unbound_local();
    }
  } exit{f, slots_};
  return body_->eval(f);
}

}  // namespace kelp::exec

namespace kelp::rt {

std::shared_ptr<const CapturedFrames> capture_throw_frames() noexcept {
  using exec::CallTrace;
  const CallTrace& t = exec::call_trace;
  try {
    auto out = std::make_shared<CapturedFrames>();
    const size_t n = std::min({t.depth, exec::KEPT_FRAMES, CallTrace::CAPACITY});
    out->reserve(n);
    const exec::DebugFrame* d = exec::tl_debug_top;
    for (size_t k = 0; k < n; ++k) {
      const size_t depth = t.depth - 1 - k;
      const exec::FnCode& code = *t.frames[depth & CallTrace::MASK];
      const int line = t.lines[depth & CallTrace::MASK];
      CapturedFrame& f = out->emplace_back();
      f.fn = code.name;
      f.file = code.file;
      f.line = line > 0 ? line : code.line;
      while (d && d->depth > depth) d = d->prev;
      if (d && d->depth == depth && d->code == &code) exec::keep_locals(*d, f);
    }
    return out;
  } catch (...) {  // out of memory: the throw goes on without frames
    return nullptr;
  }
}

}  // namespace kelp::rt
