// Line counts as the editor's gutter shows them: turning counting on and off (one instrumentation mode at a time,
// read and set under instrument_lock()), a file's counts, and the short label of a hit count. Every answer is a kelp
// map; nothing here throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kelp/data/value.hpp"

namespace kelp::rt::line_counts {

inline constexpr std::string_view NO_API = "Line counts need a Kelp with kelp.profile.";

// Whether this runtime has kelp.profile's line counts.
bool available();

// {:on? on}, with :was-debug? true when turning counting on ended debug mode; {:error s} when it failed. Turning
// counting off leaves debug mode (or no mode) as it is.
Value set_counting(bool on);
// Counting on unless it is on now, read and set under one lock: two toggles at once flip it twice.
Value toggle();
// Turns counting off when it is on, else nil: for a window leaving the runtime it shares with the code it counted.
Value off_if_counting();
// Zeroes every counter: {:ok true} or {:error s}.
Value clear();
// {:counts {line hits} :mode m} for the file at path (mode :counts while counting, else false), or {:error s}.
Value fetch(const std::string& path);

// The hits per line of the entries of counts ({:file :line :hits}) whose file is path, compared as canonical paths
// (a symlinked folder still matches), as a map sorted by line. Entries without a file never match.
Value for_file(const Value& counts, const std::string& path);

// A hit count as the gutter shows it, truncated, never rounded up: 999, "1.0k", "1.9k" for 1999, "12k", "1.2M".
std::string label(int64_t n);

}  // namespace kelp::rt::line_counts
