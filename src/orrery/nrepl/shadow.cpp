/*
 * Implements the shadow-cljs evaluator. eval builds a Running record and hands work to
 * begin_evaluation; work runs prepare (choose the build from shadow-cljs.edn, connect through the
 * Link, send the select code unless selected_ says the session has it) and then evaluate, and
 * finish clears running_ and reports the end. mutex_ guards running_, each Running's
 * stop_requested and prompt_ns_; selected_ is an atomic shared with the Link's connection
 * callback, so every connection change clears it. complete, lookup and full_doc ask the server's
 * completions and eldoc ops, falling back to offline candidates, nil or a status.
 */
#include "orrery/nrepl/shadow.hpp"

#include <fstream>
#include <thread>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "orrery/nrepl/cljs.hpp"
#include "orrery/nrepl/ops.hpp"
#include "orrery/nrepl/attach_common.hpp"

namespace orrery::nrepl {

namespace fs = std::filesystem;
using kelp::Value;

struct Shadow::Running {
  // The options of this one evaluation; stop_requested is read only through
  // Shadow::stop_requested, under mutex_.
  eval::evaluator::EvalOptions opts;
  bool stop_requested = false;  // guarded by Shadow::mutex_
};

namespace {

Value kw(std::string_view k) { return kelp::keyword(k); }
Value str(std::string_view s) { return kelp::make_string(s); }

// The :value strings of the replies in order; a non-string :value is skipped.
std::vector<std::string> values_of(const std::vector<Message>& replies) {
  std::vector<std::string> out;
  for (const Message& m : replies)
    if (const Value* v = kelp::get(m, kw("value")); v && v->is(kelp::Kind::String)) out.emplace_back(kelp::str_view(*v));
  return out;
}

// Nothing when the file can't be opened; otherwise its whole text.
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

Shadow::Shadow(eval::dialect::Selection selection, Timings timings)
    : selection_(std::move(selection)), link_(std::make_unique<Link>(timings)) {
  // Captures the shared atomic rather than this; whichever way the connection changes, the build
  // counts as unselected until a select succeeds.
  link_->on_connection([selected = selected_](bool) { selected->store(false); });
}

Shadow::~Shadow() { link_->detach(); }

ConnectPolicy Shadow::policy(const std::optional<std::string>& build) const {
  ConnectMessages m;
  m.no_project = std::string(cljs::NO_PROJECT);
  m.not_running = [build](const fs::path& dir) { return cljs::not_running(dir, build); };
  m.bad_port_file = std::string(cljs::BAD_PORT_FILE);
  m.refused = [](const std::string& w) { return cljs::refused(w); };
  m.not_server = [](const std::string& w) { return cljs::not_server(w); };
  m.connecting = [](const std::string& w) { return cljs::connecting(w); };
  return port_file_policy(selection_, std::move(m));
}

bool Shadow::stop_requested(const RunningPtr& r) {
  std::lock_guard lock(mutex_);
  return r->stop_requested;
}

// The worker lambda holds shared_from_this, keeping the evaluator alive until work returns.
std::optional<std::string> Shadow::eval(std::string code, eval::evaluator::EvalOptions opts) {
  auto r = std::make_shared<Running>();
  r->opts = std::move(opts);
  return begin_evaluation(mutex_, running_, r, history_, code, [self = shared_from_this(), r, code] { self->work(r, code); });
}

// An exception from prepare or evaluate becomes thrown_result, so finish runs on every path,
// including the early end that prepare returns.
void Shadow::work(const RunningPtr& r, const std::string& code) {
  eval::Result result;
  try {
    if (r->opts.on_status_change) call_safely([&] { r->opts.on_status_change(eval::RunStatus::Running); });
    if (auto ended = prepare(r)) return finish(r, *ended);
    result = evaluate(r, code);
  } catch (const std::exception& e) {
    result = thrown_result(e);
  }
  finish(r, result);
}

// The build (chosen again on every connect, so an edit takes effect), the connection, and the select.
std::optional<eval::Result> Shadow::prepare(const RunningPtr& r) {
  auto out = [r](std::string_view text) { say(r->opts, text); };
  // A session that has its build needs nothing; the build is chosen again only for a new connection.
  if (link_->is_live() && selected_->load()) return std::nullopt;
  std::optional<std::string> edn;
  // With no project folder or an unreadable file, edn stays empty and shadow_build decides from
  // the selection alone; a Notice ends the evaluation with its text.
  if (selection_.project_dir) edn = read_text(*selection_.project_dir / "shadow-cljs.edn");
  const auto chosen = cljs::shadow_build(selection_.cljs, edn);
  if (const auto* n = std::get_if<cljs::Notice>(&chosen)) return notice(n->text);
  const std::string build = std::get<cljs::Build>(chosen).name;
  // connect answers a result only when the evaluation should end (a failure, or a stop found by
  // polling the lambda).
  if (auto ended = link_->connect(policy(build), [this, r] { return stop_requested(r); }, out)) return ended;
  // A live session that already has the build skips the select request.
  if (selected_->load()) return std::nullopt;
  RequestOptions ro;
  ro.on_output = r->opts.on_output;
  std::vector<Message> replies = link_->request(kelp::make_map({kw("op"), str("eval"), kw("code"), str(cljs::select_code(build))}), ro);
  // Lost during the select: Interrupted when Stop was asked for, else the lost-connection error.
  if (ops::has_any_status(replies, ops::DISCONNECTED_STATUS)) {
    eval::Result lost;
    if (stop_requested(r)) {
      lost.status = eval::Status::Interrupted;
    } else {
      lost.status = eval::Status::Error;
      lost.error_text = std::string(cljs::LOST_CONNECTION);
    }
    return lost;
  }
  const std::vector<std::string> values = values_of(replies);
  // Only the last value is checked for a successful select; on success the prompt goes back to
  // cljs.user.
  if (!values.empty() && cljs::selected_value(values.back(), build)) {
    selected_->store(true);
    std::lock_guard lock(mutex_);
    prompt_ns_ = "cljs.user";
    return std::nullopt;
  }
  // The Clojure session is fine: the connection stays, and the next evaluation tries the select again.
  return notice(cljs::select_failed_message(ops::joined(replies, "err"), build));
}

eval::Result Shadow::evaluate(const RunningPtr& r, const std::string& code) {
  const eval::evaluator::EvalOptions& o = r->opts;
  RequestOptions ro;
  ro.on_output = o.on_output;
  Message msg = kelp::make_map({kw("op"), str("eval"), kw("code"), str(code)});
  // A Run sends no :ns, so the code's own ns form sets the namespace.
  if (!o.run) {
    // A buffer's entry in the buffer's namespace, else the prompt's; a Run's own ns form decides for it.
    std::string ns = o.ns_source ? eval::evaluator::ns_form_name(*o.ns_source).value_or(prompt_ns()) : prompt_ns();
    msg = kelp::assoc(msg, kw("ns"), str(ns));
  }
  std::vector<Message> replies = link_->request(std::move(msg), ro);
  eval::Result res;
  if (ops::has_any_status(replies, ops::DISCONNECTED_STATUS)) {
    if (stop_requested(r)) {
      res.status = eval::Status::Interrupted;
    } else {
      res.status = eval::Status::Error;
      res.error_text = std::string(cljs::LOST_CONNECTION);
    }
    return res;
  }
  const std::vector<std::string> values = values_of(replies);
  const std::string err = ops::joined(replies, "err");
  if (cljs::no_runtime(err)) return notice(std::string(cljs::NO_JS_RUNTIME));
  // Any value, or the err text, showing the session left ClojureScript counts.
  bool quit = cljs::quit_err(err);
  for (const std::string& v : values) quit = quit || cljs::quit_value(v);
  if (quit) selected_->store(false);  // the session left ClojureScript: the next evaluation selects again
  const std::optional<std::string> last_ns = ops::last_ns(replies);
  if (o.run) {
    // shadow goes on after a form throws: a Run ends with its summary, the errors having streamed already.
    res = notice(cljs::run_summary(eval::evaluator::ns_form_name(code), values));
  } else if (!values.empty() && cljs::exception_value(values.back())) {
    res.status = eval::Status::Error;
    res.error_text = cljs::error_line(err);
  } else {
    // stop_requested can be false here: a disconnected status has already returned above.
    res = ops::eval_result(replies, {false, std::string(cljs::LOST_CONNECTION)});
  }
  std::lock_guard lock(mutex_);
  // A Run leaves the session in the file's namespace, as a REPL line that moves it does.
  if (!o.ns_source && !o.quiet && last_ns && (o.run || res.status == eval::Status::Ok)) prompt_ns_ = *last_ns;
  res.ns = prompt_ns_;
  return res;
}

void Shadow::finish(const RunningPtr& r, const eval::Result& result) {
  {
    std::lock_guard lock(mutex_);
    // The comparison keeps a finish from clearing a different evaluation's record.
    if (running_ == r) running_.reset();
  }
  report_end(r->opts, result);
}

// A second interrupt, or one with nothing running, does nothing; otherwise the link detaches and
// selected_ clears so the next evaluation selects again.
void Shadow::interrupt() {
  RunningPtr r;
  {
    std::lock_guard lock(mutex_);
    r = running_;
    if (!r || r->stop_requested) return;
    r->stop_requested = true;
  }
  link_->detach();  // never interrupt: the build's runtime keeps what it has
  selected_->store(false);
  say(r->opts, std::string(cljs::DETACHED) + "\n");
}

// Marks any running evaluation as stopped so its lost connection reads as Interrupted, then
// detaches without a message.
void Shadow::stop() {
  {
    std::lock_guard lock(mutex_);
    if (running_) running_->stop_requested = true;
  }
  link_->detach();
}

bool Shadow::is_evaluating() {
  std::lock_guard lock(mutex_);
  return running_ != nullptr;
}

std::string Shadow::prompt_ns() {
  std::lock_guard lock(mutex_);
  return prompt_ns_;
}

kelp::Value Shadow::offline_candidates(const eval::evaluator::CompleteRequest& req) {
  return eval::evaluator::offline_candidates(req, eval::evaluator::NO_IN_PROCESS_NS);
}

kelp::Value Shadow::complete(const eval::evaluator::CompleteRequest& req) {
  Value offline = offline_candidates(req);
  try {
    // Offline candidates alone when not attached, while an evaluation runs, when the op is absent,
    // on timeout (no replies) or on any throw.
    if (!link_->is_live() || is_evaluating() || !link_->has_op("completions")) return offline;
    auto replies = link_->request_sync(
        kelp::make_map({kw("op"), str("completions"), kw("prefix"), str(req.prefix), kw("ns"), str(prompt_ns())}),
        eval::evaluator::help_timeout(link_->timings().help));
    return replies ? ops::merge_candidates(offline, ops::candidates(*replies), req.prefix) : offline;
  } catch (...) {
    return offline;
  }
}

kelp::Value Shadow::lookup(std::string_view sym, int64_t /*pos*/) {
  try {
    // Nil when not attached, without eldoc, on timeout or on any throw.
    if (!link_->is_live() || !link_->has_op("eldoc")) return Value();
    auto replies = link_->request_sync(
        kelp::make_map({kw("op"), str("eldoc"), kw("sym"), str(sym), kw("ns"), str(prompt_ns())}),
        eval::evaluator::help_timeout(link_->timings().help));
    return replies ? cljs::eldoc_doc(*replies, sym) : Value();
  } catch (...) {
    return Value();
  }
}

void Shadow::full_doc(std::string_view sym, std::string_view /*text*/,
                      std::function<void(const kelp::Value&)> on_result) {
  // Answers {:status s} or {:status s :text t}; a throw from on_result is caught by call_safely.
  auto answer = [on_result](std::string_view status, std::optional<std::string> text = std::nullopt) {
    std::vector<Value> kvs{kw("status"), kw(status)};
    if (text) kvs.insert(kvs.end(), {kw("text"), str(*text)});
    call_safely([&] { on_result(kelp::make_map(kvs)); });
  };
  if (!link_->is_live()) return answer("not-attached");
  if (!link_->has_op("eldoc")) return answer("no-op");
  auto body = [self = shared_from_this(), s = std::string(sym), answer] {
    auto replies = self->link_->request_sync(
        kelp::make_map({kw("op"), str("eldoc"), kw("sym"), str(s), kw("ns"), str(self->prompt_ns())}),
        std::chrono::milliseconds(5000));
    if (!replies) return answer("timeout");
    if (ops::has_any_status(*replies, ops::DISCONNECTED_STATUS)) return answer("not-attached");
    const Value doc = cljs::eldoc_doc(*replies, s);
    if (doc.is_nil()) return answer("not-found");
    // With ns "cljs.core", name "map", arglists "([f coll])" and doc "Returns…", text is
    // "cljs.core/map\n([f coll])\n  Returns…"; an empty arglists or doc is left out.
    std::string text;
    for (const char* k : {"ns", "name"})
      if (const Value* v = kelp::get(doc, kw(k)); v && v->is(kelp::Kind::String))
        text += (text.empty() ? "" : "/") + std::string(kelp::str_view(*v));
    for (const char* k : {"arglists", "doc"})
      if (const Value* v = kelp::get(doc, kw(k)); v && v->is(kelp::Kind::String) && !kelp::str_view(*v).empty())
        text += "\n" + std::string(k == std::string("doc") ? "  " : "") + std::string(kelp::str_view(*v));
    answer("ok", text);
  };
  // A true return from start_worker is answered as timeout.
  if (start_worker(std::move(body))) answer("timeout");
}

std::vector<std::string> Shadow::limitations() { return cljs::limitations(); }
std::string Shadow::start_note() { return std::string(cljs::START_NOTE); }
bool Shadow::is_connected() { return link_->is_live(); }
void Shadow::on_connection(std::function<void(bool)> f) { link_->on_connection(std::move(f)); }

std::shared_ptr<Shadow> make_shadow(const eval::dialect::Selection& selection, Timings timings) {
  return std::make_shared<Shadow>(selection, timings);
}

}  // namespace orrery::nrepl
