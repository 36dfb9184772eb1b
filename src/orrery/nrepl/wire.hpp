// The evaluator's request maps and the fields it reads from replies.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "orrery/nrepl/client.hpp"

namespace orrery::nrepl::wire {

inline kelp::Value kw(std::string_view name) { return kelp::keyword(name); }
inline kelp::Value str(std::string_view s) { return kelp::make_string(s); }

// A request map from key/value pairs; nil values are left out by the encoder.
inline Message message(std::initializer_list<std::pair<std::string_view, kelp::Value>> fields) {
  std::vector<kelp::Value> kvs;
  for (const auto& [k, v] : fields) {
    kvs.push_back(kw(k));
    kvs.push_back(v);
  }
  return kelp::make_map(kvs);
}

// A reply's text field, when it holds text.
inline std::optional<std::string> field(const Message& m, std::string_view key) {
  const kelp::Value* v = kelp::is_map(m) ? kelp::get(m, kw(key)) : nullptr;
  if (!v || !v->is(kelp::Kind::String)) return std::nullopt;
  return std::string(kelp::str_view(*v));
}

inline kelp::Value error_map(std::string_view text) { return kelp::make_map({kw("error"), str(text)}); }

}  // namespace orrery::nrepl::wire
