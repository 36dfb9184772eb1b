/*
 * Runs a person's code against the nREPL server of a ClojureDart app that is already running, on a
 * worker per evaluation. eval wraps the options in a Running record and hands work to
 * begin_evaluation. work then connects through the Link, wakes a fresh session with a probe, and
 * runs either a load-file or an eval before finish reports the end. mutex_ guards running_, each
 * Running's stop flag, session_ns_ and prompt_ns_. fresh_ is shared with the Link's connection
 * callback so that every new connection re-arms the probe.
 */
#include "orrery/nrepl/cljd_attach.hpp"

#include <thread>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "orrery/nrepl/cljd.hpp"
#include "orrery/nrepl/ops.hpp"
#include "orrery/nrepl/attach_common.hpp"

namespace orrery::nrepl {

namespace fs = std::filesystem;
using kelp::Value;

// One evaluation's record: work, interrupt and stop all reach the same object through a shared
// pointer, so the flag set by interrupt is the one work polls.
struct CljdAttach::Running {
  eval::evaluator::EvalOptions opts;
  bool stop_requested = false;  // guarded by CljdAttach::mutex_
};

namespace {

Value kw(std::string_view k) { return kelp::keyword(k); }
Value str(std::string_view s) { return kelp::make_string(s); }


}  // namespace

CljdAttach::CljdAttach(eval::dialect::Selection selection, Timings timings)
    : selection_(std::move(selection)), link_(std::make_unique<Link>(timings)), prompt_ns_(cljd::DEFAULT_NS) {
  // The callback captures the shared flag itself and not this, so it never touches the evaluator;
  // only a connect sets it, and a disconnect leaves it as it was.
  link_->on_connection([fresh = fresh_](bool connected) {
    if (connected) fresh->store(true);
  });
}

// Detaching here closes the socket, which ends any request a worker is still blocked in.
CljdAttach::~CljdAttach() { link_->detach(); }

ConnectPolicy CljdAttach::policy() const {
  ConnectMessages m;
  m.no_project = std::string(cljd::NO_PROJECT);
  m.not_running = [](const fs::path&) { return std::string(cljd::NOT_RUNNING); };
  m.bad_port_file = std::string(cljd::BAD_PORT_FILE);
  m.refused = [](const std::string& w) { return cljd::refused(w); };
  m.not_server = [](const std::string& w) { return cljd::not_server(w); };
  m.connecting = [](const std::string& w) { return cljd::connecting(w); };
  return port_file_policy(selection_, std::move(m));  // NREPL.lock, only ever read
}

// Polled by connect, wake and evaluate between blocking steps; taking the mutex pairs with
// interrupt and stop, which set the flag under it.
bool CljdAttach::stop_requested(const RunningPtr& r) {
  std::lock_guard lock(mutex_);
  return r->stop_requested;
}

std::optional<std::string> CljdAttach::eval(std::string code, eval::evaluator::EvalOptions opts) {
  auto r = std::make_shared<Running>();
  r->opts = std::move(opts);
  // shared_from_this keeps the evaluator alive for as long as the task runs, so the object must be
  // owned by a shared_ptr, as make_cljd_attach does.
  return begin_evaluation(mutex_, running_, r, history_, code, [self = shared_from_this(), r, code] { self->work(r, code); });
}

// Each early exit and the normal end go through finish exactly once, so running_ is cleared and
// report_end is called even after a throw.
void CljdAttach::work(const RunningPtr& r, const std::string& code) {
  auto out = [r](std::string_view text) { say(r->opts, text); };
  eval::Result result;
  try {
    if (r->opts.on_status_change) call_safely([&] { r->opts.on_status_change(eval::RunStatus::Running); });
    // The app's error messages and its watcher go by the file's path: an unsaved buffer is never sent.
    if (r->opts.run && (!r->opts.path || r->opts.path->empty())) {
      result.status = eval::Status::Error;
      result.error_text = std::string(cljd::SAVE_FIRST);
      return finish(r, result);
    }
    // connect returns a result only when the attempt ended without a usable link (stopped, refused
    // and so on); nothing means the link is live.
    if (auto ended = link_->connect(policy(), [this, r] { return stop_requested(r); }, out)) return finish(r, *ended);
    if (auto ended = wake(r)) return finish(r, *ended);
    result = evaluate(r, code);
  } catch (const std::exception& e) {
    result = thrown_result(e);
  }
  finish(r, result);
}

// A fresh session's first requests are Orrery's own probe, never the person's code: the first eval after a hot
// restart can answer nil, and evaluating again wakes it.
std::optional<eval::Result> CljdAttach::wake(const RunningPtr& r) {
  // A session already woken skips the probe entirely, so only the first evaluation after each
  // connect pays for it.
  if (!fresh_->load()) return std::nullopt;
  RequestOptions ro;
  ro.on_output = r->opts.on_output;  // the probe's banner shows; its value doesn't
  eval::Result interrupted;
  interrupted.status = eval::Status::Interrupted;
  // At most two probes: a session that answers asleep twice gets the NOT_AWAKE notice, and any
  // answer that is neither awake, lost nor asleep also leaves the loop and gets it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<Message> replies =
        link_->request(kelp::make_map({kw("op"), str("eval"), kw("code"), str(cljd::PROBE_CODE)}), ro);
    // Checked after the blocking request, since a detach makes the request return early and its
    // replies then mean nothing.
    if (stop_requested(r)) return interrupted;
    const cljd::Probe p = cljd::probe_result(replies);
    if (p == cljd::Probe::awake) {
      fresh_->store(false);
      std::lock_guard lock(mutex_);
      if (auto ns = ops::last_ns(replies)) session_ns_ = *ns;
      return std::nullopt;
    }
    if (p == cljd::Probe::lost) {
      eval::Result lost;
      lost.status = eval::Status::Error;
      lost.error_text = std::string(cljd::LOST_CONNECTION);
      return lost;
    }
    if (p != cljd::Probe::asleep) break;
  }
  return notice(std::string(cljd::NOT_AWAKE));
}

eval::Result CljdAttach::evaluate(const RunningPtr& r, const std::string& code) {
  const eval::evaluator::EvalOptions& o = r->opts;
  RequestOptions ro;
  ro.on_output = o.on_output;
  ro.still_waiting = std::string(cljd::STILL_WAITING) + "\n";
  std::vector<Message> replies;
  eval::Result res;
  // Run sends the buffer text itself as the load-file body, with the absolute path when it can be
  // resolved and the raw path otherwise.
  if (o.run) {
    std::error_code ec;
    const fs::path abs = fs::absolute(*o.path, ec);
    const std::string file_name = fs::path(*o.path).filename().string();
    const std::optional<cljd::NsForm> form = cljd::ns_form(code);
    replies = link_->request(kelp::make_map({kw("op"), str("load-file"), kw("file"), str(code), kw("file-path"),
                                             str(ec ? *o.path : abs.string()), kw("file-name"), str(file_name)}),
                             ro);
    // The summary names the ns form's namespace when the text has one, else the file name, for
    // example "core.dart" for a buffer with no ns form.
    res = cljd::load_result(replies, form ? form->name : file_name, stop_requested(r));
    std::lock_guard lock(mutex_);
    // Only a successful load, which load_result reports as a Notice, moves the prompt into the
    // loaded namespace.
    if (res.status == eval::Status::Notice && form) prompt_ns_ = form->name;
  } else {
    if (o.ns_source) {
      // The server ignores :ns: a buffer's entry first moves the session to the buffer's namespace.
      const cljd::NsForm target = cljd::target_ns(*o.ns_source);
      std::string at;
      {
        std::lock_guard lock(mutex_);
        at = session_ns_;
      }
      // The move is skipped when the session already sits there, for example when session_ns_ is
      // "app.core" and the target is app.core; otherwise one extra eval of the target's ns text
      // runs first.
      if (at != target.name) {
        std::vector<Message> moved = link_->request(kelp::make_map({kw("op"), str("eval"), kw("code"), str(target.text)}), ro);
        eval::Result m = cljd::eval_result(moved, stop_requested(r));
        if (auto ns = ops::last_ns(moved)) {
          std::lock_guard lock(mutex_);
          session_ns_ = *ns;
        }
        // A failed or interrupted move returns before the person's code is sent, so that code
        // never runs in the wrong namespace.
        if (m.status != eval::Status::Ok) return m;
      }
    }
    replies = link_->request(kelp::make_map({kw("op"), str("eval"), kw("code"), str(code)}), ro);
    res = cljd::eval_result(replies, stop_requested(r));
    std::lock_guard lock(mutex_);
    // Only a plain, non-quiet REPL eval that succeeded moves the prompt; buffer evals keep the
    // prompt where it was.
    if (res.status == eval::Status::Ok && !o.ns_source && !o.quiet && !res.ns.empty()) prompt_ns_ = res.ns;
  }
  std::lock_guard lock(mutex_);
  if (auto ns = ops::last_ns(replies)) session_ns_ = *ns;
  // Every result carries the prompt namespace, not the namespace the reply named.
  res.ns = prompt_ns_;
  return res;
}

void CljdAttach::finish(const RunningPtr& r, const eval::Result& result) {
  {
    std::lock_guard lock(mutex_);
    // running_ is cleared only while it still holds this evaluation, so a finish never drops a
    // different record.
    if (running_ == r) running_.reset();
  }
  report_end(r->opts, result);
}

void CljdAttach::interrupt() {
  RunningPtr r;
  {
    std::lock_guard lock(mutex_);
    r = running_;
    // A second interrupt for the same evaluation returns here, so the link is detached and the
    // notice printed once.
    if (!r || r->stop_requested) return;
    r->stop_requested = true;
  }
  // No interrupt and no close, ever: the socket closes, the pending request ends, and the app is left alone.
  link_->detach();
  // The notice goes through the evaluation's own output callback, after the mutex is released.
  say(r->opts, std::string(cljd::DETACHED) + "\n");
}

void CljdAttach::stop() {
  {
    std::lock_guard lock(mutex_);
    // Unlike interrupt, this detaches even when nothing is running, and prints nothing.
    if (running_) running_->stop_requested = true;
  }
  link_->detach();
}

bool CljdAttach::is_evaluating() {
  std::lock_guard lock(mutex_);
  return running_ != nullptr;
}

std::string CljdAttach::prompt_ns() {
  std::lock_guard lock(mutex_);
  return prompt_ns_;
}

kelp::Value CljdAttach::offline_candidates(const eval::evaluator::CompleteRequest& req) {
  // Any extra context that isn't a string is treated as empty.
  const std::string extra = req.extra_context.is(kelp::Kind::String) ? std::string(kelp::str_view(req.extra_context)) : "";
  return cljd::candidates(req.text, req.prefix, extra, selection_.profile);
}

kelp::Value CljdAttach::complete(const eval::evaluator::CompleteRequest& req) { return offline_candidates(req); }

// Docs need a live link whose server describes a lookup op; the position is not used.
kelp::Value CljdAttach::lookup(std::string_view sym, int64_t /*pos*/) {
  try {
    if (!link_->is_live()) return cljd::no_docs(sym, cljd::DOCS_NOT_ATTACHED);
    if (!link_->has_op("lookup")) return cljd::no_docs(sym, cljd::DOCS_OLD_FORK);
    auto replies = link_->request_sync(
        kelp::make_map({kw("op"), str("lookup"), kw("sym"), str(sym), kw("ns"), str(prompt_ns())}),
        eval::evaluator::help_timeout(link_->timings().help));
    return cljd::doc_result(sym, replies);
  } catch (...) {
    return Value();
  }
}

std::vector<std::string> CljdAttach::limitations() { return cljd::limitations(); }
bool CljdAttach::is_connected() { return link_->is_live(); }
void CljdAttach::on_connection(std::function<void(bool)> f) { link_->on_connection(std::move(f)); }

std::shared_ptr<CljdAttach> make_cljd_attach(const eval::dialect::Selection& selection, Timings timings) {
  return std::make_shared<CljdAttach>(selection, timings);
}

}  // namespace orrery::nrepl
