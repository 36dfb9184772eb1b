// Vectors of primitives (vector-of): persistent vectors whose elements are converted to one primitive type as
// they go in, as clojure.core.Vec. They print, compare and hash as any vector.
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "kelp/data/number.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/lib/host_detail.hpp"
#include "kelp/lib/num_ops.hpp"
#include "kelp/lib/seq_install.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/throwable.hpp"

namespace kelp::lib {
namespace {

struct ElementType {
  std::string_view name;  // the keyword vector-of takes, and the clojure.core cast of the same name
  char letter;            // the JVM's array letter (Vector::element)
};
constexpr ElementType TYPES[] = {{"int", 'I'},   {"long", 'J'},  {"float", 'F'}, {"double", 'D'},
                                 {"byte", 'B'},  {"short", 'S'}, {"char", 'C'},  {"boolean", 'Z'}};

const ElementType* type_of_letter(char letter) {
  for (const ElementType& t : TYPES)
    if (t.letter == letter) return &t;
  return nullptr;
}

[[noreturn]] void cannot_cast(const Value& v, std::string_view to) {
  rt::throw_class_cast("class " + std::string(type_name(v)) + " cannot be cast to class " + std::string(to));
}

// An int element: a number must fit an int whatever its kind, as the JVM's Vec checks it ("integer overflow");
// a character stands for its code.
Value int_element(const Value& x) {
  if (x.is_char()) return Value::integer(static_cast<int64_t>(x.as_char()));
  if (!is_number(x)) cannot_cast(x, "java.lang.Character");
  if (x.is_double() || x.is(Kind::BigDec)) {
    double d = x.is_double() ? x.as_double() : num::to_double(x);
    if (std::isnan(d)) return Value::integer(0);
    if (d < static_cast<double>(INT32_MIN) || d >= static_cast<double>(INT32_MAX) + 1.0)
      rt::throw_arithmetic("integer overflow");
  }
  return rt::host::detail::call_core("int", rt::Args(&x, 1));
}

// A float element: a double within the float range (kelp keeps floats as doubles); infinities are out of it.
Value float_element(const Value& x) {
  Value d = rt::host::detail::call_core("float", rt::Args(&x, 1));
  if (d.is_double() && std::isinf(d.as_double()))
    rt::throw_illegal_argument("Value out of range for float: " + std::string(d.as_double() > 0 ? "Infinity" : "-Infinity"));
  return d;
}

Value convert(char letter, const Value& x) {
  if (letter == 'Z') return Value::boolean(x.truthy());
  if (x.is_nil()) rt::throw_null_pointer("Cannot convert nil to a primitive.");
  switch (letter) {
    case 'I': return int_element(x);
    case 'F': return float_element(x);
    default: {
      std::string name(type_of_letter(letter)->name);
      return rt::host::detail::call_core(name.c_str(), rt::Args(&x, 1));
    }
  }
}

// (vector-of t & elements)
Value vector_of(rt::Args a) {
  const ElementType* type = nullptr;
  if (a[0].is(Kind::Keyword) && !a[0].as<Keyword>().has_ns())
    for (const ElementType& t : TYPES)
      if (t.name == a[0].as<Keyword>().name()) type = &t;
  if (!type) rt::throw_illegal_argument("Unrecognized type " + (a[0].is_nil() ? "" : rt::host::to_string(a[0])));
  Value v = empty_vector_of(type->letter);
  for (size_t i = 1; i < a.size(); ++i) v = vector_conj(v, convert(type->letter, a[i]));
  return v;
}

}  // namespace

Value vector_element(const Value& v, Value x) {
  char letter = v.as<Vector>().element();
  return letter ? convert(letter, x) : x;
}

void install_prim_vectors(rt::Namespace* core) {
  def_native(core, "vector-of", 1, -1, vector_of, "([t] [t & elements])",
             "Creates a new vector of a single primitive type t, where t is one of :int :long :float :double :byte "
             ":short :char or :boolean. The resulting vector complies with the interface of vectors in general, "
             "but stores the values unboxed internally. Optionally takes one or more elements to populate the "
             "vector.");
}

}  // namespace kelp::lib
