// Host interop forms: (new Class args), (. target member args), (import* "java.util.UUID").
#include "kelp/compile/analyzer.hpp"
#include "kelp/compile/forms.hpp"
#include "kelp/data/string.hpp"
#include "kelp/exec/nodes.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/core_vars.hpp"
#include "kelp/rt/host.hpp"
#include "kelp/rt/namespace.hpp"

namespace kelp::compile {

using exec::NodePtr;
using exec::Nodes;

namespace {

constexpr std::string_view IAE = "java.lang.IllegalArgumentException";

// Assumes cls holds a HostClass; it is used only to build error messages.
const std::string& class_name(const Value& cls) { return cls.as<rt::host::HostClass>().name(); }

}  // namespace

// The class is resolved while analysing, not at run time. An unknown name becomes
// ClassNotFoundException when rt::host::names_missing_class recognises it, and
// IllegalArgumentException otherwise.
NodePtr Analyzer::analyze_new(const Items& items, const Ctx& ctx) {
  if (items.size() < 2) syntax_error("wrong number of arguments, expecting: (new Classname args...)");
  Value cls = resolve_class(items[1]);
  if (cls.is_nil()) {
    std::string name = pr_str(items[1]);
    if (rt::host::names_missing_class(name))
      syntax_error("java.lang.ClassNotFoundException", rt::host::missing_class_message(name));
    syntax_error(IAE, "Unable to resolve classname: " + name);
  }
  Nodes args;
  // Constructor arguments start at index 2, so (new C a b) has four items and yields two argument
  // nodes.
  for (size_t i = 2; i < items.size(); ++i) args.push_back(analyze(items[i], ctx.value()));
  return std::make_unique<exec::NewNode>(cls, std::move(args));
}

NodePtr Analyzer::analyze_dot(const Items& items, const Ctx& ctx) {
  if (items.size() < 3) syntax_error(IAE, "Malformed member expression, expecting (. target member ...)");
  // The target is analysed first, then the member, then the arguments.
  const Value& target = items[1];
  Ctx vctx = ctx.value();
  // A symbol that names a local is never taken as a class, so (. x foo) with a local x is an
  // instance call even if a class x exists. target_node stays null whenever a class was resolved.
  Value cls = is_symbol(target) && !is_local(&ctx, target) ? resolve_class(target) : Value();
  NodePtr target_node = cls.is_nil() ? analyze(target, vctx) : nullptr;
  Value member;
  Items arg_forms;
  // The member may be wrapped with its arguments, as in (. obj (foo 1 2)), which analyses the same
  // as (. obj foo 1 2).
  if (items[2].has(SEQ)) {
    // (. target (method args...))
    Items m = form_items(items[2]);
    if (m.empty()) syntax_error(IAE, "Malformed member expression, expecting (. target member ...)");
    member = m[0];
    arg_forms.assign(m.begin() + 1, m.end());
  } else {
    member = items[2];
    arg_forms.assign(items.begin() + 3, items.end());
  }
  if (!is_symbol(member)) syntax_error(IAE, "Malformed member expression, expecting (. target member ...)");
  std::string name(sym_name(member));
  // A leading dash marks field access: -x reads field x, and substr(1) strips the dash.
  bool field = !name.empty() && name[0] == '-';
  Nodes args;
  for (const Value& a : arg_forms) args.push_back(analyze(a, vctx));

  // For a class target the order is: an explicit field, then a static method, then, when there are
  // no arguments, a static field by the bare name. Anything else fails, and the message reports
  // the argument count.
  if (!cls.is_nil()) {
    if (field) return std::make_unique<exec::StaticFieldNode>(cls, name.substr(1));
    Value method = rt::host::static_method(cls, name);
    if (!method.is_nil()) return std::make_unique<exec::StaticCallNode>(method, std::move(args));
    if (args.empty()) {
      bool found = false;
      rt::host::static_field(cls, name, &found);
      if (found) return std::make_unique<exec::StaticFieldNode>(cls, name);
      syntax_error(IAE, "Unable to find static field: " + name + " in class " + class_name(cls));
    }
    syntax_error(IAE, "No matching method " + name + " found taking " + std::to_string(args.size()) +
                          " args for class " + class_name(cls));
  }
  // An instance field needs no arguments. (. o -x 1) becomes a method call whose name keeps the
  // dash.
  if (field && args.empty()) return std::make_unique<exec::FieldNode>(std::move(target_node), name.substr(1));
  return std::make_unique<exec::MethodCallNode>(std::move(target_node), name, std::move(args));
}

// Takes exactly one string. It maps the class's simple name in the current namespace, and the form
// evaluates to the class itself.
NodePtr Analyzer::analyze_import(const Items& items) {
  if (items.size() != 2 || !items[1].is(Kind::String)) syntax_error(IAE, "import* expects a class name string");
  std::string_view name = str_view(items[1]);
  Value cls = rt::host::find_class(name);
  if (cls.is_nil()) syntax_error("java.lang.ClassNotFoundException", name);
  rt::current_ns().import_class(symbol(cls.as<rt::host::HostClass>().simple_name()), cls);
  return std::make_unique<exec::ConstNode>(cls);
}

}  // namespace kelp::compile
