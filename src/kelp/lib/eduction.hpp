// clojure.core's eduction: a transform bound to a coll, applied afresh each time the result is walked.
#pragma once

#include <optional>

#include "kelp/data/value.hpp"
#include "kelp/rt/namespace.hpp"

namespace kelp::lib {

// (eduction xform* coll).
void install_eduction(rt::Namespace* core);

bool is_eduction(const Value& v);
// (reduce f init e) / (reduce f e) of an eduction: the transform applied to f (completed), as transduce does;
// without init, the first item seeds the reduction.
Value reduce_eduction(const Value& e, const Value& f, const std::optional<Value>& init);
// What an eduction prints as when printed readably (the seq of its items), or nullopt for anything else.
std::optional<Value> eduction_printed_as(const Value& v);

}  // namespace kelp::lib
