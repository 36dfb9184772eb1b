// Plugin code on a worker with a deadline: the caller waits at most so long, then fires the work's interrupt token
// and goes on. Code busy on the processor notices the token only at its next safe point, and C++ cannot stop a
// thread, so timed-out work may keep running; whatever it answers later is dropped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "kelp/data/value.hpp"

namespace kelp::rt {
class InterruptToken;
}

namespace orrery::plugins {

struct Bounded {
  enum class Kind { value, threw, timed_out, no_worker };
  Kind kind = Kind::value;
  kelp::Value value;  // value: what f answered
  kelp::Value error;  // threw: the exception, as a kelp throwable
  int64_t ms = 0;     // how long it ran, or the budget when it timed out
};

// Runs f on a kelp worker with a large stack under a fresh interrupt token (handed to on_token first, when given,
// for a caller that may want to fire it early) and waits at most budget.
Bounded run_bounded(std::function<kelp::Value()> f, std::chrono::milliseconds budget,
                    const std::function<void(std::shared_ptr<kelp::rt::InterruptToken>)>& on_token = {});

// What a thrown value says: its root cause's message, or the cause's class when it has none.
std::string thrown_message(const kelp::Value& ex);

}  // namespace orrery::plugins
