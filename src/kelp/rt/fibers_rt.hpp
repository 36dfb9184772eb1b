// The Processes panel's side in the runtime: a record of the fibers spawned since watching began (kelp.fibers/spawn
// wrapped once per process), listed newest first, with interrupt, kill and forget. Every answer is a kelp map;
// nothing here throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kelp/data/value.hpp"

namespace kelp::rt::fibers_rt {

inline constexpr std::string_view NO_API = "Processes need a Kelp with kelp.fibers.";
inline constexpr size_t KEEP_FINISHED = 50;  // finished fibers kept, the newest
inline constexpr std::string_view SIGNAL_MESSAGE = "Interrupted from Orrery's Processes panel";

// Whether this runtime has kelp.fibers.
bool available();

// k, args:
//   :watch                 start recording spawns (once per process) -> {:watching? true}
//   :list                  {:watching? b :fibers [{:id :label :state :age-ms} ...]}, newest first
//   :interrupt, :kill {:id}  signal a fiber with an exception carrying {:fiber id} -> {:ok true}, or {:error s} for
//                          an unknown id or one that has finished
//   :forget                drop every finished fiber -> {:ok true}
// Anything else, or any failure, answers {:error s}.
Value op(const Value& k, const Value& args);

// A function's name as the panel shows it: "my-app.core/worker?" for my_app.core$worker_QMARK_, anonymous parts
// left out; "a fn" for an anonymous function that has no name at all.
std::string label(const Value& f);
// The same, from the function's printed name ("my_app.core$worker_QMARK_@1f2e").
std::string label_of_name(std::string_view printed);

}  // namespace kelp::rt::fibers_rt
