/*
 * Tests shutting the app down. Shutdown stops the listener held in a ListenerSlot and then every
 * evaluator in a RuntimeRegistry, and stop_listener and stop_runtimes are the separate steps.
 * Fakes count the stops, can take time, throw, or write a marker, which shows failures being
 * reported and concurrent or repeated runs doing each step once. The ProcessShutdown tests run in
 * forked children. Each blocks the termination signals, starts the signal thread, fills the
 * process-wide slot and registry, and checks the exit status and the stop order.
 */
#include "orrery/app/shutdown.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "support/child_process.hpp"
#include "support/fakes.hpp"

namespace orrery::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeListener;
using testing::FakeEvaluator;

// Each test gets a fresh slot holding a fresh FakeListener and a registry holding one
// FakeEvaluator.
struct ShutdownFixture : ::testing::Test {
  ListenerSlot slot;
  eval::RuntimeRegistry registry;
  std::shared_ptr<FakeListener> listener = std::make_shared<FakeListener>();
  std::shared_ptr<FakeEvaluator> runtime = std::make_shared<FakeEvaluator>();

  void SetUp() override {
    slot.set(listener);
    registry.register_evaluator(runtime);
  }
};

// Two threads call run at once while the listener stop takes 100 ms. Only one call returns true,
// yet both return after the runtime has stopped, so the two stop counts they read add up to 2. A
// third run returns false and stops nothing again.
TEST_F(ShutdownFixture, ConcurrentRunsRunEachStepOnce) {
  listener->takes = 100ms;  // so that the second caller arrives while the steps run
  Shutdown shutdown(slot, registry);
  std::atomic<int> ran_here{0};
  std::atomic<int> stopped_when_returned{0};
  auto run = [&] {
    if (shutdown.run()) ++ran_here;
    stopped_when_returned += runtime->stops;  // every caller returns only once the steps are done
  };
  std::thread first(run), second(run);
  first.join();
  second.join();
  EXPECT_EQ(ran_here, 1);
  EXPECT_EQ(listener->stops, 1);
  EXPECT_EQ(runtime->stops, 1);
  EXPECT_EQ(stopped_when_returned, 2);
  EXPECT_FALSE(shutdown.run());
  EXPECT_EQ(runtime->stops, 1);
}

// A listener whose stop throws is reported on standard error under "orrery: stopping the MCP
// listener failed: ". The runtimes still stop afterwards, and the slot is left empty.
TEST_F(ShutdownFixture, AFailingListenerIsReportedAndRuntimesStillStop) {
  listener->throws = "port busy";
  ::testing::internal::CaptureStderr();
  Shutdown(slot, registry).run();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "orrery: stopping the MCP listener failed: port busy\n");
  EXPECT_EQ(runtime->stops, 1);
  EXPECT_EQ(slot.take(), nullptr);
}

TEST_F(ShutdownFixture, AFailingRuntimeIsReportedNotRethrown) {
  runtime->throws = "evaluator stuck";
  ::testing::internal::CaptureStderr();
  // The exception from the evaluator must be caught inside stop_runtimes and only reported on
  // standard error.
  EXPECT_NO_THROW(stop_runtimes(registry));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "orrery: stopping every runtime failed: evaluator stuck\n");
}

// The listener is stopped once, however many times stop_listener is called on the same slot.
TEST_F(ShutdownFixture, StopListenerIsIdempotent) {
  stop_listener(slot);
  stop_listener(slot);
  EXPECT_EQ(listener->stops, 1);
}

// In a forked child: the process-wide shutdown, ended by the status of a mode or by a termination signal.
TEST(ProcessShutdown, EndOfModeAndTerminationSignals) {
  struct Case {
    int signal_number;  // 0: the mode ends with status 7
    int exit_code;
  };
  // A mode that ends gives its own status, 7. A termination signal gives 128 plus its number:
  // SIGTERM 143, SIGINT 130 and SIGHUP 129. In every case the listener's marker comes before the
  // runtime's.
  for (const Case c : {Case{0, 7}, Case{SIGTERM, 143}, Case{SIGINT, 130}, Case{SIGHUP, 129}}) {
    auto run = testing::run_forked([c] {
      ::alarm(20);  // a shutdown that never comes ends the child with SIGALRM instead of hanging the test
      block_termination_signals();
      start_signal_thread();
      auto runtime = std::make_shared<FakeEvaluator>();
      runtime->marker_fd = 1;
      runtime->marker = "runtime stopped\n";
      eval::runtime_registry().register_evaluator(runtime);
      auto listener = std::make_shared<FakeListener>();
      listener->marker_fd = 1;
      listener->marker = "listener stopped\n";
      listener_slot().set(listener);
      // Only the mode-end case calls shut_down_and_exit, and its expected exit 7 shows the call
      // does not come back. The signal cases fall through to kill.
      if (c.signal_number == 0) shut_down_and_exit(7);
      ::kill(::getpid(), c.signal_number);
      // The main thread only waits here; the exit status must come from the shutdown that the
      // signal starts.
      for (;;) ::pause();
      return 0;
    });
    EXPECT_EQ(run.exit_code, c.exit_code) << "signal " << c.signal_number << ": " << run.err;
    EXPECT_EQ(run.out, "listener stopped\nruntime stopped\n") << "signal " << c.signal_number;
  }
}

TEST(ProcessShutdown, ASecondSignalDoesNotWaitForASlowShutdown) {
  auto run = testing::run_forked([] {
    ::alarm(20);
    block_termination_signals();
    start_signal_thread();
    auto runtime = std::make_shared<FakeEvaluator>();
    // The runtime's stop takes 60 s, far past the 20 s alarm, so ending on time depends on the
    // second signal.
    runtime->takes = 60s;
    eval::runtime_registry().register_evaluator(runtime);
    ::kill(::getpid(), SIGTERM);
    while (runtime->stops == 0) std::this_thread::sleep_for(1ms);
    ::kill(::getpid(), SIGINT);
    for (;;) ::pause();
    return 0;
  });
  // Exit 130 is SIGINT's status. The process ends with it instead of waiting out the slow stop,
  // and before the alarm's SIGALRM.
  EXPECT_EQ(run.exit_code, 130);
}

}  // namespace
}  // namespace orrery::app
