// clojure.lang.TaggedLiteral: a tag symbol and the form it was read with, as (tagged-literal tag form) makes and a
// reader hands to *default-data-reader-fn* tagged-literal. It prints back as #tag form and answers :tag and :form.
#pragma once

#include "kelp/data/value.hpp"

namespace kelp::rt {

class TaggedLiteral final : public Object {
 public:
  TaggedLiteral(Value tag, Value form) : Object(Kind::Other, 0), tag_(std::move(tag)), form_(std::move(form)) {}
  const Value& tag() const { return tag_; }
  const Value& form() const { return form_; }
  // :tag and :form; null for any other key.
  const Value* field(const Value& key) const;
  int32_t compute_hash() const override;
  bool equiv_same_category(const Object& other) const override;
  std::string_view type_name() const override { return "clojure.lang.TaggedLiteral"; }

 private:
  Value tag_, form_;
};

inline const TaggedLiteral* as_tagged_literal(const Value& v) {
  return v.is(Kind::Other) ? dynamic_cast<const TaggedLiteral*>(v.obj()) : nullptr;
}

}  // namespace kelp::rt
