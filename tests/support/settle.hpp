// Stopping an evaluator in a test and waiting for what it tears down in the background (a child's kill), so that no
// child outlives the test: a kill cut off by the end of the test process would leave it behind, stopped.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "orrery/eval/runtime_registry.hpp"

namespace orrery::testing {

inline void stop_and_settle(const eval::evaluator::EvaluatorPtr& ev) {
  ev->stop();
  for (int i = 0; i < 500 && !eval::is_settled(ev); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(eval::is_settled(ev));
}

}  // namespace orrery::testing
