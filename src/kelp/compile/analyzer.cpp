/*
 * Turns read forms into executable node trees. analyze dispatches on a value's type and kind.
 * Symbols resolve to locals, static fields, vars or classes. Non-empty seqs go to special forms,
 * to macroexpansion (which also rewrites member-call sugar) and otherwise to calls. Lexical scopes
 * are a chain of FnScope, and lookup_local records captures in each scope a name crosses. The
 * Analyzer's line and column hold the current source position: PositionScope sets and restores
 * them per form, and other errors are rethrown as compile errors carrying that position and a
 * phase.
 */
#include "kelp/compile/analyzer.hpp"

#include <atomic>
#include <unordered_map>

#include "kelp/compile/compile_error.hpp"
#include "kelp/compile/forms.hpp"
#include "kelp/data/list.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/set.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/exec/call_trace.hpp"
#include "kelp/exec/debug_frames.hpp"
#include "kelp/exec/line_count_node.hpp"
#include "kelp/exec/intrinsics.hpp"
#include "kelp/exec/nodes.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/core_vars.hpp"
#include "kelp/rt/host.hpp"
#include "kelp/rt/lazy.hpp"
#include "kelp/rt/loader.hpp"
#include "kelp/rt/namespace.hpp"
#include "kelp/rt/thread.hpp"

namespace kelp::compile {

using exec::NodePtr;
using exec::Nodes;

namespace {

// Shared by every thread; relaxed ordering is enough because callers only need distinct values,
// not ordering against other memory.
std::atomic<int64_t> id_counter{0};

// Names treated as special forms; catch, finally, &, deftype* and reify* are listed so they are
// never macroexpanded or called, and analyze_special rejects them when they head a form.
constexpr std::string_view SPECIALS[] = {
    "def", "loop*", "recur", "if", "case*", "let*", "letfn*", "do", "fn*", "quote", "var", "import*", ".", "set!",
    "deftype*", "reify*", "try", "throw", "monitor-enter", "monitor-exit", "catch", "finally", "new", "&"};

bool special_name(std::string_view name) {
  for (std::string_view s : SPECIALS)
    if (s == name) return true;
  return false;
}

// Wraps a value as a node that yields it unchanged; other code asks n->constant() to find such
// nodes.
NodePtr constant(Value v) { return std::make_unique<exec::ConstNode>(std::move(v)); }

// The values of constant nodes ('x inside a literal is x).
std::vector<Value> constants(const Nodes& nodes) {
  std::vector<Value> out;
  out.reserve(nodes.size());
  // Precondition: every node is constant, since constant() is dereferenced unchecked; literal only
  // calls this after checking all_const.
  for (const NodePtr& n : nodes) out.push_back(*n->constant());
  return out;
}

// Keeps the analyzer's current position for the extent of one form.
class PositionScope {
 public:
  // Saves the outer position, then adopts the form's position if it has one; a form without a
  // position inherits its enclosing form's line and column.
  PositionScope(Analyzer& a, const Value& form) : a_(a), line_(a.line), column_(a.column) {
    int l, c;
    if (form_position(form, &l, &c)) {
      a.line = l;
      a.column = c;
    }
  }
  // Runs on normal exit and during exception unwinding, so a failed nested analysis never leaves a
  // stale position behind.
  ~PositionScope() {
    a_.line = line_;
    a_.column = column_;
  }

 private:
  Analyzer& a_;
  int line_, column_;
};

}  // namespace

// The first call returns 1, because fetch_add returns the previous value (0) and one is added.
int64_t next_id() { return id_counter.fetch_add(1, std::memory_order_relaxed) + 1; }

bool is_special_name(const Value& sym) { return is_plain_symbol(sym) && special_name(sym_name(sym)); }

Analyzer::Analyzer() = default;

// Unlike PositionScope, nothing is restored; a form without a position leaves the current line and
// column as they were.
void Analyzer::set_position(const Value& form) {
  int l, c;
  if (form_position(form, &l, &c)) {
    line = l;
    column = c;
  }
}

// --- Locals ---------------------------------------------------------------------------------------------------

std::optional<exec::CaptureSource> Analyzer::lookup_local(FnScope& scope, const QualifiedName* name) {
  // Searches newest-first, so with two bindings of x the later (shadowing) slot wins. A hit in an
  // outer scope is recorded once per crossed scope: for x bound two fns out, the middle scope
  // captures SLOT x and the inner scope captures the middle scope's CAPTURED index. Repeat lookups
  // reuse the existing capture index.
  for (auto it = scope.locals.rbegin(); it != scope.locals.rend(); ++it)
    if (it->name == name) return exec::CaptureSource{exec::CaptureSource::SLOT, it->slot};
  if (scope.self_name == name) return exec::CaptureSource{exec::CaptureSource::SELF, 0};
  if (!scope.parent) return std::nullopt;
  std::optional<exec::CaptureSource> outer = lookup_local(*scope.parent, name);
  if (!outer) return std::nullopt;
  for (size_t i = 0; i < scope.captures.size(); ++i)
    if (scope.captures[i] == *outer) return exec::CaptureSource{exec::CaptureSource::CAPTURED, static_cast<int>(i)};
  scope.captures.push_back(*outer);
  scope.capture_names.push_back(name);
  return exec::CaptureSource{exec::CaptureSource::CAPTURED, static_cast<int>(scope.captures.size() - 1)};
}

// A pure query: unlike lookup_local it records no captures, so it is fit for deciding whether a
// local shadows a macro or global.
bool Analyzer::is_local(const Ctx* ctx, const Value& sym) {
  if (!ctx || !is_plain_symbol(sym)) return false;
  const QualifiedName* n = sym_qname(sym);
  for (FnScope* s = ctx->fn; s; s = s->parent) {
    for (const Local& l : s->locals)
      if (l.name == n) return true;
    if (s->self_name == n) return true;
  }
  return false;
}

namespace {

// A name a macro made up (vec__12, map__7, x__3__auto__): destructuring's temporaries, not the user's locals.
bool is_generated_name(std::string_view name) {
  // Traced: "vec__12" has its last non-digit at index 4, and substr(3,2) is "__", so it is
  // generated; "x__3__auto__" loses the suffix and becomes "x__3", also generated. "x12" fails on
  // digits < 1, "abc" on having no trailing digits, and "123" on npos.
  if (name.ends_with("__auto__")) name.remove_suffix(8);
  size_t digits = name.find_last_not_of("0123456789");
  if (digits == std::string_view::npos || digits + 1 == name.size() || digits < 1) return false;
  return name.substr(digits - 1, 2) == "__";
}

}  // namespace

int Analyzer::bind_local(FnScope& scope, const Value& sym) {
  if (!is_symbol(sym)) syntax_error("java.lang.IllegalArgumentException", "Bad binding form, expected symbol, got: " + pr_str(sym));
  if (sym.as<Symbol>().has_ns()) syntax_error("Can't let qualified name: " + pr_str(sym));
  // Every binding gets a fresh slot even when the name repeats; shadowing comes from push order,
  // not from reusing slots.
  int slot = scope.new_slot();
  scope.locals.push_back({sym_qname(sym), slot, bare_symbol(sym)});
  // Debug frames list only the user's names, so destructuring temporaries stay out of debugger
  // views.
  if (scope.debug && !is_generated_name(sym_name(sym))) scope.debug_locals.push_back({bare_symbol(sym), slot});
  return slot;
}

// Builds the &env map a macro receives. Each local and each fn self-name maps to its own symbol,
// covering all enclosing scopes from innermost outward; with no ctx the map is empty.
Value Analyzer::local_env(const Ctx* ctx) {
  std::vector<Value> kvs;
  if (ctx) {
    for (FnScope* s = ctx->fn; s; s = s->parent) {
      for (const Local& l : s->locals) {
        kvs.push_back(l.sym);
        kvs.push_back(l.sym);
      }
      if (s->self_name) {
        Value sym = symbol(s->self_name->name);
        kvs.push_back(sym);
        kvs.push_back(sym);
      }
    }
  }
  return make_map(kvs);
}

// --- Globals --------------------------------------------------------------------------------------------------

Value Analyzer::resolve_class(const Value& sym) {
  // A namespace mapping that is not a Var, such as an imported class, is returned as is. A Var
  // mapping means the name is not a class. Only an unmapped name falls back to a host class lookup
  // by name.
  if (!is_symbol(sym) || sym.as<Symbol>().has_ns()) return {};
  Value m = rt::current_ns().find(bare_symbol(sym));
  if (!m.is_nil() && !m.is(Kind::Var)) return m;
  if (!m.is_nil()) return {};
  return rt::host::find_class(sym_name(sym));
}

// Qualified names try an alias, then a loaded or autoloadable namespace. With throw_missing false,
// a missing namespace or var yields nil and the private check is skipped, which suits
// macroexpand_1's probing. Unqualified names use the current namespace's mapping, then a host
// class.
Value Analyzer::resolve_global(const Value& sym, bool throw_missing) {
  const Symbol& s = sym.as<Symbol>();
  rt::Namespace& cur = rt::current_ns();
  if (s.has_ns()) {
    rt::Namespace* target = cur.lookup_alias(s.ns());
    if (!target) target = rt::loader::find_or_autoload_ns(s.ns());
    if (!target) {
      if (!throw_missing) return {};
      if (rt::host::names_missing_class(s.ns()))
        syntax_error("java.lang.ClassNotFoundException", rt::host::missing_class_message(s.ns()));
      syntax_error("No such namespace: " + std::string(s.ns()));
    }
    Value var = target->find_interned(symbol(s.name()));
    if (var.is_nil()) {
      if (!throw_missing) return {};
      syntax_error("No such var: " + std::string(s.ns()) + "/" + std::string(s.name()));
    }
    if (target != &cur && var.as<rt::Var>().is_private() && throw_missing)
      syntax_error("java.lang.IllegalStateException", "var: #'" + var.as<rt::Var>().full_name() + " is not public");
    return var;
  }
  Value m = cur.find(bare_symbol(sym));
  if (!m.is_nil()) return m;
  return rt::host::find_class(s.name());
}

// --- Macroexpansion -------------------------------------------------------------------------------------------

Value Analyzer::call_macro(const Value& var, const Value& form, const Ctx* ctx) {
  // Macro arguments are &form, then &env, then the form's own arguments unevaluated; (m a b) calls
  // the macro fn with (form env a b).
  std::vector<Value> args{form, local_env(ctx)};
  for (Value s = rt::next(form); !s.is_nil(); s = rt::next(s)) args.push_back(rt::first(s));
  // The depth at entry lets record_trace keep only the frames the macro call itself added.
  const size_t depth = exec::call_depth();
  try {
    return rt::call(var.as<rt::Var>().deref(), rt::Args(args.data(), args.size()));
  } catch (...) {
    Value ex = rt::as_throwable(std::current_exception());
    exec::record_trace(ex, depth);
    // Interrupts and errors already carrying a position pass through untouched; anything else is
    // wrapped once with the macro's qualified name and the MACROEXPAND phase.
    if (rt::is_interrupted_exception(ex) || is_compile_error(ex)) throw;
    const rt::Var& v = var.as<rt::Var>();
    throw_compile_error(ex, line, column, symbol(v.ns() ? v.ns()->name_str() : "", sym_name(v.sym())),
                        Phase::MACROEXPAND);
  }
}

Value Analyzer::macroexpand_1(const Value& form, const Ctx* ctx) {
  // Non-seqs and empty seqs come back as the identical object, which is how macroexpand detects a
  // fixed point.
  if (!form.has(SEQ) || rt::seq(form).is_nil()) return form;
  Value op = rt::first(form);
  // Special forms are never expanded, and a local binding shadows a macro of the same name.
  if (!is_symbol(op) || is_special_name(op) || is_local(ctx, op)) return form;
  PositionScope pos(*this, form);
  const Symbol& s = op.as<Symbol>();
  Value resolved = resolve_global(op, false);
  if (resolved.is(Kind::Var) && resolved.as<rt::Var>().is_macro()) return call_macro(resolved, form, ctx);

  std::string_view name = s.name();
  Value rest = rt::next(form);
  // The rewritten list keeps the original form's metadata, so its source position survives the
  // rewrite.
  auto sugar = [&](std::initializer_list<Value> head, const Value& tail) {
    std::vector<Value> items(head);
    for (Value t = tail; !t.is_nil(); t = rt::next(t)) items.push_back(rt::first(t));
    Value out = make_list(items);
    Value m = meta(form);
    return m.is_nil() ? out : with_meta(out, m);
  };
  // The size check excludes "." itself, and ".." is excluded explicitly. Example: (.toUpperCase s)
  // becomes (. s toUpperCase).
  if (!s.has_ns() && name.size() > 1 && name[0] == '.' && name != "..") {
    // (.method target args) -> (. target method args)
    if (rest.is_nil())
      syntax_error("java.lang.IllegalArgumentException", "Malformed member expression, expecting (.member target ...)");
    // A class named as the target is the Class object itself, (.getName String), not a static member.
    Value target = rt::first(rest);
    if (is_symbol(target) && !is_local(ctx, target) && !resolve_class(target).is_nil())
      target = make_list({symbol("clojure.core", "identity"), target});
    return sugar({symbol("."), target, symbol(name.substr(1))}, rt::next(rest));
  }
  // Checked after the leading-dot case, so a name such as ".x." takes the member-call path.
  // Example: (String. "a") becomes (new String "a").
  if (!s.has_ns() && name.size() > 1 && name.back() == '.') {
    // (Class. args) -> (new Class args)
    return sugar({symbol("new"), symbol(name.substr(0, name.size() - 1))}, rest);
  }
  // Applies only when the namespace part is neither an alias nor a namespace and the whole name
  // resolved to nothing; (Math/abs x) becomes (. Math abs x) if Math is a class.
  if (s.has_ns() && resolved.is_nil() && !rt::current_ns().lookup_alias(s.ns()) && !rt::find_ns(s.ns())) {
    // (Class/member args) -> (. Class member args)
    Value cls_sym = symbol(s.ns());
    if (!resolve_class(cls_sym).is_nil()) return sugar({symbol("."), cls_sym, symbol(name)}, rest);
  }
  return form;
}

// Repeats single steps until a step returns the identical object; a macro that returns its own
// input form therefore ends expansion.
Value Analyzer::macroexpand(const Value& form, const Ctx* ctx) {
  Value f = form;
  for (;;) {
    Value e = macroexpand_1(f, ctx);
    if (e.identical(f)) return f;
    f = e;
  }
}

// --- Forms ----------------------------------------------------------------------------------------------------

NodePtr Analyzer::analyze(const Value& form, const Ctx& ctx, std::string_view name_hint) {
  // Every non-object value, such as a number, compiles to itself.
  switch (form.type()) {
    case Type::Obj: break;
    default: return constant(form);
  }
  switch (form.obj()->kind()) {
    case Kind::Symbol: return analyze_symbol(form, ctx);
    case Kind::Vector: return analyze_vector(form, ctx);
    // A sorted map or set as code is a literal like any other: its elements are evaluated into a plain one.
    case Kind::ArrayMap:
    case Kind::HashMap:
    case Kind::SortedMap: return analyze_map(form, ctx);
    case Kind::HashSet:
    case Kind::SortedSet: return analyze_set(form, ctx);
    default: break;
  }
  if (form.has(SEQ)) {
    // An empty list is kept as is; any other seq that is empty compiles to the empty list.
    if (form.is(Kind::List) && count(form) == 0) return constant(form);
    if (rt::seq(form).is_nil()) return constant(empty_list());
    return analyze_seq(form, ctx, name_hint);
  }
  return constant(form);
}

NodePtr Analyzer::analyze_symbol(const Value& sym, const Ctx& ctx) {
  const Symbol& s = sym.as<Symbol>();
  if (!s.has_ns()) {
    // Only unqualified symbols can name locals; qualified ones go straight to the namespace and
    // class checks.
    if (std::optional<exec::CaptureSource> l = lookup_local(*ctx.fn, sym_qname(sym))) {
      switch (l->kind) {
        case exec::CaptureSource::SLOT: return std::make_unique<exec::SlotNode>(l->index);
        case exec::CaptureSource::CAPTURED: return std::make_unique<exec::CapturedNode>(l->index);
        case exec::CaptureSource::SELF: return std::make_unique<exec::SelfNode>();
      }
    }
  } else if (!rt::current_ns().lookup_alias(s.ns()) && !rt::loader::find_or_autoload_ns(s.ns())) {
    // Class/FIELD
    Value cls = resolve_class(symbol(s.ns()));
    if (!cls.is_nil()) {
      bool found = false;
      // The field is only looked up here to fail at compile time on a missing name;
      // StaticFieldNode reads it when run.
      rt::host::static_field(cls, s.name(), &found);
      if (!found) {
        syntax_error("Unable to find static field: " + std::string(s.name()) + " in class " +
                     cls.as<rt::host::HostClass>().name());
      }
      return std::make_unique<exec::StaticFieldNode>(cls, std::string(s.name()));
    }
  }
  // Throws if nothing resolves. A Var compiles to a VarNode, and any other global, such as a
  // class, becomes a constant.
  Value g = resolve_global(sym, true);
  if (g.is(Kind::Var)) {
    const rt::Var& v = g.as<rt::Var>();
    if (v.is_macro()) syntax_error("Can't take value of a macro: #'" + v.full_name());
    return std::make_unique<exec::VarNode>(g);
  }
  if (!g.is_nil()) return constant(g);
  if (!s.has_ns() && rt::host::names_missing_class(s.name()))
    syntax_error("java.lang.ClassNotFoundException", rt::host::missing_class_message(s.name()));
  syntax_error("Unable to resolve symbol: " + pr_str(sym) + " in this context");
}

NodePtr Analyzer::analyze_seq(const Value& form, const Ctx& ctx, std::string_view name_hint) {
  // Errors keep the position of the innermost seq that raised them, since each nested analyze_seq
  // wraps with its own line and column.
  PositionScope pos(*this, form);
  try {
    if (ctx.fn->counting) return counted_seq(form, ctx, name_hint);
    NodePtr n = analyze_seq_inner(form, ctx, name_hint);
    if (n && n->line == 0) {  // where the form stands, for stack traces; expansions keep their call's line
      n->line = line;
      n->column = column;
    }
    return n;
  } catch (...) {
    Value ex = rt::as_throwable(std::current_exception());
    if (is_compile_error(ex) || rt::is_interrupted_exception(ex)) throw;
    Value op = rt::first(form);
    // Only a special-form head is named in the error; for calls and macro forms the operator is
    // left out.
    throw_compile_error(ex, line, column, is_special_name(op) ? op : Value(), Phase::COMPILE);
  }
}

// A form that starts a line other than the one counted around it counts its line each time it runs; the forms
// inside it on that same line count nothing more. A fn form only makes a function (its body counts when called) and
// a quoted form runs nothing, so neither counts.
NodePtr Analyzer::counted_seq(const Value& form, const Ctx& ctx, std::string_view name_hint) {
  int l = 0, c = 0;
  FnScope& scope = *ctx.fn;
  const bool new_line = form_position(form, &l, &c) && l > 0 && l != scope.counted_line;
  const int outer_line = scope.counted_line;
  if (new_line) scope.counted_line = l;
  NodePtr n;
  try {
    n = analyze_seq_inner(form, ctx, name_hint);
  } catch (...) {
    // Restored on failure too, so a later form in the same scope is not compared against a line
    // from an aborted analysis.
    scope.counted_line = outer_line;
    throw;
  }
  scope.counted_line = outer_line;
  if (n && n->line == 0) {
    n->line = line;
    n->column = column;
  }
  // Constants and fn creation are not counted, along with forms on the line already being counted.
  if (!new_line || !n || n->constant() || dynamic_cast<exec::FnNode*>(n.get())) return n;
  return std::make_unique<exec::LineCountNode>(std::move(n), rt::line_counter(scope.count_file, l));
}

NodePtr Analyzer::analyze_seq_inner(const Value& form, const Ctx& ctx, std::string_view name_hint) {
  // Checked on every nested seq, so deeply nested code fails with a stack error rather than
  // overflowing the native stack.
  rt::check_stack();
  Value op = rt::first(form);
  if (is_special_name(op)) return analyze_special(sym_name(op), form, form_items(form), ctx, name_hint);
  if (op.is_nil()) rt::throw_illegal_argument("Can't call nil, form: " + pr_str(form));
  Value expanded = macroexpand_1(form, &ctx);
  // The expansion is analyzed from the top again, so it may itself be a special form, another
  // macro or a literal.
  if (!expanded.identical(form)) return analyze(expanded, ctx, name_hint);
  Items items = form_items(form);
  return analyze_call(items, ctx);
}

namespace {

// The core functions of one arity that JVM Clojure expands inline as it compiles a call: a call with another number
// of arguments fails as it is compiled, even where it would never run.
void check_inlined_arity(std::string_view name, size_t nargs) {
  // Only names in this table are checked; (inc 1 2) throws an arity error for 2 arguments when
  // compiled, even in code that never runs.
  static const std::unordered_map<std::string_view, size_t> arities = {
      {"aclone", 1}, {"alength", 1}, {"bit-not", 1}, {"bit-shift-left", 2}, {"bit-shift-right", 2},
      {"boolean", 1}, {"booleans", 1}, {"byte", 1}, {"bytes", 1}, {"char", 1}, {"chars", 1}, {"compare", 2},
      {"count", 1}, {"dec", 1}, {"dec'", 1}, {"double", 1}, {"doubles", 1}, {"float", 1}, {"floats", 1},
      {"inc", 1}, {"inc'", 1}, {"int", 1}, {"ints", 1}, {"long", 1}, {"longs", 1}, {"neg?", 1}, {"nil?", 1},
      {"num", 1}, {"pos?", 1}, {"quot", 2}, {"rem", 2}, {"short", 1}, {"shorts", 1}, {"unchecked-add", 2},
      {"unchecked-add-int", 2}, {"unchecked-byte", 1}, {"unchecked-char", 1}, {"unchecked-dec", 1},
      {"unchecked-dec-int", 1}, {"unchecked-divide-int", 2}, {"unchecked-double", 1}, {"unchecked-float", 1},
      {"unchecked-inc", 1}, {"unchecked-inc-int", 1}, {"unchecked-int", 1}, {"unchecked-long", 1},
      {"unchecked-multiply", 2}, {"unchecked-multiply-int", 2}, {"unchecked-negate", 1},
      {"unchecked-negate-int", 1}, {"unchecked-remainder-int", 2}, {"unchecked-short", 1},
      {"unchecked-subtract", 2}, {"unchecked-subtract-int", 2}, {"unsigned-bit-shift-right", 2}, {"zero?", 1}};
  auto it = arities.find(name);
  if (it != arities.end() && it->second != nargs) rt::throw_arity(nargs, "clojure.core/" + std::string(name));
}

}  // namespace

namespace {

// Whether the form mentions recur anywhere: a body that does cannot leave its fn* (the recur would find another
// target).
bool mentions_recur(const Value& form) {
  if (is_symbol(form)) return sym_name(form) == "recur";
  // Sorted sets and other collections are not searched, so a recur only inside one goes unseen.
  if (!form.is_obj() || !(form.is(Kind::List) || form.is(Kind::Seq) || form.is(Kind::Vector) || is_map(form) ||
                          form.obj()->kind() == Kind::HashSet))
    return false;
  bool found = false;
  if (is_map(form)) {
    form.obj()->each_entry([&](const Value& k, const Value& x) {
      found = mentions_recur(k) || mentions_recur(x);
      // Returning false stops the walk at the first hit, so found stays true once set.
      return !found;
    });
  } else {
    form.obj()->each([&](const Value& x) {
      found = mentions_recur(x);
      return !found;
    });
  }
  return found;
}

}  // namespace

// (kelp.debug/call-with-break-handler h (fn* [] body...)), as with-break-handler writes it: the body inline.
NodePtr Analyzer::inline_break_scope(const rt::Var& v, const Items& items, exec::Nodes& args, const Ctx& ctx) {
  // Matches only (call-with-break-handler h (fn* [] body...)) on the var in kelp.debug, and only
  // when the thunk has an empty parameter vector and no recur. Otherwise null is returned and the
  // caller builds a normal call.
  if (items.size() != 3 || sym_name(v.sym()) != "call-with-break-handler" || !v.ns() ||
      v.ns()->name_str() != "kelp.debug" || !(items[2].is(Kind::List) || items[2].is(Kind::Seq)))
    return nullptr;
  const Items thunk = form_items(items[2]);
  if (thunk.size() < 2 || !is_symbol(thunk[0]) || sym_name(thunk[0]) != "fn*" || !thunk[1].is(Kind::Vector) ||
      count(thunk[1]) != 0 || mentions_recur(items[2]))
    return nullptr;
  // args[0] is the already analyzed handler; the analyzed thunk in args[1] is dropped, and its
  // body is analyzed again inline in this context.
  return exec::make_break_scope(std::move(args[0]), analyze_body(thunk, 2, ctx));
}

NodePtr Analyzer::analyze_call(const Items& items, const Ctx& ctx) {
  const Value& op = items[0];
  Nodes args;
  args.reserve(items.size() - 1);
  Ctx vctx = ctx.value();
  // A local named like a global is called through the generic path, so the local wins.
  // resolve_global throws if the symbol resolves to nothing.
  if (is_symbol(op) && !is_local(&ctx, op)) {
    Value g = resolve_global(op, true);
    if (g.is(Kind::Var)) {
      for (size_t i = 1; i < items.size(); ++i) args.push_back(analyze(items[i], vctx));
      const rt::Var& v = g.as<rt::Var>();
      if (NodePtr n = inline_break_scope(v, items, args, vctx)) return n;
      // Only clojure.core vars get the arity check and intrinsic nodes; make_intrinsic returning
      // null falls back to a plain var call.
      if (v.ns() == rt::core_vars().core) {
        check_inlined_arity(sym_name(v.sym()), args.size());
        if (NodePtr n = exec::make_intrinsic(sym_name(v.sym()), g, args)) return n;
      }
      return std::make_unique<exec::VarInvokeNode>(g, std::move(args));
    }
  }
  // Reached for locals, non-symbol operators and globals that are not vars (a class becomes a
  // constant operator).
  NodePtr fn = analyze(op, vctx);
  for (size_t i = 1; i < items.size(); ++i) args.push_back(analyze(items[i], vctx));
  return std::make_unique<exec::InvokeNode>(std::move(fn), std::move(args));
}

NodePtr Analyzer::analyze_body(const Items& items, size_t from, const Ctx& ctx) {
  // An empty body yields nil, and a single form keeps the caller's context directly.
  if (from >= items.size()) return constant(Value());
  if (from + 1 == items.size()) return analyze(items[from], ctx);
  Nodes stmts;
  Ctx sctx = ctx.value();
  // Every form but the last is analyzed as a plain value; only the last keeps the caller's
  // context, so a recur is accepted only in final position.
  for (size_t i = from; i + 1 < items.size(); ++i) stmts.push_back(analyze(items[i], sctx));
  NodePtr last = analyze(items.back(), ctx);
  return std::make_unique<exec::DoNode>(std::move(stmts), std::move(last));
}

// A literal's metadata is evaluated like the literal itself: ^String [] carries the class java.lang.String under
// :tag, and ^{:k x} {} the value of x. Null when the literal has none beyond its position.
NodePtr Analyzer::analyze_literal_meta(const Value& form, const Ctx& ctx) {
  Value m = user_meta(form);
  // Metadata is analyzed as a value, so ^{:k x} evaluates x at run time.
  return m.is_nil() ? nullptr : analyze(m, ctx.value());
}

namespace {
// Precondition: m, if present, is constant, because its value is read unchecked; literal
// guarantees this.
Value with_literal_meta(Value coll, const NodePtr& m) { return m ? with_meta(coll, *m->constant()) : coll; }
}  // namespace

// Collection literals: constant ones are built once, here; others at run time.
template <class LiteralNode>
NodePtr Analyzer::literal(const Value& form, const Ctx& ctx, Nodes items, Value (*build)(std::span<const Value>)) {
  // [1 2] is built once into a constant vector; [x 1] becomes a VectorNode that builds a new
  // vector each time it runs.
  bool all_const = true;
  for (const NodePtr& n : items) all_const = all_const && n->constant();
  NodePtr m = analyze_literal_meta(form, ctx);
  if (all_const && (!m || m->constant())) return constant(with_literal_meta(build(constants(items)), m));
  return std::make_unique<LiteralNode>(std::move(items), std::move(m));
}

Nodes Analyzer::analyze_elements(const Value& form, const Ctx& ctx) {
  Nodes items;
  Ctx vctx = ctx.value();
  // Elements are analyzed in the collection's own iteration order, so a set's node order follows
  // its iteration, not the source text.
  form.obj()->each([&](const Value& x) {
    items.push_back(analyze(x, vctx));
    return true;
  });
  return items;
}

NodePtr Analyzer::analyze_vector(const Value& form, const Ctx& ctx) {
  return literal<exec::VectorNode>(form, ctx, analyze_elements(form, ctx), &make_vector);
}

NodePtr Analyzer::analyze_set(const Value& form, const Ctx& ctx) {
  return literal<exec::SetNode>(form, ctx, analyze_elements(form, ctx), &make_set);
}

NodePtr Analyzer::analyze_map(const Value& form, const Ctx& ctx) {
  Nodes kvs;
  Ctx vctx = ctx.value();
  // Keys and values alternate in one flat list, the layout make_map receives.
  form.obj()->each_entry([&](const Value& k, const Value& v) {
    kvs.push_back(analyze(k, vctx));
    kvs.push_back(analyze(v, vctx));
    return true;
  });
  return literal<exec::MapNode>(form, ctx, std::move(kvs), &make_map);
}

NodePtr Analyzer::analyze_special(std::string_view op, const Value& form, const Items& items, const Ctx& ctx,
                                  std::string_view hint) {
  // A linear chain of string comparisons; the order only matters for speed, since the names are
  // distinct.
  if (op == "if") return analyze_if(items, ctx);
  if (op == "do") return analyze_body(items, 1, ctx);
  if (op == "let*") return analyze_let(items, ctx, false);
  if (op == "loop*") return analyze_let(items, ctx, true);
  if (op == "recur") return analyze_recur(items, ctx);
  if (op == "fn*") return analyze_fn(form, items, ctx, hint);
  if (op == "def") return analyze_def(items, ctx);
  if (op == "quote") {
    // (quote) and (quote a b) both fail, with the argument count in the message.
    if (items.size() != 2)
      rt::throw_value(rt::make_ex_info("Wrong number of args (" + std::to_string(items.size() - 1) +
                                           ") passed to quote",
                                       Value()));
    return constant(items[1]);
  }
  if (op == "var") return analyze_var(items);
  if (op == "throw") return analyze_throw(items, ctx);
  if (op == "try") return analyze_try(items, ctx);
  if (op == "letfn*") return analyze_letfn(items, ctx);
  if (op == "case*") return analyze_case(items, ctx);
  if (op == "set!") return analyze_set_bang(items, ctx);
  if (op == "new") return analyze_new(items, ctx);
  if (op == ".") return analyze_dot(items, ctx);
  if (op == "import*") return analyze_import(items);
  if (op == "monitor-enter" || op == "monitor-exit") {
    // Locking is the `locking` macro's business; these only evaluate their operand.
    Items body(items.begin(), items.end());
    // The appended nil makes the form's value nil after its operand is evaluated: (monitor-enter
    // x) runs like (do x nil).
    body.push_back(Value());
    return analyze_body(body, 1, ctx);
  }
  // catch, finally, &, deftype*, reify*: not forms of their own here.
  syntax_error("Unable to resolve symbol: " + std::string(op) + " in this context");
}

}  // namespace kelp::compile
