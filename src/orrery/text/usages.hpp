// Where a var is used in Clojure text, read the way the compiler would name it: a qualified symbol through the ns
// form's aliases, an unqualified one through the file's own namespace and its refers, and never a local of the same
// name (a let, loop, for or doseq binding, a fn's parameters, a letfn's names, a catch's exception, destructured
// names included). Strings, comments, keywords and characters are never usages. Pure functions of the text.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orrery/text/text.hpp"

namespace orrery::text::usages {

// What a file's ns form (and its top-level requires) says about names.
struct NsDecl {
  std::u32string name;                               // empty when the file has no ns form (then "user")
  std::map<std::u32string, std::u32string> aliases;  // alias -> namespace
  std::map<std::u32string, std::u32string> refers;   // referred name -> namespace
  std::set<std::u32string> refer_all;                // namespaces referred whole (:refer :all, :use)
  std::set<std::u32string> core_excluded;            // (:refer-clojure :exclude [...])
};
NsDecl read_ns(std::u32string_view text);

// A var by its namespace and name.
struct VarName {
  std::u32string ns;
  std::u32string name;
  bool operator==(const VarName&) const = default;
};

// The var the symbol at pos names, or nothing for a local, a non-symbol, or a place with no symbol.
std::optional<VarName> resolve_at(std::u32string_view text, Offset pos);

struct Usage {
  Span span;
  int64_t line = 0;  // 1-based
  bool operator==(const Usage&) const = default;
};
// Every symbol in text that names var, in order. The var's own definition (the name a def form defines) is not a
// usage; the ns form's refer lists are not either.
std::vector<Usage> find_usages(std::u32string_view text, const VarName& var);

}  // namespace orrery::text::usages
