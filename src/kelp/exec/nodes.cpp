/*
 * Runs the execution-tree nodes whose work does not fit an inline body: binding and looping,
 * closures, calls, throw and try, case, var setting, collection literals and host interop. Every
 * node reads and writes the one Frame of its invocation: locals sit in f.slots, closed-over values
 * in f.captured, and f.recur carries a recur up to its loop. Calls note the form's line just
 * before control leaves for the callee, so a trace taken during a throw there names this form.
 */
#include "kelp/exec/nodes.hpp"

#include "kelp/data/map.hpp"
#include "kelp/data/set.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/exec/arg_buffer.hpp"
#include "kelp/exec/call_trace.hpp"
#include "kelp/exec/debug_frames.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/host.hpp"
#include "kelp/rt/thread.hpp"
#include "kelp/rt/types.hpp"

namespace kelp::exec {

namespace {

// A Fn is invoked directly; any other value goes through rt::call.
Value call_value(const Value& fn, rt::Args args) {
  if (fn.is(Kind::Fn)) return fn.as<rt::Fn>().invoke(args);
  return rt::call(fn, args);
}

// Gets one value for a closure being made. The source is a local of the running frame, a value the
// running function captured (passed through resolve_captured with f.self), or the running function
// itself.
Value captured_value(Frame& f, const CaptureSource& src) {
  switch (src.kind) {
    case CaptureSource::SLOT: return f.slots[src.index];
    case CaptureSource::CAPTURED: return resolve_captured(f.captured[src.index], f.self);
    case CaptureSource::SELF: return Value::share(f.self);
  }
  return {};
}

}  // namespace

Value SelfNode::eval(Frame& f) const { return Value::share(f.self); }

// The initializers run once, in order, each seeing the slots set before it. The body repeats while
// a RecurNode under it has raised f.recur. Clearing the flag before the next pass stops a later
// normal result from looking like another recur. rt::safe_point is reached once per pass.
Value LoopNode::eval(Frame& f) const {
  for (const SlotInit& b : bindings_) f.slots[b.slot] = b.init->eval(f);
  for (;;) {
    Value v = body_->eval(f);
    if (!f.recur) return v;
    f.recur = false;
    rt::safe_point();
  }
}

Value RecurNode::eval(Frame& f) const {
  // New values are all computed before any slot changes: (recur (inc i) (+ s i)) reads the old i twice.
  switch (args_.size()) {
    case 0: break;
    // With a single slot, no temporary is needed, since nothing else is written before the value
    // is computed.
    case 1: f.slots[slots_[0]] = args_[0]->eval(f); break;
    case 2: {
      Value a = args_[0]->eval(f);
      Value b = args_[1]->eval(f);
      f.slots[slots_[0]] = std::move(a);
      f.slots[slots_[1]] = std::move(b);
      break;
    }
    default: {
      // KELP_EVAL_ARGS fills the buffer with every new value before the loop below writes any
      // slot.
      KELP_EVAL_ARGS(buf, args_, f);
      rt::Args vals = buf.args();
      for (size_t i = 0; i < slots_.size(); ++i) f.slots[slots_[i]] = vals[i];
    }
  }
  // The empty return value is ignored; the loop reads only the flag.
  f.recur = true;
  return {};
}

// The metadata is replaced first and :dynamic is read from it, so (def ^:dynamic x 1) marks the
// var before binding its root. Without init_, the root is left as it was.
Value DefNode::eval(Frame& f) const {
  rt::Var& v = rt::as_var(var_);
  Value m = meta_->eval(f);
  v.set_meta(m);
  const Value* dyn = get(m, keyword("dynamic"));
  v.set_dynamic(dyn && dyn->truthy());
  if (init_) v.bind_root(init_->eval(f));
  return var_;
}

std::vector<Value> FnNode::capture(Frame& f) const {
  std::vector<Value> caps;
  caps.reserve(code_->captures.size());
  for (const CaptureSource& src : code_->captures) caps.push_back(captured_value(f, src));
  return caps;
}

Value FnNode::eval(Frame& f) const { return make_closure(code_, capture(f), meta_); }

Value LetFnNode::eval(Frame& f) const {
  // While the group is made, each function's slot holds its marker, so siblings capture markers, not closures.
  for (size_t i = 0; i < fns_.size(); ++i) f.slots[slots_[i]] = sibling_marker(i);
  auto group = std::make_shared<LetfnGroup>();
  for (const auto& fn : fns_) {
    group->codes.push_back(fn->code());
    group->captured.push_back(fn->capture(f));
    group->metas.push_back(fn->meta());
  }
  // Slots receive the real closures only after every sibling's captures have been taken; each
  // closure keeps the shared group.
  for (size_t i = 0; i < fns_.size(); ++i)
    f.slots[slots_[i]] = make_closure(group->codes[i], group->captured[i], group->metas[i], group);
  return body_->eval(f);
}

// The callee is evaluated before the arguments. A non-Fn value is passed to rt::check_callable
// before any argument runs.
Value InvokeNode::eval(Frame& f) const {
  Value fn = fn_->eval(f);
  if (!fn.is(Kind::Fn)) {
    note_line(line);
    rt::check_callable(fn);
  }
  KELP_EVAL_ARGS(buf, args_, f);
  note_line(line);
  return call_value(fn, buf.args());
}

// An unbound var is reported only after its arguments have run, with the var's full name in the
// message.
Value VarInvokeNode::eval(Frame& f) const {
  const rt::Var& var = var_.as<rt::Var>();
  Value fn = var.deref();
  if (!fn.is(Kind::Fn) && !rt::is_unbound(fn)) {
    note_line(line);
    rt::check_callable(fn);
  }
  KELP_EVAL_ARGS(buf, args_, f);
  note_line(line);
  if (fn.is(Kind::Fn)) return fn.as<rt::Fn>().invoke(buf.args());
  if (rt::is_unbound(fn)) rt::throw_illegal_state("Attempting to call unbound fn: #'" + var.full_name());
  return rt::call(fn, buf.args());
}

Value ThrowNode::eval(Frame& f) const {
  Value ex = ex_->eval(f);
  note_line(line);
  if (ex.is_nil()) rt::throw_null_pointer("Cannot throw exception because \"null\" is null");
  if (!rt::is_throwable(ex))
    rt::throw_class_cast("class " + std::string(type_name(ex)) + " cannot be cast to class java.lang.Throwable");
  rt::throw_value(std::move(ex));
}

// The call depth is taken before the body runs, so record_trace can keep the frames between here
// and the throw. The CatchRecordScope inside the try is destroyed during unwinding, before the
// handler runs. The first clause whose class matches wins, in source order. If none matches, the
// same exception is rethrown.
Value TryNode::run_catching(Frame& f) const {
  if (catches_.empty()) return body_->eval(f);
  const size_t depth = call_depth();
  try {
    CatchRecordScope listed(catches_.data(), catches_.size());
    return body_->eval(f);
  } catch (...) {
    if (rt::exit_requested()) throw;  // System/exit ends the program through every catch
    Value ex = rt::as_throwable(std::current_exception());
    record_trace(ex, depth);
    for (const CatchClause& c : catches_) {
      if (rt::is_instance(ex, c.cls)) {
        f.slots[c.slot] = std::move(ex);
        return c.body->eval(f);
      }
    }
    throw;
  }
}

// finally runs exactly once on both paths: after a result, or after a throw, which it then
// rethrows. A throw from finally itself replaces the pending exception.
Value TryNode::eval(Frame& f) const {
  if (!finally_) return run_catching(f);
  Value v;
  try {
    v = run_catching(f);
  } catch (...) {
    finally_->eval(f);
    throw;
  }
  finally_->eval(f);
  return v;
}

// A value missing from the table, nil included, runs the default branch.
Value CaseNode::eval(Frame& f) const {
  Value v = expr_->eval(f);
  auto it = table_.find(v);
  return it == table_.end() ? else_->eval(f) : branches_[it->second]->eval(f);
}

Value SetVarNode::eval(Frame& f) const {
  Value v = val_->eval(f);
  rt::as_var(var_).set(v);
  return v;
}

Value VectorNode::eval(Frame& f) const {
  KELP_EVAL_ARGS(buf, items_, f);
  Value v = make_vector(buf.args());
  return meta_ ? with_meta(v, meta_->eval(f)) : v;
}

namespace {
[[noreturn]] void duplicate_key(const Value& k) { rt::throw_illegal_argument("Duplicate key: " + pr_str(k)); }
}  // namespace

// A duplicate key whose value is only known at run time fails here rather than at read time. The
// metadata is evaluated only after the map is built.
Value MapNode::eval(Frame& f) const {
  KELP_EVAL_ARGS(buf, kvs_, f);
  Value dup;
  std::optional<Value> m = make_map_checked(buf.args(), &dup);
  if (!m) duplicate_key(dup);
  return meta_ ? with_meta(*m, meta_->eval(f)) : *m;
}

Value SetNode::eval(Frame& f) const {
  KELP_EVAL_ARGS(buf, items_, f);
  Value dup;
  std::optional<Value> s = make_set_checked(buf.args(), &dup);
  if (!s) duplicate_key(dup);
  return meta_ ? with_meta(*s, meta_->eval(f)) : *s;
}

// Types defined in the language are tried first; the host layer receives the class only when
// construct reports it not found.
Value NewNode::eval(Frame& f) const {
  KELP_EVAL_ARGS(buf, args_, f);
  note_line(line);
  bool found = false;
  Value made = rt::types::construct(cls_, buf.args(), &found);
  return found ? made : rt::host::construct(cls_, buf.args());
}

Value StaticCallNode::eval(Frame& f) const {
  KELP_EVAL_ARGS(buf, args_, f);
  note_line(line);
  return call_value(method_, buf.args());
}

Value StaticFieldNode::eval(Frame&) const {
  bool found = false;
  return rt::host::static_field(cls_, field_, &found);
}

// The target is evaluated before the arguments. Methods of types defined in the language are tried
// before the host's.
Value MethodCallNode::eval(Frame& f) const {
  Value target = target_->eval(f);
  KELP_EVAL_ARGS(buf, args_, f);
  note_line(line);
  bool found = false;
  Value out = rt::types::invoke_method(target, method_, buf.args(), &found);
  return found ? out : rt::host::invoke_method(target, method_, buf.args());
}

Value FieldNode::eval(Frame& f) const {
  Value target = target_->eval(f);
  bool found = false;
  Value out = rt::types::get_field(target, field_, &found);
  return found ? out : rt::host::get_field(target, field_);
}

}  // namespace kelp::exec
