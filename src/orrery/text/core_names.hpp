// The names Clojure text knows before any runtime answers: the special forms and core macros a kelp or JVM file
// uses, and the clojure.core functions every dialect shares. The dialect profiles build on them; the buffer's
// completion and the painter read them without a runtime.
#pragma once

#include <set>
#include <string>

namespace orrery::text {

const std::set<std::string>& kelp_special_forms();
const std::set<std::string>& shared_builtins();

}  // namespace orrery::text
