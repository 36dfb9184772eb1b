/*
 * Runs plugin hooks off the calling thread on kelp workers with large stacks. Chains gives each
 * hook point a lazily made Point with its own queue and worker; fire packs the hooks and event
 * into a job that threads the event through the hooks and reports failures through Report.
 * BeforeRun starts a worker per ask and waits on a shared Answer for at most the budget, while its
 * State flag keeps a second chain from starting until an overrunning one ends. error_location
 * pulls a line and column out of an error text.
 */
#include "orrery/plugins/hooks.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <regex>
#include <variant>

#include "kelp/data/map.hpp"
#include "kelp/data/set.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/exec/call_trace.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/rt/thread.hpp"
#include "kelp/rt/throwable.hpp"
#include "orrery/eval/eval.hpp"
#include "orrery/plugins/api.hpp"
#include "orrery/plugins/bounded.hpp"

namespace orrery::plugins::hooks {

using kelp::Value;

namespace {

constexpr size_t HOOK_STACK = size_t(32) << 20;


// Calls one hook; answers its result, or its exception's message.
std::variant<Value, std::string> call_hook(const Hook& h, const Value& event) {
  kelp::exec::CallBaseScope calls;
  try {
    return kelp::rt::call(h.fn, {h.ctx, event});
  } catch (...) {
    return thrown_message(kelp::rt::as_throwable(std::current_exception()));
  }
}

}  // namespace

// One point's worker: a thread of kelp's kind (a large stack) that runs the point's chains in turn.
struct Chains::Point {
  // Guards jobs, stopping and started, which fire and the worker share through a shared_ptr.
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  bool started = false;

  void run_loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        // stopping is checked before the queue, so a stopped worker returns at once even with jobs
        // left.
        cv.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      try {
        // Each job gets a fresh interrupt token, and anything it throws is swallowed so the worker
        // lives on for the next event.
        kelp::rt::TokenScope scope(std::make_shared<kelp::rt::InterruptToken>());
        job();
      } catch (...) {
      }
    }
  }
};

Chains::Chains(Report report) : report_(std::move(report)) {}

// Workers aren't joined: each is told to stop and its waiting jobs are dropped, and since the
// worker's lambda holds the Point's shared_ptr, the Point stays valid until it returns.
Chains::~Chains() {
  std::lock_guard lock(mutex_);
  for (auto& [name, p] : points_) {
    std::lock_guard plock(p->mutex);
    p->stopping = true;
    p->jobs.clear();
    p->cv.notify_all();
  }
}

void Chains::fire(const std::string& point, std::vector<Hook> hooks, Value event) {
  if (hooks.empty()) return;
  std::shared_ptr<Point> p;
  {
    std::lock_guard lock(mutex_);
    auto& slot = points_[point];
    if (!slot) slot = std::make_shared<Point>();
    p = slot;
  }
  Report report = report_;
  // A failing hook is reported and skipped with the event unchanged, and only a map answer becomes
  // the next hook's event, e.g. a hook answering nil passes the event on as it came.
  auto chain = [hooks = std::move(hooks), event, point, report]() mutable {
    for (const Hook& h : hooks) {
      auto r = call_hook(h, event);
      if (auto* why = std::get_if<std::string>(&r)) {
        report("plugin " + h.plugin + "'s :" + point + " hook failed: " + *why);
        continue;
      }
      const Value& next = std::get<Value>(r);
      if (kelp::is_map(next)) event = next;
    }
  };
  std::lock_guard lock(p->mutex);
  // The bound counts waiting jobs only, so at most QUEUE_BOUND wait while one more may be running.
  if (p->jobs.size() >= QUEUE_BOUND) {
    report("the :" + point + " hooks are still busy with " + std::to_string(p->jobs.size()) +
           " earlier events, so this one was skipped");
    return;
  }
  p->jobs.push_back(std::move(chain));
  // The worker starts on a point's first event; if no thread can be made, started is reset and the
  // queue cleared so the next event tries again.
  if (!p->started) {
    p->started = true;
    try {
      kelp::rt::start_worker([p] { p->run_loop(); }, HOOK_STACK);
    } catch (...) {
      p->started = false;
      p->jobs.clear();
      report("the :" + point + " hooks couldn't start: the system refused a new thread");
      return;
    }
  }
  p->cv.notify_one();
}

// --- :before-run ---------------------------------------------------------------------------------------------------

struct BeforeRun::State {
  std::mutex mutex;
  bool running = false;        // a chain is under way (perhaps one that overran)
  std::string current;         // the plugin whose hook is running
};

BeforeRun::BeforeRun() : state_(std::make_shared<State>()) {}

Verdict BeforeRun::ask(std::vector<Hook> hooks, Value event, int64_t budget_ms) {
  Verdict v;
  if (hooks.empty()) return v;
  {
    std::lock_guard lock(state_->mutex);
    // While an earlier chain, even one that overran its budget, is still going, this Run proceeds
    // without hooks.
    if (state_->running) {
      v.lines.push_back("the :before-run hooks are still running from an earlier Run, so this Run went ahead without them");
      return v;
    }
    state_->running = true;
  }
  struct Answer {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    Verdict verdict;
  };
  // Shared with the worker, so it stays valid after ask stops waiting.
  auto answer = std::make_shared<Answer>();
  auto state = state_;
  try {
    kelp::rt::start_worker([hooks = std::move(hooks), event, answer, state]() mutable {
      Verdict out;
      try {
        kelp::rt::TokenScope scope(std::make_shared<kelp::rt::InterruptToken>());
        for (const Hook& h : hooks) {
          {
            std::lock_guard lock(state->mutex);
            state->current = h.plugin;
          }
          auto r = call_hook(h, event);
          if (auto* why = std::get_if<std::string>(&r)) {
            out.lines.push_back("plugin " + h.plugin + "'s :before-run hook failed: " + *why);
            continue;
          }
          const Value& next = std::get<Value>(r);
          if (!kelp::is_map(next)) continue;
          // An :abort must be a non-blank string; a blank one or any other non-nil kind is
          // reported and ignored, and the event stays the one this hook got.
          if (const Value* abort = kelp::get(next, kelp::keyword("abort")); abort && !abort->is_nil()) {
            std::string_view s = abort->is(kelp::Kind::String) ? kelp::str_view(*abort) : std::string_view();
            if (s.find_first_not_of(" \t\r\n") == std::string_view::npos) {
              out.lines.push_back("plugin " + h.plugin + ": :before-run's :abort must be a sentence, so the Run went ahead");
              continue;
            }
            out.go = false;
            out.lines.push_back("plugin " + h.plugin + " stopped the Run: " + std::string(s));
            break;
          }
          event = next;
        }
      } catch (...) {
        out = Verdict{};
        out.lines.push_back("the :before-run hooks failed: " + kelp::rt::current_exception_message());
      }
      {
        std::lock_guard lock(state->mutex);
        state->running = false;
      }
      std::lock_guard lock(answer->mutex);
      answer->verdict = std::move(out);
      answer->done = true;
      answer->cv.notify_all();
    });
  } catch (...) {
    std::lock_guard lock(state_->mutex);
    state_->running = false;
    v.lines.push_back("the :before-run hooks failed: the system refused a new thread");
    return v;
  }
  std::unique_lock lock(answer->mutex);
  if (answer->cv.wait_for(lock, std::chrono::milliseconds(budget_ms), [&] { return answer->done; }))
    return answer->verdict;
  // On timeout the Run goes ahead; the worker keeps running, its verdict is dropped, and running
  // stays set until it ends.
  std::string who;
  {
    std::lock_guard slock(state_->mutex);
    who = state_->current;
  }
  v.lines.push_back("the :before-run hooks took longer than " + std::to_string(budget_ms) + " ms (plugin " + who +
                    "'s was running), so the Run went ahead without them");
  return v;
}

Value refused_ctx() {
  return kelp::make_map({api::effects_key(), kelp::make_set({}), api::refused_key(),
                         kelp::make_string(BEFORE_RUN_REFUSAL)});
}

std::optional<std::pair<int64_t, int64_t>> error_location(std::string_view error_text) {
  // "Location: line 3, col 7" for code from no file, "Location: /p/a.clj:3:7" for a file's; without either (an
  // error at run time), the innermost frame's "  at ns/f (a.clj:3)".
  static const std::regex location(R"(\nLocation: (?:line (\d+)(?:, col (\d+))?|.*?:(\d+)(?::(\d+))?)\s*(?:\n|$))");
  static const std::regex frame(R"(\n  at [^\n]*\(.*?:(\d+)\)\s*(?:\n|$))");
  // The leading newline lets patterns that need one before each line match the first line; only
  // the first 65536 characters are searched.
  const std::string text = "\n" + std::string(error_text.substr(0, 65536));
  std::smatch m;
  if (std::regex_search(text, m, location)) {
    const bool plain = m[1].matched;
    int64_t line = std::stoll(m[plain ? 1 : 3].str());
    const auto& col = m[plain ? 2 : 4];
    return std::make_pair(line, col.matched ? std::stoll(col.str()) : int64_t(0));
  }
  // Otherwise the first frame in the text, such as "  at ns/f (a.clj:3)", gives (3, 0), since
  // frames carry no column.
  if (std::regex_search(text, m, frame)) return std::make_pair(std::stoll(m[1].str()), int64_t(0));
  return std::nullopt;
}

}  // namespace orrery::plugins::hooks
