/*
 * When an error escapes the body passed to run_breakable, or a breakpoint's throwable reaches the
 * process hook, the throwing thread pauses with its stack intact. A Break holds at most one pause
 * at a time: a thread claims it, fills in its data and frames, publishes it, and then serves it on
 * its own thread. Other threads act only by queueing Eval, Continue or Stop messages under mutex_
 * and waking cv_. The serving thread takes those messages one at a time until one of them ends the
 * pause or its token fires. A leaked process-wide record keeps the armed hooks and the stepping
 * thread keys, and mirrors them into the roots of two nameless vars, which install_ns interns
 * under orrery.debugger. Stepping stores the thread, mode and depth at the pause, and pause_here
 * checks later step points against them.
 */
#include "kelp/rt/pause.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "kelp/data/map.hpp"
#include "kelp/data/set.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/exec/call_trace.hpp"
#include "kelp/exec/debug_frames.hpp"
#include "kelp/rt/debugger.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/rt/instrument.hpp"
#include "kelp/rt/loader.hpp"
#include "kelp/rt/namespace.hpp"
#include "kelp/rt/thread.hpp"
#include "kelp/rt/throwable.hpp"
#include "kelp/rt/var.hpp"

namespace kelp::rt::debugger {

namespace {

// How often a paused thread looks at its interrupt token while it waits: a Stop ends a pause well within 100 ms even
// when its message never arrives.
constexpr auto TOKEN_POLL = std::chrono::milliseconds(20);

// Builds {:error sentence}; every reply that cannot be served gets this shape.
Value error_map(std::string_view sentence) { return make_map({keyword("error"), make_string(sentence)}); }

// A hash of the thread id, so repeated calls on one thread give the same key; pauses and the
// stepping set compare threads by this key.
uint64_t this_thread_key() { return std::hash<std::thread::id>{}(std::this_thread::get_id()); }

// A flag that stays true while the thread that made it runs.
std::shared_ptr<std::atomic<bool>> this_thread_alive() {
  // The thread_local below is destroyed when its thread exits, and its destructor clears the
  // shared flag. A Pause that holds the flag can still read it afterwards, so end_stale_pause can
  // tell the thread is gone.
  struct Alive {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(true);
    ~Alive() { *flag = false; }
  };
  // Built on the first call in each thread, so later calls on that thread return the same flag.
  thread_local Alive alive;
  return alive.flag;
}

// Set by a pause that a Stop ended, for the break handler around it.
thread_local bool tl_stopped_while_paused = false;

// The throwable's ex-data, or nil for any value that is not a throwable.
Value data_of(const Value& throwable) {
  return throwable.is(Kind::Throwable) ? rt::throwable(throwable).data() : Value();
}
// Reads the namespaced keyword ns/name, e.g. ("orrery", "breakpoint") reads :orrery/breakpoint.
// Gives nil when data is not a map or has no such key.
Value data_get(const Value& data, std::string_view ns, std::string_view name) {
  const Value* v = is_map(data) ? get(data, keyword(ns, name)) : nullptr;
  return v ? *v : Value();
}

// The frames the handler was given (built when first read), held as a vector for the pause's evaluations.
Value vector_of(const Value& frames) {
  // Copies each element through the object's each callback, which returns true to keep going; a
  // non-object such as nil gives an empty vector.
  std::vector<Value> out;
  if (frames.is_obj())
    frames.obj()->each([&](const Value& f) {
      out.push_back(f);
      return true;
    });
  return make_vector(out);
}

// --- the process-wide hook and the stepping threads ----------------------------------------------------------------

// The breakpoint code derefs orrery.debugger/breakpoint-hook and orrery.debugger/stepping-any: each var holds a
// var of no namespace whose root is set here, so Clojure reads it as it reads any derefable, on any thread.
struct Process {
  // Guards hooks, stepping, and the rebinding of both cells' roots.
  std::mutex mutex;
  std::vector<Value> hooks;          // the armed sessions' hooks
  // A multiset, so one thread stepping in two sessions is counted twice; removing it once leaves
  // the other count in place.
  std::multiset<uint64_t> stepping;  // threads stepping now, in any session
  // Mirrors whether stepping is non-empty, for the lock-free read in stepping_any.
  std::atomic<bool> any_stepping{false};
  Value hook_cell = make_var(nullptr, symbol("breakpoint-hook"));  // root: the dispatcher, nil while none is armed
  Value stepping_cell = make_var(nullptr, symbol("stepping-any"));  // root: a set of thread keys
  // Roots are bound at construction, so a deref before anything is armed gives nil and an empty
  // set.
  Process() {
    as_var(hook_cell).bind_root(Value());
    as_var(stepping_cell).bind_root(empty_set());
  }
};
// Created on first use and never deleted, so it stays valid through static teardown.
Process& process() {
  static Process* p = new Process();
  return *p;
}

// Rebuilds the whole set each time and collapses duplicates, e.g. stepping {7, 7, 9} becomes #{7
// 9}. The caller must hold p.mutex.
void refresh_stepping_locked(Process& p) {
  std::vector<Value> ids;
  for (uint64_t t : p.stepping) ids.push_back(Value::integer(static_cast<int64_t>(t)));
  as_var(p.stepping_cell).bind_root(make_set(ids));
  p.any_stepping = !p.stepping.empty();
}

// Calls each armed hook until one paused.
Value dispatch(Args a) {
  // The hooks are copied under the lock and called outside it, so a hook that pauses for a long
  // time does not hold up arming or disarming.
  std::vector<Value> hooks;
  {
    Process& p = process();
    std::lock_guard lock(p.mutex);
    hooks = p.hooks;
  }
  for (const Value& h : hooks) {
    // a[0] is the breakpoint's throwable and a[1] its frames, passed on as they arrived.
    Value r = call(h, {a[0], a[1]});
    // The first truthy answer wins and later hooks are not called; with no truthy answer the
    // result is nil.
    if (r.truthy()) return r;
  }
  return Value();
}

// The root holds a dispatcher only while at least one hook is armed; with none it is nil, which
// breakpoint code reads as no hook.
void refresh_dispatcher_locked(Process& p) {
  as_var(p.hook_cell)
      .bind_root(p.hooks.empty() ? Value() : make_native("orrery.debugger/dispatch-breakpoint", 2, 2, dispatch));
}

void add_stepping(uint64_t thread) {
  Process& p = process();
  std::lock_guard lock(p.mutex);
  p.stepping.insert(thread);
  refresh_stepping_locked(p);
}
// Erases one occurrence only, matching one add_stepping.
void remove_stepping(uint64_t thread) {
  Process& p = process();
  std::lock_guard lock(p.mutex);
  if (auto it = p.stepping.find(thread); it != p.stepping.end()) p.stepping.erase(it);
  refresh_stepping_locked(p);
}

}  // namespace

// The state of one pause, shared between the thread that serves it and callers that read it under
// mutex_.
struct Break::Pause {
  // Set by publish; eval, continue_pause, step, pause_data, paused_local and end_stale_pause
  // ignore a pause that is only claimed.
  bool published = false;
  // Starts true so continue_pause and step refuse a pause that is not yet published; publish
  // resets it to false.
  bool continued = true;  // a claim: nothing to continue yet
  // Only breakpoint pauses may be stepped from.
  bool breakpoint = false;
  uint64_t thread = 0;
  std::shared_ptr<std::atomic<bool>> alive;
  // The call depth at the breakpoint, which becomes stepping_->depth for Over and Out.
  int64_t depth = 0;
  Value error, frames, data;
};

// Example with stepping_depth 5: Over pauses at depth 5 or 4 but not at 6, and Out pauses at 4 but
// not at 5. A non-step point always pauses, and a step point with no mode never does.
bool pause_here(bool step_point, std::optional<StepMode> mode, int64_t depth, int64_t stepping_depth) {
  if (!step_point) return true;
  if (!mode) return false;
  switch (*mode) {
    case StepMode::Step:
      return true;
    case StepMode::Over:
      return depth <= stepping_depth;
    case StepMode::Out:
      return depth < stepping_depth;
  }
  // Reached only by a value outside the three enumerators.
  return false;
}

// Only an integer :orrery/breakpoint in the ex-data counts, so a throwable without it gives
// nothing.
std::optional<int64_t> breakpoint_line(const Value& throwable) {
  const Value line = data_get(data_of(throwable), "orrery", "breakpoint");
  if (line.is_int()) return line.as_int();
  return std::nullopt;
}

// Removes this session's stepping thread, so the process set drops it when the session goes.
Break::~Break() {
  std::lock_guard lock(mutex_);
  if (stepping_) remove_stepping(stepping_->thread);
}

// Every Eval is removed, and its reply is collected when it has one. With evals_only true,
// Continue and Stop stay in order; with false, they are dropped as well. Callers answer the
// collected replies after releasing the lock.
std::vector<Break::Reply> Break::drain_locked(bool evals_only) {
  std::vector<Reply> replies;
  std::deque<Message> kept;
  for (Message& m : queue_) {
    if (m.kind == Message::Kind::Eval) {
      if (m.reply) replies.push_back(std::move(m.reply));
    } else if (evals_only) {
      kept.push_back(std::move(m));
    }
  }
  queue_ = std::move(kept);
  return replies;
}

namespace {
// Each reply's throw is swallowed, so one failing reply does not stop the others from being
// answered.
void answer_not_paused(const std::vector<Break::Reply>& replies) {
  for (const auto& r : replies) {
    try {
      r(error_map(NOT_PAUSED));
    } catch (...) {
    }
  }
}
}  // namespace

// nullptr means another thread's pause holds the slot. A caller that gets a pause must publish it
// or reset paused_ itself.
std::shared_ptr<Break::Pause> Break::claim() {
  std::lock_guard lock(mutex_);
  if (paused_) return nullptr;
  paused_ = std::make_shared<Pause>();
  return paused_;
}

// Publishing drains only evaluation requests: a Stop that came while the pause was being claimed still ends it.
void Break::publish(const std::shared_ptr<Pause>& pause) {
  std::vector<Reply> stale;
  {
    std::lock_guard lock(mutex_);
    stale = drain_locked(true);
    pause->published = true;
    pause->continued = false;
    // The thread key and alive flag are written under the lock, so end_stale_pause never sees a
    // published pause without them.
    pause->thread = this_thread_key();
    pause->alive = this_thread_alive();
  }
  // Answered outside the lock, since replies are arbitrary callbacks.
  answer_not_paused(stale);
}

bool Break::serve(const std::shared_ptr<Pause>& pause, const PauseCallbacks& callbacks) {
  // The token of the paused thread itself, checked while waiting and after each evaluation.
  const TokenPtr token = current_token();
  bool served;
  {
    std::lock_guard lock(mutex_);
    served = paused_ == pause;  // not let go before it was served
  }
  bool continued = false;
  if (served) {
    // on_pause runs only when this thread still owns the pause; its throws are ignored.
    if (callbacks.on_pause) {
      try {
        callbacks.on_pause(pause->data);
      } catch (...) {
      }
    }
    for (;;) {
      std::unique_lock lock(mutex_);
      // Wakes on a message, on release of the pause, or after TOKEN_POLL; the timeout is what lets
      // a fired token be noticed.
      cv_.wait_for(lock, TOKEN_POLL, [&] { return !queue_.empty() || paused_ != pause; });
      if (paused_ != pause) break;  // let go by an evaluation's end
      if (queue_.empty()) {
        // A fired token with nothing queued ends the pause as stopped.
        if (token && token->fired()) break;
        continue;
      }
      Message m = std::move(queue_.front());
      queue_.pop_front();
      // Stop leaves continued false, so the pause ends as stopped.
      if (m.kind == Message::Kind::Stop) break;
      if (m.kind == Message::Kind::Continue) {
        continued = true;
        break;
      }
      // Unlocked before evaluating, so other threads can queue, continue or stop while the code
      // runs on this thread.
      lock.unlock();
      Value answer = eval_in_frame(pause->frames, m.frame_i, m.code);
      try {
        if (m.reply) m.reply(answer);
      } catch (...) {
      }
      // Also checked after each evaluation, so a long run of Evals cannot outlast a fired token.
      if (token && token->fired()) break;
    }
  }
  std::vector<Reply> stale;
  bool ended_here = false;
  {
    std::lock_guard lock(mutex_);
    // paused_ is cleared only if it is still this pause, because end_stale_pause may already have
    // released it.
    if (paused_ == pause) {
      paused_ = nullptr;
      ended_here = true;
    }
    // Drains everything, including a leftover Continue or Stop, so none of them carries over to
    // the next pause.
    stale = drain_locked(false);
  }
  answer_not_paused(stale);
  // on_resume fires only when this thread ended the pause; when end_stale_pause ended it, that
  // method has already reported false.
  if (served && ended_here && callbacks.on_resume) {
    try {
      callbacks.on_resume(continued);
    } catch (...) {
    }
  }
  // Tells run_breakable's catch that a Stop ended this pause.
  if (!continued) tl_stopped_while_paused = true;
  return continued;
}

void Break::on_error(const Value& t, const Value& frames, const PauseCallbacks& callbacks) {
  const TokenPtr token = current_token();
  // Interrupt throwables, and any error while the token has fired, never pause.
  if (is_interrupt(t) || (token && token->fired())) return;  // a Stop is never paused on
  std::shared_ptr<Pause> pause = claim();
  if (!pause) return;  // another pause holds (a breakpoint on another thread): this error goes on
  try {
    // frames_data may throw; in that case the claim is released and the error goes on unpaused.
    pause->data = frames_data(t, {frames, callbacks.resolve_file});
  } catch (...) {
    std::lock_guard lock(mutex_);
    paused_ = nullptr;
    return;
  }
  pause->error = t;
  pause->frames = vector_of(frames);
  publish(pause);
  // Whether the pause was continued or stopped, the break handler returns nil afterwards.
  serve(pause, callbacks);
}

void Break::run_breakable(const std::function<void()>& thunk, const PauseCallbacks& callbacks) {
  // The handler captures a weak pointer, so the runtime holding it does not keep this Break alive;
  // once the Break is gone, the handler does nothing.
  std::weak_ptr<Break> weak = weak_from_this();
  Value handler = make_native("orrery.debugger/break-on-error", 2, 2, [weak, callbacks](Args a) -> Value {
    if (std::shared_ptr<Break> self = weak.lock()) self->on_error(a[0], a[1], callbacks);
    return Value();
  });
  // thunk is captured by reference, which holds because body runs only inside
  // call_with_break_handler below.
  Value body = make_native("orrery.debugger/evaluation", 0, 0, [&thunk](Args) -> Value {
    thunk();
    return Value();
  });
  // Cleared first, so a flag left by an earlier run cannot turn this run's error into an
  // interrupt.
  tl_stopped_while_paused = false;
  try {
    exec::call_with_break_handler(handler, body);
  } catch (...) {
    const bool stopped = tl_stopped_while_paused;
    tl_stopped_while_paused = false;
    // If a Stop ended a pause here, an escaping exception that is not an interrupt is replaced by
    // the interrupted exception; any other exception is rethrown as it is.
    if (stopped && !is_interrupt(as_throwable(std::current_exception()))) throw_value(interrupted_exception());
    throw;
  }
  tl_stopped_while_paused = false;
}

void Break::eval(int64_t frame_i, std::string code, Reply reply) {
  {
    std::lock_guard lock(mutex_);
    // Only a published pause accepts an Eval; otherwise the reply gets NOT_PAUSED at once, outside
    // the lock.
    if (paused_ && paused_->published) {
      queue_.push_back({Message::Kind::Eval, frame_i, std::move(code), std::move(reply)});
      cv_.notify_all();
      return;
    }
  }
  answer_not_paused({reply});
}

bool Break::continue_pause() {
  std::lock_guard lock(mutex_);
  // Setting continued here is what makes a second Continue or a Step after it return false.
  if (!paused_ || paused_->continued) return false;
  paused_->continued = true;
  queue_.push_back({Message::Kind::Continue, 0, {}, {}});
  cv_.notify_all();
  return true;
}

bool Break::step(StepMode mode) {
  std::lock_guard lock(mutex_);
  if (!paused_ || !paused_->breakpoint || paused_->continued) return false;
  paused_->continued = true;
  // The previous stepping thread is removed first, so this session counts for at most one entry in
  // the process multiset.
  if (stepping_) remove_stepping(stepping_->thread);
  // The thread steps before it runs again, so the next step point it reaches already sees it.
  stepping_ = Stepping{paused_->thread, mode, paused_->depth};
  // Added while the lock is still held, before the Continue is queued, so the resumed thread's
  // next step point already finds it.
  add_stepping(paused_->thread);
  queue_.push_back({Message::Kind::Continue, 0, {}, {}});
  cv_.notify_all();
  return true;
}

// Also acts on a claimed pause: publish keeps the Stop in the queue, and serve reads it first.
void Break::stop() {
  std::lock_guard lock(mutex_);
  if (!paused_) return;
  queue_.push_back({Message::Kind::Stop, 0, {}, {}});
  cv_.notify_all();
}

void Break::end_stale_pause(const PauseCallbacks& callbacks, bool wake_other_thread) {
  std::vector<Reply> stale;
  {
    std::lock_guard lock(mutex_);
    if (!paused_ || !paused_->published) return;  // a claim is about to be published by its own thread
    // The pause belongs to the calling thread, or to a thread whose alive flag is now false.
    const bool mine = paused_->thread == this_thread_key();
    const bool gone = paused_->alive && !*paused_->alive;
    // A live other thread keeps its pause; with wake_other_thread it gets one Continue, unless one
    // was already given.
    if (!mine && !gone) {
      if (wake_other_thread && !paused_->continued) {
        paused_->continued = true;
        queue_.push_back({Message::Kind::Continue, 0, {}, {}});
        cv_.notify_all();
      }
      return;
    }
    paused_ = nullptr;
    stale = drain_locked(false);
    // Wakes any serve loop waiting on this pause, which then sees it released and leaves.
    cv_.notify_all();
  }
  answer_not_paused(stale);
  if (callbacks.on_resume) {
    try {
      callbacks.on_resume(false);
    } catch (...) {
    }
  }
}

// Returns a copy of the data taken under the lock; a claimed pause gives nothing.
std::optional<Value> Break::pause_data() {
  std::lock_guard lock(mutex_);
  if (paused_ && paused_->published) return paused_->data;
  return std::nullopt;
}

Value Break::paused_local(std::string_view id, int64_t frame_i, std::string_view name) {
  Value frames;
  {
    std::lock_guard lock(mutex_);
    // The error id selects which pause the caller means, so an id from an earlier pause gives
    // :not-paused.
    if (!paused_ || !paused_->published || error_id(paused_->error) != id) return keyword("orrery.debugger", "not-paused");
    frames = paused_->frames;
  }
  // frame_local runs outside the lock on the copied frames.
  return frame_local(frames, frame_i, name);
}

void Break::stop_stepping() {
  std::lock_guard lock(mutex_);
  if (stepping_) remove_stepping(stepping_->thread);
  stepping_.reset();
}

bool Break::is_stepping() {
  std::lock_guard lock(mutex_);
  return stepping_.has_value();
}

Value Break::on_breakpoint(const Value& t, const Value& frames, const std::function<PauseCallbacks()>& callbacks,
                           const std::function<bool()>& can_pause) {
  const std::optional<int64_t> line = breakpoint_line(t);
  // Not a breakpoint's throwable: nil, so dispatch tries the next hook.
  if (!line) return Value();
  const Value data = data_of(t);
  const bool step_point = data_get(data, "orrery", "step").truthy();
  // The depth of the code that reached the breakpoint, as the call trace counts it: every breakpoint adds the same
  // frames of its own above it, so depths compare like for like, however deep the stack.
  const int64_t depth = static_cast<int64_t>(exec::call_depth());
  // A step point pauses only on the thread this session steps, and only where pause_here allows it
  // against the recorded depth.
  if (step_point) {
    std::lock_guard lock(mutex_);
    if (!stepping_ || stepping_->thread != this_thread_key()) return Value();
    if (!pause_here(true, stepping_->mode, depth, stepping_->depth)) return Value();
  }
  if (!can_pause()) return Value();
  std::shared_ptr<Pause> pause = claim();
  if (!pause) return Value();  // something is paused already
  // Stepping ends at the pause it leads to; a Step from this pause sets it again.
  stop_stepping();
  // The callbacks are fetched only after the claim succeeds.
  const PauseCallbacks cbs = callbacks();
  // with-break-handler's body runs inline in the breakpoint's own function: its first frame is the user's.
  const Value rest = vector_of(frames);
  try {
    Value d = frames_data(t, {rest, cbs.resolve_file});
    const std::string title = (step_point ? "Stepped to line " : "Breakpoint at line ") + std::to_string(*line);
    d = assoc(d, keyword("title"), make_string(title));
    d = assoc(d, keyword("breakpoint"), Value::integer(*line));
    if (step_point) d = assoc(d, keyword("step?"), Value::boolean(true));
    if (Value tab = data_get(data, "orrery", "tab"); !tab.is_nil()) d = assoc(d, keyword("tab"), tab);
    pause->data = d;
  } catch (...) {
    // On a throw while building the data, the claim is released and the breakpoint goes on
    // unpaused.
    std::lock_guard lock(mutex_);
    paused_ = nullptr;
    return Value();
  }
  pause->error = t;
  pause->frames = rest;
  pause->breakpoint = true;
  pause->depth = depth;
  publish(pause);
  // The evaluation that allowed the pause may have ended while it was claimed: nobody could continue it then.
  if (!can_pause()) {
    std::vector<Reply> stale;
    {
      std::lock_guard lock(mutex_);
      // Releases the pause if it is still this one, and answers any queued Evals with NOT_PAUSED.
      if (paused_ == pause) paused_ = nullptr;
      stale = drain_locked(false);
    }
    answer_not_paused(stale);
    return Value();
  }
  serve(pause, cbs);
  tl_stopped_while_paused = false;  // the breakpoint's own catch takes its throw; a Stop fires the token
  // True stops dispatch from calling the remaining hooks.
  return Value::boolean(true);
}

Value Break::breakpoint_handler(std::function<PauseCallbacks()> callbacks, std::function<bool()> can_pause) {
  // Weak for the same reason as in run_breakable; once the Break is gone, the handler answers nil.
  std::weak_ptr<Break> weak = weak_from_this();
  return make_native("orrery.debugger/breakpoint-handler", 2, 2,
                     [weak, callbacks = std::move(callbacks), can_pause = std::move(can_pause)](Args a) -> Value {
                       std::shared_ptr<Break> self = weak.lock();
                       return self ? self->on_breakpoint(a[0], a[1], callbacks, can_pause) : Value();
                     });
}

Value arm_breakpoints(const Value& hook) {
  bool turned_on = false;
  try {
    // The mode is checked and switched under the instrument lock; if that throws, the hook is not
    // armed and an error map is returned.
    std::lock_guard lock(instrument_lock());
    if (instrument_mode() != InstrumentMode::DEBUG) {
      set_instrument_mode(InstrumentMode::DEBUG);
      turned_on = true;
    }
  } catch (const std::exception& e) {
    return error_map(std::string("Debug mode: ") + e.what());
  }
  Process& p = process();
  {
    std::lock_guard lock(p.mutex);
    // Arming the same hook twice keeps a single entry.
    if (std::find(p.hooks.begin(), p.hooks.end(), hook) == p.hooks.end()) p.hooks.push_back(hook);
    refresh_dispatcher_locked(p);
  }
  return make_map({keyword("on?"), Value::boolean(true), keyword("debug-turned-on?"), Value::boolean(turned_on)});
}

// Removes the hook but leaves debug mode as it is.
Value disarm_breakpoints(const Value& hook) {
  Process& p = process();
  {
    std::lock_guard lock(p.mutex);
    std::erase(p.hooks, hook);
    refresh_dispatcher_locked(p);
  }
  return make_map({keyword("on?"), Value::boolean(false)});
}

bool breakpoints_armed() {
  Process& p = process();
  std::lock_guard lock(p.mutex);
  return !p.hooks.empty();
}

// A relaxed read: a quick check that may briefly lag a change made under the mutex.
bool stepping_any() { return process().any_stepping.load(std::memory_order_relaxed); }

// The interned vars' roots are the cells themselves, so later rebinding of a cell's root is seen
// through them without interning again.
void install_ns() {
  Process& p = process();
  Namespace* ns = create_ns("orrery.debugger");
  as_var(ns->intern(symbol("breakpoint-hook"))).bind_root(p.hook_cell);
  as_var(ns->intern(symbol("stepping-any"))).bind_root(p.stepping_cell);
  loader::mark_loaded(symbol("orrery.debugger"));
}

// The names are looked up in the user namespace when ns_name is not loaded, and :ns-found? reports
// which namespace was used.
Value macro_heads(std::string_view ns_name, const std::vector<std::string>& syms) {
  Namespace* ns = find_ns(ns_name);
  const bool found = ns != nullptr;
  if (!ns) ns = find_ns("user");
  Value heads = empty_map();
  for (const std::string& text : syms) {
    Value entry;
    try {
      const size_t slash = text.find('/');
      Value v;
      // Qualified only when the slash is neither first nor last: "str/join" looks up alias or
      // namespace str, then the interned join. "/x" and "a/" take the unqualified path.
      if (ns && slash != std::string::npos && slash > 0 && slash + 1 < text.size()) {
        const Value ns_sym = symbol(text.substr(0, slash));
        Namespace* target = ns->lookup_alias(ns_sym);
        if (!target) target = find_ns(text.substr(0, slash));
        if (target) v = target->find_interned(symbol(text.substr(slash + 1)));
      } else if (ns) {
        v = ns->find(symbol(text));
      }
      // Anything that is not a var, including nothing found, leaves a nil entry.
      if (v.is(Kind::Var)) {
        const Var& var = v.as<Var>();
        entry = var.is_macro() ? make_map({keyword("var"), make_string(var.full_name()), keyword("macro"),
                                           Value::boolean(true)})
                               : make_map({keyword("var"), make_string(var.full_name())});
      }
    } catch (...) {
      // A throw during the lookup also gives a nil entry, so one bad symbol does not spoil the
      // result.
      entry = Value();
    }
    // Keyed by the symbol's original text.
    heads = assoc(heads, make_string(text), entry);
  }
  return make_map({keyword("heads"), heads, keyword("ns-found?"), Value::boolean(found)});
}

}  // namespace kelp::rt::debugger
