/*
 * Each thread can carry an interrupt token, installed by TokenScope, which also limits the
 * thread's heap. Firing a token fires its linked children, and the interruptible waits poll it. A
 * once reason is consumed by take_reason, which unfires the token so the thread can go on. Dynamic
 * bindings form a per-thread chain of frames, and each var counts the frames that currently bind
 * it. Worker threads run jobs detached; those with the 64 MiB stack are pooled and reused.
 */
#include "kelp/rt/thread.hpp"

#include <algorithm>
#include <deque>

#include "kelp/data/heap_budget.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/exec/call_trace.hpp"
#include "kelp/rt/throwable.hpp"
#include "kelp/rt/var.hpp"

namespace kelp::rt {

namespace detail {
// A raw copy of tl_token_owner's pointer for cheap checks; the owner keeps the token alive.
thread_local InterruptToken* tl_token = nullptr;
}  // namespace detail

namespace {
thread_local TokenPtr tl_token_owner;
thread_local FramePtr tl_bindings;
}  // namespace

// --- interrupts ---------------------------------------------------------------------------------------------

void InterruptToken::fire() {
  // Children are swapped out under the lock and fired after it is released, so no child's lock is
  // taken while the parent's is held; grandchildren fire through the recursion.
  std::vector<std::weak_ptr<InterruptToken>> children;
  {
    std::lock_guard<std::mutex> g(mutex_);
    fired_.store(true, std::memory_order_relaxed);
    children.swap(children_);
  }
  cv_.notify_all();
  for (const auto& c : children)
    if (TokenPtr child = c.lock()) child->fire();
}

// The first reason wins. A later reason that is not once still clears once_, so take_reason will
// not reset the token.
void InterruptToken::fire_with(Value reason, bool once) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (reason_.is_nil()) {
      reason_ = std::move(reason);
      once_ = once;
    } else if (!once) {
      once_ = false;  // a kill after an interrupt stays
    }
  }
  fire();
}

// A once reason is handed out a single time, and the token is unfired, so one interrupt does not
// stop later work; any other reason stays and keeps the token fired.
Value InterruptToken::take_reason() {
  std::lock_guard<std::mutex> g(mutex_);
  Value r = reason_;
  if (once_ && !r.is_nil()) {
    reason_ = Value();
    once_ = false;
    fired_.store(false, std::memory_order_relaxed);
  }
  return r;
}

// Expired children are pruned on each link. A token that has already fired fires the new child at
// once, outside the lock.
void InterruptToken::link_child(const TokenPtr& child) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (!fired()) {
      std::erase_if(children_, [](const std::weak_ptr<InterruptToken>& c) { return c.expired(); });
      children_.push_back(child);
      return;
    }
  }
  child->fire();
}

void InterruptToken::request_exit() {
  exit_requested_.store(true, std::memory_order_relaxed);
  fire();
}

// Locking and then unlocking before notifying means a waiter that checked its predicate under the
// lock cannot miss this wakeup.
void InterruptToken::notify() {
  { std::lock_guard<std::mutex> g(mutex_); }
  cv_.notify_all();
}

TokenPtr current_token() { return tl_token_owner; }

// Saves the previous token and heap-limit setting; the heap limit is on exactly when a token is
// installed. Scopes must nest.
TokenScope::TokenScope(TokenPtr t) : saved_(std::move(tl_token_owner)), saved_limited_(heap::thread_limited()) {
  tl_token_owner = std::move(t);
  detail::tl_token = tl_token_owner.get();
  heap::set_thread_limited(detail::tl_token != nullptr);
}

TokenScope::~TokenScope() {
  tl_token_owner = std::move(saved_);
  detail::tl_token = tl_token_owner.get();
  heap::set_thread_limited(saved_limited_);
}

Value interrupted_exception() {
  // The data map is built once and made immortal; each call makes a new throwable that shares it.
  static const Value data = [] {
    Value m = make_map({keyword("kelp", "interrupted"), Value::boolean(true)});
    const_cast<Object*>(m.obj())->make_immortal();
    return m;
  }();
  return make_throwable(exception_class("java.lang.InterruptedException"), make_string("Evaluation interrupted"),
                        data);
}

bool is_interrupted_exception(const Value& ex) {
  if (!ex.is(Kind::Throwable)) return false;
  const Value& d = ex.as<Throwable>().data();
  if (d.is_nil()) return false;
  const Value* v = get(d, keyword("kelp", "interrupted"));
  return v && v->truthy();
}

namespace detail {

// A pending reason is thrown in place of the generic InterruptedException.
void throw_interrupted() {
  if (tl_token)
    if (Value reason = tl_token->take_reason(); !reason.is_nil()) throw Thrown(reason);
  throw Thrown(interrupted_exception());
}

void throw_stack_overflow() {
  // Leave the guard zone free for the unwinding handlers that run on this thread.
  throw Thrown(make_throwable("java.lang.StackOverflowError", ""));
}

}  // namespace detail

// Without a token this is a plain sleep. With one, it waits on the token until the deadline with a
// predicate that never holds. The safe_point calls before and after check for interruption.
void interruptible_sleep(std::chrono::milliseconds ms) {
  safe_point();
  auto deadline = std::chrono::steady_clock::now() + ms;
  InterruptToken* t = detail::tl_token;
  if (!t) {
    std::this_thread::sleep_until(deadline);
    return;
  }
  t->wait_until([] { return false; }, deadline);
  safe_point();
}

// Polls every 10 ms, and unlocks before throwing so the caller's mutex is not held during
// unwinding.
void interruptible_wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                        const std::function<bool()>& pred) {
  while (!pred()) {
    if (detail::tl_token && detail::tl_token->fired()) {
      lock.unlock();
      detail::throw_interrupted();
    }
    cv.wait_for(lock, std::chrono::milliseconds(10));
  }
}

// Returns pred() once more after the loop, so true means satisfied and false means the deadline
// passed first.
bool interruptible_wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                              const std::function<bool()>& pred, std::chrono::steady_clock::time_point deadline) {
  while (!pred()) {
    if (detail::tl_token && detail::tl_token->fired()) {
      lock.unlock();
      detail::throw_interrupted();
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(10)));
  }
  return pred();
}

// --- bindings -----------------------------------------------------------------------------------------------

FramePtr current_bindings() { return tl_bindings; }

// Every var is checked before anything changes, so a throw leaves no frame pushed and no counts
// raised.
BindingScope::BindingScope(std::vector<BindingFrame::Entry> entries) {
  for (const auto& e : entries) {
    if (!e.var->is_dynamic())
      throw_illegal_state("Can't dynamically bind non-dynamic var: " + e.var->full_name());
  }
  frame_ = std::make_shared<BindingFrame>();
  frame_->entries = std::move(entries);
  frame_->parent = tl_bindings;
  frame_->owner = std::this_thread::get_id();
  for (const auto& e : frame_->entries) e.var->thread_bound.fetch_add(1, std::memory_order_relaxed);
  tl_bindings = frame_;
}

// Restores the parent frame, which is correct only if scopes are destroyed in reverse order.
BindingScope::~BindingScope() {
  tl_bindings = frame_->parent;
  for (const auto& e : frame_->entries) e.var->thread_bound.fetch_sub(1, std::memory_order_relaxed);
}

// Counts every entry in each frame of the conveyed chain, and counted_ records exactly which vars
// to decrement later.
ConveyScope::ConveyScope(FramePtr frames) : saved_(std::move(tl_bindings)) {
  for (const BindingFrame* f = frames.get(); f; f = f->parent.get())
    for (const auto& e : f->entries) {
      e.var->thread_bound.fetch_add(1, std::memory_order_relaxed);
      counted_.push_back(e.var);
    }
  tl_bindings = std::move(frames);
}

ConveyScope::~ConveyScope() {
  for (Var* v : counted_) v->thread_bound.fetch_sub(1, std::memory_order_relaxed);
  tl_bindings = std::move(saved_);
}

// Searches innermost frame first, so the nearest binding of var wins.
BindingFrame::Entry* find_binding(const Var* var) {
  for (BindingFrame* f = tl_bindings.get(); f; f = f->parent.get())
    for (auto& e : f->entries)
      if (e.var == var) return &e;
  return nullptr;
}

// A var already in the map is skipped, so the innermost binding's value wins.
Value thread_bindings_map() {
  Value m = empty_map();
  for (BindingFrame* f = tl_bindings.get(); f; f = f->parent.get())
    for (auto& e : f->entries) {
      Value key = Value::share(e.var);
      if (!get(m, key)) m = assoc(m, key, e.val);
    }
  return m;
}

// --- workers ------------------------------------------------------------------------------------------------

namespace {

// Only a request for exactly this stack size is pooled.
constexpr size_t POOLED_STACK = size_t{64} << 20;
constexpr auto POOL_IDLE_LIMIT = std::chrono::seconds(60);

// Threads with the default large stack are kept after their job, for a minute, and take the next one: starting a
// thread with a 64 MiB stack costs far more than handing a job to one that waits.
struct WorkerPool {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;  // guarded by mutex
  size_t idle = 0;                         // threads waiting for a job; guarded by mutex
};

WorkerPool& pool() {
  static auto* p = new WorkerPool;  // never destroyed: pooled threads may outlive static teardown
  return *p;
}

// The job's exceptions are swallowed, so a pooled thread survives a throwing job.
void run_job(std::function<void()>& job) {
  // Each job starts with no frames under it, whatever the one before left behind.
  exec::CallBaseScope frames;
  try {
    job();
  } catch (...) {
  }
  job = nullptr;  // the job's captures go now, not when the next job replaces them
}

void* pooled_main(void* arg) {
  // Takes ownership of the function start_worker allocated.
  std::unique_ptr<std::function<void()>> first(static_cast<std::function<void()>*>(arg));
  std::function<void()> job = std::move(*first);
  first.reset();
  WorkerPool& p = pool();
  for (;;) {
    run_job(job);
    std::unique_lock lock(p.mutex);
    ++p.idle;
    // Waits up to POOL_IDLE_LIMIT; with no job by then, the thread exits.
    p.cv.wait_for(lock, POOL_IDLE_LIMIT, [&] { return !p.jobs.empty(); });
    --p.idle;
    if (p.jobs.empty()) return nullptr;  // idle too long
    job = std::move(p.jobs.front());
    p.jobs.pop_front();
  }
}

void* worker_main(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  run_job(*body);
  return nullptr;
}

}  // namespace

void start_worker(std::function<void()> body, size_t stack_bytes) {
  const bool pooled = stack_bytes == POOLED_STACK;
  if (pooled) {
    WorkerPool& p = pool();
    std::lock_guard lock(p.mutex);
    // A job is handed off only when idle threads outnumber queued jobs, so each queued job has a
    // waiter. E.g. idle 2 and jobs 1 hands off; idle 1 and jobs 1 starts a new thread.
    if (p.idle > p.jobs.size()) {  // a waiting thread takes it
      p.jobs.push_back(std::move(body));
      p.cv.notify_one();
      return;
    }
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Heap-allocated for the new thread to own; it is deleted here only if pthread_create fails.
  auto* arg = new std::function<void()>(std::move(body));
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, pooled ? pooled_main : worker_main, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    throw_error("java.lang.OutOfMemoryError", "unable to create native thread");
  }
}

}  // namespace kelp::rt
