// Reading a plugin's definition and the plugin files' EDN: a map's keyword field, a collection's items, and a value
// as the text messages show (a string as it is, a keyword without its colon, anything else printed).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kelp/data/value.hpp"

namespace orrery::plugins::data {

// m's value at the keyword named k; null when m isn't a map or has no such key.
const kelp::Value* field(const kelp::Value& m, std::string_view k);
// The items of a collection (a map's entries as [k v] vectors); none for anything else.
std::vector<kelp::Value> items(const kelp::Value& coll);
std::vector<kelp::Value> items(const kelp::Value* coll);
// "" for nothing or nil, a string's text, a keyword's without the colon, else the printed value.
std::string text_of(const kelp::Value* v);

}  // namespace orrery::plugins::data
