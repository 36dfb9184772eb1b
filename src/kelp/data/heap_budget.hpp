// The heap budget: how many bytes of C++ heap the process may hold before an evaluating thread's next allocation
// throws std::bad_alloc (which the runtime turns into OutOfMemoryError "Java heap space"). The program's stack
// then unwinds, the memory it held goes back, and the next evaluation starts with room again.
//
// Every allocation is counted: the global operator new and delete are replaced here, and the small-object
// allocator counts its blocks. Each thread adds to a counter of its own and hands it to the process-wide total
// once it passes a batch, so a small allocation costs an addition, not an atomic operation.
//
// Only threads that run a program throw (kelp marks a thread while it holds an interrupt token), never while an
// exception unwinds the thread, and never inside a NoThrow scope. Large allocations throw where they are made;
// the small objects values are built from throw at the thread's next safe point instead. A thread that has just
// thrown gets an eighth of the budget more before it throws again, so the handlers that report the error have
// room to run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelp::heap {

inline constexpr uint64_t MIN_LIMIT_MB = 256;

// 0: no budget (the default until someone sets one).
void set_limit(uint64_t bytes);
uint64_t limit();
// Bytes held now, as counted (each thread may hold back up to a batch of its count).
uint64_t used();

// The machine's physical memory, or 0 when it cannot be told.
uint64_t physical_memory();
// The budget a runtime gets unless told otherwise: a quarter of physical memory (as the JVM's default maximum
// heap), at least MIN_LIMIT_MB. In MiB.
uint64_t default_limit_mb();

// Whether allocation on this thread may throw when the budget is spent.
void set_thread_limited(bool limited);
bool thread_limited();

// Inside this scope allocation on the thread never throws for the budget: code that must not throw (a free that
// keeps a worklist) allocates here.
class NoThrow {
 public:
  NoThrow();
  ~NoThrow();
  NoThrow(const NoThrow&) = delete;
  NoThrow& operator=(const NoThrow&) = delete;
};

namespace detail {
inline constexpr int64_t BATCH = int64_t{256} << 10;
extern thread_local int64_t tl_delta;  // this thread's count not yet in the total
extern thread_local bool tl_pending;   // past the budget: the thread's next safe point throws
void flush_charge(size_t bytes, bool deferred);  // may throw; undoes its own charge when it does
void flush_credit() noexcept;
[[noreturn]] void raise_pending_slow();
bool pending_still_over() noexcept;
}  // namespace detail

// The counting itself, for allocators: charge before taking memory (it may throw std::bad_alloc, with nothing
// charged), credit after giving it back (never throws).
inline void charge(size_t bytes) {
  detail::tl_delta += static_cast<int64_t>(bytes);
  if (detail::tl_delta >= detail::BATCH) detail::flush_charge(bytes, false);
}
// As charge, for the small objects values are made of: past the budget the throw waits for the thread's next
// safe point (raise_pending), where no half-built value can be left holding memory. Only past an eighth more
// does the allocation itself throw, so that a loop with no safe point in it still ends.
inline void charge_deferred(size_t bytes) {
  detail::tl_delta += static_cast<int64_t>(bytes);
  if (detail::tl_delta >= detail::BATCH) detail::flush_charge(bytes, true);
}
// At a safe point (the runtime's safe_point): throws std::bad_alloc when an allocation since the last one went
// past the budget and the total is still over it.
inline void raise_pending() {
  if (detail::tl_pending && detail::pending_still_over()) detail::raise_pending_slow();
}
inline void credit(size_t bytes) noexcept {
  detail::tl_delta -= static_cast<int64_t>(bytes);
  if (detail::tl_delta <= -detail::BATCH) detail::flush_credit();
}

}  // namespace kelp::heap
