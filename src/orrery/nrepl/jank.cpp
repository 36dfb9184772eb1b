/*
 * Runs jank code for one window by keeping a jank child process and a single nREPL link to it.
 * eval registers a Running record through begin_evaluation and hands the work to a worker. work
 * calls ensure_child to reuse, restart or replace the child, connects the link with the policy
 * built from that child, and has evaluate send the request; finish then clears running_ and
 * reports. All child and evaluation state sits under mutex_, while kills and link detaches run
 * outside the lock. jank can't interrupt an evaluation, so Stop and interrupt both drop the child,
 * and completions and docs ask jank only when nothing is evaluating.
 */
#include "orrery/nrepl/jank.hpp"

#include <cstdlib>
#include <thread>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "orrery/app/login_path.hpp"
#include "orrery/app/tool_path.hpp"
#include "orrery/app/process.hpp"
#include "orrery/nrepl/jank_text.hpp"
#include "orrery/nrepl/ops.hpp"
#include "orrery/text/syntax_defs.hpp"
#include "orrery/nrepl/attach_common.hpp"

namespace orrery::nrepl {

namespace fs = std::filesystem;
using kelp::Value;

// Per-evaluation state shared by the worker and Stop: stop_requested is how interrupt and stop
// tell work, ensure_child and evaluate to give up, so each reads it only under the lock.
struct Jank::Running {
  eval::evaluator::EvalOptions opts;
  bool stop_requested = false;  // guarded by Jank::mutex_
};

namespace {

Value kw(std::string_view k) { return kelp::keyword(k); }
Value str(std::string_view s) { return kelp::make_string(s); }

// Passes find_binary only ORRERY_JANK and HOME, plus the login shell's PATH directories, which is
// the same PATH ensure_child later hands the child.
std::optional<std::string> default_binary() {
  std::map<std::string, std::string> env;
  for (const char* k : {"ORRERY_JANK", "HOME"})
    if (const char* v = std::getenv(k)) env[k] = v;
  const std::vector<std::string> dirs = app::tool_path::entries(app::login_path::path());
  return jank_child::find_binary(env, dirs, app::login_path::is_executable_file);
}

}  // namespace

// Each unset hook falls back to the real search or launcher, so a caller can replace either one
// alone.
Jank::Jank(eval::dialect::Selection selection, Timings timings, Hooks hooks)
    : selection_(std::move(selection)), hooks_(std::move(hooks)), link_(std::make_unique<Link>(timings)) {
  if (!hooks_.find_binary) hooks_.find_binary = default_binary;
  if (!hooks_.launch) hooks_.launch = jank_child::start;
}

// The child is taken out under the lock and killed outside it, so the kill's wait of up to
// KILL_WAIT never holds mutex_; here it runs on the calling thread rather than in the background.
Jank::~Jank() {
  link_->detach();
  std::optional<jank_child::Child> child;
  {
    std::lock_guard lock(mutex_);
    child.swap(child_);
  }
  if (child) jank_child::kill(*child);
}

ConnectPolicy Jank::policy(const jank_child::Child& child) const {
  ConnectPolicy p;
  p.messages.no_project = std::string(jank_text::NO_PROJECT);
  p.messages.not_running = [](const fs::path& dir) { return jank_text::not_running(dir); };
  p.messages.bad_port_file = std::string(jank_text::BAD_PORT_FILE);
  p.messages.refused = [](const std::string& where) { return jank_text::refused(where); };
  p.messages.not_server = [](const std::string& where) { return jank_text::not_server(where); };
  p.messages.connecting = [](const std::string& where) { return jank_text::connecting(where); };
  p.endpoint = Endpoint{"127.0.0.1", child.port};
  p.port_file = child.run_dir / ".nrepl-port";
  p.project_dir = child.run_dir;
  p.where = [](const std::string&, int port) { return std::to_string(port); };
  return p;
}

// Each evaluation gets its own Running, so a Stop marks exactly that one; the worker holds
// shared_from_this, which keeps this Jank alive while it runs.
std::optional<std::string> Jank::eval(std::string code, eval::evaluator::EvalOptions opts) {
  auto r = std::make_shared<Running>();
  r->opts = std::move(opts);
  return begin_evaluation(mutex_, running_, r, history_, code, [self = shared_from_this(), r, code] { self->work(r, code); });
}

// Every path, whether it ends early, throws or succeeds, goes through finish exactly once, which
// is what clears running_.
void Jank::work(const RunningPtr& r, const std::string& code) {
  auto out = [r](std::string_view text) { say(r->opts, text); };
  auto stopped = [this, r] {
    std::lock_guard lock(mutex_);
    return r->stop_requested;
  };
  eval::Result result;
  try {
    if (r->opts.on_status_change) call_safely([&] { r->opts.on_status_change(eval::RunStatus::Running); });
    // A result from ensure_child is the whole outcome (no program, a failed start, or an
    // interrupt); nothing is connected in that case.
    if (std::optional<eval::Result> ended = ensure_child(r, code)) return finish(r, *ended);
    std::optional<jank_child::Child> child;
    {
      std::lock_guard lock(mutex_);
      child = child_;
    }
    // child_ is copied under the lock because a Stop can swap it away at any moment; an empty copy
    // means one already did.
    if (!child) {
      result.status = eval::Status::Interrupted;
      return finish(r, result);
    }
    // connect polls stopped, so a Stop during connecting ends it; after a successful connect,
    // child_connected_ records that jank's one connection has been used.
    if (std::optional<eval::Result> ended = link_->connect(policy(*child), stopped, out)) return finish(r, *ended);
    {
      std::lock_guard lock(mutex_);
      child_connected_ = true;
    }
    result = evaluate(r, code);
  } catch (const std::exception& e) {
    result = thrown_result(e);
  }
  finish(r, result);
}

// Returns nothing when a child is ready for this evaluation, otherwise the result that ends it. It
// may drop a dead child, replace a used one, and then start a new one.
std::optional<eval::Result> Jank::ensure_child(const RunningPtr& r, const std::string& code) {
  auto line = [r](std::string_view text) { say(r->opts, std::string(text) + "\n"); };
  std::optional<jank_child::Child> dead, replaced;
  std::optional<int> dead_code;
  // jank serves one connection for its life: once the one it gave is lost, it is gone or of no more use.
  const bool link_lost = !link_->is_live();
  {
    std::lock_guard lock(mutex_);
    // A child counts as dead when its process is missing or has exited, or when its one connection
    // was made and the link has since been lost. Otherwise, in reset mode, a file run replaces a
    // child that has already run something.
    if (child_ && (!(child_->proc && child_->proc->is_alive()) || (child_connected_ && link_lost))) {
      if (child_->proc) dead_code = child_->proc->exit_code();
      dead.swap(child_);
    } else if (child_ && reset_mode_ && r->opts.run && child_ran_) {
      replaced.swap(child_);
    }
  }
  // The link belongs to the old child, so it is detached before the new child's connect. A dead
  // child with exit code 1 prints "; jank exited (exit 1), so it starts again.".
  if (dead || replaced) link_->detach();
  if (dead) {
    // jank ended between evaluations: say so, since what it held is gone.
    line("; jank exited" + (dead_code ? " (exit " + std::to_string(*dead_code) + ")" : std::string()) +
        ", so it starts again.");
    kill_in_background(std::move(*dead));
  }
  if (replaced) {
    kill_in_background(std::move(*replaced));
    line(jank_text::RESET);
  }
  {
    std::lock_guard lock(mutex_);
    // A child that is still there after the checks above is reused as it is.
    if (child_) return std::nullopt;
    // A Stop that came before this evaluation got going took the child with it: nothing starts for it.
    if (r->stop_requested) {
      eval::Result stopped;
      stopped.status = eval::Status::Interrupted;
      return stopped;
    }
  }
  const std::optional<std::string> binary = hooks_.find_binary();
  if (!binary) return notice(std::string(jank_text::NO_PROGRAM));
  line(jank_text::starting(*binary));
  // The namespace guides the module path. A run takes it from the code being run; anything else
  // takes it from ns_source.
  std::optional<std::string> ns = eval::evaluator::ns_form_name(r->opts.run ? code : r->opts.ns_source.value_or(""));
  jank_child::StartOptions so;
  so.binary = *binary;
  so.module_path = jank_child::module_path(selection_.project_dir,
                                           r->opts.path ? std::optional<fs::path>(*r->opts.path) : std::nullopt, ns);
  so.timeout = hooks_.start_timeout;
  // launch polls this while it waits for the port file, so a Stop during start-up ends the wait.
  so.cancelled = [this, r] {
    std::lock_guard lock(mutex_);
    return r->stop_requested;
  };
  so.path_env = app::login_path::path();
  auto started = hooks_.launch(so);
  // The launcher returns a string only as the sentence that says why jank didn't start.
  if (auto* why = std::get_if<std::string>(&started)) return notice(jank_text::start_failed(*why));
  eval::Result interrupted;
  interrupted.status = eval::Status::Interrupted;
  if (std::holds_alternative<jank_child::Cancelled>(started)) return interrupted;
  jank_child::Child child = std::get<jank_child::Child>(std::move(started));
  bool stop;
  {
    // Stored before the check, so either this check or a Stop's own kill sees it.
    std::lock_guard lock(mutex_);
    child_ = child;
    // A new child has run nothing and hasn't been connected to, so the reset and lost-link checks
    // start over for it.
    child_ran_ = false;
    child_connected_ = false;
    prompt_ns_ = "user";  // a fresh jank has only user
    stop = r->stop_requested;
    if (stop) child_.reset();
  }
  if (stop) {
    kill_in_background(std::move(child));
    return interrupted;
  }
  return std::nullopt;
}

// A run sends the code as load-file, together with the file's path and name. Anything else first
// checks that the target namespace exists and then sends an eval in it. After the reply, the child
// is dropped if the connection died without a Stop, and the prompt namespace is attached to the
// result.
eval::Result Jank::evaluate(const RunningPtr& r, const std::string& code) {
  const eval::evaluator::EvalOptions& o = r->opts;
  auto stop_requested = [this, r] {
    std::lock_guard lock(mutex_);
    return r->stop_requested;
  };
  RequestOptions ro;
  ro.on_output = o.on_output;
  {
    std::lock_guard lock(mutex_);
    // Set before sending, so even a run that fails or is stopped counts at the next reset-mode
    // check.
    child_ran_ = true;
  }
  std::vector<Message> replies;
  std::optional<std::string> file_ns;
  if (o.run) {
    std::string file_path = "untitled.jank", file_name = "untitled.jank";
    // An unsaved buffer goes as untitled.jank. A path that can't be made absolute is sent as
    // given, and src/a/b.jank has the file name b.jank.
    if (o.path && !o.path->empty()) {
      std::error_code ec;
      fs::path abs = fs::absolute(*o.path, ec);
      file_path = ec ? *o.path : abs.string();
      file_name = fs::path(*o.path).filename().string();
    }
    file_ns = eval::evaluator::ns_form_name(code);
    replies = link_->request(kelp::make_map({kw("op"), str("load-file"), kw("file"), str(code), kw("file-path"),
                                             str(file_path), kw("file-name"), str(file_name)}),
                             ro);
  } else {
    // The namespace named by ns_source's ns form when there is one, otherwise the prompt
    // namespace.
    std::string ns = o.ns_source ? eval::evaluator::ns_form_name(*o.ns_source).value_or(prompt_ns()) : prompt_ns();
    // jank has no namespace-not-found status: ask first, and send nothing else for a namespace it hasn't loaded.
    std::optional<std::string> ask = jank_text::find_ns_code(ns);
    // When find_ns_code can't build the check for this name, it is reported as not loaded and
    // nothing is sent.
    if (!ask) return notice(jank_text::not_loaded(ns));
    RequestOptions quiet;
    // quiet doesn't carry the caller's on_output, so the check's answer isn't streamed to the
    // window.
    std::vector<Message> known = link_->request(kelp::make_map({kw("op"), str("eval"), kw("code"), str(*ask)}), quiet);
    eval::Result k = jank_text::eval_result(known, stop_requested());
    // A failed check (an error, a lost connection or a Stop) stands as this evaluation's result. A
    // printed value other than true means the namespace is absent.
    if (k.status != eval::Status::Ok) {
      replies = std::move(known);
    } else if (k.printed != "true") {
      eval::Result n = notice(jank_text::not_loaded(ns));
      n.ns = prompt_ns();
      return n;
    } else {
      replies = link_->request(kelp::make_map({kw("op"), str("eval"), kw("code"), str(code), kw("ns"), str(ns)}), ro);
    }
  }
  // Read once, so the result and the disconnect check agree on whether a Stop came.
  const bool stop = stop_requested();
  eval::Result res = jank_text::eval_result(replies, stop);
  if (!stop && ops::has_any_status(replies, ops::DISCONNECTED_STATUS)) {
    // The connection died without a Stop: jank did. Its run folder goes, and the next evaluation starts a new one.
    std::optional<jank_child::Child> gone;
    {
      std::lock_guard lock(mutex_);
      gone.swap(child_);
    }
    link_->detach();
    if (gone) kill_in_background(std::move(*gone));
  }
  std::lock_guard lock(mutex_);
  // Only a successful run moves the prompt: running a file whose ns form names talk.core makes
  // later evaluations default to talk.core.
  if (res.status == eval::Status::Ok && o.run && file_ns) prompt_ns_ = *file_ns;
  res.ns = prompt_ns_;
  return res;
}

// running_ is cleared only if it is still this evaluation, and an empty namespace is filled with
// the prompt's. Reporting happens outside the lock, and an Interrupted result also prints STOPPED.
void Jank::finish(const RunningPtr& r, eval::Result result) {
  {
    std::lock_guard lock(mutex_);
    if (running_ == r) running_.reset();
    if (result.ns.empty()) result.ns = prompt_ns_;
  }
  report_end(r->opts, result);
  if (result.status == eval::Status::Interrupted) say(r->opts, std::string(jank_text::STOPPED) + "\n");
}

// Keeps KILL_WAIT off the caller's thread. killing_ goes up before the thread starts and down
// after the kill, so is_settled stays false until the child is gone. The thread holds
// shared_from_this, errors from the kill are dropped, and if no thread can be made the kill runs
// here instead.
void Jank::kill_in_background(jank_child::Child child) {
  {
    std::lock_guard lock(mutex_);
    ++killing_;
  }
  auto body = [self = shared_from_this(), child]() mutable {
    try {
      jank_child::kill(child);
    } catch (...) {
    }
    std::lock_guard lock(self->mutex_);
    --self->killing_;
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
    jank_child::kill(child);
    std::lock_guard lock(mutex_);
    --killing_;
  }
}

// Does nothing when nothing runs or a stop was already asked for. Otherwise it marks the stop and
// takes the child, and the worker reads stop_requested when its wait returns.
void Jank::interrupt() {
  std::optional<jank_child::Child> child;
  {
    std::lock_guard lock(mutex_);
    if (!running_ || running_->stop_requested) return;
    running_->stop_requested = true;
    child.swap(child_);
  }
  // jank can't interrupt an evaluation: the connection goes, and the child with it, in the background.
  link_->detach();
  if (child) kill_in_background(std::move(*child));
}

// Unlike interrupt, this also drops an idle child when no evaluation runs.
void Jank::stop() {
  std::optional<jank_child::Child> child;
  {
    std::lock_guard lock(mutex_);
    if (running_) running_->stop_requested = true;
    child.swap(child_);
  }
  link_->detach();
  if (child) kill_in_background(std::move(*child));
}

bool Jank::is_evaluating() {
  std::lock_guard lock(mutex_);
  return running_ != nullptr;
}

// Settled means no evaluation is running and no kill is still in flight.
bool Jank::is_settled() {
  std::lock_guard lock(mutex_);
  return !running_ && killing_ == 0;
}

std::string Jank::prompt_ns() {
  std::lock_guard lock(mutex_);
  return prompt_ns_;
}

void Jank::set_mode(eval::evaluator::Mode mode) {
  std::lock_guard lock(mutex_);
  // In reset mode, each file run after the first starts on a fresh jank.
  reset_mode_ = mode == eval::evaluator::Mode::Reset;
}

kelp::Value Jank::offline_candidates(const eval::evaluator::CompleteRequest& req) {
  return eval::evaluator::offline_candidates(req, eval::evaluator::NO_IN_PROCESS_NS);
}

// The offline candidates are computed first and returned on every failure: no link, a running
// evaluation, no completions op, a timeout, or an exception. Otherwise jank's candidates are
// merged into them for the prefix.
kelp::Value Jank::complete(const eval::evaluator::CompleteRequest& req) {
  Value offline = offline_candidates(req);
  try {
    // One request at a time: never ask jank while it evaluates, or the question waits behind the evaluation.
    if (!link_->is_live() || is_evaluating() || !link_->has_op("completions")) return offline;
    std::string ns = eval::evaluator::ns_form_name(req.text).value_or(prompt_ns());
    auto replies = link_->request_sync(
        kelp::make_map({kw("op"), str("completions"), kw("prefix"), str(req.prefix), kw("ns"), str(ns)}),
        eval::evaluator::help_timeout(link_->timings().help));
    if (!replies) return offline;
    return ops::merge_candidates(offline, ops::candidates(*replies), req.prefix);
  } catch (...) {
    return offline;
  }
}

// Evaluates a metadata form for sym in the namespace named by text's ns form, or else the prompt
// namespace. The printed answer is a two-item vector of printed arglists and doc.
Jank::Docs Jank::docs(std::string_view sym, std::string_view text) {
  if (!link_->is_live()) return {Value(), std::string(jank_text::DOCS_NOT_RUNNING)};
  if (is_evaluating()) return {Value(), std::string(jank_text::DOCS_BUSY)};
  std::optional<std::string> code = jank_text::meta_doc_code(sym);
  if (!code) return {Value(), jank_text::no_docs_for(sym)};
  std::string ns = eval::evaluator::ns_form_name(text).value_or(prompt_ns());
  auto replies = link_->request_sync(kelp::make_map({kw("op"), str("eval"), kw("code"), str(*code), kw("ns"), str(ns)}),
                                     eval::evaluator::help_timeout(link_->timings().help));
  if (!replies) return {Value(), std::string(jank_text::DOCS_TIMEOUT)};
  eval::Result r = jank_text::eval_result(*replies, false);
  std::optional<Value> doc = r.status == eval::Status::Ok ? jank_text::doc_of(r.printed) : std::nullopt;
  if (!doc) return {Value(), jank_text::no_docs_for(sym)};
  orrery::text::DocMap d;
  d.status = orrery::text::DocStatus::Found;
  d.symbol = std::string(sym);
  // Drops any namespace part: talk.core/greet gives greet, and greet stays greet.
  d.name = std::string(sym.substr(sym.find('/') == std::string_view::npos ? 0 : sym.find('/') + 1));
  // Printing missing arglists gives the string nil, so that value is left out.
  if (const Value* a = kelp::get(*doc, kw("arglists")); a && a->is(kelp::Kind::String) && kelp::str_view(*a) != "nil")
    d.arglists = std::string(kelp::str_view(*a));
  if (const Value* s = kelp::get(*doc, kw("doc")); s && s->is(kelp::Kind::String)) d.doc = std::string(kelp::str_view(*s));
  return {orrery::text::doc_map_value(d), ""};
}

// pos is unused; any exception from docs gives nil.
kelp::Value Jank::lookup(std::string_view sym, int64_t /*pos*/) {
  try {
    return docs(sym, "").doc;
  } catch (...) {
    return Value();
  }
}

std::vector<std::string> Jank::limitations() { return jank_text::limitations(); }
bool Jank::is_connected() { return link_->is_live(); }
void Jank::on_connection(std::function<void(bool)> f) { link_->on_connection(std::move(f)); }

// Empty once a Stop, an interrupt or a dead child has taken child_.
std::optional<pid_t> Jank::child_pid() {
  std::lock_guard lock(mutex_);
  if (!child_) return std::nullopt;
  return child_->pid;
}

std::optional<fs::path> Jank::run_dir() {
  std::lock_guard lock(mutex_);
  if (!child_) return std::nullopt;
  return child_->run_dir;
}

std::shared_ptr<Jank> make_jank(const eval::dialect::Selection& selection, Timings timings, Jank::Hooks hooks) {
  return std::make_shared<Jank>(selection, timings, std::move(hooks));
}

void register_jank() {
  eval::evaluator::register_launched("jank", [](const eval::dialect::Selection& selection) {
    return eval::evaluator::EvaluatorPtr(make_jank(selection));
  });
}

}  // namespace orrery::nrepl
