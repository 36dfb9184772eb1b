// The check of a proposed plugin in a throwaway process of its own: `orrery-bin --plugin-check DIR` reads
// request.edn and candidate.clj from DIR, runs the plugin protocol on them, prints one result between two marker
// lines and ends at once, after killing whatever the candidate started. The window's side (isolated.hpp) starts it,
// bounds it and reads its result.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kelp/data/value.hpp"

namespace orrery::plugins::checker {

inline constexpr std::string_view MODE_ARG = "--plugin-check";
inline constexpr std::string_view MARKER_START = "__ORRERY_CHECK__";
inline constexpr std::string_view MARKER_END = "__END_CHECK__";
inline constexpr std::string_view REQUEST_FILE = "request.edn";
inline constexpr std::string_view CANDIDATE_FILE = "candidate.clj";

// The result map of a check in dir: {:ok? :problems :warnings :timings :plugin}. Never throws: a failure is
// {:ok? false :problems ["the checker couldn't run: ..."]}.
kelp::Value check_folder(const std::filesystem::path& dir);

// The text the child prints: a newline, the start marker, the result without namespaced-map syntax, the end marker.
std::string result_text(const kelp::Value& result);

// The hidden mode: checks dir, prints the result, kills every process the candidate started and ends the process
// with status 0 without running exit handlers (a soak thread the check gave up on would keep it alive, and a
// candidate's shutdown hook must not run). Never returns.
[[noreturn]] void run(const std::filesystem::path& dir);

}  // namespace orrery::plugins::checker
