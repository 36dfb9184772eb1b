/*
 * Finds, once per thread, the address below which recursion counts as too deep. It starts from the
 * stack's low end as reported by pthread, adds a reserve, and caches the result in tl_stack_limit
 * for stack_nearly_full.
 */
#include "kelp/data/stack_limit.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "kelp/data/error.hpp"

namespace kelp::detail {

thread_local char* tl_stack_limit = nullptr;

char* compute_stack_limit() {
  pthread_attr_t attr;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
  }
  if (!addr || size == 0) {  // unknown: assume the usual 8 MiB below this frame
    char here;
    size = 8u << 20;
    addr = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(&here) - size + (64u << 10));
  }
  // An 8 MiB stack gives a 1 MiB reserve; a 1 MiB stack gives 128 KiB, which is raised to 256 KiB.
  size_t reserve = std::clamp<size_t>(size / 8, 256u << 10, 1u << 20);
  tl_stack_limit = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(addr) + reserve);
  return tl_stack_limit;
}

void throw_data_stack_overflow() { throw ValueError("java.lang.StackOverflowError", ""); }

}  // namespace kelp::detail
