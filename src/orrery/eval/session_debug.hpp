// The in-process session's debugger: its break (one pause at a time, an error's or a breakpoint's), whether break on
// error is on, the handlers the window gave, the breakpoint hook it armed, and which thread a pause may stop: the
// worker of a person's evaluation while it runs, never a quiet evaluation's, another worker's or the window's.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "kelp/data/value.hpp"
#include "kelp/rt/inspect_view.hpp"
#include "kelp/rt/pause.hpp"
#include "orrery/eval/evaluator.hpp"
#include "orrery/eval/session.hpp"

namespace orrery::eval::session {

// Calls f with make()'s answer on a worker thread (a throw answers {:error "<what>: ..."}).
void answer_later(eval::evaluator::OnValue f, std::function<kelp::Value()> make, std::string what = "Frames");

struct InProcess::Debug {
  std::shared_ptr<kelp::rt::debugger::Break> brk = std::make_shared<kelp::rt::debugger::Break>();
  std::atomic<bool> break_on{false};
  std::atomic<bool> armed{false};
  kelp::rt::inspect::ViewState inspector;  // the session's inspector: its view and history

  kelp::rt::debugger::PauseCallbacks callbacks();
  eval::evaluator::Break::Handlers handlers();
  void set_handlers(eval::evaluator::Break::Handlers h);
  // Whether a pause may stop the calling thread now.
  bool can_pause();

  // A person's evaluation, on its worker: pauses only here, and with break on error under the break's handler.
  void run_person(const std::function<void()>& thunk);
  // On the worker as the evaluation ends: a pause that lost its cleanup ends, and stepping ends.
  void evaluation_over();
  void stop();
  kelp::Value arm(std::weak_ptr<Debug> self);
  kelp::Value disarm();

 private:
  std::mutex mutex_;
  eval::evaluator::Break::Handlers handlers_;  // guarded
  std::optional<std::thread::id> person_thread_;  // guarded
  kelp::Value hook_;                               // guarded: the armed hook, nil when none
};

}  // namespace orrery::eval::session
