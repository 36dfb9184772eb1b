/*
 * Counts every heap byte the process holds against a budget and throws std::bad_alloc when a
 * limited thread runs past it. The replaced operator new and delete charge and credit the thread's
 * tl_delta, and each batch is folded into g_used by publish. flush_charge then either throws at
 * once or, for deferred charges, sets tl_pending so that the next safe point throws if
 * pending_still_over still finds the total over. tl_over lets a thread that has thrown go an
 * eighth further until the total drops back under.
 */
#include "kelp/data/heap_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#if defined(__APPLE__)
#include <malloc/malloc.h>
#include <sys/sysctl.h>
#else
#include <malloc.h>
#endif

namespace kelp::heap {

namespace detail {
thread_local int64_t tl_delta = 0;
thread_local bool tl_pending = false;
}  // namespace detail

namespace {

// Threads publish charges and credits in any order, so the total may dip below zero for a while;
// used clamps it.
std::atomic<int64_t> g_used{0};
std::atomic<uint64_t> g_limit{0};
thread_local bool tl_limited = false;
thread_local int tl_no_throw = 0;
// This thread threw, and the total has not been back under the budget since: it may go an eighth further.
thread_local bool tl_over = false;

// Hands the thread's count to the total when the thread ends. Registered at the thread's first hand-over.
struct ExitFlush {
  ~ExitFlush() {
    g_used.fetch_add(detail::tl_delta, std::memory_order_relaxed);
    detail::tl_delta = 0;
  }
};
thread_local bool tl_registered = false;
thread_local ExitFlush tl_exit_flush;

int64_t publish() noexcept {
  if (!tl_registered) {
    tl_registered = true;
    // Naming the thread-local makes this thread construct it, so its destructor runs at thread
    // exit and no unpublished count is lost.
    [[maybe_unused]] ExitFlush* registered = &tl_exit_flush;
  }
  int64_t d = detail::tl_delta;
  detail::tl_delta = 0;
  return g_used.fetch_add(d, std::memory_order_relaxed) + d;
}

// The smaller of the container's memory limit (cgroup v2) and none.
uint64_t cgroup_limit() {
#if defined(__linux__)
  std::FILE* f = std::fopen("/sys/fs/cgroup/memory.max", "re");
  if (!f) return 0;
  unsigned long long n = 0;
  int got = std::fscanf(f, "%llu", &n);  // "max" when there is none
  std::fclose(f);
  // A missing file and a value that is not a number both read as no limit.
  return got == 1 ? n : 0;
#else
  return 0;
#endif
}

}  // namespace

namespace detail {

void flush_charge(size_t bytes, bool deferred) {
  const int64_t total = publish();
  const uint64_t lim = g_limit.load(std::memory_order_relaxed);
  if (lim == 0 || !tl_limited) return;
  if (total <= static_cast<int64_t>(lim)) {
    tl_over = false;
    return;
  }
  // Throwing while an exception unwinds would terminate the process, so the charge stays and
  // nothing throws.
  if (tl_no_throw > 0 || std::uncaught_exceptions() > 0) return;
  const bool past_ceiling = static_cast<uint64_t>(total) > lim + lim / 8;
  // With a limit of 800 MiB the ceiling is 900 MiB. At 850 MiB a deferred charge only marks the
  // safe point pending, a thread already over passes, and an immediate charge throws. Past 900 MiB
  // every charge throws.
  if (!past_ceiling && (tl_over || deferred)) {
    if (!tl_over) tl_pending = true;
    return;
  }
  tl_over = true;
  tl_pending = false;
  // tl_delta is already published, so the undone charge comes off the total directly.
  g_used.fetch_sub(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  throw std::bad_alloc();
}

bool pending_still_over() noexcept {
  // Cleared first so one safe point answers once; publishing picks up frees since the charge,
  // which may have brought the total back under.
  tl_pending = false;
  const int64_t total = publish();
  const uint64_t lim = g_limit.load(std::memory_order_relaxed);
  if (lim == 0 || total <= static_cast<int64_t>(lim)) {
    tl_over = false;
    return false;
  }
  return tl_limited && tl_no_throw == 0 && std::uncaught_exceptions() == 0;
}

void raise_pending_slow() {
  // Grants this thread the extra eighth while its handlers run.
  tl_over = true;
  throw std::bad_alloc();
}

void flush_credit() noexcept {
  const int64_t total = publish();
  const uint64_t lim = g_limit.load(std::memory_order_relaxed);
  if (tl_over && (lim == 0 || total <= static_cast<int64_t>(lim))) tl_over = false;
}

}  // namespace detail

void set_limit(uint64_t bytes) { g_limit.store(bytes, std::memory_order_relaxed); }
uint64_t limit() { return g_limit.load(std::memory_order_relaxed); }

uint64_t used() {
  // Other threads' unpublished counts are not seen here.
  int64_t n = g_used.load(std::memory_order_relaxed) + detail::tl_delta;
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

uint64_t physical_memory() {
  uint64_t bytes = 0;
#if defined(__APPLE__)
  size_t len = sizeof bytes;
  if (sysctlbyname("hw.memsize", &bytes, &len, nullptr, 0) != 0) bytes = 0;
#else
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
#endif
  uint64_t container = cgroup_limit();
  // The container's limit wins when it is smaller, or when the machine's size is unknown.
  if (container > 0 && (bytes == 0 || container < bytes)) bytes = container;
  return bytes;
}

// 16 GiB gives 4096 MiB; 512 MiB gives 128, raised to 256.
uint64_t default_limit_mb() { return std::max<uint64_t>(MIN_LIMIT_MB, (physical_memory() >> 20) / 4); }

void set_thread_limited(bool limited) { tl_limited = limited; }
bool thread_limited() { return tl_limited; }

// A counter, so nested scopes keep the thread from throwing until the outermost one ends.
NoThrow::NoThrow() { ++tl_no_throw; }
NoThrow::~NoThrow() { --tl_no_throw; }

}  // namespace kelp::heap

// --- the global allocation functions, counted --------------------------------------------------------------------

namespace {

// What a block costs the process: what it can hold, and malloc's header.
size_t usable_size(void* p) noexcept {
#if defined(__APPLE__)
  return malloc_size(p);
#else
  // One size_t stands for the header malloc keeps before each block.
  return malloc_usable_size(p) + sizeof(size_t);
#endif
}

// Memory for n bytes, charged; null when the system has none (nothing stays charged). Throws std::bad_alloc when
// the budget is spent.
void* counted_alloc(size_t n, size_t align) {
  // Charging first makes a budget throw happen before any memory is taken.
  kelp::heap::charge(n);
  void* p = nullptr;
  // A zero-byte request takes one byte, so it still gets a pointer of its own.
  if (align <= alignof(std::max_align_t)) p = std::malloc(n ? n : 1);
  else if (posix_memalign(&p, align, n ? n : 1) != 0) p = nullptr;
  if (!p) {
    // Undoes the charge, so a system failure leaves nothing counted.
    kelp::heap::credit(n);
    return nullptr;
  }
  // Tops the charge up to usable_size, the figure counted_free later credits: a 20-byte request in
  // a block reporting 32 adds 12.
  kelp::heap::detail::tl_delta += static_cast<int64_t>(usable_size(p)) - static_cast<int64_t>(n);
  return p;
}

void counted_free(void* p) noexcept {
  if (!p) return;
  kelp::heap::credit(usable_size(p));
  std::free(p);
}

void* must_alloc(size_t n, size_t align) {
  void* p = counted_alloc(n, align);
  if (!p) throw std::bad_alloc();
  return p;
}

// The nothrow forms turn a budget throw into a null answer as well.
void* try_alloc(size_t n, size_t align) noexcept {
  try {
    return counted_alloc(n, align);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(size_t n) { return must_alloc(n, 0); }
void* operator new[](size_t n) { return must_alloc(n, 0); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return try_alloc(n, 0); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return try_alloc(n, 0); }
void* operator new(size_t n, std::align_val_t a) { return must_alloc(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a) { return must_alloc(n, static_cast<size_t>(a)); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return try_alloc(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return try_alloc(n, static_cast<size_t>(a));
}

// Size and alignment arguments go unused: usable_size recovers the block's cost, and free also
// releases posix_memalign blocks.
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }
