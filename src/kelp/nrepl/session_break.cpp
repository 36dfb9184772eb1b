/*
 * Connects a session's debugger break to its evaluations. eval_starts runs on the worker first: it
 * reads the request's flags, records the request and the thread under mutex_, and arms the
 * breakpoint hook if breakpoints are allowed. run then wraps each evaluation step, and eval_ends
 * clears that state and ends any pause left behind. Replies about a pause go out on the request
 * saved in req_, which callbacks reads at the moment it is called.
 */
#include "kelp/nrepl/session_break.hpp"

#include <charconv>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/nrepl/names.hpp"
#include "kelp/print/printer.hpp"

namespace kelp::nrepl {

namespace dbg = rt::debugger;

// Takes a bencode integer or a string that is wholly a decimal number: "12" gives 12, while "12x"
// or "" give nullopt because the parse must end at the string's end.
std::optional<int64_t> number_field(const Request& req, std::string_view key) {
  const Value* v = get(req.msg, make_string(key));
  if (!v) return std::nullopt;
  if (v->is_int()) return v->as_int();
  if (!v->is(Kind::String)) return std::nullopt;
  std::string_view s = str_view(*v);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

dbg::PauseCallbacks SessionBreak::callbacks() {
  // The request is copied under the lock so the closures below hold their own copy; with no
  // evaluation running, only resolve_file is set.
  std::optional<Request> req;
  {
    std::lock_guard lock(mutex_);
    req = req_;
  }
  dbg::PauseCallbacks cbs;
  if (req) {
    // The frames data goes whole, whatever the person's print length: a cut map would not read.
    cbs.on_pause = [req = *req](const Value& data) {
      req.transport->send(response(req, {make_string("orrery-paused"), make_string(print_edn(data))}));
    };
    cbs.on_resume = [req = *req](bool continued) {
      req.transport->send(
          response(req, {make_string("orrery-resumed"), make_string(continued ? "continued" : "stopped")}));
    };
  }
  cbs.resolve_file = [](const std::string& f) { return openable_file(f).value_or(f); };
  return cbs;
}

bool SessionBreak::can_pause() {
  std::lock_guard lock(mutex_);
  // A breakpoint pauses only the thread that started the running evaluation, and only when that
  // evaluation allowed breakpoints.
  return breakpoints_ok_ && eval_thread_ == std::this_thread::get_id();
}

void SessionBreak::eval_starts(const Request& req) {
  // Either the string "1" or the integer 1 turns the flag on; any other value, or no field at all,
  // leaves it off.
  break_on_error_ = req.str("orrery-break") == "1" || number_field(req, "orrery-break") == 1;
  const bool breakpoints = req.str("orrery-breakpoints") == "1" || number_field(req, "orrery-breakpoints") == 1;
  {
    std::lock_guard lock(mutex_);
    req_ = req;
    eval_thread_ = std::this_thread::get_id();
    breakpoints_ok_ = breakpoints;
  }
  if (!breakpoints) return;
  // A restarted runtime, or one that never heard the breakpoints op, still pauses at this code's breakpoints.
  Value armed = arm();
  if (const Value* error = get(armed, keyword("error"))) {
    std::string text = error->is(Kind::String) ? std::string(str_view(*error)) : pr_str(*error);
    req.transport->send(response(req, {make_string("orrery-breakpoints-error"), make_string(text)}));
  } else {
    req.transport->send(response(req, {make_string("orrery-breakpoints-armed"), make_string("true")}));
  }
}

void SessionBreak::run(const std::function<void()>& thunk) {
  if (break_on_error_)
    brk_->run_breakable(thunk, callbacks());
  else
    thunk();
}

void SessionBreak::eval_ends() {
  // The callbacks are taken while req_ still holds this evaluation's request, so the end of a
  // stale pause is told on its replies.
  const dbg::PauseCallbacks cbs = callbacks();
  {
    std::lock_guard lock(mutex_);
    breakpoints_ok_ = false;
    eval_thread_.reset();
  }
  break_on_error_ = false;
  brk_->stop_stepping();
  brk_->end_stale_pause(cbs, true);
  std::lock_guard lock(mutex_);
  req_.reset();
}

Value SessionBreak::arm() {
  std::lock_guard lock(mutex_);
  // Already armed: the answer says so and no second hook is made.
  if (!hook_.is_nil())
    return make_map({keyword("on?"), Value::boolean(true), keyword("debug-turned-on?"), Value::boolean(false)});
  // The hook reads the evaluation's request and thread when a breakpoint is reached, not when it was armed.
  std::weak_ptr<SessionBreak> weak = weak_from_this();
  // The hook holds only weak pointers, so it does not keep this object alive; once it is gone, the
  // hook gets empty callbacks and never pauses.
  Value hook = brk_->breakpoint_handler(
      [weak] {
        std::shared_ptr<SessionBreak> self = weak.lock();
        return self ? self->callbacks() : dbg::PauseCallbacks{};
      },
      [weak] {
        std::shared_ptr<SessionBreak> self = weak.lock();
        return self && self->can_pause();
      });
  Value answer = dbg::arm_breakpoints(hook);
  // The hook is kept only when arming succeeded, so a failed arm is tried again by the next
  // evaluation.
  if (!get(answer, keyword("error"))) hook_ = hook;
  return answer;
}

Value SessionBreak::disarm() {
  std::lock_guard lock(mutex_);
  if (!hook_.is_nil()) dbg::disarm_breakpoints(hook_);
  hook_ = Value();
  return make_map({keyword("on?"), Value::boolean(false)});
}

void SessionBreak::interrupt() {
  brk_->stop_stepping();
  brk_->stop();
}

void SessionBreak::close() {
  interrupt();
  disarm();
}

}  // namespace kelp::nrepl
