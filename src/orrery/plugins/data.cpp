/*
 * Readers the plugin code shares over kelp values: a keyword lookup that is null for non-maps, a
 * collection's items as a vector, and a value's message text.
 */
#include "orrery/plugins/data.hpp"

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/print/printer.hpp"

namespace orrery::plugins::data {

using kelp::Value;

const Value* field(const Value& m, std::string_view k) {
  return kelp::is_map(m) ? kelp::get(m, kelp::keyword(k)) : nullptr;
}

std::vector<Value> items(const Value& coll) {
  std::vector<Value> out;
  // A value without an object gives no items; the callback answers true so every item is visited.
  if (const kelp::Object* o = coll.obj()) o->each([&](const Value& x) {
      out.push_back(x);
      return true;
    });
  return out;
}

std::vector<Value> items(const Value* coll) { return coll ? items(*coll) : std::vector<Value>{}; }

std::string text_of(const Value* v) {
  if (!v || v->is_nil()) return "";
  if (v->is(kelp::Kind::String)) return std::string(kelp::str_view(*v));
  std::string s = kelp::pr_str(*v);
  return kelp::is_keyword(*v) ? s.substr(1) : s;
}

}  // namespace orrery::plugins::data
