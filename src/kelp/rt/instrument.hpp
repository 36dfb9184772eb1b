// The process-wide instrumentation mode: what code compiled from now on carries for the debugger. Code compiled
// earlier keeps what it was compiled with.
#pragma once

#include <cstdint>
#include <mutex>

namespace kelp::rt {

enum class InstrumentMode : uint8_t {
  NONE,   // plain code: nothing kept beyond the call trace
  DEBUG,  // every local stays readable by name in its frame, so frames captured at a throw can show them
};

InstrumentMode instrument_mode();
void set_instrument_mode(InstrumentMode mode);

// Held around every read-then-set of the mode (debug mode, line counting): without it two toggles at once both read
// the old mode and one press is lost. Re-entrant, so a toggle may call a setter that takes it too.
std::recursive_mutex& instrument_lock();

}  // namespace kelp::rt
