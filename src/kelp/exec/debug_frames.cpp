#include "kelp/exec/debug_frames.hpp"

#include <algorithm>
#include <new>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/exec/call_trace.hpp"
#include "kelp/exec/closure.hpp"
#include "kelp/exec/nodes.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/rt/lazy.hpp"
#include "kelp/rt/thread.hpp"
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

namespace {

bool is_stack_overflow(const rt::Throwable& t) {
  static const rt::ExceptionClass* so = rt::exception_class("java.lang.StackOverflowError");
  return rt::is_subclass(&t.cls(), so);
}

Value frame_map(const std::string& fn, const std::string& file, int line, Value locals) {
  static const Value FN = keyword("fn"), FILE = keyword("file"), LINE = keyword("line"), LOCALS = keyword("locals");
  return make_map({FN, make_string(fn), FILE, file.empty() ? Value() : make_string(file), LINE, Value::integer(line),
                   LOCALS, std::move(locals)});
}

// Whether a catch entered since the handler was installed takes ex.
bool caught_inside(const Value& ex, const BreakScope& b) {
  for (const CatchRecord* r = tl_catch_top; r && r != b.catch_base; r = r->prev)
    for (size_t i = 0; i < r->count; ++i)
      if (rt::is_instance(ex, r->clauses[i].cls)) return true;
  return false;
}

void refresh_throw_hook() { kelp::detail::tl_keep_frames = tl_debug_top != nullptr || tl_break_top != nullptr; }

// Pauses in the innermost handler when no catch inside its thunk takes ex. The handler runs with no handler
// installed (what it throws does not pause again), and what it throws stays inside it: when it returns, ex goes on.
void maybe_pause(const Value& ex) noexcept {
  const BreakScope* b = tl_break_top;
  const rt::Throwable& t = rt::throwable(ex);
  if (!b || rt::is_interrupted_exception(ex) || caught_inside(ex, *b) || !t.claim_pause()) return;
  tl_break_top = nullptr;
  refresh_throw_hook();
  try {
    // The frames are built only when the handler reads them: a breakpoint's hook that lets the code run on never
    // does, and a pass costs the throw alone.
    Value frames = Value::adopt(new rt::LazySeq(rt::make_native("kelp.debug/frames-of-throw", 0, 0, [ex](rt::Args) {
      return frames_value(ex);
    })));
    rt::call(b->handler, {ex, frames});
  } catch (...) {
  }
  tl_break_top = b;
  refresh_throw_hook();
}

}  // namespace

Value frames_value(const Value& ex) {
  const rt::Throwable& t = rt::throwable(ex);
  Value out = empty_vector();
  if (is_stack_overflow(t)) return out;
  if (const rt::CapturedFrames* kept = t.captured_frames()) {
    for (const rt::CapturedFrame& f : *kept) {
      Value locals = empty_map();
      for (const auto& [sym, v] : f.locals) locals = assoc(locals, sym, v);  // an inner binding shadows an outer
      out = vector_conj(out, frame_map(f.fn, f.file, f.line, locals));
    }
    return out;
  }
  size_t n = 0;
  for (const rt::TraceElement& e : t.trace()) {
    if (n++ == KEPT_FRAMES) break;
    out = vector_conj(out, frame_map(e.fn, e.file, e.line, empty_map()));
  }
  return out;
}

namespace {

void check_handler(const Value& handler) {
  if (!rt::is_callable(handler))
    rt::throw_illegal_argument("The break handler must be a function, not " + std::string(type_name(handler)) + ".");
}

// The handler, installed for as long as the scope lasts, however it ends.
struct Installed {
  BreakScope scope;
  explicit Installed(const Value& h) : scope{tl_break_top, h, tl_catch_top} {
    tl_break_top = &scope;
    refresh_throw_hook();
  }
  ~Installed() {
    tl_break_top = scope.prev;
    refresh_throw_hook();
  }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
};

class BreakScopeNode final : public Node {
 public:
  BreakScopeNode(NodePtr handler, NodePtr body) : handler_(std::move(handler)), body_(std::move(body)) {}
  Value eval(Frame& f) const override {
    const Value handler = handler_->eval(f);
    check_handler(handler);
    Installed installed(handler);
    return body_->eval(f);
  }

 private:
  NodePtr handler_, body_;
};

}  // namespace

Value call_with_break_handler(const Value& handler, const Value& thunk) {
  check_handler(handler);
  Installed installed(handler);
  return rt::call(thunk);
}

NodePtr make_break_scope(NodePtr handler, NodePtr body) {
  return std::make_unique<BreakScopeNode>(std::move(handler), std::move(body));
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

std::unique_ptr<CapturedFrames> capture_throw_frames() noexcept {
  using exec::CallTrace;
  const CallTrace& t = exec::call_trace;
  try {
    auto out = std::make_unique<CapturedFrames>();
    out->reserve(std::min(t.depth, exec::KEPT_FRAMES));
    const exec::DebugFrame* d = exec::tl_debug_top;
    for (size_t depth = t.depth; depth > 0 && out->size() < exec::KEPT_FRAMES;) {
      --depth;
      while (d && d->depth > depth) d = d->prev;
      const bool debug = d && d->depth == depth;
      if (depth >= CallTrace::CAPACITY) {
        // Deeper than the call trace remembers: only the debug frames are known, each at its definition's line.
        if (!debug) {
          depth = d ? d->depth + 1 : CallTrace::CAPACITY;
          continue;
        }
        CapturedFrame& f = out->emplace_back(CapturedFrame{d->code->name, d->code->file, d->code->line, {}});
        exec::keep_locals(*d, f);
        continue;
      }
      const exec::FnCode& code = *t.frames[depth];
      const int line = t.lines[depth];
      CapturedFrame& f = out->emplace_back(CapturedFrame{code.name, code.file, line > 0 ? line : code.line, {}});
      if (debug && d->code == &code) exec::keep_locals(*d, f);
    }
    return out;
  } catch (...) {  // out of memory: the throw goes on without frames
    return nullptr;
  }
}

void on_throw(const Value& ex) noexcept {
  if (!is_throwable(ex)) return;
  const Throwable& t = throwable(ex);
  if (exec::is_stack_overflow(t)) return;  // no room to run anything, and nothing worth keeping
  if (!t.captured_frames()) t.keep_frames(capture_throw_frames());  // a rethrow keeps the first
  exec::maybe_pause(ex);
}

}  // namespace kelp::rt
