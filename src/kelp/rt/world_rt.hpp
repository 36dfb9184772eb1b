// Save World and Restore World where the program runs: the data vars of a set of namespaces (every bound var that
// holds neither a function nor a macro) written to a world file, and bound again from one later. Every answer is a
// kelp map; nothing here throws.
#pragma once

#include <string>
#include <vector>

#include "kelp/data/value.hpp"

namespace kelp::rt::world_rt {

// Notes the namespaces loaded now (the runtime and its tooling), so child_namespaces leaves them out. The first call
// counts; a server calls it once it has started.
void note_baseline();
// "user" and every namespace loaded since note_baseline, never one whose name starts with "clojure.", "kelp.",
// "orrery." or "nrepl.".
std::vector<std::string> child_namespaces();
// The vars interned in the loaded namespaces among ns_names that are bound, not macros, and hold neither a function
// nor a protocol.
std::vector<Value> data_vars(const std::vector<std::string>& ns_names);

// :save {:path :namespaces} (namespaces nil: child_namespaces) ->
//   {:saved n :placeholders [{:var :kind}]}, or {:error s :unwritable [{:var :kind}]} with nothing written;
// :restore {:path} -> {:restored n :placeholders [{:var :kind :description}]}, {:missing true} without a file, or
//   {:error s} with no var changed.
Value op(const Value& k, const Value& args);

}  // namespace kelp::rt::world_rt
