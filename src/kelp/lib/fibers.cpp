/*
 * Each kelp.fibers call runs through one Fiber object. spawn builds it, then starts a worker whose
 * lambda holds the handle, a copy of the arguments and the spawner's bindings; the worker calls
 * run. run calls the function under the fiber's token and bindings. It then records the final
 * state and takes the pending monitors under mutex_ in one step, and calls the monitors after the
 * lock is released. monitor and signal take the same mutex, so a callback is either queued before
 * the fiber ends or called at once, and a signal to a fiber that has ended is refused.
 */
#include "kelp/lib/fibers.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/lib/def.hpp"
#include "kelp/lib/install.hpp"
#include "kelp/lib/ns_common.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/host.hpp"
#include "kelp/rt/loader.hpp"
#include "kelp/rt/thread.hpp"
#include "kelp/rt/throwable.hpp"

namespace kelp::lib::fibers {

namespace {

constexpr std::string_view FIBER_CLASS = "kelp.fibers.Fiber";

class Fiber final : public Object {
 public:
  enum class State : uint8_t { Running, Done, Dead };

  // The token is created with the fiber and never replaced, so interrupt! and kill! can fire it
  // before or while run uses it.
  explicit Fiber(Value fn) : Object(Kind::Host, 0), fn_(std::move(fn)), token_(std::make_shared<rt::InterruptToken>()) {}
  std::string_view type_name() const override { return FIBER_CLASS; }

  // Runs on the carrier: the function, then the monitors.
  void run(const Value& self, const std::vector<Value>& args, const rt::FramePtr& frames) const {
    // catch (...) turns every throw, the interrupted exception included, into Dead, and nothing
    // escapes onto the worker thread.
    State end = State::Done;
    {
      // The block closes both scopes before the monitors are collected, so the monitors run after
      // the fiber's token scope and binding scope have ended.
      rt::TokenScope token(token_);
      rt::ConveyScope bindings(frames);
      try {
        rt::call(fn_, args);
      } catch (...) {
        end = State::Dead;
      }
    }
    std::vector<Value> monitors;
    {
      std::lock_guard lock(mutex_);
      // A kill overrides a normal return: if the function catches the interrupt and returns, end
      // is Done but the state is still Dead.
      state_ = killed_ ? State::Dead : end;
      // Setting the state and emptying monitors_ in the same critical section means a concurrent
      // monitor() either lands in this list or sees the ended state and calls back itself, never
      // both and never neither.
      monitors.swap(monitors_);
    }
    // Callbacks run without the lock held, so a monitor may call state or monitor! on this same
    // fiber without blocking on the non-recursive mutex.
    for (const Value& m : monitors) notify(m, self);
  }

  State state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

  void monitor(const Value& self, const Value& callback) const {
    {
      std::lock_guard lock(mutex_);
      // Registration and run's final step share mutex_, which makes the Running check and the push
      // one atomic step.
      if (state_ == State::Running) {
        monitors_.push_back(callback);
        return;
      }
    }
    rt::call(callback, {self});  // already ended: at once, and a throw reaches the caller
  }

  // The fiber's code meets ex at its next safe point or blocking wait.
  bool signal(bool kill, const Value& ex) const {
    {
      std::lock_guard lock(mutex_);
      // Once the fiber has ended, neither interrupt! nor kill! changes anything, and both report
      // false.
      if (state_ != State::Running) return false;
      // killed_ is only ever set, so a later interrupt! cannot undo an earlier kill!.
      killed_ = killed_ || kill;
    }
    token_->fire_with(ex, !kill);
    return true;
  }

  std::string text() const {
    // Indexed by the State value, so this order must match the enum: Running, Done, Dead.
    static const char* names[] = {"running", "done", "dead"};
    std::string fn;
    append_str(fn, fn_);
    // The function's printed form is cut at its last '@', e.g. "foo@1a2b" gives "running foo";
    // with no '@', rfind returns npos and the whole string is kept.
    return std::string(names[static_cast<int>(state())]) + " " + fn.substr(0, fn.rfind('@'));
  }

 private:
  // A monitor that throws must not take the carrier down with it, nor stop the monitors after it.
  static void notify(const Value& callback, const Value& self) {
    try {
      rt::call(callback, {self});
    } catch (...) {
    }
  }

  Value fn_;
  rt::TokenPtr token_;
  mutable std::mutex mutex_;
  mutable State state_ = State::Running;  // guarded by mutex_, as everything below
  mutable bool killed_ = false;
  mutable std::vector<Value> monitors_;
};

// Non-host values and host objects of other classes both end in the same cast error naming the
// fiber class.
const Fiber& need_fiber(const Value& v) {
  const auto* f = v.is(Kind::Host) ? dynamic_cast<const Fiber*>(v.obj()) : nullptr;
  if (!f) ns_detail::throw_cannot_cast(v, FIBER_CLASS);
  return *f;
}

void need_throwable(const Value& ex) {
  if (!rt::is_throwable(ex)) ns_detail::throw_cannot_cast(ex, "java.lang.Throwable");
}

// Returns false for any other object, so the printer falls back to its own text.
bool fiber_to_string(const Value& v, std::string& out) {
  const auto* f = dynamic_cast<const Fiber*>(v.obj());
  if (!f) return false;
  out += f->text();
  return true;
}

}  // namespace

bool is_fiber(const Value& v) { return v.is(Kind::Host) && dynamic_cast<const Fiber*>(v.obj()); }

// The callable check runs before the fiber exists, so a bad f throws on the caller's thread and no
// worker starts.
Value spawn(const Value& f, rt::Args args) {
  rt::check_callable(f);
  Value handle = Value::adopt(new Fiber(f));
  // The arguments are copied into a vector because the lambda outlives the caller's Args view; the
  // bindings are captured now, on the spawner's thread.
  rt::start_worker([handle, args = std::vector<Value>(args.begin(), args.end()), frames = rt::current_bindings()] {
    // The handle is also passed as self, so monitors receive this same fiber value.
    handle.as<Fiber>().run(handle, args, frames);
  });
  return handle;
}

Value state(const Value& fiber) {
  switch (need_fiber(fiber).state()) {
    case Fiber::State::Running: return keyword("running");
    case Fiber::State::Done: return keyword("done");
    case Fiber::State::Dead: break;
  }
  // Dead is returned after the switch so that every path returns a value.
  return keyword("dead");
}

void monitor(const Value& fiber, const Value& callback) {
  const Fiber& f = need_fiber(fiber);
  rt::check_callable(callback);
  f.monitor(fiber, callback);
}

// The throwable is checked before the fiber, so a bad exception argument is reported first;
// interrupt and kill differ only in the kill flag.
bool interrupt(const Value& fiber, const Value& ex) {
  need_throwable(ex);
  return need_fiber(fiber).signal(false, ex);
}

bool kill(const Value& fiber, const Value& ex) {
  need_throwable(ex);
  return need_fiber(fiber).signal(true, ex);
}

}  // namespace kelp::lib::fibers

namespace kelp::lib {

void install_fibers() {
  namespace fb = fibers;
  // Registers the fiber class under java.lang.Object, with fiber_to_string as its string
  // conversion.
  rt::host::add_class({std::string(fb::FIBER_CLASS), "java.lang.Object", nullptr, nullptr, nullptr,
                       fb::fiber_to_string});
  rt::Namespace* ns = rt::create_ns("kelp.fibers");
  defn(ns, "spawn", 1, -1, [](rt::Args a) { return fb::spawn(a[0], a.subspan(1)); },
       {"([f & args])", "Starts a fiber running (apply f args) on a thread of its own and returns it."});
  defn(ns, "state", 1, 1, [](rt::Args a) { return fb::state(a[0]); },
       {"([fiber])", "The fiber's state: :running, :done (f returned) or :dead (f threw, or the fiber was killed)."});
  defn(ns, "monitor!", 2, 2,
       [](rt::Args a) {
         fb::monitor(a[0], a[1]);
         return Value();
       },
       {"([fiber callback])", "Calls (callback fiber) once the fiber ends, on its thread; at once when it already "
                              "has."});
  defn(ns, "interrupt!", 2, 2, [](rt::Args a) { return Value::boolean(fb::interrupt(a[0], a[1])); },
       {"([fiber exception])", "Interrupts the fiber: its code meets the interrupted exception at its next safe "
                               "point or blocking wait. False when it had already finished."});
  defn(ns, "kill!", 2, 2, [](rt::Args a) { return Value::boolean(fb::kill(a[0], a[1])); },
       {"([fiber exception])", "Ends the fiber as interrupt! does, and leaves it :dead whatever its code does with "
                               "the interrupt. False when it had already finished."});
  defn(ns, "fiber?", 1, 1, [](rt::Args a) { return Value::boolean(fb::is_fiber(a[0])); },
       {"([x])", "Whether x is a fiber."});
  rt::loader::mark_loaded(symbol("kelp.fibers"));
}

}  // namespace kelp::lib
