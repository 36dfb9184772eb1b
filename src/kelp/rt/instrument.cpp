/*
 * Keeps the instrumentation mode in one atomic and the line counters in a map keyed by (file,
 * line) under its own mutex. end_instrument_mode does its read-then-set under the recursive
 * instrument lock. line_counter hands out stable counter pointers that compiled code bumps
 * directly.
 */
#include "kelp/rt/instrument.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <utility>

namespace kelp::rt {

namespace {

std::atomic<InstrumentMode> g_mode{InstrumentMode::NONE};

struct Counters {
  std::mutex mutex;
  // Each counter has its own allocation, so the pointer line_counter returns stays valid while the
  // map grows.
  std::map<std::pair<std::string, int>, std::unique_ptr<LineCounter>> by_line;  // guarded by mutex
};

Counters& counters() {
  static auto* c = new Counters();  // never destroyed: compiled code may still bump a counter at exit
  return *c;
}

}  // namespace

InstrumentMode instrument_mode() { return g_mode.load(std::memory_order_relaxed); }

void set_instrument_mode(InstrumentMode mode) { g_mode.store(mode, std::memory_order_relaxed); }

bool end_instrument_mode(InstrumentMode mode) {
  std::lock_guard lock(instrument_lock());
  if (instrument_mode() != mode) return false;
  set_instrument_mode(InstrumentMode::NONE);
  return true;
}

std::recursive_mutex& instrument_lock() {
  static std::recursive_mutex lock;
  return lock;
}

LineCounter* line_counter(const std::string& file, int line) {
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  // operator[] inserts an empty slot the first time a pair is seen; later calls for that line find
  // it filled and return the same counter.
  std::unique_ptr<LineCounter>& slot = c.by_line[{file, line}];
  if (!slot) slot = std::make_unique<LineCounter>(0);
  return slot.get();
}

std::vector<LineHits> line_hits() {
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  std::vector<LineHits> out;
  for (const auto& [key, counter] : c.by_line)
    if (uint64_t n = counter->load(std::memory_order_relaxed)) out.push_back({key.first, key.second, n});
  return out;
}

void clear_line_hits() {
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  // Counters are zeroed rather than erased, because compiled code keeps pointers to them.
  for (auto& [key, counter] : c.by_line) counter->store(0, std::memory_order_relaxed);
}

std::string canonical_source_path(const std::string& path) {
  if (path.empty() || path == "NO_SOURCE_PATH") return "";
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  // Falls back to absolute when resolving fails; if that fails too, the path is returned
  // unchanged.
  if (ec) p = std::filesystem::absolute(path, ec);
  return ec ? path : p.string();
}

}  // namespace kelp::rt
