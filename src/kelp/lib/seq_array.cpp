#include "kelp/lib/seq_array.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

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
#include "kelp/rt/lazy.hpp"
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

bool fits(int64_t n, int64_t lo, int64_t hi) { return n >= lo && n <= hi; }

// A float element holds a double narrowed to float's range; within it the double is kept, so that it prints as
// the float it stands for.
Value as_float(double d) {
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
    return Value::real(d > 0 ? HUGE_VAL : -HUGE_VAL);
  return Value::real(d);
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
    case 'F': return as_float(num::to_double(v));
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
  if (first.is_char())
    rt::throw_class_cast("class java.lang.Character cannot be cast to class java.lang.Number");
  items = array_items(a.size() == 1 ? int_value_of(first) : num::int_cast(first), zero_of(element));
  if (a.size() == 2) {
    // An init of the element's own kind fills the array; anything else is a seq of the first elements (a nil one is
    // empty: the zeros stay), and what cannot be a seq is refused even for an empty array.
    const Value& init = a[1];
    bool fill = element == 'C' ? init.is_char() : element == 'Z' ? init.is_bool() : is_number(init);
    if (fill) {
      // Only a byte (short) fills a byte (short) array: a long out of its range is no such value.
      if ((element == 'B' && !(init.is_int() && fits(init.as_int(), INT8_MIN, INT8_MAX))) ||
          (element == 'S' && !(init.is_int() && fits(init.as_int(), INT16_MIN, INT16_MAX))))
        rt::throw_illegal_argument("argument type mismatch");
      for (Value& x : items) x = coerce(element, init);
    } else {
      size_t i = 0;
      fold(seq(init), [&](const Value& x) {
        if (i >= items.size()) return false;
        items[i++] = coerce(element, x, true);
        return true;
      });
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
      if (c->name().starts_with("[")) return "[" + c->name();
      return "[L" + c->name() + ";";
    }
  }
  return "[Ljava.lang.Object;";
}

// The element class of make-array: nil is a NullPointerException, anything but a class a ClassCastException.
void class_arg(const Value& cls) {
  if (cls.is_nil()) rt::throw_null_pointer("Cannot make an array of elements of class nil.");
  if (!(cls.is(Kind::Host) && dynamic_cast<const rt::host::HostClass*>(cls.obj())))
    rt::throw_class_cast("class " + std::string(type_name(cls)) + " cannot be cast to class java.lang.Class");
}

// An array of type with the lengths dims from the outermost in: arrays of arrays down to the last, whose elements
// are the element type's zero.
Value nested_array(const std::string& type, std::span<const int32_t> dims) {
  if (dims.size() == 1) return make_array(type, array_items(dims[0], zero_of(type[1])));
  std::vector<Value> items;
  items.reserve(static_cast<size_t>(dims[0]));
  for (int32_t i = 0; i < dims[0]; ++i) items.push_back(nested_array(type.substr(1), dims.subspan(1)));
  return make_array(type, std::move(items));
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

// An index as a direct call (aget a i) casts it: (int i), so a character indexes by its code.
int32_t direct_index(const Value& i) { return num::int_cast(i); }

// An index as a function value passes it on to java.lang.reflect.Array: it must be a number.
int32_t reflective_index(const Value& i) {
  if (i.is_char())
    rt::throw_class_cast("class java.lang.Character cannot be cast to class java.lang.Number");
  return num::int_cast(i);
}

// The array an access goes through: nil is a NullPointerException, anything else not an array an
// IllegalArgumentException.
const JavaArray& access_arg(const Value& v) {
  if (v.is_nil()) rt::throw_null_pointer("Cannot access an element of nil: it is not an array.");
  return array_arg(v);
}

// Walks (aget a i j ...): every index but the last of several is cast as a direct call casts it, the last as a
// function value's; the leading indices of (aset a i j ... v) are all cast as a direct call's.
Value walk_indices(Value v, Args indices, bool last_reflective = true) {
  for (size_t i = 0; i < indices.size(); ++i) {
    bool last_of_many = last_reflective && indices.size() > 1 && i + 1 == indices.size();
    int32_t idx = last_of_many ? reflective_index(indices[i]) : direct_index(indices[i]);
    v = access_arg(v).at(idx);
  }
  return v;
}


// Whether v may be stored in a primitive array of element e. A direct (aset a i v) stores a value of the element's
// own box only (a long into long or int arrays); java.lang.reflect.Array, which a function value reaches, also
// widens (a character into an int array). kelp has no Integer, Short, Byte or Float boxes, so a long in the
// element's range stands for them, and a double for a float.
bool stores_into(char e, const Value& v, bool widening) {
  if (v.is_int()) {
    int64_t n = v.as_int();
    switch (e) {
      case 'J': return true;
      case 'I': return !widening || fits(n, INT32_MIN, INT32_MAX);
      case 'S': return fits(n, INT16_MIN, INT16_MAX);
      case 'B': return fits(n, INT8_MIN, INT8_MAX);
      case 'F': case 'D': return widening;
      default: return false;
    }
  }
  if (v.is_double()) return e == 'D' || e == 'F';
  if (v.is_char()) return e == 'C' || (widening && std::string_view("IJFD").find(e) != std::string_view::npos);
  if (v.is_bool()) return e == 'Z';
  return false;
}

// The element stored for v, known to be storable: a long stored into an int array keeps its low 32 bits.
Value stored_element(char e, const Value& v) {
  if (e == 'F') return as_float(num::to_double(v));
  if (v.is_char() && e != 'C') return e == 'F' || e == 'D' ? Value::real(v.as_char()) : Value::integer(v.as_char());
  if (e == 'I') return Value::integer(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v.as_int()))));
  if (e == 'D' && v.is_int()) return Value::real(static_cast<double>(v.as_int()));
  return v;
}

// Whether an array of objects of some class (String[], made by into-array) may hold v.
bool holds_object(const JavaArray& arr, const Value& v) {
  std::string_view type = arr.type_name();
  if (v.is_nil() || type.size() < 3 || type[1] != 'L' || type == "[Ljava.lang.Object;") return true;
  Value cls = rt::host::find_class(type.substr(2, type.size() - 3));
  return cls.is_nil() || rt::host::is_instance(cls, v);
}

// (aset a i v) called directly: the index cast, then the store, which answers the element stored.
Value direct_store(const Value& target, const Value& index, const Value& v) {
  int32_t idx = direct_index(index);
  const JavaArray& arr = access_arg(target);
  char e = arr.element();
  if (e == 'L' || e == '[') {
    arr.at(idx);
    if (!holds_object(arr, v)) rt::throw_error("java.lang.ArrayStoreException", type_name(v));
    arr.set(idx, v);
    return v;
  }
  if (!stores_into(e, v, false)) rt::throw_illegal_argument("No matching method aset found taking 3 args.");
  Value x = stored_element(e, v);
  arr.set(idx, x);
  return x;
}

// (aset a i v) through java.lang.reflect.Array: the index must be a number, the bounds are checked before the
// value, and the value widens into the element.
Value reflective_store(const Value& target, const Value& index, const Value& v) {
  int32_t idx = reflective_index(index);
  const JavaArray& arr = access_arg(target);
  arr.at(idx);
  char e = arr.element();
  if (e != 'L' && e != '[') {
    if (!stores_into(e, v, true)) rt::throw_illegal_argument("argument type mismatch");
    arr.set(idx, stored_element(e, v));
  } else {
    if (!holds_object(arr, v)) rt::throw_illegal_argument("array element type mismatch");
    arr.set(idx, v);
  }
  return v;
}

Value aset(Args a) {
  // (aset array idx idx2 ... val) sets in the array reached through all but the last index.
  size_t n = a.size();
  if (n == 3) return direct_store(a[0], a[1], a[2]);
  Value target = walk_indices(a[0], a.subspan(1, n - 3), false);
  return reflective_store(target, a[n - 2], a[n - 1]);
}

// (aset-int array idx val) and its kin: the index as a function value passes it, then val cast as the core function
// of that name does (int, long, ...), stored through every index but the last, into an array of that primitive type
// or of one it widens to.
template <char S>
Value typed_aset(Args a) {
  size_t n = a.size();
  Value target = walk_indices(a[0], a.subspan(1, n - 3), false);
  int32_t idx = reflective_index(a[n - 2]);
  Value v = rt::host::detail::call_core(cast_name(S), a.subspan(n - 1));
  const JavaArray& arr = access_arg(target);
  if (arr.element() == 'L' || arr.element() == '[')
    rt::throw_illegal_argument("Argument is not an array of primitive type");
  arr.at(idx);
  if (!widens_to(S, arr.element())) rt::throw_illegal_argument("argument type mismatch");
  if (v.is_char() && arr.element() != 'C') v = Value::integer(static_cast<int64_t>(v.as_char()));
  // A float widened into a double array keeps the float's precision.
  if (S == 'F' && arr.element() == 'D') v = Value::real(static_cast<float>(num::to_double(v)));
  arr.set(idx, coerce(arr.element(), v));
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
    if (!c.is_nil() && !c.is(Kind::String) && !as_array(c) && !rt::is_seqable(c) && !rt::host::is_java_list(c) &&
        !rt::host::is_java_map(c))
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
  def_native(ns, "make-array", 2, -1, [](Args a) {
    // Each dimension is cast to int before the class is looked at, as for (make-array type dim & more-dims).
    std::vector<int32_t> dims;
    if (a.size() == 2) class_arg(a[0]);
    for (const Value& d : a.subspan(1)) dims.push_back(num::int_cast(d));
    class_arg(a[0]);
    for (int32_t d : dims)
      if (d < 0) rt::throw_error("java.lang.NegativeArraySizeException", std::to_string(d));
    return nested_array(std::string(dims.size() - 1, '[') + array_type_for(a[0]), dims);
  }, "([type len] [type dim & more-dims])",
             "Creates and returns an array of instances of the specified class of the specified length.");
  def_native(ns, "alength", 1, 1, [](Args a) { return Value::integer(array_arg(a[0]).count()); }, "([array])",
             "Returns the length of the Java array.");
  def_native(ns, "aget", 2, -1, [](Args a) { return walk_indices(a[0], a.subspan(1)); },
             "([array idx] [array idx & idxs])", "Returns the value at the index/indices.");
  def_native(ns, "aset", 3, -1, aset, "([array idx val] [array idx idx2 & idxv])",
             "Sets the value at the index/indices. Returns val.");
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
