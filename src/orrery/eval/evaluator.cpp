/*
 * Keeps two tables of evaluator factories, one keyed by runtime and one by dialect id, filled by
 * register_factory and register_launched and read by make and make_launched under one mutex. Help
 * requests run one at a time on a HelpWorker's own thread. ask_help queues a job and waits up to
 * HELP_GRACE; an Exchange then settles, exactly once, whether the asker returns the answer or
 * on_later receives it. Also finds a buffer's ns form name and a tab entry's file and line, and
 * answers completion candidates offline with the text module.
 */
#include "orrery/eval/evaluator.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "kelp/data/map.hpp"
#include "kelp/data/seq.hpp"
#include "kelp/read/reader.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/rt/throwable.hpp"
#include "orrery/app/failure.hpp"
#include "orrery/text/syntax_defs.hpp"

namespace orrery::eval::evaluator {

namespace {

// The factories, filled by the modules that make evaluators, possibly from static initialisers: a function-local
// static, so that registering works before main whatever the order of initialisation.
struct Factories {
  std::mutex factories_mutex;
  std::map<eval::dialect::Runtime, Factory> by_runtime;       // guarded by factories_mutex
  // The transparent comparator lets launched_factory look up a string_view id without building a
  // std::string.
  std::map<std::string, Factory, std::less<>> launched;  // by dialect id; guarded by factories_mutex
};

Factories& factories() {
  // Never destroyed: a factory may be looked up from a thread still running while the process ends.
  static auto* table = new Factories;
  return *table;
}

Factory runtime_factory(eval::dialect::Runtime runtime) {
  auto& table = factories();
  std::lock_guard lock(table.factories_mutex);
  auto found = table.by_runtime.find(runtime);
  // An empty Factory means nothing is registered; make and make_launched test for it and throw
  // with the runtime's name or the dialect id.
  return found == table.by_runtime.end() ? Factory{} : found->second;
}

Factory launched_factory(std::string_view dialect_id) {
  auto& table = factories();
  std::lock_guard lock(table.factories_mutex);
  auto found = table.launched.find(dialect_id);
  return found == table.launched.end() ? Factory{} : found->second;
}

std::string_view dialect_id(const eval::dialect::Selection& selection) {
  return selection.profile ? std::string_view(selection.profile->id) : std::string_view();
}

// Each thread's own bound, set only by HelpTimeoutScope; nullopt makes help_timeout answer its
// default.
thread_local std::optional<std::chrono::milliseconds> bound_help_timeout;

const kelp::Value& help_error_key() {
  static const kelp::Value key = kelp::keyword("orrery.evaluator", "error");
  return key;
}


kelp::Value help_failure(std::string_view message) {
  // A map holding the message under :orrery.evaluator/error, which help_error reads back.
  return kelp::make_map({help_error_key(), kelp::make_string(message)});
}

// What one ask_help shares between the asking thread and the worker. Whoever moves `state` out of Pending first
// decides who receives the answer: the worker (answered in time: the asker returns it now) or the asker (gave up
// waiting: the worker hands the answer to on_later).
struct Exchange {
  enum class State { Pending, Answered, Later };
  std::mutex exchange_mutex;
  std::condition_variable answered;
  State state = State::Pending;  // guarded by exchange_mutex
  kelp::Value r;                 // guarded by exchange_mutex; set with the move to Answered
  std::function<void(const kelp::Value&)> on_later;

  // Called by the worker once with the answer.
  void deliver(kelp::Value answer) {
    {
      std::lock_guard lock(exchange_mutex);
      // Whoever moves state out of Pending first wins; when the asker has already moved it to
      // Later, the answer goes to on_later, called after the lock is released.
      if (state == State::Pending) {
        state = State::Answered;
        r = std::move(answer);
        answered.notify_all();
        return;
      }
    }
    if (on_later) on_later(answer);
  }

  // Called by the asker: the answer when it came within grace, else nothing (and on_later will get it).
  std::optional<kelp::Value> await(std::chrono::milliseconds grace) {
    std::unique_lock lock(exchange_mutex);
    // The state is checked under the lock after the wait, so an answer delivered just as the grace
    // ends is still returned, and on_later is not called.
    answered.wait_for(lock, grace, [&] { return state != State::Pending; });
    if (state == State::Answered) return std::move(r);
    state = State::Later;
    return std::nullopt;
  }
};

}  // namespace

std::optional<std::string> ns_form_name(std::string_view text) {
  try {
    kelp::read::Reader reader(text);
    while (std::optional<kelp::Value> form = reader.next()) {
      // Takes the first list whose head is ns or clojure.core/ns and which has a second element.
      // For "(def x 1) (ns foo.bar (:require y))" the def is skipped and "foo.bar" is answered;
      // only the symbol's name part is kept. A reader throw answers nullopt.
      if (!form->is(kelp::Kind::List) || kelp::count(*form) < 2) continue;
      kelp::Value head = kelp::first(*form);
      if (!kelp::is_symbol(head)) continue;
      const auto& sym = head.as<kelp::Symbol>();
      if (sym.name() != "ns" || !(sym.ns().empty() || sym.ns() == "clojure.core")) continue;
      kelp::Value name = kelp::first(kelp::next(*form));
      if (!kelp::is_symbol(name)) return std::nullopt;
      return std::string(name.as<kelp::Symbol>().name());
    }
  } catch (...) {
  }
  return std::nullopt;
}

namespace {
bool is_tab_entry(const EvalOptions& opts) {
  // A missing owner counts as OWNER_REPL, so it is never a tab entry.
  return !opts.run && !opts.quiet && opts.ns_source && opts.owner.value_or(OWNER_REPL) != OWNER_REPL;
}
}  // namespace

std::optional<std::string> entry_ns(const EvalOptions& opts) {
  if (!is_tab_entry(opts)) return std::nullopt;
  return ns_form_name(*opts.ns_source);
}

std::optional<EntryPlace> entry_place(const EvalOptions& opts) {
  std::error_code ec;
  // A place needs a tab entry, a path naming a regular file and a positive line; when canonical
  // fails, the path is kept as it was given.
  if (!is_tab_entry(opts) || !opts.path || !opts.line || *opts.line <= 0 ||
      !std::filesystem::is_regular_file(*opts.path, ec))
    return std::nullopt;
  std::filesystem::path file = std::filesystem::canonical(*opts.path, ec);
  return EntryPlace{ec ? *opts.path : file.string(), *opts.line};
}

std::string not_loaded_notice(std::string_view ns) {
  return "; " + std::string(ns) + " isn't loaded yet. Run the file first.";
}

eval::Result not_loaded_result(std::string_view ns, std::string prompt_ns) {
  eval::Result r;
  r.status = eval::Status::Notice;
  r.text = not_loaded_notice(ns);
  r.ns = std::move(prompt_ns);
  return r;
}

EvaluatorPtr make(const eval::dialect::Selection& selection) {
  // Launched evaluators are looked up by the selection's dialect id, not by its runtime.
  if (selection.runtime == eval::dialect::Runtime::Launch) return make_launched(selection);
  auto factory = runtime_factory(selection.runtime);
  if (!factory) {
    throw std::runtime_error("No evaluator is available for the " + eval::dialect::runtime_name(selection.runtime) +
                             " runtime.");
  }
  return factory(selection);
}

EvaluatorPtr make_launched(const eval::dialect::Selection& selection) {
  auto id = dialect_id(selection);
  auto factory = launched_factory(id);
  if (!factory) throw std::runtime_error("No launched evaluator for dialect " + std::string(id));
  return factory(selection);
}

void register_factory(eval::dialect::Runtime runtime, Factory f) {
  auto& table = factories();
  std::lock_guard lock(table.factories_mutex);
  table.by_runtime[runtime] = std::move(f);
}

void register_launched(std::string dialect_id, Factory f) {
  auto& table = factories();
  std::lock_guard lock(table.factories_mutex);
  table.launched[std::move(dialect_id)] = std::move(f);
}

std::chrono::milliseconds help_timeout(std::chrono::milliseconds default_timeout) {
  return bound_help_timeout.value_or(default_timeout);
}

// The previous bound is saved, so nested scopes on one thread restore the outer one when they end.
HelpTimeoutScope::HelpTimeoutScope(std::chrono::milliseconds timeout) : saved_(bound_help_timeout) {
  bound_help_timeout = timeout;
}

HelpTimeoutScope::~HelpTimeoutScope() { bound_help_timeout = saved_; }

bool is_server_help(const EvaluatorPtr& ev) { return capability<ServerHelp>(ev) != nullptr; }

struct HelpWorker::Impl {
  struct Job {
    std::function<void()> run;
    std::function<void()> on_drop;
  };

  std::mutex jobs_mutex;
  std::condition_variable jobs_changed;
  std::deque<Job> jobs;   // guarded by jobs_mutex
  bool closing = false;   // guarded by jobs_mutex
  std::thread thread;

  // The next job, or nothing once closing.
  std::optional<Job> next() {
    std::unique_lock lock(jobs_mutex);
    // Closing ends the loop even with jobs still queued; close hands those back so that their
    // on_drop can run instead.
    jobs_changed.wait(lock, [&] { return closing || !jobs.empty(); });
    if (closing) return std::nullopt;
    Job job = std::move(jobs.front());
    jobs.pop_front();
    return job;
  }

  void loop() {
    while (auto job = next()) run_contained(job->run);
  }

  // No throw may end the worker thread (nor the process).
  static void run_contained(const std::function<void()>& f) {
    // Skips an empty function, such as the null on_drop passed by the one-argument submit.
    if (!f) return;
    try {
      f();
    } catch (...) {
    }
  }

  std::deque<Job> close() {
    std::lock_guard lock(jobs_mutex);
    closing = true;
    jobs_changed.notify_all();
    return std::exchange(jobs, {});
  }
};

HelpWorker::HelpWorker() : impl_(std::make_unique<Impl>()) {
  // The raw Impl pointer stays valid, because the destructor joins this thread before impl_ is
  // destroyed.
  impl_->thread = std::thread([impl = impl_.get()] { impl->loop(); });
}

HelpWorker::~HelpWorker() {
  auto dropped = impl_->close();
  // The join lets a job already running finish before the dropped jobs' on_drop callbacks run,
  // each on this thread.
  impl_->thread.join();
  // A dropped request still answers, so that nobody waits for it forever.
  for (auto& job : dropped) Impl::run_contained(job.on_drop);
}

void HelpWorker::submit(std::function<void()> job) { submit(std::move(job), nullptr); }

void HelpWorker::submit(std::function<void()> job, std::function<void()> on_drop) {
  {
    std::lock_guard lock(impl_->jobs_mutex);
    if (!impl_->closing) {
      impl_->jobs.push_back({std::move(job), std::move(on_drop)});
      impl_->jobs_changed.notify_one();
      return;
    }
  }
  // Once closing, the job never runs; its on_drop runs right away on the caller's thread.
  Impl::run_contained(on_drop);
}

HelpAnswer ask_help(HelpWorker& worker, std::function<kelp::Value()> f,
                    std::function<void(const kelp::Value&)> on_later) {
  auto exchange = std::make_shared<Exchange>();
  exchange->on_later = std::move(on_later);
  auto answer = [f = std::move(f)] {
    // The scope is bound on the worker thread, so any help_timeout call made during f sees
    // ASYNC_HELP_TIMEOUT.
    HelpTimeoutScope timeout(ASYNC_HELP_TIMEOUT);
    try {
      return f();
    } catch (...) {
      // A throw from f becomes an error map, so deliver always receives a value.
      return help_failure(app::failure_message(std::current_exception()));
    }
  };
  // The job either runs and delivers f's answer or is dropped and delivers HELP_DROPPED; the
  // Exchange decides whether the asker or on_later receives it.
  worker.submit([exchange, answer = std::move(answer)] { exchange->deliver(answer()); },
                [exchange] { exchange->deliver(help_failure(HELP_DROPPED)); });
  if (auto r = exchange->await(HELP_GRACE)) return {true, std::move(*r)};
  // Past the grace the asker answers {false, {}}, and on_later receives the answer once the worker
  // has it.
  return {false, {}};
}

std::optional<std::string> help_error(const kelp::Value& answer) {
  if (!kelp::is_map(answer)) return std::nullopt;
  const auto* message = kelp::get(answer, help_error_key());
  // Only a map holding a string under the error key counts as a failure; other answers, maps
  // included, answer nullopt.
  if (!message || !message->is(kelp::Kind::String)) return std::nullopt;
  return std::string(kelp::str_view(*message));
}

kelp::Value offline_candidates(const CompleteRequest& req, std::string user_ns) {
  try {
    text::CompletionQuery query;
    query.prefix = kelp::to_u32(req.prefix);
    // The text and position go into the query only when there is text; the extra context is a
    // fixed copy answered each time it is asked for.
    if (!req.text.empty()) {
      query.text = kelp::to_u32(req.text);
      query.pos = req.pos;
    }
    if (req.extra_context.is(kelp::Kind::String)) {
      std::u32string extra = kelp::to_u32(kelp::str_view(req.extra_context));
      query.extra_context = [extra] { return std::optional<std::u32string>(extra); };
    }
    query.ns = std::move(user_ns);
    return text::candidates_value(text::get_autocomplete_candidates(query));
  } catch (...) {
    // Any failure answers an empty vector, so completion shows no candidates instead of throwing.
    return kelp::empty_vector();
  }
}

}  // namespace orrery::eval::evaluator
