#include "kelp/data/alloc.hpp"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "kelp/data/heap_budget.hpp"

namespace kelp {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool CACHING = false;  // the sanitizers see every allocation and free as they happen
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool CACHING = false;
#else
constexpr bool CACHING = true;
#endif
#else
constexpr bool CACHING = true;
#endif

constexpr size_t GRANULE = 16;
constexpr size_t CLASSES = SMALL_OBJECT_MAX / GRANULE;
constexpr uint32_t MAX_CACHED = 512;  // per class and thread: at most 128 KiB held for the largest class

struct FreeBlock {
  FreeBlock* next;
};

struct Cache {
  FreeBlock* head[CLASSES] = {};
  uint32_t count[CLASSES] = {};
};

// The cache lives in a thread_local with a destructor that hands the blocks back to malloc at thread exit;
// frees that happen later on the same thread (from other thread_local destructors) go straight to malloc.
struct CacheOwner {
  Cache cache;
  ~CacheOwner();
};

thread_local Cache* tl_cache = nullptr;  // trivially destructible: readable for the thread's whole life
thread_local bool tl_cache_gone = false;
thread_local CacheOwner tl_owner;

CacheOwner::~CacheOwner() {
  tl_cache = nullptr;
  tl_cache_gone = true;
  for (auto* head : cache.head) {
    while (head) {
      FreeBlock* next = head->next;
      std::free(head);
      head = next;
    }
  }
}

Cache* cache() {
  if (!CACHING) return nullptr;
  if (tl_cache || tl_cache_gone) return tl_cache;
  tl_cache = &tl_owner.cache;
  return tl_cache;
}

size_t class_of(size_t bytes) { return (bytes + GRANULE - 1) / GRANULE - 1; }

// What a block of class c costs the process: malloc's header takes it up to the next granule.
size_t cost_of(size_t c) { return (c + 2) * GRANULE; }

}  // namespace

void* small_alloc(size_t bytes) {
  if (bytes == 0 || bytes > SMALL_OBJECT_MAX) return ::operator new(bytes);
  size_t c = class_of(bytes);
  // Counted whether the block comes from the cache or from malloc. A value under construction may own memory
  // no destructor reaches yet, so the budget's throw waits for a safe point.
  heap::charge_deferred(cost_of(c));
  if (Cache* tc = cache(); tc && tc->head[c]) {
    FreeBlock* b = tc->head[c];
    tc->head[c] = b->next;
    --tc->count[c];
    return b;
  }
  void* p = std::malloc((c + 1) * GRANULE);
  if (!p) {
    heap::credit(cost_of(c));
    throw std::bad_alloc();
  }
  return p;
}

void small_free(void* p, size_t bytes) noexcept {
  if (!p) return;
  if (bytes == 0 || bytes > SMALL_OBJECT_MAX) {
    ::operator delete(p);
    return;
  }
  size_t c = class_of(bytes);
  heap::credit(cost_of(c));
  Cache* tc = cache();
  if (!tc || tc->count[c] >= MAX_CACHED) {
    std::free(p);
    return;
  }
  auto* b = static_cast<FreeBlock*>(p);
  b->next = tc->head[c];
  tc->head[c] = b;
  ++tc->count[c];
}

}  // namespace kelp
