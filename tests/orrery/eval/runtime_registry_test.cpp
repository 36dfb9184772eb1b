/*
 * Checks RuntimeRegistry: it holds evaluators, stops each registered one once on stop_all, and
 * keeps an unregistered evaluator until it has settled. FakeEvaluator counts its stops, exposes a
 * settled flag, takes its settle_time as the time stop_all may wait for it, and can throw from
 * stop. settle_later flips the flag from another thread, and steady_clock timings tell waiting out
 * a deadline from returning at once. The last test changes the registry from several threads while
 * stop_all runs.
 */
#include "orrery/eval/runtime_registry.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/fakes.hpp"

namespace orrery::eval {
namespace {

using namespace std::chrono_literals;
using testing::FakeEvaluator;
using Clock = std::chrono::steady_clock;

// Starts unsettled, with settle_time as its deadline, so stop_all waits for it up to that long.
std::shared_ptr<FakeEvaluator> settling_evaluator(std::chrono::milliseconds settle_time) {
  auto ev = std::make_shared<FakeEvaluator>();
  ev->settled = false;
  ev->settle_time = settle_time;
  return ev;
}

// Settles ev after `after`, from another thread.
std::jthread settle_later(std::shared_ptr<FakeEvaluator> ev, std::chrono::milliseconds after) {
  // ev is captured by value so the thread keeps the evaluator alive; the jthread joins on
  // destruction, so leaving the test still waits out the sleep.
  return std::jthread([ev, after] {
    std::this_thread::sleep_for(after);
    ev->settled = true;
  });
}

TEST(RuntimeRegistry, StopAllStopsEachRegisteredEvaluatorOnce) {
  eval::RuntimeRegistry registry;
  auto a = std::make_shared<FakeEvaluator>();
  auto b = std::make_shared<FakeEvaluator>();
  auto gone = std::make_shared<FakeEvaluator>();
  registry.register_evaluator(a);
  // Registering the same evaluator twice is a no-op: a, b and gone less gone leaves 2.
  registry.register_evaluator(a);
  registry.register_evaluator(b);
  registry.register_evaluator(gone);
  registry.unregister(gone);
  EXPECT_EQ(registry.size(), 2u);
  registry.stop_all();
  EXPECT_EQ(registry.size(), 0u);  // stopped and settled: nothing left to do for them
  // The registry is empty now, so this second call stops nothing and every count stays at 1.
  registry.stop_all();
  EXPECT_EQ(a->stops, 1);
  EXPECT_EQ(b->stops, 1);
  EXPECT_EQ(gone->stops, 0);
}

TEST(RuntimeRegistry, UnregisterLeavesAnEvaluatorThatIsStillSettlingUntilItSettles) {
  eval::RuntimeRegistry registry;
  auto starting = settling_evaluator(5s);
  auto other = std::make_shared<FakeEvaluator>();
  registry.register_evaluator(starting);
  registry.unregister(starting);
  // Repeated, never-registered and null unregisters are all ignored without failing.
  registry.unregister(starting);
  registry.unregister(std::make_shared<FakeEvaluator>());  // never registered
  registry.unregister(nullptr);
  EXPECT_TRUE(registry.contains(starting));

  // Once it has settled, the next change of the registry drops it, with no second unregister.
  starting->settled = true;
  // Any change sweeps leaving evaluators that have settled; registering other is that change here.
  registry.register_evaluator(other);
  EXPECT_FALSE(registry.contains(starting));
  EXPECT_TRUE(registry.contains(other));
}

TEST(RuntimeRegistry, AnEvaluatorRegisteredAgainIsNoLongerLeaving) {
  eval::RuntimeRegistry registry;
  auto ev = settling_evaluator(5s);
  registry.register_evaluator(ev);
  registry.unregister(ev);
  // Registering again clears the leaving mark, so a later sweep keeps it even once settled.
  registry.register_evaluator(ev);
  ev->settled = true;
  registry.unregister(std::make_shared<FakeEvaluator>());  // a change that sweeps
  EXPECT_TRUE(registry.contains(ev));
}

TEST(RuntimeRegistry, StopAllWaitsForSettlingEvaluatorsEachWithinItsOwnDeadline) {
  eval::RuntimeRegistry registry;
  auto late = settling_evaluator(5s);        // settles after 100 ms
  auto wedged = settling_evaluator(400ms);   // never settles
  auto wedged_too = settling_evaluator(400ms);
  auto in_process = std::make_shared<FakeEvaluator>();
  in_process->settled = false;               // no deadline: never waited on
  for (const auto& ev : {late, wedged, wedged_too, in_process}) registry.register_evaluator(ev);
  // late is unregistered but kept, since it hasn't settled yet.
  registry.unregister(late);
  EXPECT_TRUE(registry.contains(late));

  auto began = Clock::now();
  auto settler = settle_later(late, 100ms);
  // The wall time must cover the wedged evaluators' 400 ms deadline but not late's 5 s, because
  // late settles after 100 ms.
  registry.stop_all();
  auto waited = Clock::now() - began;
  settler.join();

  for (const auto& ev : {late, wedged, wedged_too, in_process}) EXPECT_EQ(ev->stops, 1);
  EXPECT_GE(waited, 400ms);  // the wedged ones were waited for, but not for the late one's 5 s once it had settled
  EXPECT_LT(waited, 4s);     // (a generous bound: this machine is shared)
  EXPECT_FALSE(registry.contains(late));
  EXPECT_TRUE(registry.contains(wedged));  // still tearing down: a later stop_all stops and waits for it again
  EXPECT_TRUE(registry.contains(in_process));
}

TEST(RuntimeRegistry, StopAllReturnsAtOnceWithNothingToWaitFor) {
  eval::RuntimeRegistry empty;
  eval::RuntimeRegistry in_process_only;
  auto ev = std::make_shared<FakeEvaluator>();
  ev->settled = false;
  in_process_only.register_evaluator(ev);
  // Both return at once: one has nothing registered, the other only an evaluator with no deadline.
  for (auto* registry : {&empty, &in_process_only}) {
    auto began = Clock::now();
    registry->stop_all();
    EXPECT_LT(Clock::now() - began, 2s);  // generous: it only tells "at once" from waiting out a deadline
  }
}

TEST(RuntimeRegistry, AThrowingStopIsOneLineAndSparesTheOthers) {
  eval::RuntimeRegistry registry;
  auto first = std::make_shared<FakeEvaluator>();
  auto failing = std::make_shared<FakeEvaluator>();
  failing->throws = "evaluator stuck";
  auto last = settling_evaluator(2s);
  registry.register_evaluator(first);
  registry.register_evaluator(failing);
  registry.register_evaluator(last);
  // last settles after 50 ms, and stop_all must still wait for it after failing's stop has thrown.
  auto settler = settle_later(last, 50ms);
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(registry.stop_all());
  // The exception is caught and reported as this one stderr line, and stop was still called on
  // every evaluator.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "orrery: stopping every runtime failed: evaluator stuck\n");
  EXPECT_EQ(first->stops, 1);
  EXPECT_EQ(failing->stops, 1);
  EXPECT_EQ(last->stops, 1);
  EXPECT_TRUE(last->settled);  // and it was still waited for
}

TEST(RuntimeRegistry, WaitUntilSettledPollsUntilTheDeadline) {
  auto ev = settling_evaluator(5s);
  auto began = Clock::now();
  // Never settles within the 100 ms deadline, so false comes only after the full wait.
  EXPECT_FALSE(eval::wait_until_settled(ev, 100ms));
  EXPECT_GE(Clock::now() - began, 100ms);

  auto settler = settle_later(ev, 60ms);
  began = Clock::now();
  // Settles after about 60 ms, so the 5 s deadline returns true long before it ends.
  EXPECT_TRUE(eval::wait_until_settled(ev, 5s));
  EXPECT_LT(Clock::now() - began, 1s);
  // Already settled, so even a zero deadline answers true.
  EXPECT_TRUE(eval::wait_until_settled(ev, 0ms));
}

TEST(RuntimeRegistry, ChangesFromManyThreadsWhileStopping) {
  eval::RuntimeRegistry registry;
  std::vector<std::shared_ptr<FakeEvaluator>> evaluators(64);
  for (auto& ev : evaluators) ev = std::make_shared<FakeEvaluator>();
  std::vector<std::thread> threads;
  // Thread t takes every fourth evaluator starting at t, and unregisters those where i % 8 == t:
  // with t = 1, i = 9 is unregistered and i = 13 is kept, so only i % 8 >= 4 are never
  // unregistered.
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < evaluators.size(); i += 4) {
        registry.register_evaluator(evaluators[i]);
        if (i % 8 == t) registry.unregister(evaluators[i]);
      }
    });
  }
  // A fifth thread stops all while the others change the registry, so an evaluator may be stopped
  // here and again by the final call, hence at most 2 stops.
  threads.emplace_back([&] { registry.stop_all(); });
  for (auto& t : threads) t.join();
  registry.stop_all();
  EXPECT_EQ(registry.size(), 0u);
  for (std::size_t i = 0; i < evaluators.size(); ++i) {
    EXPECT_LE(evaluators[i]->stops, 2) << i;
    if (i % 8 >= 4) {
      EXPECT_GE(evaluators[i]->stops, 1) << i;  // never unregistered: stopped at least once
    }
  }
}

}  // namespace
}  // namespace orrery::eval
