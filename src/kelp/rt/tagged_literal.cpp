#include "kelp/rt/tagged_literal.hpp"

#include "kelp/data/symbol.hpp"
#include "kelp/print/printer.hpp"

namespace kelp::rt {

const Value* TaggedLiteral::field(const Value& key) const {
  static const Value TAG = keyword("tag"), FORM = keyword("form");
  if (key.identical(TAG)) return &tag_;
  if (key.identical(FORM)) return &form_;
  return nullptr;
}

// Java's hashCode of the pair, which is also its hash in Clojure: the class has no hasheq of its own.
int32_t TaggedLiteral::compute_hash() const {
  return static_cast<int32_t>(31u * static_cast<uint32_t>(java_hash_code(tag_)) +
                              static_cast<uint32_t>(java_hash_code(form_)));
}

bool TaggedLiteral::equiv_same_category(const Object& other) const {
  const auto* t = dynamic_cast<const TaggedLiteral*>(&other);
  return t && equiv(tag_, t->tag_) && equiv(form_, t->form_);
}

}  // namespace kelp::rt
