/*
 * Implements the reference values: the shared checks for metadata, validators and watches, then
 * atoms, volatiles, delays, promises and futures, and the striped monitors behind locking. Each
 * type reads and writes its fields under its own mutex and calls functions, validators and watches
 * with that mutex released. Delay is the exception: it holds its recursive mutex while its body
 * runs. Promises and futures share Pending. settle is the only move out of Waiting, so among a
 * delivery, a future's completion and a cancel, only the first takes effect, and waiters are woken
 * through the condition variable.
 */
#include "kelp/lib/state_refs.hpp"

#include <array>
#include <exception>
#include <functional>
#include <string>
#include <thread>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/throwable.hpp"

namespace kelp::lib {

namespace {

Value status(std::string_view s, Value v) { return make_map({keyword("status"), keyword(s), keyword("val"), std::move(v)}); }

// The exception in flight, as a value.
Value caught() { return rt::as_throwable(std::current_exception()); }

// Throwable.toString: "java.lang.ArithmeticException: Divide by zero", with an ExceptionInfo's data after it.
std::string throwable_text(const Value& ex) {
  const rt::Throwable& t = rt::throwable(ex);
  std::string s = t.cls().name;
  if (!t.message().is_nil()) {
    s += ": ";
    s += str_view(t.message());
  }
  if (!t.data().is_nil()) {
    s += ' ';
    s += pr_str(t.data());
  }
  return s;
}

}  // namespace

// Metadata has its own mutex, separate from each type's state mutex.
Value Reference::meta() const {
  std::lock_guard<std::mutex> lock(meta_mutex_);
  return meta_;
}

// nil and false pass, as does any map. Anything else throws a ClassCastException naming its type.
void check_meta_option(const Value& meta) {
  if (meta.truthy() && !meta.has(MAP))
    rt::throw_class_cast("class " + std::string(type_name(meta)) + " cannot be cast to class clojure.lang.IPersistentMap");
}

void Reference::reset_meta(Value m) const {
  std::lock_guard<std::mutex> lock(meta_mutex_);
  meta_ = std::move(m);
}

// Answers null both for non-references and for references of another type.
const Reference* as_reference(const Value& v, Reference::Type t) {
  if (!v.is(Kind::Reference)) return nullptr;
  const auto& r = v.as<Reference>();
  return r.ref_type() == t ? &r : nullptr;
}

// --- Atom

Atom::Atom(Value v, Value meta, Value validator)
    : Reference(Type::Atom, std::move(meta)), val_(std::move(v)), validator_(std::move(validator)) {
  validate_state(validator_, val_);
}

Value Atom::deref() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return val_;
}

Value Atom::status_map() const { return status("ready", deref()); }

void validate_state(const Value& validator, const Value& v) {
  // A nil validator accepts every state.
  if (validator.is_nil()) return;
  bool ok = false;
  try {
    ok = rt::call(validator, {v}).truthy();
  } catch (...) {
    Value ex = caught();
    const rt::ExceptionClass* cls = &rt::throwable(ex).cls();
    if (rt::is_subclass(cls, rt::exception_class("java.lang.RuntimeException")) ||
        rt::is_subclass(cls, rt::exception_class("java.lang.Error")) || rt::is_interrupted_exception(ex))
      throw;
    rt::throw_value(rt::make_throwable(rt::exception_class("java.lang.IllegalStateException"),
                                       make_string("Invalid reference state"), NIL, ex));
  }
  if (!ok) rt::throw_illegal_state("Invalid reference state");
}

void notify_watches(const Value& watches, const Value& ref, const Value& old_v, const Value& new_v) {
  if (watches.is_nil()) return;
  watches.obj()->each_entry([&](const Value& key, const Value& fn) {
    rt::call(fn, {key, ref, old_v, new_v});
    return true;
  });
}

// Retries until no other writer changed the atom between the read and the install, so f may run
// more than once for one swap!.
std::pair<Value, Value> Atom::swap(const Value& f, rt::Args args) const {
  // f's arguments: the current value first, then args. A small stack array serves the common arities.
  std::array<Value, 4> small;
  std::vector<Value> large;
  Value* argv = small.data();
  // For example, (swap! a f 1 2 3 4) needs 5 slots, more than the 4 on the stack, so a vector is
  // used.
  if (args.size() + 1 > small.size()) {
    large.resize(args.size() + 1);
    argv = large.data();
  }
  // The extra arguments are copied once; each retry refreshes only slot 0 with the current value.
  for (size_t i = 0; i < args.size(); ++i) argv[i + 1] = args[i];
  rt::Args call_args(argv, args.size() + 1);
  for (;;) {
    Value old_v, validator;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      old_v = val_;
      validator = validator_;
    }
    argv[0] = old_v;
    Value new_v = rt::call(f, call_args);
    validate_state(validator, new_v);
    Value watches;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Compares by identity, not equality: a concurrent write of an equal but distinct value
      // still forces a retry.
      if (!val_.identical(old_v)) continue;  // changed meanwhile: run f again on the newer value
      val_ = new_v;
      watches = watches_;
    }
    // Watches run after the lock is released and get this atom, the old value and the new one.
    notify_watches(watches, Value::share(this), old_v, new_v);
    return {std::move(old_v), std::move(new_v)};
  }
}

// The value is validated first and then installed unconditionally, without comparing it to the old
// one.
std::pair<Value, Value> Atom::reset(Value v) const {
  Value validator;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    validator = validator_;
  }
  validate_state(validator, v);
  Value old_v, watches;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old_v = val_;
    val_ = v;
    watches = watches_;
  }
  notify_watches(watches, Value::share(this), old_v, v);
  return {std::move(old_v), std::move(v)};
}

bool Atom::compare_and_set(const Value& expected, Value v) const {
  Value validator;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    validator = validator_;
  }
  // Validation runs before the comparison, so an invalid v throws even when expected would not
  // have matched.
  validate_state(validator, v);
  Value old_v, watches;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!val_.identical(expected)) return false;
    old_v = val_;
    val_ = v;
    watches = watches_;
  }
  notify_watches(watches, Value::share(this), old_v, v);
  return true;
}

void Atom::add_watch(Value key, Value fn) const {
  std::lock_guard<std::mutex> lock(mutex_);
  watches_ = assoc(watches_.is_nil() ? empty_map() : watches_, std::move(key), std::move(fn));
}

void Atom::remove_watch(const Value& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!watches_.is_nil()) watches_ = dissoc(watches_, key);
}

void Atom::set_validator(Value fn) const {
  // The current value is checked first, so a validator that rejects it throws and is not
  // installed.
  validate_state(fn, deref());
  std::lock_guard<std::mutex> lock(mutex_);
  validator_ = std::move(fn);
}

Value Atom::validator() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return validator_;
}

// --- Volatile

Value Volatile::deref() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return val_;
}

Value Volatile::status_map() const { return status("ready", deref()); }

// No validator or watches: the value is set and returned.
Value Volatile::reset(Value v) const {
  std::lock_guard<std::mutex> lock(mutex_);
  val_ = v;
  return v;
}

// --- Delay

Value Delay::deref() const {
  // Other threads block here until the body finishes. The recursive mutex lets the thread running
  // the body take it again.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!realized_) {
    Value thunk = thunk_;
    try {
      val_ = rt::call(thunk);
    } catch (...) {
      Value ex = caught();
      // A Stop is not the body's outcome: the next deref runs the body again.
      if (rt::is_interrupted_exception(ex)) throw;
      // Any other exception is kept. Because realized_ is then set, the body never runs again, and
      // each deref rethrows the same error.
      error_ = ex;
    }
    realized_ = true;
    thunk_ = NIL;  // let the closure go
  }
  if (!error_.is_nil()) rt::throw_value(error_);
  return val_;
}

bool Delay::realized() const {
  // Never blocks: while another thread holds the mutex, the lock fails and the delay counts as
  // unrealized.
  std::unique_lock<std::recursive_mutex> lock(mutex_, std::try_to_lock);
  // A delay whose body is running on another thread is not realized yet.
  return lock.owns_lock() && realized_;
}

Value Delay::status_map() const {
  std::unique_lock<std::recursive_mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !realized_) return status("pending", NIL);
  if (!error_.is_nil()) return status("failed", error_);
  return status("ready", val_);
}

// --- Promises and futures

bool Pending::settle(State s, Value v) const {
  {
    // Only the first settle succeeds, and waiters are notified after the lock is released.
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::Waiting) return false;
    state_ = s;
    val_ = std::move(v);
  }
  cv_.notify_all();
  return true;
}

// The caller must hold mutex_. A failure is wrapped in an ExecutionException whose message is
// throwable_text and whose cause is the original exception. Waiting answers nil.
Value Pending::outcome_locked() const {
  switch (state_) {
    case State::Ready: return val_;
    case State::Failed:
      rt::throw_value(rt::make_throwable(rt::exception_class("java.util.concurrent.ExecutionException"),
                                         make_string(throwable_text(val_)), NIL, val_));
    case State::Cancelled:
      rt::throw_value(rt::make_throwable(rt::exception_class("java.util.concurrent.CancellationException"), NIL));
    case State::Waiting: break;
  }
  return NIL;
}

Value Pending::deref() const {
  std::unique_lock<std::mutex> lock(mutex_);
  if (state_ == State::Waiting) rt::interruptible_wait(lock, cv_, [this] { return state_ != State::Waiting; });
  return outcome_locked();
}

// A value that has already settled is answered even with a 0 ms timeout. Otherwise timeout_val is
// answered once the deadline passes.
Value Pending::deref_within(std::chrono::milliseconds ms, const Value& timeout_val) const {
  std::unique_lock<std::mutex> lock(mutex_);
  if (state_ == State::Waiting &&
      !rt::interruptible_wait_until(lock, cv_, [this] { return state_ != State::Waiting; },
                                    std::chrono::steady_clock::now() + ms))
    return timeout_val;
  return outcome_locked();
}

bool Pending::realized() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ != State::Waiting;
}

Value Pending::status_map() const {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (state_) {
    case State::Waiting: return status("pending", NIL);
    case State::Ready: return status("ready", val_);
    case State::Failed: return status("failed", val_);
    // A cancelled future shows as failed, with nil for its value.
    case State::Cancelled: return status("failed", NIL);
  }
  return NIL;
}

// The future is owned by the handle, and the worker's copy of the handle keeps it alive. The
// bindings are taken on the calling thread before the worker starts.
Value Future::start(Value fn) {
  auto* fut = new Future();
  Value handle = Value::adopt(fut);
  rt::FramePtr frames = rt::current_bindings();
  rt::start_worker([handle, fn = std::move(fn), frames = std::move(frames)] {
    const Future& self = handle.as<Future>();
    // Installs the future's token on the worker, so the token fired by cancel reaches this
    // thread's safe points and blocking waits.
    rt::TokenScope token(self.token_);
    rt::ConveyScope bindings(frames);
    try {
      self.settle(State::Ready, rt::call(fn));
    } catch (...) {
      self.settle(State::Failed, caught());  // no effect once cancelled
    }
  });
  return handle;
}

// The token is fired only after a successful settle, so only the first cancel fires it. Cancelling
// a finished future answers false.
bool Future::cancel() const {
  if (!settle(State::Cancelled, NIL)) return false;
  token_->fire();  // the body stops at its next safe point or blocking wait
  return true;
}

bool Future::cancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == State::Cancelled;
}

// --- locking

namespace {

// Distinct objects can share a stripe. They then lock each other out, though reentry by the same
// thread still works.
constexpr size_t LOCK_STRIPES = 256;

// A recursive monitor whose waiters wake every 10 ms to look at their interrupt token, so that a Stop reaches a
// thread queued on the lock. (Built on mutex + condition variable rather than a timed mutex, which the thread
// sanitizer cannot follow.)
class Monitor {
 public:
  void enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto me = std::this_thread::get_id();
    // The owner re-entering only deepens the count. exit then needs one call per enter.
    if (depth_ > 0 && owner_ == me) {
      ++depth_;
      return;
    }
    while (depth_ > 0) {
      cv_.wait_for(lock, std::chrono::milliseconds(10));
      if (depth_ > 0) {
        // The mutex is released before the safe point, so an interrupt thrown there does not leave
        // the monitor's mutex locked.
        lock.unlock();
        rt::safe_point();
        lock.lock();
      }
    }
    owner_ = me;
    depth_ = 1;
  }
  void exit() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only the outermost exit frees the monitor and wakes a waiter.
      if (--depth_ > 0) return;
      owner_ = {};
    }
    cv_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread::id owner_;
  int depth_ = 0;
};

Monitor& monitor_for(const Value& v) {
  static std::array<Monitor, LOCK_STRIPES> stripes;
  // Objects are keyed by address, with the low alignment bits dropped. Other values are keyed by
  // hash, so equal non-object values share a stripe. For example, address 0x1000 gives 0x100, then
  // 0x100 ^ 0x1 = 257, and 257 % 256 = 1.
  size_t h = v.is_obj() ? reinterpret_cast<uintptr_t>(v.obj()) >> 4 : static_cast<uint32_t>(hash(v));
  h ^= h >> 8;
  return stripes[h % LOCK_STRIPES];
}

struct Held {
  Monitor& m;
  // Exits on unwinding too, so a throwing thunk still releases the monitor.
  ~Held() { m.exit(); }
};

}  // namespace

Value call_locked(const Value& lockee, const Value& thunk) {
  if (lockee.is_nil()) rt::throw_null_pointer("Cannot enter synchronized block because \"lockee\" is null");
  Monitor& m = monitor_for(lockee);
  // Held is built only after enter returns, so an interrupt thrown while waiting never calls exit
  // on a monitor this thread does not hold.
  m.enter();
  Held held{m};
  return rt::call(thunk);
}

}  // namespace kelp::lib
