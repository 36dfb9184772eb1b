// The in-process session's break on error, breakpoints and stepping, its tracing, line counts and fibers.
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/rt/debugger.hpp"
#include "kelp/rt/pause.hpp"
#include "kelp/rt/thread.hpp"
#include "kelp/rt/trace_rt.hpp"
#include "kelp/rt/fibers_rt.hpp"
#include "kelp/rt/world_rt.hpp"
#include "kelp/rt/line_counts.hpp"
#include "orrery/eval/session.hpp"
#include "orrery/eval/session_debug.hpp"

namespace orrery::eval::session {

namespace dbg = kelp::rt::debugger;

namespace {

// Runs f on a worker thread: the capability's callers never hear back on their own thread, unless no thread can be
// had (then at once, rather than never).
void later(std::function<void()> f) {
  // Whatever start_worker throws is caught here, so f still runs exactly once, but then on the
  // caller's own thread and before the calling method returns.
  try {
    kelp::rt::start_worker(f);
  } catch (...) {
    f();
  }
}

// The {:on? bool} answer that toggle_break and disarm give back.
kelp::Value on_map(bool on) { return kelp::make_map({kelp::keyword("on?"), kelp::Value::boolean(on)}); }

}  // namespace

// Copies the handlers under the lock, so a later set_handlers does not change callbacks already
// handed to the break; only on_pause and on_resume are passed on.
dbg::PauseCallbacks InProcess::Debug::callbacks() {
  const eval::evaluator::Break::Handlers h = handlers();
  dbg::PauseCallbacks cbs;
  cbs.on_pause = h.on_pause;
  cbs.on_resume = h.on_resume;
  return cbs;
}

eval::evaluator::Break::Handlers InProcess::Debug::handlers() {
  std::lock_guard lock(mutex_);
  return handlers_;
}

void InProcess::Debug::set_handlers(eval::evaluator::Break::Handlers h) {
  std::lock_guard lock(mutex_);
  handlers_ = std::move(h);
}

// False whenever no person's evaluation is running, since an empty person_thread_ equals no thread
// id.
bool InProcess::Debug::can_pause() {
  std::lock_guard lock(mutex_);
  return person_thread_ == std::this_thread::get_id();
}

// The thread is recorded before the thunk runs, and Clear's destructor forgets it even when the
// thunk throws, so after this returns no pause may stop that worker. break_on is read once here:
// toggling it mid-evaluation only affects the next one.
void InProcess::Debug::run_person(const std::function<void()>& thunk) {
  {
    std::lock_guard lock(mutex_);
    person_thread_ = std::this_thread::get_id();
  }
  struct Clear {
    Debug& d;
    ~Clear() {
      std::lock_guard lock(d.mutex_);
      d.person_thread_.reset();
    }
  } clear{*this};
  if (break_on) brk->run_breakable(thunk, callbacks());
  else thunk();
}

// Takes the callbacks at this moment, so a stale pause is ended with the handlers the window
// currently has.
void InProcess::Debug::evaluation_over() {
  brk->end_stale_pause(callbacks());
  brk->stop_stepping();
}

// Stepping is stopped before the break itself, the same order evaluation_over uses.
void InProcess::Debug::stop() {
  brk->stop_stepping();
  brk->stop();
}

// Repeated arms are answered {:on? true :debug-turned-on? false} without arming a second hook.
// Both closures hold only a weak pointer, so the armed hook does not keep Debug alive; once it is
// gone they give empty callbacks and refuse every pause.
kelp::Value InProcess::Debug::arm(std::weak_ptr<Debug> weak) {
  std::lock_guard lock(mutex_);
  if (!hook_.is_nil()) return kelp::make_map({kelp::keyword("on?"), kelp::Value::boolean(true),
                                              kelp::keyword("debug-turned-on?"), kelp::Value::boolean(false)});
  // The hook reads the handlers and the evaluation's thread when a breakpoint is reached, not when it was armed.
  kelp::Value hook = brk->breakpoint_handler(
      [weak] {
        std::shared_ptr<Debug> d = weak.lock();
        return d ? d->callbacks() : dbg::PauseCallbacks{};
      },
      [weak] {
        std::shared_ptr<Debug> d = weak.lock();
        return d && d->can_pause();
      });
  kelp::Value answer = dbg::arm_breakpoints(hook);
  // An arm that answers :error leaves hook_ and armed untouched, so a later arm tries again from
  // scratch.
  if (kelp::get(answer, kelp::keyword("error"))) return answer;
  hook_ = hook;
  armed = true;
  return answer;
}

// With no hook armed this only clears armed and answers {:on? false}.
kelp::Value InProcess::Debug::disarm() {
  std::lock_guard lock(mutex_);
  if (!hook_.is_nil()) dbg::disarm_breakpoints(hook_);
  hook_ = kelp::Value();
  armed = false;
  return on_map(false);
}

// debug_ is checked because the destructor may run on a session whose Debug was never made.
InProcess::~InProcess() {
  if (debug_) {
    debug_->disarm();
    debug_->stop();
  }
}

void InProcess::set_break_handlers(eval::evaluator::Break::Handlers handlers) { debug_->set_handlers(std::move(handlers)); }

// compare_exchange_weak reloads was with the current value when it fails, so each call flips
// exactly once even when two toggles race, and on is the value this call set.
void InProcess::toggle_break(eval::evaluator::OnValue on_done) {
  bool was = debug_->break_on.load();
  while (!debug_->break_on.compare_exchange_weak(was, !was)) {
  }
  const bool on = !was;
  later([on_done, on] { on_done(on_map(on)); });
}

// brk is copied into the closure so the break lives as long as the worker needs it, even if the
// session goes first.
void InProcess::break_eval(int64_t frame_i, std::string code, eval::evaluator::OnValue on_result) {
  std::shared_ptr<dbg::Break> brk = debug_->brk;
  later([brk, frame_i, code = std::move(code), on_result]() mutable { brk->eval(frame_i, std::move(code), on_result); });
}

// Stepping is stopped first so the continued evaluation runs on instead of pausing at the next
// step.
bool InProcess::continue_break() {
  debug_->brk->stop_stepping();
  return debug_->brk->continue_pause();
}

// d is passed both as the object and as its own weak self for the hook; a throw from arm becomes
// {:error "Breakpoints: ..."}.
void InProcess::set_breakpoints(bool on, eval::evaluator::OnValue on_done) {
  std::shared_ptr<Debug> d = debug_;
  answer_later(std::move(on_done), [d, on] { return on ? d->arm(d) : d->disarm(); }, "Breakpoints");
}

// armed is atomic, so it is read without the Debug lock.
bool InProcess::breakpoints_on() { return debug_->armed; }

void InProcess::macro_heads(std::string ns_name, std::vector<std::string> syms, eval::evaluator::OnValue on_done) {
  answer_later(std::move(on_done), [ns_name, syms] { return dbg::macro_heads(ns_name, syms); }, "Breakpoints");
}

// Any mode other than Step and Over becomes Out. The step itself runs on the caller's thread; only
// the answer is delivered later.
void InProcess::step_break(StepMode mode, std::function<void(bool)> on_done) {
  const dbg::StepMode m = mode == StepMode::Step   ? dbg::StepMode::Step
                          : mode == StepMode::Over ? dbg::StepMode::Over
                                                   : dbg::StepMode::Out;
  const bool stepped = debug_->brk->step(m);
  later([on_done, stepped] { on_done(stepped); });
}

void InProcess::trace_op(std::string_view op, const kelp::Value& args, eval::evaluator::OnValue on_result) {
  answer_later(std::move(on_result), [op = std::string(op), args] { return kelp::rt::trace::op(op, args); }, "Trace");
}

void InProcess::toggle_line_counts(eval::evaluator::OnValue on_done) {
  answer_later(std::move(on_done), [] { return kelp::rt::line_counts::toggle(); }, "Line counts");
}

void InProcess::line_counts(std::string_view path, eval::evaluator::OnValue on_data) {
  answer_later(std::move(on_data), [p = std::string(path)] { return kelp::rt::line_counts::fetch(p); },
               "Line counts");
}

void InProcess::clear_line_counts(eval::evaluator::OnValue on_done) {
  answer_later(std::move(on_done), [] { return kelp::rt::line_counts::clear(); }, "Line counts");
}

void InProcess::fibers_op(std::string_view op, const kelp::Value& args, eval::evaluator::OnValue on_result) {
  answer_later(std::move(on_result), [op = std::string(op), args] {
    return kelp::rt::fibers_rt::op(kelp::keyword(op), args);
  }, "Processes");
}

// A save whose :namespaces is absent or nil gets "user" plus every owner's created names,
// de-duplicated and sorted by the set: created {:run {demo.core}, tab1 {demo.core demo.util}}
// gives ["demo.core" "demo.util" "user"]. Any other op, or a save that names its namespaces,
// passes args unchanged; every op other than "save" is labelled Restore World in errors.
void InProcess::world_op(std::string_view op, const kelp::Value& args, eval::evaluator::OnValue on_result) {
  kelp::Value a = args;
  const kelp::Value* given = kelp::get(args, kelp::keyword("namespaces"));
  if (op == "save" && (!given || given->is_nil())) {
    // This process also runs Orrery's own namespaces and the plugins': the program's are the ones its
    // evaluations made.
    std::set<std::string> names{"user"};
    for (const auto& [owner, created] : state().created) names.insert(created.begin(), created.end());
    std::vector<kelp::Value> list;
    for (const std::string& n : names) list.push_back(kelp::make_string(n));
    a = kelp::assoc(args, kelp::keyword("namespaces"), kelp::make_vector(list));
  }
  answer_later(std::move(on_result), [op = std::string(op), a] {
    return kelp::rt::world_rt::op(kelp::keyword(op), a);
  }, op == "save" ? "Save World" : "Restore World");
}

}  // namespace orrery::eval::session
