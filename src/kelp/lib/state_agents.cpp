// Agents: clojure.core's send, send-off, await, the error modes and handlers, restart-agent, and the tap queue
// (add-tap, remove-tap, tap>), which is an agent-like single consumer of its own.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "kelp/data/list.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/number.hpp"
#include "kelp/data/seq.hpp"
#include "kelp/data/set.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/lib/def.hpp"
#include "kelp/lib/num_ops.hpp"
#include "kelp/lib/state_refs.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/core_vars.hpp"
#include "kelp/rt/throwable.hpp"
#include "kelp/rt/var.hpp"

namespace kelp::lib {

namespace {

using rt::Args;

// Set once by install_agents. run_action binds this var to the agent's handle for the length of
// each action, so code inside an action can see the agent it runs on.
rt::Var* agent_var = nullptr;  // *agent*, bound while an action runs

// The sends an action makes, held until it returns (null when this thread runs no action).
thread_local std::vector<Agent::Action>* tl_held = nullptr;

// Only meaningful inside a catch block, where std::current_exception names the exception being
// handled.
Value caught() { return rt::as_throwable(std::current_exception()); }

// Builds {:status :ready|:failed :val v} for status_map.
Value status(std::string_view s, Value v) { return make_map({keyword("status"), keyword(s), keyword("val"), std::move(v)}); }

}  // namespace

// The validator runs on the initial state in the constructor, so a rejected state throws before
// make_agent can hand out any agent.
Agent::Agent(Value state, Value meta, Value validator, Value handler, bool continue_on_error)
    : Reference(Type::Agent, std::move(meta)),
      continue_(continue_on_error),
      val_(std::move(state)),
      validator_(std::move(validator)),
      handler_(std::move(handler)) {
  validate_state(validator_, val_);
}

Value Agent::deref() const {
  std::lock_guard lock(mutex_);
  return val_;
}

// A failed agent still reports val_ and not the error: run_action never writes val_ when an action
// throws, so this is the state from before the failing action.
Value Agent::status_map() const {
  std::lock_guard lock(mutex_);
  return error_.is_nil() ? status("ready", val_) : status("failed", val_);
}

Value Agent::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

// The failure check takes the lock only briefly and releases it before the action is built. It
// runs even for a send that will only be held.
void Agent::send(Value fn, std::vector<Value> args) const {
  {
    std::lock_guard lock(mutex_);
    if (!error_.is_nil())
      rt::throw_value(rt::make_throwable(rt::exception_class("java.lang.RuntimeException"),
                                         make_string("Agent is failed, needs restart"), NIL, error_));
  }
  // The action carries its own handle to the agent, which keeps the agent alive while it is
  // queued. It also carries the sender's dynamic bindings, which run_action conveys to the worker.
  Action a{Value::share(this), std::move(fn), std::move(args), rt::current_bindings()};
  // Inside a running action, tl_held is set on this thread, so the send waits in that action's
  // list. run_action enqueues the list only if the action succeeds and drops it otherwise.
  if (tl_held) tl_held->push_back(std::move(a));
  else enqueue(std::move(a));
}

// Locks the target agent's mutex, found through a.agent, not that of any agent running now. A
// failed agent keeps queueing actions without starting a worker; restart later runs them or clears
// them.
void Agent::enqueue(Action a) {
  const Agent& self = a.agent.as<Agent>();
  bool start = false;
  {
    std::lock_guard lock(self.mutex_);
    self.queue_.push_back(std::move(a));
    if (!self.running_ && self.error_.is_nil()) start = self.running_ = true;
  }
  if (start) {
    Value handle = Value::share(&self);
    // The worker's lambda holds its own handle, so the agent outlives the worker's run.
    rt::start_worker([handle] { handle.as<Agent>().run_queue(); });
  }
}

// Runs the queued actions one after another until the queue is empty or the agent fails.
void Agent::run_queue() const {
  for (;;) {
    Action a;
    {
      std::lock_guard lock(mutex_);
      // running_ is cleared under the same lock as the emptiness check. A concurrent enqueue
      // therefore either lands before the check and gets run here, or sees running_ false and
      // starts a new worker. Checking error_ each round stops the rest of the queue after a
      // failure.
      if (queue_.empty() || !error_.is_nil()) {
        running_ = false;
        return;
      }
      a = std::move(queue_.front());
      queue_.pop_front();
    }
    // The action runs with the lock released, so it and its watches can deref or send to this same
    // agent.
    run_action(a);
  }
}

void Agent::run_action(const Action& a) const {
  rt::ConveyScope bindings(a.frames);
  std::vector<Action> held;
  Value error;
  {
    // The *agent* binding and tl_held are both undone before the held sends are enqueued. Those
    // sends are then not held a second time.
    rt::BindingScope agent_binding({{agent_var, a.agent}});
    tl_held = &held;
    try {
      // The state and validator are read under the lock, and the function and validator are then
      // called without it.
      Value old_v, validator;
      {
        std::lock_guard lock(mutex_);
        old_v = val_;
        validator = validator_;
      }
      std::vector<Value> argv;
      argv.reserve(a.args.size() + 1);
      argv.push_back(old_v);
      argv.insert(argv.end(), a.args.begin(), a.args.end());
      // The state comes first, then the sent arguments. For example, (send a + 1 2) on state 10
      // calls (+ 10 1 2), and the new state is 13.
      Value new_v = rt::call(a.fn, Args(argv.data(), argv.size()));
      // A validator rejection is caught below like any other action error, and the state stays as
      // it was.
      validate_state(validator, new_v);
      Value watches;
      {
        std::lock_guard lock(mutex_);
        // There is no identity check and no retry as in Atom::swap: running_ lets only one worker
        // run an agent's actions, one at a time.
        val_ = new_v;
        watches = watches_;
      }
      notify_watches(watches, a.agent, old_v, new_v);
    } catch (...) {
      error = caught();
    }
    tl_held = nullptr;
  }
  // On success the held sends are queued in the order they were made. On failure the held vector
  // goes out of scope, and those sends are never made.
  if (error.is_nil()) {
    for (Action& h : held) enqueue(std::move(h));
    return;
  }
  Value handler;
  bool keep_going;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
    keep_going = continue_;
  }
  if (!handler.is_nil()) {
    try {
      // The handler is called with the agent and the error, outside the lock.
      rt::call(handler, {a.agent, error});
    } catch (...) {  // a failing handler changes nothing
    }
  }
  // In :continue mode error_ stays nil and the queue keeps running. In :fail mode the error is
  // recorded, and run_queue stops at its next check.
  if (!keep_going) {
    std::lock_guard lock(mutex_);
    error_ = error;
  }
}

// Throws unless the agent is failed. The new state is validated with the lock released, so a
// rejected state leaves the agent failed.
Value Agent::restart(Value state, bool clear_actions) const {
  {
    std::lock_guard lock(mutex_);
    if (error_.is_nil()) rt::throw_error("java.lang.RuntimeException", "Agent does not need a restart");
  }
  Value validator = this->validator();
  validate_state(validator, state);
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    val_ = state;
    error_ = NIL;
    if (clear_actions) queue_.clear();
    // A worker starts only if actions are still queued and none is running: the actions sent while
    // the agent was failed, unless clear_actions removed them.
    if (!running_ && !queue_.empty()) start = running_ = true;
  }
  if (start) {
    Value handle = Value::share(this);
    rt::start_worker([handle] { handle.as<Agent>().run_queue(); });
  }
  return state;
}

// The watch map is created on the first add_watch; until then watches_ is nil and notify_watches
// does nothing.
void Agent::add_watch(Value key, Value fn) const {
  std::lock_guard lock(mutex_);
  watches_ = assoc(watches_.is_nil() ? empty_map() : watches_, std::move(key), std::move(fn));
}

void Agent::remove_watch(const Value& key) const {
  std::lock_guard lock(mutex_);
  if (!watches_.is_nil()) watches_ = dissoc(watches_, key);
}

// The current state is checked first, so a validator that rejects it throws and is not installed.
void Agent::set_validator(Value fn) const {
  validate_state(fn, deref());
  std::lock_guard lock(mutex_);
  validator_ = std::move(fn);
}

Value Agent::validator() const {
  std::lock_guard lock(mutex_);
  return validator_;
}

void Agent::set_error_handler(Value fn) const {
  std::lock_guard lock(mutex_);
  handler_ = std::move(fn);
}

Value Agent::error_handler() const {
  std::lock_guard lock(mutex_);
  return handler_;
}

void Agent::set_continue_on_error(bool c) const {
  std::lock_guard lock(mutex_);
  continue_ = c;
}

bool Agent::continue_on_error() const {
  std::lock_guard lock(mutex_);
  return continue_;
}

namespace {

// nil is a NullPointerException, and any other non-agent is a ClassCastException naming its type.
const Agent& agent_of(const Value& v) {
  if (const Reference* r = as_reference(v, Reference::Type::Agent)) return static_cast<const Agent&>(*r);
  if (v.is_nil()) rt::throw_null_pointer("Cannot use nil as an agent.");
  rt::throw_class_cast("class " + std::string(type_name(v)) + " cannot be cast to class clojure.lang.Agent");
}

// (agent state & options): :meta, :validator, :error-handler, :error-mode.
Value make_agent(Args a) {
  // a[0] is the state, so the options need an odd argument count. (agent 0 :meta) has 2 arguments
  // and throws, naming :meta. Unknown keys are ignored.
  if (a.size() % 2 == 0) rt::throw_illegal_argument("No value supplied for key: " + pr_str(a.back()));
  Value meta, validator, handler, mode;
  for (size_t i = 1; i + 1 < a.size(); i += 2) {
    if (a[i].identical(keyword("meta"))) meta = a[i + 1];
    else if (a[i].identical(keyword("validator"))) validator = a[i + 1];
    else if (a[i].identical(keyword("error-handler"))) handler = a[i + 1];
    else if (a[i].identical(keyword("error-mode"))) mode = a[i + 1];
  }
  check_meta_option(meta);
  // With a handler and no mode given, errors are the handler's business and the agent carries on.
  bool keep_going = mode.is_nil() ? !handler.is_nil() : mode.identical(keyword("continue"));
  // Value::adopt takes ownership of the new agent.
  return Value::adopt(new Agent(a[0], std::move(meta), std::move(validator), std::move(handler), keep_going));
}

// Also serves send-off. It answers the agent itself.
Value send(Args a) {
  agent_of(a[0]).send(a[1], std::vector<Value>(a.begin() + 2, a.end()));
  return a[0];
}

// A count of agents still to reach the action await sent them.
struct Latch {
  std::mutex mutex;
  std::condition_variable cv;
  // Set to the number of agents before any count-down is sent; each count-down subtracts one.
  size_t count;
};

// Sends each agent an action that leaves its state as it is and counts the latch down; the latch opens once every
// agent has run all it was sent before.
std::shared_ptr<Latch> send_latch(Args agents) {
  // A count-down sent from inside an action would be held until that action returns, while the
  // action waited on the latch. It would never run.
  if (tl_held) rt::throw_error("java.lang.Exception", "Can't await in agent action");
  auto latch = std::make_shared<Latch>();
  latch->count = agents.size();
  // The native answers its argument unchanged, so the agent's state stays as it was. It notifies
  // after releasing the latch's lock.
  Value count_down = rt::make_native("count-down", 1, 1, std::function<Value(Args)>([latch](Args a) {
                                       {
                                         std::lock_guard lock(latch->mutex);
                                         --latch->count;
                                       }
                                       latch->cv.notify_all();
                                       return a[0];
                                     }));
  // With no agents the count is already 0, and the wait returns at once. A non-agent or failed
  // agent throws partway through, after the earlier agents were already sent a count-down.
  for (const Value& ag : agents) agent_of(ag).send(count_down, {});
  return latch;
}

Value await(Args a) {
  auto latch = send_latch(a);
  std::unique_lock lock(latch->mutex);
  rt::interruptible_wait(lock, latch->cv, [&] { return latch->count == 0; });
  return NIL;
}

// The timeout comes first and the agents follow it. A negative timeout counts as 0. The answer is
// true only if every count-down ran in time.
Value await_for(Args a) {
  auto latch = send_latch(a.subspan(1));
  int64_t ms = num::long_cast(a[0]);
  std::unique_lock lock(latch->mutex);
  return Value::boolean(rt::interruptible_wait_until(lock, latch->cv, [&] { return latch->count == 0; },
                                                     std::chrono::steady_clock::now() +
                                                         std::chrono::milliseconds(std::max<int64_t>(ms, 0))));
}

Value restart_agent(Args a) {
  // The options are a map's keys and values, read before the agent is looked at.
  if (a.size() % 2 == 1) rt::throw_illegal_argument("No value supplied for key: " + pr_str(a.back()));
  bool clear = false;
  for (size_t i = 2; i + 1 < a.size(); i += 2)
    if (a[i].identical(keyword("clear-actions"))) clear = a[i + 1].truthy();
  return agent_of(a[0]).restart(a[1], clear);
}

Value set_error_mode(Args a) {
  if (!a[0].is_nil()) agent_of(a[0]);  // the agent is cast before the mode is looked at
  if (!a[1].is(Kind::Keyword))
    rt::throw_error("java.lang.ClassCastException", "class " + std::string(a[1].is_nil() ? "nil" : type_name(a[1])) +
                                                        " cannot be cast to class clojure.lang.Keyword");
  // Only :continue and :fail are accepted.
  if (!a[1].identical(keyword("continue")) && !a[1].identical(keyword("fail")))
    rt::throw_illegal_argument("Invalid error mode: " + pr_str(a[1]));
  agent_of(a[0]).set_continue_on_error(a[1].identical(keyword("continue")));
  return NIL;
}

// --- tap>: values go to a queue that one worker drains, calling every tap with each value.

struct Taps {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Value> queue;
  // A set, so adding the same function twice keeps one copy.
  Value fns = empty_set();
  // True while a worker runs drain_taps; tap_send starts a worker only when it is false.
  bool draining = false;
};

Taps& taps() {
  // Allocated once and never deleted, so it is never destroyed.
  static Taps* t = new Taps;
  return *t;
}

// Once this many values are waiting, tap> drops its value and answers false.
constexpr size_t TAP_QUEUE_LIMIT = 1024;

void drain_taps() {
  Taps& t = taps();
  for (;;) {
    Value x, fns;
    {
      std::lock_guard lock(t.mutex);
      // draining is cleared under the same lock as the emptiness check, so a value pushed
      // concurrently is either taken here or starts a new worker.
      if (t.queue.empty()) {
        t.draining = false;
        return;
      }
      x = std::move(t.queue.front());
      t.queue.pop_front();
      // The taps are read again for each value. A tap added later sees only the values taken after
      // it, and a tap removed during a round still gets that round's value.
      fns = t.fns;
    }
    // The taps are called with the lock released, so a tap may itself call tap>, add-tap or
    // remove-tap.
    for (Value s = seq(fns); !s.is_nil(); s = next(s)) {
      try {
        rt::call(first(s), {x});
      } catch (...) {  // one failing tap does not keep the value from the others
      }
    }
  }
}

Value tap_send(Args a) {
  Taps& t = taps();
  bool start = false;
  {
    std::lock_guard lock(t.mutex);
    if (t.queue.size() >= TAP_QUEUE_LIMIT) return Value::boolean(false);
    t.queue.push_back(a[0]);
    if (!t.draining) start = t.draining = true;
  }
  if (start) rt::start_worker(drain_taps);
  return Value::boolean(true);
}

Value add_tap(Args a) {
  std::lock_guard lock(taps().mutex);
  taps().fns = set_conj(taps().fns, a[0]);
  return NIL;
}

Value remove_tap(Args a) {
  std::lock_guard lock(taps().mutex);
  taps().fns = set_disj(taps().fns, a[0]);
  return NIL;
}

void def(rt::Namespace* ns, std::string_view name, int min, int max, rt::NativeBody body, const char* arglists) {
  // The doc has the arglists and no docstring.
  defn(ns, name, min, max, body, NativeDoc{arglists, nullptr});
}

}  // namespace

void install_agents(rt::Namespace* core) {
  // agent_var must be set before any action runs, since run_action binds it.
  agent_var = &rt::as_var(defvar(core, "*agent*", NIL, true));
  def(core, "agent", 1, -1, make_agent, "([state & options])");
  def(core, "send", 2, -1, send, "([a f & args])");
  def(core, "send-off", 2, -1, send, "([a f & args])");
  // The executor in a[0] is not used: the action goes through the same send as send and send-off.
  def(core, "send-via", 3, -1, [](Args a) { agent_of(a[1]).send(a[2], std::vector<Value>(a.begin() + 3, a.end())); return a[1]; },
      "([executor a f & args])");
  def(core, "await", 0, -1, await, "([& agents])");
  def(core, "await-for", 1, -1, await_for, "([timeout-ms & agents])");
  def(core, "agent-error", 1, 1, [](Args a) { return agent_of(a[0]).error(); }, "([a])");
  def(core, "agent-errors", 1, 1,
      [](Args a) {
        Value e = agent_of(a[0]).error();
        // A list of the single recorded error, or nil when the agent is not failed.
        return e.is_nil() ? NIL : make_list({e});
      },
      "([a])");
  def(core, "restart-agent", 2, -1, restart_agent, "([a new-state & options])");
  def(core, "set-error-handler!", 2, 2, [](Args a) { agent_of(a[0]).set_error_handler(a[1]); return NIL; },
      "([a handler-fn])");
  def(core, "error-handler", 1, 1, [](Args a) { return agent_of(a[0]).error_handler(); }, "([a])");
  def(core, "set-error-mode!", 2, 2, set_error_mode, "([a mode-keyword])");
  def(core, "error-mode", 1, 1,
      [](Args a) { return keyword(agent_of(a[0]).continue_on_error() ? "continue" : "fail"); }, "([a])");
  def(core, "release-pending-sends", 0, 0,
      [](Args) {
        // Outside an action there is nothing held, and the answer is 0.
        if (!tl_held) return Value::integer(0);
        auto n = static_cast<int64_t>(tl_held->size());
        // The held sends go out now, through enqueue, and the list is cleared so run_action does
        // not queue them again when the action finishes. The answer is how many were released.
        for (Agent::Action& h : *tl_held) Agent::enqueue(std::move(h));
        tl_held->clear();
        return Value::integer(n);
      },
      "([])");
  def(core, "tap>", 1, 1, tap_send, "([x])");
  def(core, "add-tap", 1, 1, add_tap, "([f])");
  def(core, "remove-tap", 1, 1, remove_tap, "([f])");
}

}  // namespace kelp::lib
