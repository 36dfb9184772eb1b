/*
 * Implements Clojure's numeric tower over the tagged Value: each binary operation classifies both
 * operands with category, lifts both to the wider category chosen by widest, and runs the matching
 * GMP integer, rational, decimal or double code, with checked or promoting fast paths for two
 * longs. Big decimals travel as Dec pairs of unscaled integer and scale, and exact results follow
 * BigDecimal's preferred-scale rules. While the math-context var holds [precision rounding],
 * decimal +, -, * and / are rounded to that precision. Division and its kin vet the divisor before
 * the dividend, comparisons fold NaN into an unordered answer, and the casts reproduce Java's
 * narrowing and saturation.
 */
#include "kelp/lib/num_ops.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

#include "kelp/data/number.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/throwable.hpp"
#include "kelp/rt/var.hpp"

namespace kelp::lib::num {

namespace {

// 10^n as an exact big integer, used throughout to shift decimal scales.
mpz_class pow10(uint64_t n) {
  mpz_class r;
  mpz_ui_pow_ui(r.get_mpz_t(), 10, static_cast<unsigned long>(n));
  return r;
}

// Linux is LP64, so a long holds every int64_t.
mpz_class mpz_of(int64_t i) { return mpz_class(static_cast<long>(i)); }

// A ratio-category result: Clojure answers a BigInt when the denominator divides out.
Value ratio_result(mpq_class q) {
  // Canonicalizing first lets a denominator of 1 be spotted, so 1/2 + 1/2 answers the BigInt 1
  // rather than the ratio 1/1.
  q.canonicalize();
  if (q.get_den() == 1) return make_bigint(q.get_num());
  return make_ratio(q.get_num(), q.get_den());
}

// The caller builds the decimal text and strtod does the rounding to the nearest double.
double parse_double_text(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// Java's Ratio.doubleValue: the quotient rounded half-even to 16 significant digits, then to the nearest double.
double ratio_to_double(const mpq_class& q) {
  // Works on the magnitude and adds the sign back in the text; e estimates the decimal exponent of
  // a/d from digit counts, which mpz_sizeinbase may overstate by one.
  mpz_class a = abs(q.get_num());
  const mpz_class& d = q.get_den();
  long e = static_cast<long>(mpz_sizeinbase(a.get_mpz_t(), 10)) - static_cast<long>(mpz_sizeinbase(d.get_mpz_t(), 10));
  long k = 15 - e;
  const mpz_class lo = pow10(15), hi = pow10(16);
  mpz_class qq, r, den;
  // Shifts the scaling k until the floor quotient has exactly 16 digits, i.e. lies in [10^15,
  // 10^16). For 1/3: e is 0 and k starts at 15, giving 333333333333333, which has only 15 digits;
  // k becomes 16, giving 3333333333333333, and the loop stops.
  for (;;) {
    mpz_class num = k >= 0 ? a * pow10(static_cast<uint64_t>(k)) : a;
    den = k >= 0 ? d : d * pow10(static_cast<uint64_t>(-k));
    mpz_fdiv_qr(qq.get_mpz_t(), r.get_mpz_t(), num.get_mpz_t(), den.get_mpz_t());
    if (qq >= hi) { --k; continue; }
    if (qq < lo) { ++k; continue; }
    break;
  }
  // Half-even on the remainder: 2r against den decides, and an exact half rounds only an odd
  // quotient up. For 1/3, r is 1 and 2 < 3, so the text is 3333333333333333e-16.
  int c = cmp(mpz_class(2 * r), den);
  if (c > 0 || (c == 0 && mpz_odd_p(qq.get_mpz_t()))) ++qq;
  std::string text = (sgn(q) < 0 ? "-" : "") + qq.get_str() + "e" + std::to_string(-k);
  return parse_double_text(text);
}

// Raises d's scale to `scale` by multiplying the unscaled value, which keeps the value the same; a
// scale already at least as large is returned unchanged.
Dec align(const Dec& d, int32_t scale) {
  if (d.scale >= scale) return d;
  return Dec{d.unscaled * pow10(static_cast<uint64_t>(scale - d.scale)), scale};
}

Dec dec_add(const Dec& a, const Dec& b) {
  int32_t s = std::max(a.scale, b.scale);
  return Dec{align(a, s).unscaled + align(b, s).unscaled, s};
}

// Exact product: the unscaled values multiply and the scales add, so 1.5 * 0.25 is 375 at scale 3.
Dec dec_mul(const Dec& a, const Dec& b) { return Dec{a.unscaled * b.unscaled, a.scale + b.scale}; }

[[noreturn]] void throw_non_terminating() {
  rt::throw_arithmetic("Non-terminating decimal expansion; no exact representable decimal result.");
}

// n/d (d > 0, lowest terms) as an exact decimal at the smallest scale not below `preferred`.
Dec exact_decimal(mpz_class n, mpz_class d, int32_t preferred) {
  // Strips every factor 2 and 5 from the denominator; anything left over means the decimal
  // expansion never ends, so 1/6 throws.
  mpz_class rest = d;
  auto twos = static_cast<long>(mpz_remove(rest.get_mpz_t(), rest.get_mpz_t(), mpz_class(2).get_mpz_t()));
  auto fives = static_cast<long>(mpz_remove(rest.get_mpz_t(), rest.get_mpz_t(), mpz_class(5).get_mpz_t()));
  if (rest != 1) throw_non_terminating();
  // With d = 2^t * 5^f, 10^max(t,f) is a multiple of d, so the division below is exact. For 1/8: t
  // is 3 and k is 3, so u is 1000/8 = 125 and the result is 0.125 when preferred is 0.
  long k = std::max(twos, fives);
  mpz_class u = n * pow10(static_cast<uint64_t>(k)) / d;
  return Dec{u, static_cast<int32_t>(preferred + k)};
}

// BigDecimal.divide: exact, at the preferred scale a.scale - b.scale or the smallest exact one above it.
Dec dec_div(const Dec& a, const Dec& b) {
  // The quotient of the unscaled values, reduced, is placed at the preferred scale. For 1.0 / 4: q
  // is 10/4 = 5/2, preferred is 1, and exact_decimal yields 25 at scale 2, i.e. 0.25.
  mpq_class q(a.unscaled, b.unscaled);
  q.canonicalize();
  return exact_decimal(q.get_num(), q.get_den(), a.scale - b.scale);
}

// BigDecimal.divideToIntegralValue: the truncated quotient, shown at the preferred scale where it can be.
Dec dec_quot(const Dec& a, const Dec& b) {
  // The decimal quotient equals ua/ub * 10^-preferred; it is truncated toward zero and then
  // expressed at the preferred scale when that is zero or positive.
  int32_t preferred = a.scale - b.scale;
  // x / y = (ua / ub) * 10^-preferred
  mpq_class q(a.unscaled, b.unscaled);
  q.canonicalize();
  if (preferred > 0) q /= pow10(static_cast<uint64_t>(preferred));
  else if (preferred < 0) q *= pow10(static_cast<uint64_t>(-int64_t{preferred}));
  mpz_class t;
  mpz_tdiv_q(t.get_mpz_t(), q.get_num_mpz_t(), q.get_den_mpz_t());
  // t is at scale 0; move to the preferred scale.
  if (preferred >= 0) return Dec{t * pow10(static_cast<uint64_t>(preferred)), preferred};
  // For a negative preferred scale, trailing zeros are dropped one at a time while the scale stays
  // above preferred. For 100 / 0.5: preferred is -1, t is 200, and one zero is stripped to give 20
  // at scale -1, i.e. 2E+2.
  int32_t scale = 0;
  while (scale > preferred && t != 0 && mpz_divisible_ui_p(t.get_mpz_t(), 10)) {
    t /= 10;
    --scale;
  }
  return Dec{t, scale};
}

Dec dec_negate(const Dec& a) { return Dec{-a.unscaled, a.scale}; }

// --- with-precision: *math-context* holds [precision rounding-symbol] while bound.

const rt::Var* math_context_var = nullptr;

// The eight java.math.RoundingMode constants, looked up by name through rounding_named.
enum class Rounding : uint8_t { Up, Down, Ceiling, Floor, HalfUp, HalfDown, HalfEven, Unnecessary };

// The precision and rounding of the current with-precision binding; the defaults mean exact
// arithmetic.
struct MathContext {
  uint32_t precision = 0;  // 0: exact arithmetic
  Rounding rounding = Rounding::HalfUp;
};

// Maps a RoundingMode name such as HALF_EVEN to its mode; any other text answers nullopt.
std::optional<Rounding> rounding_named(std::string_view n) {
  static const std::pair<std::string_view, Rounding> NAMES[] = {
      {"UP", Rounding::Up},          {"DOWN", Rounding::Down},           {"CEILING", Rounding::Ceiling},
      {"FLOOR", Rounding::Floor},    {"HALF_UP", Rounding::HalfUp},      {"HALF_DOWN", Rounding::HalfDown},
      {"HALF_EVEN", Rounding::HalfEven}, {"UNNECESSARY", Rounding::Unnecessary}};
  for (auto& [name, r] : NAMES)
    if (name == n) return r;
  return std::nullopt;
}

// Reads the var on every call. An unset var, a value that is not a two-element vector, a precision
// that is not a positive integer, or an unknown rounding symbol each leave that part at its
// default.
MathContext current_context() {
  MathContext mc;
  if (!math_context_var) return mc;
  Value v = math_context_var->deref();
  if (!v.is(Kind::Vector) || v.obj()->count() != 2) return mc;
  Value p = *vector_get(v, 0), r = *vector_get(v, 1);
  if (p.is_int() && p.as_int() > 0) mc.precision = static_cast<uint32_t>(p.as_int());
  if (r.is(Kind::Symbol))
    if (auto rounding = rounding_named(r.as<Symbol>().name())) mc.rounding = *rounding;
  return mc;
}

// The count of decimal digits of |z|, with 0 counted as one digit.
size_t decimal_digits(const mpz_class& z) {
  if (z == 0) return 1;
  // The base-10 size may be one too large, so |z| is compared against 10^(n-1) to settle it.
  size_t n = mpz_sizeinbase(z.get_mpz_t(), 10);  // exact or one too many
  mpz_class lo = pow10(n - 1);
  return abs(z) < lo ? n - 1 : n;
}

// n / d (d > 0) rounded to an integer by the mode.
mpz_class round_quotient(const mpz_class& n, const mpz_class& d, Rounding mode) {
  // Truncating division leaves q nearer zero, so `away` means one step further from zero. For
  // -25/10 under HALF_EVEN: q is -2 and r is -5, the remainder is exactly half and q is even, so
  // the answer is -2; HALF_UP would answer -3.
  mpz_class q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), n.get_mpz_t(), d.get_mpz_t());
  if (r == 0) return q;
  bool negative = sgn(n) < 0;
  int half = cmp(mpz_class(2 * abs(r)), d);
  bool away = false;
  switch (mode) {
    case Rounding::Up: away = true; break;
    case Rounding::Down: away = false; break;
    case Rounding::Ceiling: away = !negative; break;
    case Rounding::Floor: away = negative; break;
    case Rounding::HalfUp: away = half >= 0; break;
    case Rounding::HalfDown: away = half > 0; break;
    case Rounding::HalfEven: away = half > 0 || (half == 0 && mpz_odd_p(q.get_mpz_t())); break;
    // Any inexact quotient under UNNECESSARY throws; exact ones have already returned above.
    case Rounding::Unnecessary: rt::throw_arithmetic("Rounding necessary");
  }
  if (away) q += negative ? -1 : 1;
  return q;
}

// A decimal cut to the context's precision, as BigDecimal.round does.
Dec in_context(Dec d, const MathContext& mc) {
  // Drops the digits beyond the precision by rounding the unscaled value, and lowers the scale by
  // the same count. For 123.45 at precision 3 with HALF_UP: 12345/100 rounds to 123 at scale 0.
  if (mc.precision == 0) return d;
  size_t digits = decimal_digits(d.unscaled);
  if (digits <= mc.precision) return d;
  auto drop = static_cast<int32_t>(digits - mc.precision);
  d.unscaled = round_quotient(d.unscaled, pow10(static_cast<uint64_t>(drop)), mc.rounding);
  d.scale -= drop;
  // For 99.99 at precision 3: 9999/10 rounds to 1000 at scale 1, which has four digits, so the
  // value becomes 100 at scale 0; the division by 10 is exact because the carry leaves a power of
  // ten.
  if (decimal_digits(d.unscaled) > mc.precision) {  // 9.99 -> 10.0 carried into a new digit
    d.unscaled /= 10;
    d.scale -= 1;
  }
  return d;
}

// BigDecimal.divide(divisor, mc): the quotient to the context's precision, trailing zeros dropped down to the
// preferred scale a.scale - b.scale.
Dec dec_div_in_context(const Dec& a, const Dec& b, const MathContext& mc) {
  // Needs a nonzero precision, since lo is 10^(precision-1); div calls it only in that case. A
  // zero quotient answers 0 at the preferred scale.
  int32_t preferred = a.scale - b.scale;
  mpq_class q(a.unscaled, b.unscaled);
  q.canonicalize();
  if (q == 0) return Dec{0, preferred};
  mpz_class num = q.get_num(), den = q.get_den();
  // The scale s (relative to the unscaled quotient) that puts precision digits before the point.
  auto s = static_cast<int64_t>(mc.precision) -
           (static_cast<int64_t>(decimal_digits(num)) - static_cast<int64_t>(decimal_digits(den)));
  mpz_class lo = pow10(mc.precision - 1), hi = pow10(mc.precision);
  // |q| * 10^k, exactly. The two loops below correct the digit-count estimate of s until it falls
  // in [10^(p-1), 10^p).
  auto scaled = [&](int64_t k) {
    mpq_class x(abs(num), den);
    if (k >= 0) x *= pow10(static_cast<uint64_t>(k));
    else x /= pow10(static_cast<uint64_t>(-k));
    return x;
  };
  while (scaled(s) >= mpq_class(hi)) --s;
  while (scaled(s) < mpq_class(lo)) ++s;
  // The signed quotient is scaled by the same s and rounded to a whole number of p digits. For 1/3
  // at precision 3: s is 3, x is 1000/3, u is 333, and the scale becomes 3, i.e. 0.333.
  mpq_class x = q;
  if (s >= 0) x *= pow10(static_cast<uint64_t>(s));
  else x /= pow10(static_cast<uint64_t>(-s));
  x.canonicalize();
  mpz_class u = round_quotient(x.get_num(), x.get_den(), mc.rounding);
  // Rounding can carry to 10^p, which is one digit too many, so one exact zero is dropped.
  if (abs(u) >= hi) {
    u /= 10;
    --s;
  }
  int64_t scale = preferred + s;
  // Trailing zeros are stripped, but never below the preferred scale, so 1/4 at precision 5 gives
  // 0.25 rather than 0.25000.
  while (scale > preferred && u != 0 && mpz_divisible_ui_p(u.get_mpz_t(), 10)) {
    u /= 10;
    --scale;
  }
  return Dec{u, static_cast<int32_t>(scale)};
}

// An arithmetic result: rounded when with-precision is in effect.
Value dec_result(Dec d) {
  // Rounds to the with-precision context, if any, before boxing; +, - and * pass through here.
  Dec r = in_context(std::move(d), current_context());
  return make_bigdec(std::move(r.unscaled), r.scale);
}

// Whether v is zero within its category c; c must be category(v). A double -0.0 counts as zero.
bool is_zero_value(const Value& v, Cat c) {
  switch (c) {
    case Cat::Long: return v.as_int() == 0;
    case Cat::Double: return v.as_double() == 0.0;
    case Cat::BigInt: return sgn(v.as<BigInt>().value()) == 0;
    case Cat::Ratio: return false;  // ratios are never zero
    case Cat::BigDec: return sgn(v.as<BigDec>().unscaled()) == 0;
  }
  return false;
}

[[noreturn]] void throw_long_overflow() { rt::throw_arithmetic("long overflow"); }

// A binary operation looks at both operands' classes before it casts either: nil in either place is a
// NullPointerException; then the first that is no number is a ClassCastException.
void check_operands(const Value& a, const Value& b) {
  // Nil in either place is reported before either class is checked; the category calls below are
  // kept only for their throws.
  if (a.is_nil() || b.is_nil()) throw_not_number(Value());
  category(a);
  category(b);
}

// The generic (non long-long) operation on the wider category.
template <class LongOp, class BigOp, class RatioOp, class DecOp, class DoubleOp>
Value dispatch(const Value& a, const Value& b, LongOp lop, BigOp bop, RatioOp rop, DecOp dop, DoubleOp fop) {
  // Both operands are converted to the widest category, so a long plus a ratio runs as rationals
  // and 1/2 plus 0.5 runs as doubles.
  check_operands(a, b);
  switch (widest(category(a), category(b))) {
    case Cat::Long: return lop(a.as_int(), b.as_int());
    case Cat::BigInt: return bop(to_mpz(a), to_mpz(b));
    case Cat::Ratio: return rop(to_mpq(a), to_mpq(b));
    case Cat::BigDec: return dop(to_dec(a), to_dec(b));
    case Cat::Double: return fop(to_double(a), to_double(b));
  }
  return {};
}

// Boxes a big integer result as a BigInt.
Value big(const mpz_class& z) { return make_bigint(z); }

}  // namespace

// Stores the var that current_context reads; until this is called, all decimal arithmetic stays
// exact.
void set_math_context_var(const rt::Var* v) { math_context_var = v; }

// Validates in a fixed order: nil precision, then a long beyond the int range, then a negative or
// non-integer precision, then the rounding name.
Value math_context(const Value& precision, const Value& rounding) {
  // The precision is an int: nil is a NullPointerException, a long out of the int range an ArithmeticException.
  if (precision.is_nil()) rt::throw_null_pointer("Cannot make a precision of nil.");
  if (precision.is_int() && (precision.as_int() < INT32_MIN || precision.as_int() > INT32_MAX))
    rt::throw_arithmetic("integer overflow");
  if (!precision.is_int() || precision.as_int() < 0 || precision.as_int() > INT32_MAX)
    rt::throw_illegal_argument("Digits < 0");
  // The rounding has to be a symbol naming a RoundingMode; for a value that is not a symbol, the
  // message gets an empty name.
  if (!rounding.is(Kind::Symbol) || !rounding_named(rounding.as<Symbol>().name()))
    rt::throw_illegal_argument("No enum constant java.math.RoundingMode." +
                               std::string(rounding.is(Kind::Symbol) ? rounding.as<Symbol>().name() : ""));
  // Builds the two-element vector that current_context takes apart.
  return make_vector({precision, rounding});
}

[[noreturn]] void throw_not_number(const Value& v) {
  // Nil gives the NullPointerException; any other value gives a ClassCastException naming its
  // type.
  if (v.is_nil()) rt::throw_null_pointer("Cannot invoke \"Object.getClass()\" because \"x\" is null");
  rt::throw_class_cast("class " + std::string(type_name(v)) + " cannot be cast to class java.lang.Number");
}

// Maps an immediate integer to Long, an immediate double to Double, and boxed numbers by their
// kind; every other value reaches throw_not_number, which does not return.
Cat category(const Value& v) {
  switch (v.type()) {
    case Type::Int: return Cat::Long;
    case Type::Double: return Cat::Double;
    case Type::Obj:
      switch (v.obj()->kind()) {
        case Kind::BigInt: return Cat::BigInt;
        case Kind::Ratio: return Cat::Ratio;
        case Kind::BigDec: return Cat::BigDec;
        default: break;
      }
      break;
    default: break;
  }
  throw_not_number(v);
}

mpq_class to_mpq(const Value& v) {
  switch (category(v)) {
    case Cat::Long: return mpq_class(mpz_of(v.as_int()));
    case Cat::BigInt: return mpq_class(v.as<BigInt>().value());
    case Cat::Ratio: return v.as<Ratio>().value();
    case Cat::BigDec: {
      const auto& d = v.as<BigDec>();
      // A decimal is unscaled / 10^scale, or unscaled * 10^-scale when the scale is negative;
      // 1.25, which is 125 at scale 2, becomes 125/100 and then 5/4.
      mpq_class q = d.scale() >= 0 ? mpq_class(d.unscaled(), pow10(static_cast<uint64_t>(d.scale())))
                                   : mpq_class(d.unscaled() * pow10(static_cast<uint64_t>(-int64_t{d.scale()})));
      q.canonicalize();
      return q;
    }
    case Cat::Double: {
      // Built from the double's own binary value, so 0.1 becomes the ratio of that binary fraction
      // and not 1/10.
      mpq_class q(v.as_double());
      return q;
    }
  }
  return {};
}

double to_double(const Value& v) {
  switch (category(v)) {
    case Cat::Long: return static_cast<double>(v.as_int());
    case Cat::Double: return v.as_double();
    // Large integers and decimals reach a double through their decimal text, leaving the rounding
    // to strtod.
    case Cat::BigInt: return parse_double_text(v.as<BigInt>().value().get_str());
    case Cat::Ratio: return ratio_to_double(v.as<Ratio>().value());
    case Cat::BigDec: {
      const auto& d = v.as<BigDec>();
      return parse_double_text(d.unscaled().get_str() + "e" + std::to_string(-int64_t{d.scale()}));
    }
  }
  return 0;
}

// Integers get scale 0, and decimals keep their own unscaled value and scale.
Dec to_dec(const Value& v) {
  switch (category(v)) {
    case Cat::Long: return Dec{mpz_of(v.as_int()), 0};
    case Cat::BigInt: return Dec{v.as<BigInt>().value(), 0};
    case Cat::BigDec: return Dec{v.as<BigDec>().unscaled(), v.as<BigDec>().scale()};
    case Cat::Ratio: {
      const mpq_class& q = v.as<Ratio>().value();
      // A ratio converts at the smallest exact scale, so 1/8 gives 0.125, while 1/3 throws the
      // non-terminating ArithmeticException.
      return exact_decimal(q.get_num(), q.get_den(), 0);
    }
    case Cat::Double: {
      // BigDecimal.valueOf(double): the digits of Double.toString.
      std::string text = format_double(v.as_double());
      // Infinite and NaN texts start with '#', and these have no decimal form.
      if (text[0] == '#') rt::throw_error("java.lang.NumberFormatException", "Infinite or NaN");
      // The double's printed digits are read back as a decimal literal, so 0.1 becomes 0.1M and
      // not the long binary expansion.
      std::optional<Value> parsed = parse_number(text + "M", nullptr);
      return to_dec(*parsed);
    }
  }
  return {};
}

// Boxes a Dec without applying the with-precision context.
Value make_dec(Dec d) { return make_bigdec(std::move(d.unscaled), d.scale); }

Value add(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) {
    int64_t r;
    // Checked long addition: an overflow throws "long overflow" and does not wrap or promote.
    if (__builtin_add_overflow(a.as_int(), b.as_int(), &r)) throw_long_overflow();
    return Value::integer(r);
  }
  // The fast path above has already handled two longs, so the long slot only fills dispatch's
  // parameter list.
  return dispatch(
      a, b, [](int64_t, int64_t) { return Value(); }, [](const mpz_class& x, const mpz_class& y) { return big(x + y); },
      [](const mpq_class& x, const mpq_class& y) { return ratio_result(x + y); },
      [](const Dec& x, const Dec& y) { return dec_result(dec_add(x, y)); },
      [](double x, double y) { return Value::real(x + y); });
}

Value sub(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) {
    int64_t r;
    if (__builtin_sub_overflow(a.as_int(), b.as_int(), &r)) throw_long_overflow();
    return Value::integer(r);
  }
  return dispatch(
      a, b, [](int64_t, int64_t) { return Value(); }, [](const mpz_class& x, const mpz_class& y) { return big(x - y); },
      [](const mpq_class& x, const mpq_class& y) { return ratio_result(x - y); },
      [](const Dec& x, const Dec& y) { return dec_result(dec_add(x, dec_negate(y))); },
      [](double x, double y) { return Value::real(x - y); });
}

// The operations that are not longs go through dispatch in the same way as add.
Value mul(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) {
    int64_t r;
    if (__builtin_mul_overflow(a.as_int(), b.as_int(), &r)) throw_long_overflow();
    return Value::integer(r);
  }
  return dispatch(
      a, b, [](int64_t, int64_t) { return Value(); }, [](const mpz_class& x, const mpz_class& y) { return big(x * y); },
      [](const mpq_class& x, const mpq_class& y) { return ratio_result(x * y); },
      [](const Dec& x, const Dec& y) { return dec_result(dec_mul(x, y)); },
      [](double x, double y) { return Value::real(x * y); });
}

// Division and its kin look at the divisor first: nil, no number or (exact) zero is refused before the dividend is
// looked at.
void check_divisor_first(const Value& a, const Value& b) {
  // When is_number accepts both operands nothing is checked here and the callers test for zero
  // themselves; otherwise the divisor is classified and tested for zero before the dividend's
  // class is checked.
  if (is_number(a) && is_number(b)) return;
  Cat cb = category(b);
  if (is_zero_value(b, cb)) rt::throw_arithmetic("Divide by zero");
  category(a);
}

Value div(const Value& a, const Value& b) {
  check_divisor_first(a, b);
  Cat ca = category(a), cb = category(b);
  Cat c = widest(ca, cb);
  // Doubles divide as IEEE numbers (1.0 / 0 is ##Inf); exact kinds refuse a zero divisor.
  if (c == Cat::Double) return Value::real(to_double(a) / to_double(b));
  if (is_zero_value(b, cb)) rt::throw_arithmetic("Divide by zero");
  switch (c) {
    case Cat::Long: {
      int64_t x = a.as_int(), y = b.as_int();
      // Long.MIN_VALUE / -1 wraps back to MIN; this branch also keeps the x % y below from
      // evaluating MIN % -1, which C++ leaves undefined.
      if (y == -1) return Value::integer(static_cast<int64_t>(0 - static_cast<uint64_t>(x)));  // wraps as Java does
      if (x % y == 0) return Value::integer(x / y);
      // An inexact long quotient becomes a ratio such as 1/2.
      return make_ratio(mpz_of(x), mpz_of(y));
    }
    case Cat::BigInt:
    // Both integer and ratio quotients are computed exactly and collapse to a BigInt when the
    // result is whole.
    case Cat::Ratio: return ratio_result(to_mpq(a) / to_mpq(b));
    case Cat::BigDec: {
      MathContext mc = current_context();
      // Without a precision the quotient must be exact and throws when non-terminating; with one
      // it is rounded.
      if (mc.precision == 0) return make_dec(dec_div(to_dec(a), to_dec(b)));
      return make_dec(dec_div_in_context(to_dec(a), to_dec(b), mc));
    }
    case Cat::Double: break;
  }
  return {};
}

Value negate(const Value& a) {
  switch (category(a)) {
    case Cat::Long:
      // -Long.MIN_VALUE does not fit a long, so checked negation throws.
      if (a.as_int() == INT64_MIN) throw_long_overflow();
      return Value::integer(-a.as_int());
    case Cat::Double: return Value::real(-a.as_double());
    case Cat::BigInt: return big(-a.as<BigInt>().value());
    case Cat::Ratio: return ratio_result(-a.as<Ratio>().value());
    // Negation keeps the scale and is not rounded to the context.
    case Cat::BigDec: return make_bigdec(-a.as<BigDec>().unscaled(), a.as<BigDec>().scale());
  }
  return {};
}

// The promoting +': a long overflow is redone in big integers, so Long.MAX_VALUE +' 1 gives
// 9223372036854775808N.
Value add_p(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) {
    int64_t r;
    if (!__builtin_add_overflow(a.as_int(), b.as_int(), &r)) return Value::integer(r);
    return big(mpz_of(a.as_int()) + mpz_of(b.as_int()));
  }
  return add(a, b);
}

Value sub_p(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) {
    int64_t r;
    if (!__builtin_sub_overflow(a.as_int(), b.as_int(), &r)) return Value::integer(r);
    return big(mpz_of(a.as_int()) - mpz_of(b.as_int()));
  }
  return sub(a, b);
}

Value mul_p(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) {
    int64_t r;
    if (!__builtin_mul_overflow(a.as_int(), b.as_int(), &r)) return Value::integer(r);
    return big(mpz_of(a.as_int()) * mpz_of(b.as_int()));
  }
  return mul(a, b);
}

Value negate_p(const Value& a) {
  // The one long whose negation overflows is promoted to a BigInt.
  if (a.is_int() && a.as_int() == INT64_MIN) return big(-mpz_of(a.as_int()));
  return negate(a);
}

// Both inc and dec go through the checked operations, so incrementing Long.MAX_VALUE throws "long
// overflow".
Value inc(const Value& a) { return add(a, Value::integer(1)); }
Value dec(const Value& a) { return sub(a, Value::integer(1)); }

Value quot(const Value& a, const Value& b) {
  check_divisor_first(a, b);
  Cat ca = category(a), cb = category(b);
  Cat c = widest(ca, cb);
  if (c == Cat::Long) {
    int64_t x = a.as_int(), y = b.as_int();
    if (y == 0) rt::throw_arithmetic("/ by zero");
    // Same wrap as in div, which also avoids the undefined MIN / -1.
    if (y == -1) return Value::integer(static_cast<int64_t>(0 - static_cast<uint64_t>(x)));
    return Value::integer(x / y);
  }
  // Long pairs were settled above with Java's "/ by zero"; every other category uses BigDecimal's
  // wording.
  if (is_zero_value(b, cb)) rt::throw_arithmetic("Divide by zero");
  switch (c) {
    case Cat::Double: {
      // An infinite or NaN quotient goes through BigDecimal on the JVM, which refuses it.
      double q = to_double(a) / to_double(b);
      if (!std::isfinite(q)) rt::throw_error("java.lang.NumberFormatException", "Infinite or NaN");
      // The quotient is truncated toward zero and stays a double, so 7.5 quot 2 gives 3.0.
      return Value::real(std::trunc(q));
    }
    case Cat::BigInt: {
      mpz_class q;
      mpz_tdiv_q(q.get_mpz_t(), to_mpz(a).get_mpz_t(), to_mpz(b).get_mpz_t());
      return big(q);
    }
    case Cat::Ratio: {
      mpq_class q = to_mpq(a) / to_mpq(b);
      mpz_class t;
      mpz_tdiv_q(t.get_mpz_t(), q.get_num_mpz_t(), q.get_den_mpz_t());
      return big(t);
    }
    case Cat::BigDec: return make_dec(dec_quot(to_dec(a), to_dec(b)));
    case Cat::Long: break;
  }
  return {};
}

Value rem(const Value& a, const Value& b) {
  check_divisor_first(a, b);
  Cat ca = category(a), cb = category(b);
  Cat c = widest(ca, cb);
  if (c == Cat::Long) {
    int64_t x = a.as_int(), y = b.as_int();
    if (y == 0) rt::throw_arithmetic("/ by zero");
    // Any long modulo -1 is 0; answering directly avoids MIN % -1.
    if (y == -1) return Value::integer(0);
    return Value::integer(x % y);
  }
  if (is_zero_value(b, cb)) rt::throw_arithmetic("Divide by zero");
  switch (c) {
    case Cat::Double: {
      double x = to_double(a), y = to_double(b), q = x / y;
      if (!std::isfinite(q)) rt::throw_error("java.lang.NumberFormatException", "Infinite or NaN");
      // The remainder keeps the dividend's sign: x - trunc(x/y)*y, so -7.5 rem 2 gives -1.5.
      return Value::real(x - std::trunc(q) * y);
    }
    case Cat::BigInt: {
      mpz_class r;
      mpz_tdiv_r(r.get_mpz_t(), to_mpz(a).get_mpz_t(), to_mpz(b).get_mpz_t());
      return big(r);
    }
    // Computed as a - quot(a,b)*b in exact arithmetic; 7/2 rem 1 gives 7/2 - 3 = 1/2.
    case Cat::Ratio: return sub(a, mul(quot(a, b), b));
    case Cat::BigDec: {
      Dec x = to_dec(a), y = to_dec(b);
      // Computed as x - dec_quot(x,y)*y on exact decimals, so the result is not rounded to the
      // context.
      return make_dec(dec_add(x, dec_negate(dec_mul(dec_quot(x, y), y))));
    }
    case Cat::Long: break;
  }
  return {};
}

Value mod(const Value& a, const Value& b) {
  // mod reaches the remainder through the generic path, whose zero check words it as the JVM's does.
  if (is_zero_value(b, category(b))) rt::throw_arithmetic("Divide by zero");
  Value m = rem(a, b);
  // A nonzero remainder whose sign differs from the divisor's is moved by one divisor: -7 mod 3
  // has rem -1, which becomes -1 + 3 = 2.
  if (sign(m) == 0 || (sign(a) > 0) == (sign(b) > 0)) return m;
  return add(m, b);
}

Value abs(const Value& a) {
  switch (category(a)) {
    case Cat::Long: {
      int64_t x = a.as_int();
      return x < 0 ? Value::integer(static_cast<int64_t>(0 - static_cast<uint64_t>(x))) : a;  // MIN stays MIN
    }
    case Cat::Double: return Value::real(std::fabs(a.as_double()));
    // Only negative values are negated; others are returned as they are.
    case Cat::BigInt: return sgn(a.as<BigInt>().value()) < 0 ? negate(a) : a;
    case Cat::Ratio: return sgn(a.as<Ratio>().value()) < 0 ? negate(a) : a;
    case Cat::BigDec: return sgn(a.as<BigDec>().unscaled()) < 0 ? negate(a) : a;
  }
  return a;
}

namespace {

// -1, 0, 1 for ordered pairs; 2 when a double comparison involves NaN.
int compare_any(const Value& a, const Value& b) {
  // Two longs compare directly. Otherwise the pair is checked like an arithmetic operand pair and
  // compared in the widest category.
  if (a.is_int() && b.is_int()) return a.as_int() < b.as_int() ? -1 : (a.as_int() > b.as_int() ? 1 : 0);
  check_operands(a, b);
  switch (widest(category(a), category(b))) {
    case Cat::Double: {
      double x = to_double(a), y = to_double(b);
      // Any NaN makes the pair unordered: 2 matches none of -1, 0 or the test in lte, so every
      // comparison answers false.
      if (std::isnan(x) || std::isnan(y)) return 2;
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case Cat::Long:
    case Cat::BigInt: {
      int c = cmp(to_mpz(a), to_mpz(b));
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    default: {
      // Ratios compare as rationals, since turning 1/3 into a decimal would throw; pairs made only
      // of integers and decimals compare as decimals.
      if (category(a) != Cat::Ratio && category(b) != Cat::Ratio) {
        const Dec x = to_dec(a), y = to_dec(b);
        return decimal_compare(x.unscaled, x.scale, y.unscaled, y.scale);
      }
      int c = cmp(to_mpq(a), to_mpq(b));
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
  }
}

}  // namespace

// True only when compare_any answers -1, so a NaN operand gives false.
bool lt(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) return a.as_int() < b.as_int();
  return compare_any(a, b) == -1;
}

bool lte(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) return a.as_int() <= b.as_int();
  int c = compare_any(a, b);
  return c == -1 || c == 0;
}

// Numeric equality across categories, so 1, 1.0 and 1N are all equal.
bool num_equiv(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) return a.as_int() == b.as_int();
  // == casts both to Number before it looks at their classes: a value of another class is refused before a nil.
  if (!a.is_nil()) category(a);
  if (!b.is_nil()) category(b);
  return compare_any(a, b) == 0;
}

int sign(const Value& a) {
  switch (category(a)) {
    case Cat::Long: return a.as_int() < 0 ? -1 : (a.as_int() > 0 ? 1 : 0);
    // NaN fails both tests and answers 0.
    case Cat::Double: return a.as_double() < 0 ? -1 : (a.as_double() > 0 ? 1 : 0);
    case Cat::BigInt: return sgn(a.as<BigInt>().value());
    case Cat::Ratio: return sgn(a.as<Ratio>().value());
    case Cat::BigDec: return sgn(a.as<BigDec>().unscaled());
  }
  return 0;
}

bool is_nan(const Value& a) { return a.is_double() && std::isnan(a.as_double()); }

namespace {

// 2^63, which is exactly representable as a double but lies one past Long.MAX_VALUE.
constexpr double TWO_63 = 9223372036854775808.0;

// Java's Double.toString for the values a range error shows.
std::string java_double(double d) {
  // Infinities print with Java's names; every other value uses the printer's text.
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return pr_str(Value::real(d));
}

// Java's (long) of a double: truncated toward zero, saturated, NaN 0.
int64_t d2l(double d) {
  if (std::isnan(d)) return 0;
  if (d >= TWO_63) return INT64_MAX;
  if (d <= -TWO_63) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// The integer part of a ratio or decimal, or the integer itself.
mpz_class integer_part(const Value& v) {
  // Integers pass through; ratios and decimals are truncated toward zero through their rational
  // value, so -7/2 gives -3.
  if (v.is_int() || v.is(Kind::BigInt)) return kelp::to_mpz(v);
  mpq_class q = to_mpq(v);
  mpz_class t;
  mpz_tdiv_q(t.get_mpz_t(), q.get_num_mpz_t(), q.get_den_mpz_t());
  return t;
}

// The low 64 bits of z, two's complement.
int64_t low_bits(const mpz_class& z) {
  mpz_class r;
  // The floor remainder modulo 2^64 is nonnegative even for a negative z, so -1 becomes 2^64 - 1.
  mpz_fdiv_r_2exp(r.get_mpz_t(), z.get_mpz_t(), 64);
  uint64_t u = 0;
  // Exported as one 64-bit word in native byte order; zero exports no words, which is why u starts
  // at 0.
  mpz_export(&u, nullptr, -1, sizeof u, 0, 0, r.get_mpz_t());
  return static_cast<int64_t>(u);
}

}  // namespace

int64_t long_cast(const Value& v) {
  // Integers and characters return first; a character casts as its code.
  if (v.is_int()) return v.as_int();
  if (v.is_char()) return static_cast<int64_t>(v.as_char());
  switch (category(v)) {
    case Cat::Long: return v.as_int();
    case Cat::BigInt:
    case Cat::Ratio: {
      mpz_class z = integer_part(v);
      // BigInts and ratios are truncated first and then must fit a long; for example
      // 9223372036854775808N throws.
      if (!z.fits_slong_p()) rt::throw_illegal_argument("Value out of range for long: " + z.get_str());
      return z.get_si();
    }
    case Cat::Double:
    case Cat::BigDec: break;
  }
  double d = to_double(v);
  // Doubles and decimals are bounded as doubles, and exactly ±2^63 still passes, so 2^63 saturates
  // to Long.MAX_VALUE through d2l; NaN fails both tests and casts to 0.
  if (d < -TWO_63 || d > TWO_63) rt::throw_illegal_argument("Value out of range for long: " + java_double(d));
  return d2l(d);
}

int32_t int_cast(const Value& v) {
  int64_t n = long_cast(v);
  // The long must then fit 32 bits, or an ArithmeticException follows.
  if (n < INT32_MIN || n > INT32_MAX) rt::throw_arithmetic("integer overflow");
  return static_cast<int32_t>(n);
}

// Never throws for a number that is out of range: doubles saturate and large values wrap to their
// low 64 bits.
int64_t long_value(const Value& v) {
  switch (category(v)) {
    case Cat::Long: return v.as_int();
    case Cat::Double: return d2l(v.as_double());
    case Cat::BigInt:
    case Cat::Ratio:
    case Cat::BigDec: return low_bits(integer_part(v));
  }
  return 0;
}

int32_t int_value(const Value& v) {
  // Doubles and ratios narrow straight to int through a double, saturating at the int bounds, so
  // 1e10 gives Integer.MAX_VALUE.
  if (v.is_double() || v.is(Kind::Ratio)) {  // Java narrows the double: saturated to the int range
    double d = to_double(v);
    if (std::isnan(d)) return 0;
    if (d >= 2147483647.0) return INT32_MAX;
    if (d <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(d);
  }
  // Other numbers keep the low 32 bits of their long value, so 2^32 + 5 gives 5.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(long_value(v))));
}

}  // namespace kelp::lib::num
