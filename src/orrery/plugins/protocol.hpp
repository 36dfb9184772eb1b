// The one way a plugin text becomes a candidate for the live set: load it in kelp with a deadline, validate its
// definition, and soak each of its edit commands on fixed snapshots, every step bounded. The same code runs in the
// window and in the throwaway process that checks an agent's proposal. Nothing here goes live: the caller installs
// a plugin that passed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelp/data/value.hpp"
#include "orrery/text/text.hpp"

namespace orrery::plugins::protocol {

inline constexpr int64_t LOAD_MS = 10000;
inline constexpr int64_t SOAK_MS = 2000;

struct Loaded {
  std::vector<kelp::Value> definitions;  // what the file's defplugin calls recorded, in order
  std::vector<std::string> problems;
};
// Evaluates the whole source on a worker with the defplugin collector bound, waiting at most load_ms. path names
// the file in errors. Never throws. The namespace the file made stays loaded.
Loaded load_candidate(std::string_view source, std::string_view file_id, int64_t load_ms = LOAD_MS,
                      std::string_view path = "");

// The snapshots every edit command is tried on.
struct Fixture {
  std::string name;
  std::string text;
  int64_t caret = 0;
  int64_t sel_start = 0;
  int64_t sel_end = 0;
};
const std::vector<Fixture>& fixtures();
// {:text :caret :sel-start :sel-end}
kelp::Value snapshot_value(const text::Snapshot& s);
kelp::Value snapshot_value(const Fixture& f);

// Why result isn't an edit op for snapshot, or nothing when it is one (or nil: the command doesn't apply here).
// Realises a lazy result; prints a bad one with at most 10 items and 3 levels.
std::optional<std::string> edit_result_problem(const kelp::Value& snapshot, const kelp::Value& result);
// A well-formed op as the editor's edit op (offsets in code points).
text::EditOp to_edit_op(const kelp::Value& result);

struct Timing {
  std::string command;  // printed: ":wrap/parens"
  int64_t ms = 0;       // the longest run
};
struct Soaked {
  std::vector<std::string> problems;
  std::vector<Timing> timings;
};
// Each edit command of the definition on each fixture in order, each call bounded by soak_ms. Never throws.
Soaked soak(const kelp::Value& definition, int64_t soak_ms = SOAK_MS);

struct Outcome {
  bool ok = false;
  std::vector<std::string> problems;
  std::vector<std::string> warnings;
  std::vector<Timing> timings;
  kelp::Value definition;  // the first definition, on a pass
};
// Load, then (only with no problems) validate against request (the data part of a validate request), then (only
// with still no problems) soak. Blocks for up to the load budget plus commands x fixtures x soak_ms: call it off
// the GTK thread. Never throws.
Outcome run_protocol(std::string_view source, std::string_view file_id, const kelp::Value& request,
                     int64_t soak_ms = SOAK_MS, int64_t load_ms = LOAD_MS, std::string_view path = "");

// What a definition amounts to, as plain data that prints and reads back: its id, doc and effects, each command's
// id, doc and scope, its bindings, its sorted hook points and (only when it has the key) its tools' name, doc and
// args. What an isolated check reports and what Accept compares with what loaded.
kelp::Value summary(const kelp::Value& definition);

}  // namespace orrery::plugins::protocol
