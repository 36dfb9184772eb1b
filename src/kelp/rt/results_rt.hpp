// The values the console's result lines point at, kept in a ring of the newest RING, so a line's Inspect, Define or
// Copy reaches its value until newer results push it out. A reference carries the ring's epoch, made once per process:
// one from a restarted runtime or another process finds nothing here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kelp/data/value.hpp"

namespace kelp::rt::results {

inline constexpr int64_t RING = 100;
inline constexpr std::string_view GONE = "That result is gone.";

// Keeps v: {:id :kind :epoch}.
Value keep(const Value& v);
// The value kept under id in the ring of epoch, or :orrery.results-rt/gone.
Value value(int64_t id, std::string_view epoch);
// As value, but a gone value throws GONE (what Define puts at the prompt, so a gone value never becomes a var's).
Value value_or_throw(int64_t id, std::string_view epoch);
// :var, :ns, :exception or :value, never realising v.
Value kind(const Value& v);
const std::string& epoch();
// Makes the namespace orrery.results-rt with value!, what the console's Define puts at the prompt.
void install_ns();

}  // namespace kelp::rt::results
