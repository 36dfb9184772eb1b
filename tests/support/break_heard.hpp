// What a test's break handlers heard, in order: "<title> | <frame rows>" for a pause and "resume true|false" for its
// end; and the one answer of a capability's callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/rt/debugger.hpp"
#include "orrery/eval/evaluator.hpp"

namespace orrery::testing {

class Heard {
 public:
  eval::evaluator::Break::Handlers handlers() {
    eval::evaluator::Break::Handlers h;
    h.on_pause = [this](const kelp::Value& data) {
      const kelp::Value* title = kelp::get(data, kelp::keyword("title"));
      std::string line = title && title->is(kelp::Kind::String) ? std::string(kelp::str_view(*title)) : "";
      for (const auto& row : kelp::rt::debugger::rows(data)) line += " | " + row.text;
      push(line);
    };
    h.on_resume = [this](bool continued) { push(continued ? "resume true" : "resume false"); };
    return h;
  }
  std::string next() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !events_.empty(); })) return "nothing heard";
    std::string e = events_.front();
    events_.pop_front();
    return e;
  }

 private:
  void push(std::string e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> events_;
};

// The value ask's callback is called with, or :no-answer after 20 s.
inline kelp::Value answer_of(const std::function<void(eval::evaluator::OnValue)>& ask) {
  auto p = std::make_shared<std::promise<kelp::Value>>();
  auto f = p->get_future();
  ask([p](const kelp::Value& v) { p->set_value(v); });
  return f.wait_for(std::chrono::seconds(20)) == std::future_status::ready ? f.get() : kelp::keyword("no-answer");
}

}  // namespace orrery::testing
