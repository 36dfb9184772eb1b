/*
 * Builds, hashes, compares, reads and prints numbers, with GMP's mpz_class and mpq_class behind
 * big integers, ratios and decimals. A decimal is an unscaled integer with a scale. Construction
 * normalizes: integers that fit int64 become immediate values, and ratios with denominator one
 * become integers. Hashes follow the JVM's hashCode for BigInteger, Ratio, BigDecimal and Double,
 * and a BigInt that fits int64 hashes as the plain integer would. number_equiv equates only
 * numbers of the same category, while number_compare orders across categories through double,
 * scaled integers or exact rationals. parse_number tries integer, floating and ratio syntax in
 * turn, and the formatters lay digits out in the style of Java's toString.
 */
#include "kelp/data/number.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "kelp/data/hash.hpp"

namespace kelp {

// --- Construction

bool is_number(const Value& v) { return v.is_int() || v.is_double() || v.has(NUMBER); }
// Integers here are immediate ints and BigInts. Ratios and decimals are not integers even when
// whole.
bool is_integer(const Value& v) { return v.is_int() || v.is(Kind::BigInt); }

Value make_bigint(mpz_class v) { return Value::adopt(new BigInt(std::move(v))); }

namespace {

bool fits_int64(const mpz_class& v) {
  // The int64 bounds are built once as mpz values, so each check is two comparisons.
  static const mpz_class lo = [] { mpz_class x; mpz_set_si(x.get_mpz_t(), INT64_MIN); return x; }();
  static const mpz_class hi = [] { mpz_class x; mpz_set_si(x.get_mpz_t(), INT64_MAX); return x; }();
  return v >= lo && v <= hi;
}

int64_t to_int64(const mpz_class& v) {
  // mpz_get_si takes a long, which is 64 bits on the platforms we build for.
  static_assert(sizeof(long) == 8);
  return mpz_get_si(v.get_mpz_t());
}

mpz_class from_int64(int64_t i) {
  mpz_class x;
  mpz_set_si(x.get_mpz_t(), i);
  return x;
}

}  // namespace

Value make_integer(const mpz_class& v) {
  // Values within int64 become immediate integers; only larger ones become BigInt objects.
  if (fits_int64(v)) return Value::integer(to_int64(v));
  return make_bigint(v);
}

Value make_ratio(const mpz_class& num, const mpz_class& den) {
  mpq_class q(num, den);
  q.canonicalize();
  // Canonicalizing cancels common factors and moves the sign to the numerator. Thus 4/2 gives the
  // integer 2, and 3/-6 gives the ratio -1/2.
  if (q.get_den() == 1) return make_integer(q.get_num());
  return Value::adopt(new Ratio(std::move(q)));
}

Value make_bigdec(mpz_class unscaled, int32_t scale) { return Value::adopt(new BigDec(std::move(unscaled), scale)); }

mpz_class to_mpz(const Value& v) {
  if (v.is_int()) return from_int64(v.as_int());
  return v.as<BigInt>().value();
}

// --- Hashing (as the JVM's hashCode of BigInteger, Ratio, BigDecimal and Double)

int32_t java_biginteger_hash(const mpz_class& v) {
  int sign = sgn(v);
  if (sign == 0) return 0;
  size_t words = 0;
  // One 32-bit word per 32 bits of magnitude. Export writes only the magnitude, and the sign is
  // applied at the end.
  std::vector<uint32_t> mag((mpz_sizeinbase(v.get_mpz_t(), 2) + 31) / 32);
  mpz_export(mag.data(), &words, 1, sizeof(uint32_t), 0, 0, v.get_mpz_t());  // most significant word first
  uint32_t h = 0;
  // For 2^32 + 5, the words are {1, 5} and h = 31 * 1 + 5 = 36; the negative of that number hashes
  // to -36.
  for (size_t i = 0; i < words; ++i) h = 31 * h + mag[i];
  return static_cast<int32_t>(h * static_cast<uint32_t>(sign));
}

int32_t BigInt::compute_hash() const {
  // A BigInt within int64 hashes as the immediate integer would, so 5N and 5 hash alike.
  if (fits_int64(v_)) return murmur3::hash_long(to_int64(v_));
  return java_biginteger_hash(v_);
}

int32_t Ratio::compute_hash() const {
  return java_biginteger_hash(v_.get_num()) ^ java_biginteger_hash(v_.get_den());
}

int32_t BigDec::compute_hash() const {
  if (unscaled_ == 0) return 0;
  // stripTrailingZeros first, so numerically equal decimals hash alike.
  mpz_class u = unscaled_;
  int64_t scale = scale_;
  // Trailing zeros move into the scale. For 1.200 (unscaled 1200, scale 3), u becomes 12 with
  // scale 1, and the hash is 31 * 12 + 1 = 373, the same as for 1.2.
  while (mpz_divisible_ui_p(u.get_mpz_t(), 10)) {
    u /= 10;
    --scale;
  }
  return static_cast<int32_t>(31u * static_cast<uint32_t>(java_biginteger_hash(u)) + static_cast<uint32_t>(scale));
}

namespace {

int32_t double_hash(double d) {
  // Negative zero hashes to 0, the same as positive zero, whose bits are all zero.
  if (d == 0.0 && std::signbit(d)) return 0;
  uint64_t bits;
  if (std::isnan(d)) {
    // Every NaN uses one canonical bit pattern, so all NaNs hash alike.
    bits = 0x7ff8000000000000ull;
  } else {
    std::memcpy(&bits, &d, sizeof bits);
  }
  // Folds the high 32 bits onto the low 32 bits.
  return static_cast<int32_t>(static_cast<uint32_t>(bits ^ (bits >> 32)));
}

enum class Category { Integer, Ratio, Floating, Decimal };

Category category(const Value& v) {
  if (v.is_int()) return Category::Integer;
  if (v.is_double()) return Category::Floating;
  // Callers pass only numbers, so any object that is neither BigInt nor Ratio is taken as a
  // decimal.
  switch (v.obj()->kind()) {
    case Kind::BigInt: return Category::Integer;
    case Kind::Ratio: return Category::Ratio;
    default: return Category::Decimal;
  }
}

// Exact rational value of any non-floating number.
mpq_class to_mpq(const Value& v) {
  if (v.is_int()) return mpq_class(from_int64(v.as_int()));
  switch (v.obj()->kind()) {
    case Kind::BigInt: return mpq_class(v.as<BigInt>().value());
    case Kind::Ratio: return v.as<Ratio>().value();
    default: {
      const auto& d = v.as<BigDec>();
      mpz_class p10;
      mpz_ui_pow_ui(p10.get_mpz_t(), 10, static_cast<unsigned long>(std::abs(static_cast<int64_t>(d.scale()))));
      // A decimal is unscaled / 10^scale. With unscaled 125 and scale 2 this gives 125/100,
      // canonicalized to 5/4; with scale -1 it gives 1250.
      mpq_class q = d.scale() >= 0 ? mpq_class(d.unscaled(), p10) : mpq_class(d.unscaled() * p10);
      q.canonicalize();
      return q;
    }
  }
}

double to_double(const Value& v) {
  if (v.is_double()) return v.as_double();
  if (v.is_int()) return static_cast<double>(v.as_int());
  if (v.is(Kind::BigInt)) return v.as<BigInt>().value().get_d();
  if (v.is(Kind::BigDec)) {
    // Through its text, correctly rounded, and without ten to the power of its scale.
    const auto& d = v.as<BigDec>();
    // For unscaled 125 and scale 2 the text is "125e-2", which strtod reads as 1.25.
    const std::string text = d.unscaled().get_str() + "e" + std::to_string(-static_cast<int64_t>(d.scale()));
    return std::strtod(text.c_str(), nullptr);
  }
  // Ratios and decimals: correctly rounded through their decimal text would be ideal; mpq's get_d truncates,
  // which is within one ulp.
  return to_mpq(v).get_d();
}

}  // namespace

int32_t number_hash(const Value& v) {
  if (v.is_int()) return murmur3::hash_long(v.as_int());
  if (v.is_double()) return double_hash(v.as_double());
  // Objects hash through their own compute_hash, for example BigInt, Ratio or BigDec.
  return v.obj()->hash();
}

int decimal_compare(const mpz_class& ua, int64_t sa, const mpz_class& ub, int64_t sb) {
  const int sign_a = sgn(ua), sign_b = sgn(ub);
  // Different signs decide at once, and both zero means equal, whatever the scales.
  if (sign_a != sign_b) return sign_a < sign_b ? -1 : 1;
  if (sign_a == 0) return 0;
  // Where the leading digits sit; the digit count may read one too many, so only a gap of two decides.
  const int64_t lead_a = static_cast<int64_t>(mpz_sizeinbase(ua.get_mpz_t(), 10)) - sa;
  const int64_t lead_b = static_cast<int64_t>(mpz_sizeinbase(ub.get_mpz_t(), 10)) - sb;
  if (lead_a > lead_b + 1) return sign_a;
  if (lead_b > lead_a + 1) return -sign_a;
  // Close: the scales differ by about as many digits as the numbers have, so aligning them is cheap.
  mpz_class x = ua, y = ub;
  mpz_class p10;
  // For 12.3 (123, scale 1) against 5 (5, scale 0), the leads 2 and 1 are too close. 5 is scaled
  // to 50, and 123 > 50.
  if (sa < sb) {
    mpz_ui_pow_ui(p10.get_mpz_t(), 10, static_cast<unsigned long>(sb - sa));
    x *= p10;
  } else if (sb < sa) {
    mpz_ui_pow_ui(p10.get_mpz_t(), 10, static_cast<unsigned long>(sa - sb));
    y *= p10;
  }
  const int c = cmp(x, y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool number_equiv(const Value& a, const Value& b) {
  Category ca = category(a);
  // Numbers of different categories are never equivalent, so 1 and 1.0 differ while 1 and 1N are
  // equal.
  if (ca != category(b)) return false;
  switch (ca) {
    case Category::Integer:
      if (a.is_int() && b.is_int()) return a.as_int() == b.as_int();
      return to_mpz(a) == to_mpz(b);
    case Category::Floating: return a.as_double() == b.as_double();
    case Category::Ratio: return a.as<Ratio>().value() == b.as<Ratio>().value();
    case Category::Decimal: {
      const auto& x = a.as<BigDec>();
      const auto& y = b.as<BigDec>();
      // Compared by value, so 1.0 and 1.00 are equivalent despite their different scales.
      return decimal_compare(x.unscaled(), x.scale(), y.unscaled(), y.scale()) == 0;
    }
  }
  return false;
}

int number_compare(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) return a.as_int() < b.as_int() ? -1 : (a.as_int() > b.as_int() ? 1 : 0);
  // A double on either side makes the comparison in doubles.
  if (a.is_double() || b.is_double()) {
    double x = to_double(a), y = to_double(b);
    return x < y ? -1 : (y < x ? 1 : 0);
  }
  const Category ca = category(a), cb = category(b);
  // Decimals against integers are compared as decimals, with the integer at scale 0; a ratio on
  // either side sends both through exact rationals below.
  if ((ca == Category::Decimal || cb == Category::Decimal) && ca != Category::Ratio && cb != Category::Ratio) {
    const auto parts = [](const Value& v) -> std::pair<mpz_class, int64_t> {
      if (v.is(Kind::BigDec)) return {v.as<BigDec>().unscaled(), v.as<BigDec>().scale()};
      return {to_mpz(v), 0};
    };
    const auto [ua, sa] = parts(a);
    const auto [ub, sb] = parts(b);
    return decimal_compare(ua, sa, ub, sb);
  }
  int c = cmp(to_mpq(a), to_mpq(b));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// --- Reading number text

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is above every radix accepted here, so any other character is rejected as a digit.
  return 99;
}

bool parse_digits(std::string_view digits, int radix, mpz_class& out) {
  if (digits.empty()) return false;
  for (char c : digits)
    if (digit_value(c) >= radix) return false;
  // Up to 18 decimal digits always fit in int64, because the largest such number is below 9.22e18.
  // This skips the general string conversion.
  if (digits.size() <= 18 && radix == 10) {
    int64_t v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    out = from_int64(v);
    return true;
  }
  return mpz_set_str(out.get_mpz_t(), std::string(digits).c_str(), radix) == 0;
}

// Sets the message only when the caller asked for one; the result is always empty.
std::optional<Value> fail(std::string* error, std::string_view text) {
  if (error) *error = "Invalid number: " + std::string(text);
  return std::nullopt;
}

// Integers: [+-]? then 0 | [1-9][0-9]* | 0x hex | 0 octal | radix r digits, then an optional N.
std::optional<Value> parse_integer(std::string_view text, std::string* error, bool& matched) {
  matched = false;
  std::string_view s = text;
  bool negate = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negate = s[0] == '-';
    s.remove_prefix(1);
  }
  bool big = false;
  if (!s.empty() && s.back() == 'N') {
    big = true;
    s.remove_suffix(1);
  }
  // Without a leading digit the text is not an integer, and matched stays false, so other syntaxes
  // are tried.
  if (s.empty() || !is_digit(s[0])) return std::nullopt;
  int radix = 10;
  std::string_view digits;
  if (s == "0") {
    matched = true;
    return big ? make_bigint(0) : Value::integer(0);
  }
  // Hex needs at least one digit after 0x. A bare "0x" goes on to the octal branch and is rejected
  // there as unmatched.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    digits = s.substr(2);
    for (char c : digits)
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  } else if (s[0] == '0') {
    for (char c : s)
      if (!is_digit(c)) return std::nullopt;
    // For example, "017" reads as octal 15, while "08" matches but fails with an error instead of
    // being tried as a float.
    matched = true;  // 0[0-9]+ matches the pattern but must be octal
    radix = 8;
    digits = s.substr(1);
    for (char c : digits)
      if (c > '7') return fail(error, text);
  } else {
    size_t r = s.find_first_of("rR");
    // The radix prefix has one or two digits before r or R, as in "2r1010" (ten) or "36rZZ".
    if (r != std::string_view::npos && (r == 1 || r == 2)) {
      for (size_t i = 0; i < r; ++i)
        if (!is_digit(s[i])) return std::nullopt;
      radix = std::stoi(std::string(s.substr(0, r)));
      digits = s.substr(r + 1);
      if (digits.empty()) return std::nullopt;
      for (char c : digits)
        if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
      matched = true;
      // The radix is checked after matching, so "40r1" is a matched failure with its own message.
      if (radix < 2 || radix > 36) {
        if (error) *error = "Radix out of range: " + std::to_string(radix);
        return std::nullopt;
      }
    } else {
      for (char c : s)
        if (!is_digit(c)) return std::nullopt;
      digits = s;
    }
  }
  matched = true;
  mpz_class n;
  // Fails when a digit is not valid in the radix, for example "2r12".
  if (!parse_digits(digits, radix, n)) return fail(error, text);
  if (negate) n = -n;
  // The N suffix forces a BigInt even when the value fits int64.
  if (big) return make_bigint(std::move(n));
  return make_integer(n);
}

// Decimals: [+-]?[0-9]+(\.[0-9]*)?([eE][-+]?[0-9]+)? then an optional M.
bool float_shape(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  // At least one digit must precede any point or exponent, so ".5" is not a float here.
  if (i == start) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    // An exponent marker needs digits, so "1e" is rejected.
    if (i == exp_start) return false;
  }
  return i == s.size();
}

std::optional<Value> parse_bigdec(std::string_view s, std::string* error, std::string_view text) {
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string digits;
  int64_t scale = 0;
  size_t i = 0;
  while (i < s.size() && is_digit(s[i])) digits.push_back(s[i++]);
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      digits.push_back(s[i++]);
      ++scale;
    }
  }
  if (i < s.size()) {
    ++i;  // e or E
    int64_t exp = 0;
    bool exp_negative = false;
    // float_shape has already checked the shape, so the character after the marker is a sign or a
    // digit.
    if (s[i] == '+' || s[i] == '-') exp_negative = s[i++] == '-';
    for (; i < s.size(); ++i) {
      exp = exp * 10 + (s[i] - '0');
      if (exp > INT32_MAX) return fail(error, text);
    }
    // A positive exponent lowers the scale. "1.25e3" has digits 125 and scale 2 - 3 = -1, which is
    // 125 × 10^1 = 1250.
    scale -= exp_negative ? -exp : exp;
  }
  // The combined scale must fit int32, which is the scale type of a BigDec.
  if (scale > INT32_MAX || scale < INT32_MIN) return fail(error, text);
  mpz_class u;
  if (!parse_digits(digits, 10, u)) return fail(error, text);
  if (negative) u = -u;
  return make_bigdec(std::move(u), static_cast<int32_t>(scale));
}

std::optional<Value> parse_float(std::string_view text, std::string* error, bool& matched) {
  matched = false;
  std::string_view s = text;
  bool decimal = !s.empty() && s.back() == 'M';
  if (decimal) s.remove_suffix(1);
  if (!float_shape(s)) return std::nullopt;
  matched = true;
  if (decimal) return parse_bigdec(s, error, text);
  // from_chars does not accept a leading plus sign, so it is dropped first.
  if (s[0] == '+') s.remove_prefix(1);
  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Java rounds overflow to infinity and underflow to zero.
    bool neg = s[0] == '-';
    size_t e = s.find_first_of("eE");
    // A negative exponent marks underflow, giving a signed zero. Otherwise the overflow becomes a
    // signed infinity, so "1e400" reads as infinity.
    bool tiny = e != std::string_view::npos && s[e + 1] == '-';
    d = tiny ? (neg ? -0.0 : 0.0) : (neg ? -HUGE_VAL : HUGE_VAL);
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    return fail(error, text);
  }
  return Value::real(d);
}

std::optional<Value> parse_ratio(std::string_view text, std::string* error, bool& matched) {
  matched = false;
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view num = text.substr(0, slash), den = text.substr(slash + 1);
  bool negate = false;
  if (!num.empty() && (num[0] == '+' || num[0] == '-')) {
    negate = num[0] == '-';
    num.remove_prefix(1);
  }
  if (num.empty() || den.empty()) return std::nullopt;
  for (char c : num)
    if (!is_digit(c)) return std::nullopt;
  for (char c : den)
    if (!is_digit(c)) return std::nullopt;
  matched = true;
  mpz_class n, d;
  parse_digits(num, 10, n);
  parse_digits(den, 10, d);
  // A zero denominator is a matched failure with its own message.
  if (d == 0) {
    if (error) *error = "Divide by zero";
    return std::nullopt;
  }
  if (negate) n = -n;
  // make_ratio reduces the result, so "-3/6" gives -1/2 and "4/2" gives 2.
  return make_ratio(n, d);
}

}  // namespace

std::optional<Value> parse_number(std::string_view text, std::string* error) {
  bool matched = false;
  // A matched failure stops the search with its error, so each text is read by at most one syntax.
  if (auto v = parse_integer(text, error, matched); v || matched) return v;
  if (auto v = parse_float(text, error, matched); v || matched) return v;
  if (auto v = parse_ratio(text, error, matched); v || matched) return v;
  return fail(error, text);
}

// --- Printing

std::string format_double(double d) {
  if (std::isnan(d)) return "##NaN";
  if (std::isinf(d)) return d > 0 ? "##Inf" : "##-Inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest digits that read back, laid out as Java's Double.toString lays them out.
  char buf[64];
  // Scientific form gives the shortest digits that read back, with one digit before the point and
  // the exponent after 'e'.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  // stoi accepts the sign of the exponent, so "+02" gives 2.
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = negative ? "-" : "";
  double mag = std::fabs(d);
  // In plain notation, 123.45 (digits 12345, exp 2) becomes "123.45", and 0.001234 (exp -3)
  // becomes "0.001234".
  if (mag >= 1e-3 && mag < 1e7) {
    if (exp >= 0) {
      size_t int_len = static_cast<size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        // A whole number is padded with zeros up to the decimal point. 1200 (digits 12, exp 3)
        // becomes "1200.0".
        out += digits + std::string(int_len - digits.size(), '0') + ".0";
      } else {
        out += digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    } else {
      out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    }
  } else {
    // Outside [1e-3, 1e7), computerized notation is used: 1e7 (digits 1, exp 7) becomes "1.0E7".
    out += digits.substr(0, 1) + "." + (digits.size() > 1 ? digits.substr(1) : "0") + "E" + std::to_string(exp);
  }
  return out;
}

std::string format_bigdec(const BigDec& d) {
  mpz_class mag = abs(d.unscaled());
  std::string coeff = mag.get_str(10);
  int64_t scale = d.scale();
  // adjusted is the exponent of the leading digit. Coefficient 12345 with scale 2 gives -2 + 5 - 1
  // = 2.
  int64_t adjusted = -scale + static_cast<int64_t>(coeff.size()) - 1;
  std::string out = sgn(d.unscaled()) < 0 ? "-" : "";
  if (scale >= 0 && adjusted >= -6) {
    if (scale == 0) return out + coeff;
    auto len = static_cast<int64_t>(coeff.size());
    // When the point falls inside the coefficient, 12345 at scale 2 becomes "123.45".
    if (len > scale) {
      auto point = static_cast<size_t>(len - scale);
      out.append(coeff, 0, point);
      out += '.';
      out.append(coeff, point);
      return out;
    }
    out += "0.";
    // When the point falls before the coefficient, 5 at scale 3 becomes "0.005".
    out.append(static_cast<size_t>(scale - len), '0');
    out += coeff;
    return out;
  }
  // A negative scale, or an adjusted exponent below -6, switches to E notation: 12345 at scale -2
  // gives "1.2345E+6", and 5 at scale 9 gives "5E-9".
  out += coeff.substr(0, 1);
  if (coeff.size() > 1) {
    out += '.';
    out.append(coeff, 1);
  }
  out += "E";
  if (adjusted >= 0) out += "+";
  out += std::to_string(adjusted);
  return out;
}

}  // namespace kelp
