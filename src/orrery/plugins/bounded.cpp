/*
 * Runs f on a kelp worker while the caller waits on a condition variable for at most budget.
 * Shared is owned through shared_ptr by both sides, so the worker can still store its answer after
 * a caller that timed out has returned. The token is made and handed to on_token before the worker
 * starts, so a caller can fire it at any time during the run.
 */
#include "orrery/plugins/bounded.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "kelp/exec/call_trace.hpp"
#include "kelp/rt/thread.hpp"
#include "kelp/data/string.hpp"
#include "kelp/rt/throwable.hpp"
#include "orrery/eval/eval.hpp"

namespace orrery::plugins {

namespace {

// What the waiting caller and the worker share; the worker keeps it alive after a caller that gave up.
struct Shared {
  std::mutex mutex;
  std::condition_variable done_cv;
  // The wait's predicate checks done, so a spurious wake-up doesn't end the wait early.
  bool done = false;
  Bounded answer;
};

}  // namespace

Bounded run_bounded(std::function<kelp::Value()> f, std::chrono::milliseconds budget,
                    const std::function<void(std::shared_ptr<kelp::rt::InterruptToken>)>& on_token) {
  using Clock = std::chrono::steady_clock;
  auto shared = std::make_shared<Shared>();
  auto token = std::make_shared<kelp::rt::InterruptToken>();
  if (on_token) on_token(token);
  const auto started = Clock::now();
  try {
    // Every exception from f is caught and turned into a kelp throwable. If that conversion throws
    // too, a generic RuntimeException stands in.
    kelp::rt::start_worker([shared, token, f = std::move(f), started] {
      Bounded b;
      kelp::exec::CallBaseScope calls;
      try {
        kelp::rt::TokenScope scope(token);
        b.value = f();
      } catch (...) {
        b.kind = Bounded::Kind::threw;
        try {
          b.error = kelp::rt::as_throwable(std::current_exception());
        } catch (...) {
          b.error = kelp::rt::make_throwable("RuntimeException", "the plugin code failed");
        }
      }
      // Timing counts from before the worker started, so it includes start-up.
      b.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
      std::lock_guard lock(shared->mutex);
      shared->answer = std::move(b);
      shared->done = true;
      shared->done_cv.notify_all();
    });
  } catch (...) {
    Bounded b;
    b.kind = Bounded::Kind::no_worker;
    return b;
  }
  std::unique_lock lock(shared->mutex);
  // A predicate-true result counts as done even at the deadline. The answer is moved out while the
  // lock is still held.
  if (shared->done_cv.wait_for(lock, budget, [&] { return shared->done; })) return std::move(shared->answer);
  lock.unlock();
  // The token is fired after unlocking, and the worker may keep running. Its later answer lands
  // only in Shared, which nothing reads any more.
  token->fire();
  Bounded b;
  b.kind = Bounded::Kind::timed_out;
  b.ms = budget.count();
  return b;
}

// A value that isn't a throwable gives "it failed". Otherwise the message comes from the deepest
// cause.
std::string thrown_message(const kelp::Value& ex) {
  if (!kelp::rt::is_throwable(ex)) return "it failed";
  kelp::Value root = eval::find_root_cause(ex);
  const kelp::Value& m = kelp::rt::throwable(root).message();
  return m.is(kelp::Kind::String) ? std::string(kelp::str_view(m))
                                  : std::string(kelp::rt::throwable(root).cls().simple_name());
}

}  // namespace orrery::plugins
