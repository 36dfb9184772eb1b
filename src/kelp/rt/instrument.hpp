// The process-wide instrumentation mode: what code compiled from now on carries for the debugger or the line
// counter. Code compiled earlier keeps what it was compiled with. One mode at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kelp::rt {

enum class InstrumentMode : uint8_t {
  NONE,    // plain code: nothing kept beyond the call trace
  DEBUG,   // every local stays readable by name in its frame, so frames captured at a throw can show them
  COUNTS,  // each form that starts a new line bumps that line's counter each time it runs
};

InstrumentMode instrument_mode();
void set_instrument_mode(InstrumentMode mode);
// Ends mode when it is the one in force, and leaves any other: turning counting off never ends debug mode, nor
// the other way round. Answers whether it ended it. Takes instrument_lock().
bool end_instrument_mode(InstrumentMode mode);

// Held around every read-then-set of the mode (debug mode, line counting): without it two toggles at once both read
// the old mode and one press is lost. Re-entrant, so a toggle may call a setter that takes it too.
std::recursive_mutex& instrument_lock();

// --- Line counters ------------------------------------------------------------------------------------------------
// One counter per (file, line) that counting code was compiled for, kept for the life of the process so that the
// code holding it never dangles. file is the canonical path of the source, "" for code without a file.

using LineCounter = std::atomic<uint64_t>;

// The counter of a line, made on first use. Compiling takes a lock; running only bumps the counter.
LineCounter* line_counter(const std::string& file, int line);

struct LineHits {
  std::string file;  // "" when the code had no file
  int line;
  uint64_t hits;
};
// Every counter that has counted something since the last clear, by file then line.
std::vector<LineHits> line_hits();
// Zeroes every counter.
void clear_line_hits();

// The canonical form of a source path for the counters: symlinks resolved, made absolute; "" for no file
// ("NO_SOURCE_PATH", empty); the path made absolute when it cannot be resolved (a file since deleted).
std::string canonical_source_path(const std::string& path);

}  // namespace kelp::rt
