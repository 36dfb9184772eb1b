/*
 * Serves the Orrery ops of the nREPL server: op_names lists the ops the server options turn on,
 * and handle routes each request. Inspector ops and the frames, debug-mode, fibers and line-counts
 * ops go to one Inspector, a queue served by a single worker thread started on demand, so they run
 * one at a time against its shared view state; each job keeps the session's *1 and *e as they were
 * on submit. Frame evaluation and world save or load each run on a worker of their own, and frame
 * evaluation's token is kept under the inspector's mutex so orrery-frame-interrupt and stop can
 * fire it. Break ops go to the session's SessionBreak, while trace, keep-result and info answer on
 * the calling thread; every reply goes out through answer.
 */
#include "kelp/nrepl/orrery_ops.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/nrepl/names.hpp"
#include "kelp/nrepl/session_break.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"
#include "kelp/rt/core_vars.hpp"
#include "kelp/rt/debugger.hpp"
#include "kelp/rt/fibers_rt.hpp"
#include "kelp/rt/inspect_view.hpp"
#include "kelp/rt/instrument.hpp"
#include "kelp/rt/line_counts.hpp"
#include "kelp/rt/namespace.hpp"
#include "kelp/rt/results_rt.hpp"
#include "kelp/rt/thread.hpp"
#include "kelp/rt/throwable.hpp"
#include "kelp/rt/trace_rt.hpp"
#include "kelp/rt/var.hpp"
#include "kelp/rt/world_rt.hpp"

namespace kelp::nrepl {

namespace {

namespace dbg = rt::debugger;

constexpr const char* STDIN_OPS[] = {"stdin"};
constexpr const char* BREAK_OPS[] = {"orrery-break-check", "orrery-break-continue", "orrery-break-eval",
                                     "orrery-break-step", "orrery-breakpoints"};
// The ops the inspector's worker answers, one at a time.
constexpr const char* WORKER_OPS[] = {
    "inspect-start",       "inspect-in",           "inspect-out",    "inspect-page",
    "inspect-toggle-meta", "inspect-toggle-table", "inspect-def",    "inspect-earlier",
    "inspect-later",       "inspect-local",        "inspect-result", "inspect-trace",
    "orrery-frames",       "orrery-debug-mode",    "orrery-fibers",  "orrery-line-counts"};
// The inspect middleware's ops that never wait for the inspector.
constexpr const char* SIDE_OPS[] = {"orrery-frame-eval", "orrery-frame-interrupt", "orrery-trace",
                                    "orrery-keep-result", "orrery-world"};
constexpr const char* INFO_OPS[] = {"orrery-info"};
// Requests waiting behind the running render; past that an inspector op is refused at once, not queued forever
// behind a value that never ends.
constexpr size_t INSPECT_QUEUE_MAX = 4;
// Sent through Inspector::failed when submit refuses a job, so an inspect- op still gets a view
// whose note is this text.
constexpr std::string_view BUSY = "The inspector is still busy with an earlier request: interrupt it to go on.";

// A linear scan comparing by string content, not by pointer.
template <size_t N>
bool among(const char* const (&names)[N], const std::string& op) {
  return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return op == n; });
}

// Replies to req with the given string-keyed fields and a status ("done", or "done" "error").
void answer(const Request& req, std::vector<Value> kvs, bool error = false) {
  // The id comes first, the session only when the request names one, then the caller's fields, and
  // the status last.
  std::vector<Value> all{make_string("id"), make_string(req.id)};
  if (!req.session.empty()) all.insert(all.end(), {make_string("session"), make_string(req.session)});
  all.insert(all.end(), kvs.begin(), kvs.end());
  all.insert(all.end(), {make_string("status"), error ? statuses({"done", "error"}) : statuses({"done"})});
  req.transport->send(make_map(all));
}

// The shape view_op, local and the frame evaluations return for a failure: a map with an :error
// string.
Value error_map(std::string_view s) { return make_map({keyword("error"), make_string(s)}); }

// What the exception being handled says: a runtime exception's class and message, or the C++ exception's text.
std::string thrown_message() {
  // Rethrows the exception in flight to sort it, so it may be called only inside a catch handler.
  // A std::exception that is not an rt::Thrown gives its what(); runtime throwables and anything
  // else go to the debugger's title, and if that throws too, a fixed text.
  try {
    throw;
  } catch (const std::exception& e) {
    if (!dynamic_cast<const rt::Thrown*>(&e)) return e.what();
  } catch (...) {
  }
  try {
    return dbg::error_title(rt::as_throwable(std::current_exception()));
  } catch (...) {
    return "An unknown error.";
  }
}

// Without a session the value is nil, which the ops below report as "No error yet." or an empty
// view.
Value carried(const SessionPtr& session, const Value& var) { return session ? session->carried(var) : Value(); }

// Empty when m is not a map, the key is missing or its value is not a string.
std::string str_field(const Value& m, const char* key) {
  const Value* v = is_map(m) ? get(m, keyword(key)) : nullptr;
  return v && v->is(Kind::String) ? std::string(str_view(*v)) : std::string();
}

std::string edn(const Value& v) { return print_edn(v); }

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The inspector's worker.

struct OrreryOps::Inspector : std::enable_shared_from_this<Inspector> {
  // One queued request; the token is fresh per job so that interrupt and stop reach just this job.
  struct Job {
    std::string op;
    Request req;
    SessionPtr session;
    rt::TokenPtr token;
    // The session's *1 and *e as the request came: an evaluation answered meanwhile does not change what it shows.
    Value star1, stare;
  };

  // One view for all sessions: its path, page and history persist between jobs and are touched
  // only by the worker, one job at a time.
  rt::inspect::ViewState view;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Job> queue;       // guarded by mutex
  std::optional<Job> running;  // guarded by mutex
  // True from a successful start_worker until the worker finds the queue empty.
  bool worker = false;         // a worker serves the queue; guarded by mutex
  bool stopping = false;       // guarded by mutex
  // Only the latest frame evaluation's token is held; a finished evaluation clears it only if it
  // is still its own.
  rt::TokenPtr frame_eval;     // the running frame evaluation's; guarded by mutex

  // Queues the job; false when the queue is full or the inspector stopped.
  bool submit(Job job) {
    std::lock_guard lock(mutex);
    // The queue counts waiting jobs only, so with the cap of 4 a fifth request is refused while
    // one more may be running.
    if (stopping || queue.size() >= INSPECT_QUEUE_MAX) return false;
    if (job.req.transport) job.req.transport->track(job.token);
    queue.push_back(std::move(job));
    cv.notify_all();
    // The worker is started while mutex is held, so its first lock waits until this returns; if
    // start_worker throws, the job just pushed is taken back out and refused, and worker stays
    // false.
    if (worker) return true;
    try {
      rt::start_worker([self = shared_from_this()] { self->work(); });
      worker = true;
    } catch (...) {
      queue.pop_back();
      return false;
    }
    return true;
  }

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex);
        // running is cleared under the lock before anything else, so interrupt and stop never fire
        // a finished job's token.
        running.reset();
        if (queue.empty()) {
          // Cleared under the same lock that saw the queue empty: a submit that comes later sees
          // false and starts a new worker, one that came earlier left a job this loop takes.
          worker = false;  // the next submit starts a worker again
          return;
        }
        job = std::move(queue.front());
        queue.pop_front();
        // A job taken after stop still runs, but with its token already fired.
        if (stopping) job.token->fire();
        // running holds a copy so that interrupt and stop can reach the token while the job runs
        // outside the lock.
        running = job;
      }
      // The job runs without the mutex, so submit, interrupt and stop are not blocked by a slow
      // render.
      rt::TokenScope scope(job.token);
      try {
        run(job);
      } catch (...) {
        // Any exception turns into a failed reply and the loop goes on to the next job.
        failed(job.op, job.req, thrown_message());
      }
    }
  }

  // Only the running job is fired, and only when it belongs to that session; its queued jobs still
  // run.
  void interrupt(const std::string& session_id) {
    std::lock_guard lock(mutex);
    if (running && running->req.session == session_id) running->token->fire();
  }

  // After this submit refuses every job, and the running, queued and frame-evaluation tokens are
  // all fired.
  void stop() {
    std::lock_guard lock(mutex);
    stopping = true;
    if (running) running->token->fire();
    for (Job& j : queue) j.token->fire();
    if (frame_eval) frame_eval->fire();
  }

  // A reply for a failed op: an inspector op's with an empty view holding the message, so that the client never
  // waits on nothing; the others' with "error".
  static void failed(const std::string& op, const Request& req, const std::string& message) {
    if (op.starts_with("inspect-")) {
      Value view = make_map({keyword("path"), make_string(""), keyword("info"), make_string(""), keyword("header"),
                             make_string(""), keyword("note"), make_string(message)});
      answer(req, {make_string("view"), make_string(edn(view))}, true);
    } else {
      answer(req, {make_string("error"), make_string(message)}, true);
    }
  }

  // rows and cols default to 20 and 80; a non-empty "label" in the request overrides the label
  // passed in.
  Value start(const Request& req, const Value& value, std::string label) {
    const std::string given = req.str("label");
    return rt::inspect::run_op(
        view, keyword("start"),
        make_map({keyword("value"), value, keyword("rows"), Value::integer(number_field(req, "rows").value_or(20)),
                  keyword("cols"), Value::integer(number_field(req, "cols").value_or(80)), keyword("label"),
                  make_string(given.empty() ? label : given)}));
  }

  Value num_args(const Request& req, const char* field, const char* key) {
    return make_map({keyword(key), Value::integer(number_field(req, field).value_or(0))});
  }

  // A paused break's locals come first; only when nothing is paused (the not-paused sentinel) does
  // it fall back to the *e taken with the job. An empty error-id is passed as nullopt to the stale
  // check.
  Value local(const Request& req, const SessionPtr& session, const Value& error) {
    const std::string id = req.str("error-id");
    const std::string name = req.str("local");
    const int64_t frame = number_field(req, "frame").value_or(0);
    Value v = keyword("orrery.debugger", "not-paused");
    if (session && session->debugging()) v = session->debugging()->brk()->paused_local(id, frame, name);
    if (v == keyword("orrery.debugger", "not-paused")) {
      if (error.is_nil()) return error_map("No error yet.");
      if (dbg::is_stale(error, id.empty() ? std::nullopt : std::optional<std::string>(id)))
        return error_map(dbg::STALE);
      v = dbg::error_local(error, frame, name);
    }
    if (v == keyword("orrery.debugger", "missing")) return error_map("That local is gone.");
    return start(req, v, name);
  }

  Value view_op(const Job& job) {
    const std::string& op = job.op;
    const Request& req = job.req;
    // inspect-start shows the *1 taken on submit, not the session's current one.
    if (op == "inspect-start") return start(req, job.star1, "*1");
    if (op == "inspect-in") return rt::inspect::run_op(view, keyword("in"), num_args(req, "idx", "idx"));
    if (op == "inspect-out") return rt::inspect::run_op(view, keyword("out"), empty_map());
    if (op == "inspect-page") return rt::inspect::run_op(view, keyword("page"), num_args(req, "delta", "delta"));
    if (op == "inspect-toggle-meta")
      return rt::inspect::run_op(view, keyword("meta"), num_args(req, "cursor", "cursor"));
    if (op == "inspect-toggle-table") return rt::inspect::run_op(view, keyword("table"), empty_map());
    if (op == "inspect-earlier") return rt::inspect::run_op(view, keyword("earlier"), empty_map());
    if (op == "inspect-later") return rt::inspect::run_op(view, keyword("later"), empty_map());
    if (op == "inspect-def") {
      std::string ns = req.str("ns");
      // An empty or unknown namespace falls back to "user".
      if (ns.empty() || !rt::find_ns(ns)) ns = "user";
      return rt::inspect::run_op(
          view, keyword("def"),
          make_map({keyword("target-ns"), make_string(ns), keyword("name"), make_string(req.str("name"))}));
    }
    if (op == "inspect-local") return local(req, job.session, job.stare);
    if (op == "inspect-result") {
      // A missing result-id becomes -1 and an empty result-epoch the current epoch.
      const std::string epoch = req.str("result-epoch");
      const Value v =
          rt::results::value(number_field(req, "result-id").value_or(-1), epoch.empty() ? rt::results::epoch() : epoch);
      if (v == keyword("orrery.results-rt", "gone")) return error_map(rt::results::GONE);
      return start(req, v, "*1");
    }
    // inspect-trace
    std::string part = req.str("part");
    // part defaults to "ret"; any part other than "args" gets the label "ret".
    if (part.empty()) part = "ret";
    const Value v = rt::trace::value(number_field(req, "trace-id").value_or(-1), part);
    if (v == keyword("orrery.trace-rt", "gone")) return error_map("That call is gone.");
    if (v == keyword("orrery.trace-rt", "lazy"))
      return error_map("That value was a lazy seq nothing had realized, so it wasn't kept.");
    return start(req, v, part == "args" ? "args" : "ret");
  }

  void run(const Job& job) {
    const std::string& op = job.op;
    const Request& req = job.req;
    if (op.starts_with("inspect-")) {
      return answer(req, {make_string("view"), make_string(edn(view_op(job)))});
    }
    if (op == "orrery-frames") {
      const Value& error = job.stare;
      // Each frame's file is mapped through openable_file, keeping the file text as it came when
      // no path opens.
      Value data = error.is_nil() ? make_map({keyword("note"), make_string("No error yet.")})
                                  : dbg::frames_data(error, {dbg::runtime_frames(error), [](const std::string& f) {
                                                               return openable_file(f).value_or(f);
                                                             }});
      return answer(req, {make_string("data"), make_string(edn(data))});
    }
    if (op == "orrery-debug-mode") {
      // Read and set under the instrumentation lock: two toggles at once flip it twice.
      std::lock_guard lock(rt::instrument_lock());
      // A toggle: DEBUG becomes NONE and any other mode becomes DEBUG, so from NONE the reply is
      // on "true".
      const bool on = rt::instrument_mode() != rt::InstrumentMode::DEBUG;
      rt::set_instrument_mode(on ? rt::InstrumentMode::DEBUG : rt::InstrumentMode::NONE);
      return answer(req, {make_string("on"), make_string(on ? "true" : "false")});
    }
    if (op == "orrery-fibers") {
      // A missing fiber number is sent as -1.
      Value args = make_map({keyword("id"), Value::integer(number_field(req, "fiber").value_or(-1))});
      return answer(req, {make_string("data"), make_string(edn(rt::fibers_rt::op(keyword(req.str("action")), args)))});
    }
    // orrery-line-counts
    const std::string action = req.str("action");
    // An unknown action yields an error map as data, answered with status "done" only.
    Value data = action == "toggle"  ? rt::line_counts::toggle()
                 : action == "fetch" ? rt::line_counts::fetch(req.str("path"))
                 : action == "clear" ? rt::line_counts::clear()
                                     : error_map("orrery-line-counts: no action " + pr_str(make_string(action)));
    answer(req, {make_string("data"), make_string(edn(data))});
  }
};

// ---------------------------------------------------------------------------------------------------------------

OrreryOps::OrreryOps(ServerOptions opts) : opts_(opts), inspector_(std::make_shared<Inspector>()) {
  // What is loaded now is the runtime and its tooling: Save World leaves those namespaces out.
  if (opts_.orrery_inspect) rt::world_rt::note_baseline();
}

// Stopping fires every token the inspector holds, so jobs and frame evaluations still running are
// interrupted.
OrreryOps::~OrreryOps() { stop(); }

// The stdin and break ops are offered only with sessions on; the inspector's worker ops and side
// ops come as one group.
std::vector<std::string> OrreryOps::op_names(const ServerOptions& opts) {
  std::vector<std::string> out;
  auto add = [&](const auto& names) { out.insert(out.end(), std::begin(names), std::end(names)); };
  if (opts.sessions && opts.orrery_stdin) add(STDIN_OPS);
  if (opts.sessions && opts.orrery_break) add(BREAK_OPS);
  if (opts.orrery_inspect) {
    add(WORKER_OPS);
    add(SIDE_OPS);
  }
  if (opts.orrery_info) add(INFO_OPS);
  return out;
}

// True when the op was answered here or queued, false when it is not one of these ops or its
// option is off. The info and break ops are checked before the orrery_inspect gate, so they work
// without it.
bool OrreryOps::handle(const std::string& op, const Request& req, const SessionPtr& session) {
  if (opts_.orrery_info && op == "orrery-info") {
    info(req);
    return true;
  }
  if (opts_.sessions && opts_.orrery_break && among(BREAK_OPS, op)) {
    break_op(op, req, session);
    return true;
  }
  if (!opts_.orrery_inspect) return false;
  if (among(WORKER_OPS, op)) {
    const rt::CoreVars& cv = rt::core_vars();
    // *1 and *e are taken now on the caller's thread, before the job waits in the queue.
    Inspector::Job job{op,
                       req,
                       session,
                       std::make_shared<rt::InterruptToken>(),
                       carried(session, cv.star1),
                       carried(session, cv.stare)};
    // A refused job still gets a reply, built by failed with the busy text.
    if (!inspector_->submit(std::move(job))) Inspector::failed(op, req, std::string(BUSY));
    return true;
  }
  if (op == "orrery-frame-eval") {
    frame_eval(req, session);
    return true;
  }
  if (op == "orrery-frame-interrupt") {
    // The token is copied under the lock and fired outside it; the reply is a bare "done" whether
    // or not an evaluation was running.
    rt::TokenPtr token;
    {
      std::lock_guard lock(inspector_->mutex);
      token = inspector_->frame_eval;
    }
    if (token) token->fire();
    answer(req, {});
    return true;
  }
  if (op == "orrery-trace") {
    // A missing since becomes -1; any exception is answered with the error status.
    try {
      Value args = make_map({keyword("sym"), make_string(req.str("sym")), keyword("ns"), make_string(req.str("ns")),
                             keyword("since"), Value::integer(number_field(req, "since").value_or(-1))});
      answer(req, {make_string("data"), make_string(edn(rt::trace::op(req.str("action"), args)))});
    } catch (...) {
      answer(req, {make_string("error"), make_string(thrown_message())}, true);
    }
    return true;
  }
  if (op == "orrery-world") {
    // A big world takes a while: it is written or read on a worker of its own.
    auto body = [req] {
      Value args = make_map({keyword("path"), make_string(req.str("path"))});
      answer(req, {make_string("data"), make_string(edn(rt::world_rt::op(keyword(req.str("action")), args)))});
    };
    try {
      rt::start_worker(body);
    } catch (...) {
      // When no thread starts, the op is answered at once with an error status.
      answer(req, {make_string("error"), make_string("No thread could be started for this.")}, true);
    }
    return true;
  }
  if (op == "orrery-keep-result") {
    const rt::CoreVars& cv = rt::core_vars();
    // what "error" keeps the session's *e, anything else its *1; without a session nil is kept.
    Value kept = rt::results::keep(carried(session, req.str("what") == "error" ? cv.stare : cv.star1));
    answer(req, {make_string("data"), make_string(edn(kept))});
    return true;
  }
  return false;
}

void OrreryOps::frame_eval(const Request& req, const SessionPtr& session) {
  // A newer frame evaluation replaces the stored token, so orrery-frame-interrupt then fires only
  // the newest one.
  auto token = std::make_shared<rt::InterruptToken>();
  {
    std::lock_guard lock(inspector_->mutex);
    inspector_->frame_eval = token;
  }
  if (req.transport) req.transport->track(token);
  // *e is taken here, before the worker starts, so a later error does not change which exception
  // the frame belongs to.
  const Value error = carried(session, rt::core_vars().stare);
  std::shared_ptr<Inspector> inspector = inspector_;
  // The person's form may be slow: it runs on a worker of its own, with the large stack evaluations get.
  auto body = [inspector, token, error, req] {
    Value result;
    try {
      rt::TokenScope scope(token);
      const std::string id = req.str("error-id");
      const std::optional<int64_t> frame = number_field(req, "frame");
      if (error.is_nil()) {
        result = error_map("No error yet.");
      } else if (dbg::is_stale(error, id.empty() ? std::nullopt : std::optional<std::string>(id))) {
        result = error_map(dbg::STALE);
      } else if (!frame || !req.has("code")) {
        result = error_map("Give a frame number and the code to evaluate.");
      } else {
        std::optional<Value> frames = dbg::runtime_frames(error);
        result = dbg::eval_in_frame(frames ? *frames : Value(), *frame, req.str("code"));
      }
    } catch (...) {
      result = error_map(thrown_message());
    }
    {
      std::lock_guard lock(inspector->mutex);
      // Cleared only if still this evaluation's token, so a later evaluation's token stays
      // fireable.
      if (inspector->frame_eval == token) inspector->frame_eval = nullptr;
    }
    // "frame-out", not "out": a client streams every "out" it sees to the console.
    if (const std::string e = str_field(result, "error"); get(result, keyword("error")))
      answer(req, {make_string("error"), make_string(e)});
    else
      answer(req, {make_string("frame-out"), make_string(str_field(result, "out")), make_string("text"),
                   make_string(str_field(result, "text"))});
  };
  try {
    rt::start_worker(body);
  } catch (...) {
    answer(req, {make_string("error"), make_string("No thread could be started for this.")}, true);
  }
}

void OrreryOps::break_op(const std::string& op, const Request& req, const SessionPtr& session) {
  // Null when there is no session or the session has no break.
  const std::shared_ptr<SessionBreak> b = session ? session->debugging() : nullptr;
  if (op == "orrery-break-check") return answer(req, {make_string("available"), make_string("true")});
  if (op == "orrery-breakpoints") {
    // Macro heads need no session: strings are taken as they are and symbols as printed, other
    // items ignored; a bad or empty heads text ends in the error reply.
    if (req.has("heads")) {
      try {
        std::vector<std::string> syms;
        Value heads = read_edn(req.str("heads")).value();
        if (heads.is_obj())
          heads.obj()->each([&](const Value& x) {
            if (x.is(Kind::String))
              syms.emplace_back(str_view(x));
            else if (is_symbol(x))
              syms.push_back(pr_str(x));
            return true;
          });
        return answer(req, {make_string("heads"), make_string(edn(dbg::macro_heads(req.str("ns"), syms)))});
      } catch (...) {
        return answer(req, {make_string("error"), make_string(thrown_message())});
      }
    }
    if (!b) return answer(req, {make_string("error"), make_string("No such session.")});
    // on "true" arms, any other value disarms.
    Value result = req.str("on") == "true" ? b->arm() : b->disarm();
    if (const Value* e = get(result, keyword("error")))
      return answer(req,
                    {make_string("error"), make_string(e->is(Kind::String) ? std::string(str_view(*e)) : pr_str(*e))});
    const Value* on = get(result, keyword("on?"));
    const Value* turned = get(result, keyword("debug-turned-on?"));
    return answer(req, {make_string("on"), make_string(on && on->truthy() ? "true" : "false"),
                        make_string("debug-turned-on"), make_string(turned && turned->truthy() ? "true" : "false")});
  }
  if (op == "orrery-break-eval") {
    const std::optional<int64_t> frame = number_field(req, "frame");
    if (!b) return answer(req, {make_string("error"), make_string(dbg::NOT_PAUSED)});
    // Answered from the paused thread, which evaluates with its own locals and bindings.
    return b->brk()->eval(frame.value_or(0), req.str("code"), [req](const Value& result) {
      if (get(result, keyword("error")))
        answer(req, {make_string("error"), make_string(str_field(result, "error"))});
      else
        answer(req, {make_string("frame-out"), make_string(str_field(result, "out")), make_string("text"),
                     make_string(str_field(result, "text"))});
    });
  }
  if (op == "orrery-break-continue") {
    bool continued = false;
    if (b) {
      // Stepping is turned off before the pause is released; without a break, continued stays
      // false.
      b->brk()->stop_stepping();
      continued = b->brk()->continue_pause();
    }
    return answer(req, {make_string("continued"), make_string(continued ? "true" : "false")});
  }
  // orrery-break-step
  const std::string mode = req.str("mode");
  // "over" and "out" pick those modes, and any other value, an empty one included, plain Step.
  const dbg::StepMode m = mode == "over"  ? dbg::StepMode::Over
                          : mode == "out" ? dbg::StepMode::Out
                                          : dbg::StepMode::Step;
  // False without a break, step is then never called.
  const bool stepped = b && b->brk()->step(m);
  answer(req, {make_string("stepped"), make_string(stepped ? "true" : "false")});
}

// An empty or unknown namespace falls back to "user", created when missing; a name that is no var
// gets a reply holding only the status.
void OrreryOps::info(const Request& req) {
  std::string ns_name = req.str("ns");
  rt::Namespace* ns = ns_name.empty() ? nullptr : rt::find_ns(ns_name);
  if (!ns) ns = rt::create_ns("user");
  const std::string sym = req.str("sym");
  Value var = find_var(sym, *ns);
  if (var.is_nil()) return answer(req, {});
  const rt::Var& v = rt::as_var(var);
  const Value meta = v.meta();
  auto field = [&](const char* key) -> const Value* {
    const Value* x = is_map(meta) ? get(meta, keyword(key)) : nullptr;
    return x && !x->is_nil() ? x : nullptr;
  };
  std::vector<Value> kvs{make_string("name"), make_string(v.sym().as<Symbol>().name())};
  if (v.ns()) kvs.insert(kvs.end(), {make_string("ns"), make_string(v.ns()->name_str())});
  // doc is sent only when it is a string, and as the value itself.
  if (const Value* doc = field("doc"); doc && doc->is(Kind::String)) kvs.insert(kvs.end(), {make_string("doc"), *doc});
  if (const Value* arglists = field("arglists"))
    kvs.insert(kvs.end(), {make_string("arglists-str"), make_string(pr_str(*arglists))});
  // file is sent only when openable_file finds a path, and line only together with it.
  if (const Value* file = field("file"); file && file->is(Kind::String))
    if (std::optional<std::string> path = openable_file(str_view(*file))) {
      kvs.insert(kvs.end(), {make_string("file"), make_string(*path)});
      if (const Value* line = field("line"); line && line->is_int())
        kvs.insert(kvs.end(), {make_string("line"), *line});
    }
  answer(req, kvs);
}

void OrreryOps::interrupt(const std::string& session_id) { inspector_->interrupt(session_id); }

void OrreryOps::stop() { inspector_->stop(); }

}  // namespace kelp::nrepl
