// The heap budget: a program that allocates without end gets OutOfMemoryError on its own thread, the memory comes
// back as its stack unwinds, and the next evaluation runs as usual; threads that run no program never throw.
#include "kelp/data/heap_budget.hpp"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/thread.hpp"
#include "kelp/rt/throwable.hpp"

namespace {

using namespace kelp;

constexpr uint64_t MB = uint64_t{1} << 20;

// Sets a budget of `room` bytes above what the process holds now, for the life of the guard.
class BudgetScope {
 public:
  explicit BudgetScope(uint64_t room) : saved_(heap::limit()) { heap::set_limit(heap::used() + room); }
  ~BudgetScope() { heap::set_limit(saved_); }

 private:
  uint64_t saved_;
};

// Evaluates source on a worker under a token (as every runtime runs a program); answers what it printed as its
// value, or the thrown exception's class and message.
std::string run_program(const std::string& source) {
  std::promise<std::string> done;
  std::future<std::string> result = done.get_future();
  rt::start_worker([&] {
    rt::TokenScope scope(std::make_shared<rt::InterruptToken>());
    std::string out;
    try {
      out = pr_str(kelp::eval_string(source));
    } catch (...) {
      Value ex = rt::as_throwable(std::current_exception());
      const auto& t = rt::throwable(ex);
      out = std::string(t.cls().name) + ": " + (t.message().is_nil() ? "" : pr_str(t.message()));
    }
    done.set_value(out);
  });
  EXPECT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready) << source;
  return result.get();
}

class HeapBudget : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kelp::boot(); }
};

TEST_F(HeapBudget, AllocationPastTheBudgetIsAnOutOfMemoryErrorAndTheProgramGoesOn) {
  const char* cases[] = {
      "(loop [v []] (recur (conj v (range 1000))))",  // many small objects
      "(def a (vec (range 1e9)))",                     // a vector's arrays
      "(count (apply str (repeat 1e8 \"0123456789\")))",  // one long string
      "(alength (long-array 1e8))",                    // one large array
      "(count (into #{} (range 1e9)))",                // a hash set's nodes
      "(count (reduce (fn [m i] (assoc m i i)) {} (range)))",  // a hash map's nodes
  };
  for (const char* code : cases) {
    SCOPED_TRACE(code);
    const uint64_t before = heap::used();
    {
      BudgetScope budget(64 * MB);
      EXPECT_EQ(run_program(code), "java.lang.OutOfMemoryError: \"Java heap space\"");
      EXPECT_EQ(run_program("(try (count (vec (range 1e8))) (catch OutOfMemoryError _ :caught))"), ":caught");
      // What the program held went back as it unwound, and an ordinary evaluation runs under the same budget.
      EXPECT_EQ(run_program("(count (vec (range 100000)))"), "100000");
    }
    EXPECT_LT(heap::used(), before + 16 * MB);
  }
}

TEST_F(HeapBudget, OnlyThreadsRunningAProgramThrow) {
  BudgetScope budget(16 * MB);
  auto allocate = [] {
    std::vector<std::string> held;
    for (int i = 0; i < 64; ++i) held.emplace_back(MB, 'x');
    return held.size();
  };
  // This thread holds no token: it counts, and never throws.
  EXPECT_EQ(allocate(), 64u);
  std::promise<bool> threw;
  rt::start_worker([&] {
    rt::TokenScope scope(std::make_shared<rt::InterruptToken>());
    bool t = false;
    try {
      {
        heap::NoThrow quiet;  // code that must not throw allocates here, even on a program's thread
        allocate();
      }
      allocate();
    } catch (const std::bad_alloc&) {
      t = true;
    }
    threw.set_value(t);
  });
  EXPECT_TRUE(threw.get_future().get());
}

TEST_F(HeapBudget, TheRuntimeReportsTheBudgetAsTheJvmReportsItsHeap) {
  BudgetScope budget(512 * MB);
  EXPECT_EQ(run_program("(= (.maxMemory (Runtime/getRuntime)) (.totalMemory (Runtime/getRuntime)))"), "true");
  EXPECT_EQ(run_program("(< 0 (.freeMemory (Runtime/getRuntime)) (.maxMemory (Runtime/getRuntime)))"), "true");
  EXPECT_GE(heap::default_limit_mb(), heap::MIN_LIMIT_MB);
  EXPECT_GE(heap::default_limit_mb(), heap::physical_memory() / MB / 4 - 1);
}

}  // namespace
