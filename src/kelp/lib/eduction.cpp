#include "kelp/lib/eduction.hpp"

#include <string_view>

#include "kelp/data/list.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/lib/seq_install.hpp"
#include "kelp/lib/seq_util.hpp"
#include "kelp/rt/core_vars.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/rt/var.hpp"

namespace kelp::lib {

namespace {

Value core_fn(const char* name) {
  Value v = rt::core_vars().core->find(symbol(name));
  return v.is(Kind::Var) ? rt::as_var(v).deref() : v;
}

// Not a collection: it has no count and no metadata, and is equal only to itself. It is Sequential to sequential?
// and nth, and prints readably as the seq of its items (print and str show the object).
class Eduction final : public Object {
 public:
  Eduction(Value xform, Value coll) : Object(Kind::Host, 0), xform_(std::move(xform)), coll_(std::move(coll)) {}
  std::string_view type_name() const override { return "clojure.core.Eduction"; }
  Value seq() const override { return seqs::seq_of(items()); }
  bool each(FunctionRef<bool(const Value&)> f) const override {
    for (Value s = seq(); !s.is_nil(); s = seqs::next_of(s))
      if (!f(seqs::first_of(s))) return false;
    return true;
  }
  // As the JVM's iterator: a transform that is no function fails first, then the coll is asked for its items.
  Value items() const { return rt::call(core_fn("sequence"), {xform_, coll_}); }
  const Value& xform() const { return xform_; }
  const Value& coll() const { return coll_; }

 private:
  Value xform_, coll_;
};

const Eduction* as_eduction(const Value& v) { return v.is(Kind::Host) ? dynamic_cast<const Eduction*>(v.obj()) : nullptr; }

}  // namespace

bool is_eduction(const Value& v) { return as_eduction(v) != nullptr; }

Value reduce_eduction(const Value& e, const Value& f, const std::optional<Value>& init) {
  const Eduction& ed = *as_eduction(e);
  if (!init) return rt::call(core_fn("reduce"), {f, ed.items()});
  return rt::call(core_fn("transduce"), {ed.xform(), rt::call(core_fn("completing"), {f}), *init, ed.coll()});
}

std::optional<Value> eduction_printed_as(const Value& v) {
  const Eduction* e = as_eduction(v);
  if (!e) return std::nullopt;
  return e->items();
}

void install_eduction(rt::Namespace* ns) {
  def_native(ns, "eduction", 0, -1, [](rt::Args a) -> Value {
    // Nothing is looked at yet: the transforms are composed as comp composes them, and the last argument is the coll.
    Value coll = a.empty() ? Value() : a.back();
    rt::Args xforms = a.empty() ? a : a.subspan(0, a.size() - 1);
    Value xform = rt::call(core_fn("comp"), xforms);
    return Value::adopt(new Eduction(std::move(xform), std::move(coll)));
  }, "([xform* coll])",
     "Returns a reducible/iterable application of the transducers to the items in coll. Transducers are applied in "
     "order as if combined with comp. Note that these applications will be performed every time reduce/iterator is "
     "called.");
}

}  // namespace kelp::lib
