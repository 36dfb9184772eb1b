// The completions and lookup ops: what names a prefix can grow into in a namespace, and what a name refers to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kelp/data/value.hpp"
#include "kelp/rt/namespace.hpp"

namespace kelp::nrepl {

// The candidates for prefix in ns, sorted: a vector of {"candidate" name, "type" t, "ns" home} maps (string keys).
// Names come from ns's mappings, the special forms and the loaded namespaces; "alias/pre" completes the public
// vars of the namespace alias (or a full namespace name) stands for. type is "function", "macro", "var",
// "special-form", "namespace" or "class"; ns is given for vars and special forms.
Value completions(std::string_view prefix, rt::Namespace& ns);
// What sym names in ns: {"ns" "name" "arglists-str" "doc" "file" "line" "column" ...} for a var, a short map for a
// special form or a namespace; nil when it names nothing.
Value lookup_info(std::string_view sym, rt::Namespace& ns);
// The var sym names in ns (an alias or a full namespace name may qualify it), or nil.
Value find_var(std::string_view sym, rt::Namespace& ns);

// A var's :file as a file that opens on this machine: a "jar:" or "file:" URL as it is; an absolute path, or one
// starting "./" (from this process's folder), as its canonical path when it names a file; a bare name such as
// demo/util.clj through the source roots (a root's own path, as the loader names the files it loads, or a name
// under a root). Nothing otherwise: a bare name is never tried against the working folder, where it could open an
// unrelated file of the same name.
std::optional<std::string> openable_file(std::string_view file);

}  // namespace kelp::nrepl
