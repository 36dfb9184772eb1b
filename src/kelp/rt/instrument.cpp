#include "kelp/rt/instrument.hpp"

#include <atomic>

namespace kelp::rt {

namespace {
std::atomic<InstrumentMode> g_mode{InstrumentMode::NONE};
}  // namespace

InstrumentMode instrument_mode() { return g_mode.load(std::memory_order_relaxed); }

void set_instrument_mode(InstrumentMode mode) { g_mode.store(mode, std::memory_order_relaxed); }

std::recursive_mutex& instrument_lock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace kelp::rt
