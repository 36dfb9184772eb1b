// Orrery's break on error and breakpoints for one nREPL session: its break (one pause at a time), the breakpoint
// hook it armed, and which thread a pause may stop: the session's worker while an evaluation that allowed it runs.
// A pause and its end are told on that evaluation's replies ("orrery-paused", "orrery-resumed").
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "kelp/data/value.hpp"
#include "kelp/nrepl/request.hpp"
#include "kelp/rt/pause.hpp"

namespace kelp::nrepl {

class SessionBreak : public std::enable_shared_from_this<SessionBreak> {
 public:
  const std::shared_ptr<rt::debugger::Break>& brk() const { return brk_; }

  // On the session's worker as an eval or load-file starts: its flags say whether an error may pause it
  // ("orrery-break" "1") and whether a breakpoint may ("orrery-breakpoints" "1", which arms the hook now, before the
  // code compiles, and says so on req).
  void eval_starts(const Request& req);
  // Runs one evaluation step (a form, a file): under the break when this evaluation may pause on an error.
  void run(const std::function<void()>& thunk);
  // On the worker as the evaluation ends (before its last reply): no breakpoint may pause any more, stepping stops,
  // and a pause left behind ends (one on another thread is continued: nobody could reach it now).
  void eval_ends();

  // {:on? true :debug-turned-on? b} or {:error s}; arming twice keeps the one hook.
  Value arm();
  Value disarm();
  // The session's interrupt: stepping stops and any pause ends stopped.
  void interrupt();
  // The session is closed: as interrupt, and its hook is disarmed.
  void close();

  rt::debugger::PauseCallbacks callbacks();

 private:
  bool can_pause();

  std::shared_ptr<rt::debugger::Break> brk_ = std::make_shared<rt::debugger::Break>();
  bool break_on_error_ = false;  // the running evaluation's flag; the worker's alone
  std::mutex mutex_;
  std::optional<Request> req_;                  // guarded: the running evaluation's, where pauses are told
  bool breakpoints_ok_ = false;                 // guarded
  std::optional<std::thread::id> eval_thread_;  // guarded
  Value hook_;                                  // guarded: the armed hook, nil when none
};

// A request field that is a number, as a bencode integer or the same number in a string.
std::optional<int64_t> number_field(const Request& req, std::string_view key);

}  // namespace kelp::nrepl
