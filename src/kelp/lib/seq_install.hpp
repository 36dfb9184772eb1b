// The parts of the sequence and collection library, installed together by install_core_seq().
#pragma once

#include <optional>

#include "kelp/data/value.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/rt/namespace.hpp"

namespace kelp::lib {

void install_core_coll(rt::Namespace* core);  // core_coll.cpp
void install_core_fns(rt::Namespace* core);   // seq_fns.cpp

// Defines a native with its :arglists and one-line :doc.
void def_native(rt::Namespace* ns, const char* name, int min_args, int max_args, rt::NativeBody body,
                const char* arglists, const char* doc);

// An integer argument as Clojure's Number.intValue/longValue would take it; ClassCastException otherwise.
int64_t long_arg(const Value& v);
// An int parameter of a Java method as the JVM converts an argument to it: a number narrowed toward zero (one
// beyond the int range an ArithmeticException), nil a NullPointerException, anything else a ClassCastException.
int64_t int_param(const Value& v);
// How many items (take n coll) takes: what (pos? n) allows while n counts down by one (1.5 takes two); nil is a
// NullPointerException and a non-number a ClassCastException.
int64_t step_count(const Value& n);
// Element i of a transient vector (nullptr out of range), or nothing when coll is not one; a transient used after
// persistent! throws.
std::optional<const Value*> transient_vector_get(const Value& coll, int64_t i);  // core_coll.cpp

void install_prim_vectors(rt::Namespace* core);  // prim_vectors.cpp
// What x becomes as an element of the vector v: x itself, or for a vector of primitives (vector-of) x converted to
// its element type, with the JVM's exceptions for what does not convert.
Value vector_element(const Value& v, Value x);

// IndexOutOfBoundsException without a message, as the JVM throws from collections.
[[noreturn]] void throw_index_oob();

}  // namespace kelp::lib
