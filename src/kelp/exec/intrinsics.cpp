/*
 * Replaces a two- or one-argument call to one of a fixed set of named functions with a node that
 * handles common operand types inline. make_intrinsic matches the name and argument count and
 * returns a specialized node, or nullptr to leave the call alone. Arithmetic and comparison nodes
 * compute directly on longs and doubles and throw on long overflow. Every other operand type goes
 * to the var's current function through fallback. binary and unary choose operand shapes when the
 * node is built, so a local's slot or a constant is read without running a child node.
 */
#include "kelp/exec/intrinsics.hpp"

#include <optional>

#include "kelp/exec/call_trace.hpp"
#include "kelp/exec/nodes.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/rt/throwable.hpp"
#include "kelp/rt/types.hpp"
#include "kelp/rt/var.hpp"

namespace kelp::exec {

namespace {

// Derefs the var on every fallback, so a redefined function still receives the operands the inline
// path did not handle.
Value fallback(const Value& var, const Value* args, size_t n) {
  return rt::call(var.as<rt::Var>().deref(), rt::Args(args, n));
}

// Every long case of Add, Sub, Mul, Inc and Dec reports overflow through here as an arithmetic
// exception with the message "long overflow".
[[noreturn]] void overflow() { rt::throw_arithmetic("long overflow"); }

// Where an operand comes from. A local's slot and a constant are read in place, without a node of their own to run;
// any other operand is its node's value.
struct NodeOperand {
  NodePtr n;
  Value get(Frame& f) const { return n->eval(f); }
};
// The index comes from a SlotNode seen at build time; the frame is read directly, with no virtual
// call.
struct SlotOperand {
  int i;
  Value get(Frame& f) const { return f.slots[i]; }
};
// Holds a copy of the node's constant taken when the BinaryNode was built.
struct ConstOperand {
  Value v;
  Value get(Frame&) const { return v; }
};

// Two operands, longs and doubles inline; Op supplies the long and double cases.
template <class Op, class A = NodeOperand, class B = NodeOperand>
class BinaryNode final : public Node {
 public:
  BinaryNode(Value var, A a, B b) : var_(std::move(var)), a_(std::move(a)), b_(std::move(b)) {}
  // Both operands are evaluated left to right before any type test. Two longs take Op::longs. Two
  // doubles, or a long mixed with a double, take Op::doubles, with the long converted. For
  // example, (+ 1 2.5) computes 1.0 + 2.5 = 3.5. Anything else, such as nil or a string, is passed
  // to the var's function, with this form's line noted first.
  Value eval(Frame& f) const override {
    Value x = a_.get(f);
    Value y = b_.get(f);
    if (x.is_int() && y.is_int()) {
      // Before the exception is rethrown, note_line records this form's line, so the trace points
      // here rather than at an outer call.
      try {
        return Op::longs(x.as_int(), y.as_int());
      } catch (...) {  // overflow: costs nothing until it happens
        note_line(line);
        throw;
      }
    }
    if (x.is_double() && y.is_double()) return Op::doubles(x.as_double(), y.as_double());
    if (x.is_double() && y.is_int()) return Op::doubles(x.as_double(), static_cast<double>(y.as_int()));
    if (x.is_int() && y.is_double()) return Op::doubles(static_cast<double>(x.as_int()), y.as_double());
    Value args[2] = {std::move(x), std::move(y)};
    note_line(line);
    return fallback(var_, args, 2);
  }

 private:
  Value var_;
  A a_;
  B b_;
};

struct Add {
  static Value longs(int64_t a, int64_t b) {
    int64_t r;
    // The builtin reports whether the exact sum fits in int64_t. INT64_MAX + 1 sets the flag and
    // throws instead of wrapping to INT64_MIN.
    if (__builtin_add_overflow(a, b, &r)) overflow();
    return Value::integer(r);
  }
  static Value doubles(double a, double b) { return Value::real(a + b); }
};
struct Sub {
  static Value longs(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) overflow();
    return Value::integer(r);
  }
  static Value doubles(double a, double b) { return Value::real(a - b); }
};
struct Mul {
  static Value longs(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) overflow();
    return Value::integer(r);
  }
  static Value doubles(double a, double b) { return Value::real(a * b); }
};
// Comparisons cannot overflow, so their long cases never throw. Doubles compare by IEEE rules, so
// any comparison with NaN is false, (== NaN NaN) included.
#define KELP_COMPARISON(NAME, OP)                                                 \
  struct NAME {                                                                  \
    static Value longs(int64_t a, int64_t b) { return Value::boolean(a OP b); }   \
    static Value doubles(double a, double b) { return Value::boolean(a OP b); }   \
  };
KELP_COMPARISON(Lt, <)
KELP_COMPARISON(Gt, >)
KELP_COMPARISON(Le, <=)
KELP_COMPARISON(Ge, >=)
KELP_COMPARISON(NumEq, ==)
#undef KELP_COMPARISON

// = : longs compare inline; everything else is the function's business (collections, mixed numbers, ...).
class EqualsNode final : public Node {
 public:
  EqualsNode(Value var, NodePtr a, NodePtr b) : var_(std::move(var)), a_(std::move(a)), b_(std::move(b)) {}
  // Two longs compare by value. Identical operands that are not doubles are equal at once. A
  // double, even one identical to itself, is left to the function along with every other case.
  Value eval(Frame& f) const override {
    Value x = a_->eval(f);
    Value y = b_->eval(f);
    if (x.is_int() && y.is_int()) return Value::boolean(x.as_int() == y.as_int());
    if (x.identical(y) && !x.is_double()) return Value::boolean(true);
    Value args[2] = {std::move(x), std::move(y)};
    return fallback(var_, args, 2);
  }

 private:
  Value var_;
  NodePtr a_, b_;
};

class IdenticalNode final : public Node {
 public:
  IdenticalNode(NodePtr a, NodePtr b) : a_(std::move(a)), b_(std::move(b)) {}
  // Has no fallback: the answer comes entirely from Value::identical, with a evaluated before b.
  Value eval(Frame& f) const override {
    Value x = a_->eval(f);
    return Value::boolean(x.identical(b_->eval(f)));
  }

 private:
  NodePtr a_, b_;
};

// One operand; Op answers nothing (a nil Value of type Obj is impossible, so an `ok` flag tells) to fall back.
template <class Op, class A = NodeOperand>
class UnaryNode final : public Node {
 public:
  UnaryNode(Value var, A a) : var_(std::move(var)), a_(std::move(a)) {}
  // Op leaves ok true when it handled the operand. When Op sets ok to false, its empty result is
  // discarded and the operand goes to the var's function.
  Value eval(Frame& f) const override {
    Value x = a_.get(f);
    bool ok = true;
    Value r;
    try {
      r = Op::apply(x, ok);
    } catch (...) {  // overflow
      note_line(line);
      throw;
    }
    if (ok) return r;
    note_line(line);
    return fallback(var_, &x, 1);
  }

 private:
  Value var_;
  A a_;
};

struct Inc {
  static Value apply(const Value& x, bool& ok) {
    if (x.is_int()) {
      // Only INT64_MAX overflows on increment, so one equality test replaces a checked add.
      if (x.as_int() == INT64_MAX) overflow();
      return Value::integer(x.as_int() + 1);
    }
    if (x.is_double()) return Value::real(x.as_double() + 1);
    ok = false;
    return {};
  }
};
struct Dec {
  static Value apply(const Value& x, bool& ok) {
    if (x.is_int()) {
      // Only INT64_MIN overflows on decrement.
      if (x.as_int() == INT64_MIN) overflow();
      return Value::integer(x.as_int() - 1);
    }
    if (x.is_double()) return Value::real(x.as_double() - 1);
    ok = false;
    return {};
  }
};
// (zero? -0.0) is true because -0.0 == 0.0. NaN answers false to all three tests.
#define KELP_SIGN_TEST(NAME, OP)                                                   \
  struct NAME {                                                                   \
    static Value apply(const Value& x, bool& ok) {                                \
      if (x.is_int()) return Value::boolean(x.as_int() OP 0);                     \
      if (x.is_double()) return Value::boolean(x.as_double() OP 0.0);             \
      ok = false;                                                                 \
      return {};                                                                  \
    }                                                                             \
  };
KELP_SIGN_TEST(IsZero, ==)
KELP_SIGN_TEST(IsPos, >)
KELP_SIGN_TEST(IsNeg, <)
#undef KELP_SIGN_TEST

class IsNilNode final : public Node {
 public:
  explicit IsNilNode(NodePtr a) : a_(std::move(a)) {}
  Value eval(Frame& f) const override { return Value::boolean(a_->eval(f).is_nil()); }

 private:
  NodePtr a_;
};

class NotNode final : public Node {
 public:
  explicit NotNode(NodePtr a) : a_(std::move(a)) {}
  Value eval(Frame& f) const override { return Value::boolean(!a_->eval(f).truthy()); }

 private:
  NodePtr a_;
};

// (-field this i): a field of a deftype or defrecord instance, read by the type's inline methods.
class TypeFieldNode final : public Node {
 public:
  TypeFieldNode(Value var, NodePtr a, NodePtr b) : var_(std::move(var)), a_(std::move(a)), b_(std::move(b)) {}
  Value eval(Frame& f) const override {
    Value x = a_->eval(f);
    Value i = b_->eval(f);
    // The inline read needs an instance and an index in [0, field count). With three fields, for
    // example, index 3 or -1 falls back to the var's function, as does a non-instance target.
    if (const rt::types::Instance* in = rt::types::as_instance(x);
        in && i.is_int() && i.as_int() >= 0 && static_cast<size_t>(i.as_int()) < in->fields().size())
      return in->fields()[static_cast<size_t>(i.as_int())];
    Value args[2] = {std::move(x), std::move(i)};
    return fallback(var_, args, 2);
  }

 private:
  Value var_;
  NodePtr a_, b_;
};

// Only a plain local read counts. Captured values, constants and every other node give nullopt.
std::optional<int> slot_of(const NodePtr& n) {
  if (const auto* s = dynamic_cast<const SlotNode*>(n.get())) return s->index();
  return std::nullopt;
}

// The arithmetic node for the operands' shapes: a local and a constant (i < n, (- n 1)), two locals (+ acc i), a
// local and anything, anything and a constant, or any two nodes.
template <class Op>
NodePtr binary(const Value& var, Nodes& args) {
  // Only the second operand is checked for a constant. (< i 10) gets a slot and a constant, while
  // (< 10 i) gets two node operands. A SlotNode chosen as a slot operand is left in args, not
  // moved.
  const std::optional<int> sa = slot_of(args[0]), sb = slot_of(args[1]);
  const Value* cb = args[1]->constant();
  if (sa && cb) return std::make_unique<BinaryNode<Op, SlotOperand, ConstOperand>>(var, SlotOperand{*sa}, ConstOperand{*cb});
  if (sa && sb) return std::make_unique<BinaryNode<Op, SlotOperand, SlotOperand>>(var, SlotOperand{*sa}, SlotOperand{*sb});
  if (sa)
    return std::make_unique<BinaryNode<Op, SlotOperand, NodeOperand>>(var, SlotOperand{*sa},
                                                                      NodeOperand{std::move(args[1])});
  if (cb)
    return std::make_unique<BinaryNode<Op, NodeOperand, ConstOperand>>(var, NodeOperand{std::move(args[0])},
                                                                       ConstOperand{*cb});
  return std::make_unique<BinaryNode<Op>>(var, NodeOperand{std::move(args[0])}, NodeOperand{std::move(args[1])});
}

template <class Op>
NodePtr unary(const Value& var, Nodes& args) {
  if (const std::optional<int> sa = slot_of(args[0]))
    return std::make_unique<UnaryNode<Op, SlotOperand>>(var, SlotOperand{*sa});
  return std::make_unique<UnaryNode<Op>>(var, NodeOperand{std::move(args[0])});
}

}  // namespace

// The argument count is tested first, so (+ 1 2 3), (inc) or an unknown name return nullptr. args
// are moved from only when a node is returned.
NodePtr make_intrinsic(std::string_view name, const Value& var, Nodes& args) {
  if (args.size() == 2) {
    if (name == "+") return binary<Add>(var, args);
    if (name == "-") return binary<Sub>(var, args);
    if (name == "*") return binary<Mul>(var, args);
    if (name == "<") return binary<Lt>(var, args);
    if (name == ">") return binary<Gt>(var, args);
    if (name == "<=") return binary<Le>(var, args);
    if (name == ">=") return binary<Ge>(var, args);
    if (name == "==") return binary<NumEq>(var, args);
    if (name == "=") return std::make_unique<EqualsNode>(var, std::move(args[0]), std::move(args[1]));
    if (name == "identical?") return std::make_unique<IdenticalNode>(std::move(args[0]), std::move(args[1]));
    if (name == "-field") return std::make_unique<TypeFieldNode>(var, std::move(args[0]), std::move(args[1]));
  } else if (args.size() == 1) {
    if (name == "inc") return unary<Inc>(var, args);
    if (name == "dec") return unary<Dec>(var, args);
    if (name == "zero?") return unary<IsZero>(var, args);
    if (name == "pos?") return unary<IsPos>(var, args);
    if (name == "neg?") return unary<IsNeg>(var, args);
    if (name == "nil?") return std::make_unique<IsNilNode>(std::move(args[0]));
    if (name == "not") return std::make_unique<NotNode>(std::move(args[0]));
  }
  return nullptr;
}

}  // namespace kelp::exec
