#include "kelp/lib/seq_array.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "kelp/data/number.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/lib/host_detail.hpp"
#include "kelp/lib/num_ops.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/lib/seq_install.hpp"
#include "kelp/lib/seq_util.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/core_vars.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/rt/host.hpp"
#include "kelp/rt/var.hpp"
#include "kelp/rt/throwable.hpp"

namespace kelp::lib {

using namespace seqs;
using rt::Args;

JavaArray::JavaArray(std::string type, std::vector<Value> items)
    : Object(Kind::Host, COUNTED), type_(std::move(type)), items_(std::move(items)) {}

bool JavaArray::each(FunctionRef<bool(const Value&)> f) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (!f(items_[i])) return false;
  return true;
}

Value JavaArray::seq() const { return items_.empty() ? NIL : seq_of(make_vector(items_)); }

const Value& JavaArray::at(int64_t i) const {
  if (i < 0 || i >= count())
    rt::throw_error("java.lang.ArrayIndexOutOfBoundsException",
                    "Index " + std::to_string(i) + " out of bounds for length " + std::to_string(count()));
  return items_[static_cast<size_t>(i)];
}

void JavaArray::set(int64_t i, Value v) const {
  at(i);
  items_[static_cast<size_t>(i)] = std::move(v);
}

const JavaArray* as_array(const Value& v) {
  return v.is(Kind::Host) ? dynamic_cast<const JavaArray*>(v.obj()) : nullptr;
}

namespace {

const JavaArray& array_arg(const Value& v) {
  if (const JavaArray* a = as_array(v)) return *a;
  rt::throw_illegal_argument("Argument is not an array");
}

// Number.longValue: a double is cut toward zero and held to the long range (NaN is 0); a big number keeps its low
// 64 bits, as two's complement.
int64_t long_value(const Value& v) {
  switch (num::category(v)) {
    case num::Cat::Long: return v.as_int();
    case num::Cat::Double: {
      double d = v.as_double();
      if (std::isnan(d)) return 0;
      if (d >= 9223372036854775807.0) return INT64_MAX;
      if (d <= -9223372036854775808.0) return INT64_MIN;
      return static_cast<int64_t>(d);
    }
    default: {
      mpq_class q = num::to_mpq(v);
      mpz_class z = q.get_num() / q.get_den();  // truncates toward zero
      mpz_class m = abs(z);
      auto low = static_cast<uint64_t>(mpz_get_ui(m.get_mpz_t()));
      return static_cast<int64_t>(sgn(z) < 0 ? ~low + 1 : low);
    }
  }
}

// Number.intValue: a double is held to the int range, anything else keeps its low 32 bits.
int32_t int_value_of(const Value& v) {
  if (v.is_double()) {
    double d = v.as_double();
    if (std::isnan(d)) return 0;
    if (d >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    if (d <= static_cast<double>(INT32_MIN)) return INT32_MIN;
    return static_cast<int32_t>(d);
  }
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(long_value(v))));
}

// What an element of a primitive array holds when stored: the JVM's narrowing of numbers (an int, short or byte
// keeps its low bits). A value of the wrong kind is a ClassCastException when it comes from a collection, as the
// JVM casts each element, and an IllegalArgumentException when it is the fill value or an aset's value.
Value coerce(char element, const Value& v, bool from_collection = false) {
  auto refuse = [&](const char* java_class) {
    if (v.is_nil()) rt::throw_null_pointer("Cannot store nil in a primitive array");
    if (!from_collection) rt::throw_illegal_argument("argument type mismatch");
    rt::throw_error("java.lang.ClassCastException", "class " + std::string(type_name(v)) +
                                                        " cannot be cast to class " + java_class);
  };
  switch (element) {
    case 'J': case 'I': case 'S': case 'B': case 'D': case 'F':
      if (!is_number(v)) refuse("java.lang.Number");
      break;
    case 'C':
      if (!v.is_char()) refuse("java.lang.Character");
      return v;
    case 'Z':
      if (!v.is_bool()) refuse("java.lang.Boolean");
      return v;
    default: return v;
  }
  switch (element) {
    case 'J': return Value::integer(long_value(v));
    case 'I': return Value::integer(int_value_of(v));
    case 'S': return Value::integer(static_cast<int16_t>(int_value_of(v)));
    case 'B': return Value::integer(static_cast<int8_t>(int_value_of(v)));
    default: return v.is_double() ? v : Value::real(num::to_double(v));
  }
}

Value zero_of(char element) {
  switch (element) {
    case 'J': case 'I': case 'S': case 'B': return Value::integer(0);
    case 'D': case 'F': return Value::real(0.0);
    case 'C': return Value::character(0);
    case 'Z': return FALSE_V();
    default: return NIL;
  }
}

// The JVM's limit on an array's length, just under Integer/MAX_VALUE.
constexpr int64_t MAX_ARRAY_LENGTH = INT32_MAX - 2;

// RT.intCast: a long outside the int range is an ArithmeticException, not a different number; a double outside it
// an IllegalArgumentException (NaN is no number outside it: it casts to 0); any other number casts its long value.
int32_t int_cast(const Value& n) {
  if (n.is_double()) {
    double d = n.as_double();
    if (std::isnan(d)) return 0;
    if (d < static_cast<double>(INT32_MIN) || d > static_cast<double>(INT32_MAX))
      rt::throw_illegal_argument(fmt::format("Value out of range for int: {}", pr_str(n)));
    return static_cast<int32_t>(d);
  }
  int64_t v = n.is_int() ? n.as_int() : long_value(n);
  if (v < INT32_MIN || v > INT32_MAX) rt::throw_arithmetic("integer overflow");
  return static_cast<int32_t>(v);
}

// n elements of x, as the JVM makes an array of that length: a negative length and one past the VM's limit are
// refused before any memory is asked for; a length the heap cannot hold is an OutOfMemoryError.
std::vector<Value> array_items(int64_t n, const Value& x) {
  if (n < 0) rt::throw_error("java.lang.NegativeArraySizeException", std::to_string(n));
  if (n > MAX_ARRAY_LENGTH) rt::throw_error("java.lang.OutOfMemoryError", "Requested array size exceeds VM limit");
  return std::vector<Value>(static_cast<size_t>(n), x);
}

Value make_array(std::string type, std::vector<Value> items) {
  return Value::adopt(new JavaArray(std::move(type), std::move(items)));
}

// (x-array size-or-seq) and (x-array size init-or-seq), as int-array and friends take them.
Value primitive_array(const char* type, Args a) {
  char element = type[1];
  std::vector<Value> items;
  const Value& first = a[0];
  if (a.size() == 1 && !is_number(first)) {
    fold(first, [&](const Value& x) { items.push_back(coerce(element, x, true)); return true; });
    return make_array(type, std::move(items));
  }
  // (x-array size) takes the size's intValue; (x-array size init) casts it, refusing one out of the int range.
  items = array_items(a.size() == 1 ? int_value_of(first) : int_cast(first), zero_of(element));
  if (a.size() == 2 && !a[1].is_nil()) {  // a nil fill is an empty seq: the zeros stay
    if (a[1].is_obj() && (a[1].has(COLL) || a[1].has(SEQ))) {
      size_t i = 0;
      fold(a[1], [&](const Value& x) {
        if (i >= items.size()) return false;
        items[i++] = coerce(element, x, true);
        return true;
      });
    } else {
      for (Value& x : items) x = coerce(element, a[1]);
    }
  }
  return make_array(type, std::move(items));
}

// The array class for elements of a class: Long/TYPE makes "[J", String makes "[Ljava.lang.String;".
std::string array_type_for(const Value& cls) {
  static const std::pair<const char*, const char*> primitives[] = {
      {"long", "[J"}, {"int", "[I"}, {"short", "[S"}, {"byte", "[B"}, {"double", "[D"},
      {"float", "[F"}, {"char", "[C"}, {"boolean", "[Z"}};
  if (cls.is(Kind::Host)) {
    if (const auto* c = dynamic_cast<const rt::host::HostClass*>(cls.obj())) {
      for (const auto& [name, type] : primitives)
        if (c->name() == name) return type;
      return "[L" + c->name() + ";";
    }
  }
  return "[Ljava.lang.Object;";
}

// The class of a value, for into-array's element type.
std::string element_class(const Value& v) {
  if (v.is_nil()) return "java.lang.Object";
  return std::string(type_name(v));
}

std::vector<Value> items_of(const Value& coll) {
  if (const JavaArray* arr = as_array(coll)) return arr->items();
  return to_vector(coll);
}

// The constructor of arrays of element E ("J" for long-array, ...).
template <char E>
Value primitive_of(Args a) {
  static const char type[3] = {'[', E, '\0'};
  return primitive_array(type, a);
}

template <char E>
void define_primitive(rt::Namespace* ns, const char* name, const char* doc) {
  def_native(ns, name, 1, 2, primitive_of<E>, "([size-or-seq] [size init-val-or-seq])", doc);
}

// (ints a) and its kin: the array itself when it is of that type (or nil), else a ClassCastException.
template <char E>
Value typed_array_cast(Args a) {
  const Value& x = a[0];
  if (x.is_nil()) return x;
  const JavaArray* arr = as_array(x);
  if (!arr || arr->type_name().size() != 2 || arr->element() != E)
    rt::throw_error("java.lang.ClassCastException",
                    fmt::format("class {} cannot be cast to class [{}", type_name(x), E));
  return x;
}

// Whether java.lang.reflect.Array's setter for element S may store into an array of element E (it widens).
bool widens_to(char s, char e) {
  static const std::pair<char, const char*> into[] = {
      {'Z', "Z"}, {'B', "BSIJFD"}, {'C', "CIJFD"}, {'S', "SIJFD"}, {'I', "IJFD"}, {'J', "JFD"}, {'F', "FD"}, {'D', "D"}};
  for (const auto& [from, to] : into)
    if (from == s) return std::string_view(to).find(e) != std::string_view::npos;
  return false;
}

constexpr const char* cast_name(char s) {
  switch (s) {
    case 'Z': return "boolean";
    case 'B': return "byte";
    case 'C': return "char";
    case 'S': return "short";
    case 'I': return "int";
    case 'J': return "long";
    case 'F': return "float";
    default: return "double";
  }
}

// (aset-int array idx val) and its kin: val cast as the core function of that name does (int, long, ...), stored
// through every index but the last, into an array of that primitive type or of one it widens to.
template <char S>
Value typed_aset(Args a) {
  Value target = a[0];
  for (size_t i = 1; i + 2 < a.size(); ++i) target = array_arg(target).at(long_arg(a[i]));
  const JavaArray& arr = array_arg(target);
  if (arr.element() == 'L' || arr.element() == '[')
    rt::throw_illegal_argument("Argument is not an array of primitive type");
  if (!widens_to(S, arr.element())) rt::throw_illegal_argument("argument type mismatch");
  Value v = rt::host::detail::call_core(cast_name(S), a.subspan(a.size() - 1));
  if (v.is_char() && arr.element() != 'C') v = Value::integer(static_cast<int64_t>(v.as_char()));
  arr.set(long_arg(a[a.size() - 2]), coerce(arr.element(), v));
  return a.back();
}

}  // namespace

void install_arrays(rt::Namespace* ns) {
  define_primitive<'J'>(ns, "long-array", "Creates an array of longs.");
  define_primitive<'I'>(ns, "int-array", "Creates an array of ints.");
  define_primitive<'S'>(ns, "short-array", "Creates an array of shorts.");
  define_primitive<'B'>(ns, "byte-array", "Creates an array of bytes.");
  define_primitive<'D'>(ns, "double-array", "Creates an array of doubles.");
  define_primitive<'F'>(ns, "float-array", "Creates an array of floats.");
  define_primitive<'C'>(ns, "char-array", "Creates an array of chars.");
  define_primitive<'Z'>(ns, "boolean-array", "Creates an array of booleans.");
  def_native(ns, "object-array", 1, 1, [](Args a) { return primitive_array("[Ljava.lang.Object;", a); },
             "([size-or-seq])", "Creates an array of objects.");
  def_native(ns, "to-array", 1, 1, [](Args a) {
    const Value& c = a[0];
    if (!c.is_nil() && !c.is(Kind::String) && !as_array(c) && !(c.is_obj() && (c.has(COLL) || c.has(SEQ))))
      rt::throw_error("java.lang.RuntimeException",
                      "Unable to convert: class " + std::string(type_name(c)) + " to Object[]");
    return make_array("[Ljava.lang.Object;", items_of(c));
  },
             "([coll])", "Returns an array of Objects containing the contents of coll.");
  def_native(ns, "into-array", 1, 2, [](Args a) -> Value {
    if (a.size() == 2 && !(a[0].is(Kind::Host) && dynamic_cast<const rt::host::HostClass*>(a[0].obj())))
      rt::throw_error("java.lang.ClassCastException", "class " + std::string(a[0].is_nil() ? "nil" : type_name(a[0])) +
                                                          " cannot be cast to class java.lang.Class");
    std::vector<Value> items = items_of(a.back());
    std::string type = a.size() == 2 ? array_type_for(a[0])
                                     : (items.empty() ? "[Ljava.lang.Object;" : "[L" + element_class(items[0]) + ";");
    // An array typed by its first element holds only elements of that class (or nil).
    if (a.size() == 1 && !items.empty() && !items[0].is_nil())
      for (const Value& x : items)
        if (!x.is_nil() && element_class(x) != element_class(items[0]))
          rt::throw_illegal_argument("array element type mismatch");
    for (Value& x : items) x = coerce(type[1], x);
    return make_array(std::move(type), std::move(items));
  }, "([aseq] [type aseq])", "Returns an array with components set to the values in aseq.");
  def_native(ns, "make-array", 2, 2, [](Args a) {
    std::string type = array_type_for(a[0]);
    return make_array(type, array_items(int_cast(a[1]), zero_of(type[1])));
  }, "([type len])", "Creates and returns an array of instances of the specified class of the specified length.");
  def_native(ns, "alength", 1, 1, [](Args a) { return Value::integer(array_arg(a[0]).count()); }, "([array])",
             "Returns the length of the Java array.");
  def_native(ns, "aget", 2, -1, [](Args a) {
    Value v = array_arg(a[0]).at(long_arg(a[1]));
    for (size_t i = 2; i < a.size(); ++i) v = array_arg(v).at(long_arg(a[i]));
    return v;
  }, "([array idx] [array idx & idxs])", "Returns the value at the index/indices.");
  def_native(ns, "aset", 3, -1, [](Args a) {
    // (aset array idx idx2 ... val) sets in the array reached through all but the last index.
    Value target = a[0];
    for (size_t i = 1; i + 2 < a.size(); ++i) target = array_arg(target).at(long_arg(a[i]));
    const JavaArray& arr = array_arg(target);
    arr.set(long_arg(a[a.size() - 2]), coerce(arr.element(), a.back()));
    return a.back();
  }, "([array idx val] [array idx idx2 & idxv])", "Sets the value at the index/indices. Returns val.");
  static const std::pair<const char*, rt::NativeBody> typed[] = {
      {"booleans", typed_array_cast<'Z'>}, {"bytes", typed_array_cast<'B'>}, {"chars", typed_array_cast<'C'>},
      {"shorts", typed_array_cast<'S'>},   {"ints", typed_array_cast<'I'>},  {"longs", typed_array_cast<'J'>},
      {"floats", typed_array_cast<'F'>},   {"doubles", typed_array_cast<'D'>}};
  for (const auto& [name, body] : typed)
    def_native(ns, name, 1, 1, body, "([xs])", "Casts to an array of that primitive type.");
  static const std::pair<const char*, rt::NativeBody> setters[] = {
      {"aset-boolean", typed_aset<'Z'>}, {"aset-byte", typed_aset<'B'>}, {"aset-char", typed_aset<'C'>},
      {"aset-short", typed_aset<'S'>},   {"aset-int", typed_aset<'I'>},  {"aset-long", typed_aset<'J'>},
      {"aset-float", typed_aset<'F'>},   {"aset-double", typed_aset<'D'>}};
  for (const auto& [name, body] : setters)
    def_native(ns, name, 3, -1, body, "([array idx val] [array idx idx2 & idxv])",
               "Sets the value at the index/indices of an array of that primitive type. Returns val.");
  def_native(ns, "bytes?", 1, 1, [](Args a) {
    const JavaArray* arr = as_array(a[0]);
    return Value::boolean(arr && arr->type_name() == "[B");
  }, "([x])", "Return true if x is a byte array");
  def_native(ns, "to-array-2d", 1, 1, [](Args a) {
    if (a[0].is_nil()) rt::throw_null_pointer("Cannot make a 2-D array of nil");
    // It takes a java.util.Collection: maps and strings are none.
    if (!a[0].is_obj() || a[0].has(MAP) || !(a[0].has(COLL) || a[0].has(SEQ)))
      rt::throw_error("java.lang.ClassCastException",
                      "class " + std::string(type_name(a[0])) + " cannot be cast to class java.util.Collection");
    std::vector<Value> rows;
    fold(a[0], [&](const Value& row) {
      if (!row.is_nil() && !row.is(Kind::String) && !as_array(row) && !(row.is_obj() && (row.has(COLL) || row.has(SEQ))))
        rt::throw_error("java.lang.RuntimeException",
                        "Unable to convert: class " + std::string(type_name(row)) + " to Object[]");
      rows.push_back(make_array("[Ljava.lang.Object;", items_of(row)));
      return true;
    });
    return make_array("[[Ljava.lang.Object;", std::move(rows));
  }, "([coll])", "Returns a (potentially-ragged) 2-dimensional array of Objects containing the contents of coll.");
  def_native(ns, "aclone", 1, 1, [](Args a) {
    const JavaArray& arr = array_arg(a[0]);
    return make_array(std::string(arr.type_name()), arr.items());
  }, "([array])", "Returns a clone of the Java array.");
}

}  // namespace kelp::lib
