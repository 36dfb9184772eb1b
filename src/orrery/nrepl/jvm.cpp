/*
 * The attach evaluator's work for an nREPL server the user started, sharing one Link for
 * evaluations and editor help. eval wraps the options in a fresh Running record and hands
 * begin_evaluation a closure that runs work: connect, auto-require, evaluate, then finish, which
 * clears running_ and fires the callbacks. mutex_ guards running_, prompt_ns_, eof_noted_ and each
 * Running's mutable fields, while reply callbacks, interrupt's detached threads and stdin sends
 * read them from other threads. Completion, lookup, full docs and error frames use synchronous
 * requests with timeouts and fall back to offline answers or error maps when the link isn't live.
 */
#include "orrery/nrepl/jvm.hpp"

#include <chrono>
#include <random>
#include <thread>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "orrery/nrepl/cljd_attach.hpp"
#include "orrery/nrepl/shadow.hpp"
#include "orrery/nrepl/clj.hpp"
#include "orrery/nrepl/generic.hpp"
#include "orrery/nrepl/jvm_frames.hpp"
#include "orrery/nrepl/ops.hpp"
#include "orrery/text/syntax.hpp"
#include "orrery/text/syntax_defs.hpp"
#include "orrery/nrepl/attach_common.hpp"

namespace orrery::nrepl {

namespace fs = std::filesystem;
using kelp::Value;
using namespace std::chrono_literals;

// One evaluation's state, shared through a shared_ptr by the worker, the reply callbacks,
// interrupt's threads and finish, so it outlives the moment finish resets running_.
struct Jvm::Running {
  // Set before the worker starts and only read afterwards, so it is read without the lock.
  eval::evaluator::EvalOptions opts;
  // The fields below are guarded by Jvm::mutex_.
  std::string id;  // the request's id once sent
  // Set by interrupt or stop; work and the request paths read it so that replies cut short are
  // judged as interrupted rather than failed.
  bool stop_requested = false;
  // Whether the console may accept input now; send_input and send_eof clear it at the key press,
  // while told_waiting keeps what the callback was last told, so finish can still withdraw the
  // prompt.
  bool waiting = false;
  bool told_waiting = false;  // the last value on_wait_input was given
  // Set by finish; interrupt's threads poll it so they neither send an interrupt for a finished
  // request nor detach after it.
  bool ended = false;
};

namespace {

Value kw(std::string_view k) { return kelp::keyword(k); }
Value str(std::string_view s) { return kelp::make_string(s); }

// The namespace the first top-level ns form of text names, read from its tokens (no runtime needed).
std::optional<std::string> ns_form_name(std::string_view text) {
  std::u32string t = kelp::to_u32(text);
  text::Tokens tokens = text::tokenize(t);
  // Counts open brackets, so only a form at depth 0 is considered. Example: "(comment (ns a)) (ns
  // b.c (:require x))" skips the nested ns at depth 1 and answers "b.c".
  int depth = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const text::Token& tok = tokens[i];
    if (tok.type != text::TokenType::Bracket) continue;
    char32_t c = t[tok.start];
    if (text::is_closer(c)) {
      --depth;
      continue;
    }
    if (c == U'(' && depth == 0 && i + 1 < tokens.size() && text::is_symbol_like(tokens[i + 1].type)) {
      std::u32string_view head(t.data() + tokens[i + 1].start, tokens[i + 1].end - tokens[i + 1].start);
      if (head == U"ns" || head == U"clojure.core/ns") {
        for (size_t j = i + 2; j < tokens.size(); ++j) {
          // A closing bracket before any symbol, as in "(ns)", gives up on this form, and the
          // outer scan carries on with later forms.
          if (tokens[j].type == text::TokenType::Bracket && text::is_closer(t[tokens[j].start])) break;
          if (is_symbol_like(tokens[j].type))
            return kelp::to_utf8(std::u32string_view(t.data() + tokens[j].start, tokens[j].end - tokens[j].start));
        }
      }
    }
    ++depth;
  }
  return std::nullopt;
}

std::string random_token(std::string_view prefix) {
  // One generator per thread, seeded once, so concurrent callers never share its state.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<uint64_t> d;
  char buf[40];
  uint64_t a = d(gen), b = d(gen);
  // Two random 64-bit values become hex groups of 8-4-4-4-12 digits, with the third group starting
  // with a fixed 4 and the fourth group's top two bits set to 10.
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>(a >> 16) & 0xffff, static_cast<unsigned>(a) & 0xfff,
                (static_cast<unsigned>(b >> 48) & 0x3fff) | 0x8000,
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return std::string(prefix) + buf;
}

// A reply counts as clean only when none of its messages carries lookup-error, error or the
// disconnected status; resolve_lookup retries in the prompt namespace otherwise.
bool answered_cleanly(const std::vector<Message>& replies) {
  return !ops::has_any_status(replies, "lookup-error") && !ops::has_any_status(replies, "error") &&
         !ops::has_any_status(replies, ops::DISCONNECTED_STATUS);
}

}  // namespace

Jvm::Jvm(eval::dialect::Selection selection, Timings timings, bool allow_remote)
    : selection_(std::move(selection)), allow_remote_(allow_remote), link_(std::make_unique<Link>(timings)) {}

// Detaching only closes the socket; the server keeps running.
Jvm::~Jvm() { link_->detach(); }

// A selection with no profile counts as clj; only the "nrepl" profile takes the generic path.
// Example: id "clj" gives true, "nrepl" gives false.
bool Jvm::is_clj() const { return !selection_.profile || selection_.profile->id != "nrepl"; }

ConnectPolicy Jvm::policy() const {
  // Only the generic policy is given allow_remote_.
  return is_clj() ? nrepl::clj::connect_policy(selection_) : generic::connect_policy(selection_, allow_remote_);
}

Jvm::RunningPtr Jvm::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

// The closure holds shared_from_this, so the Jvm lives until the worker ends; that requires the
// Jvm to be owned by a shared_ptr, as make_jvm does.
std::optional<std::string> Jvm::eval(std::string code, eval::evaluator::EvalOptions opts) {
  auto r = std::make_shared<Running>();
  r->opts = std::move(opts);
  return begin_evaluation(mutex_, running_, r, history_, code, [self = shared_from_this(), r, code]() mutable { self->work(r, std::move(code)); });
}

// Steps run in order: report Running, connect (a result from connect ends the run there),
// auto-require, check for a Stop, warn about stdin, evaluate. Any exception becomes thrown_result,
// and every path ends in finish.
void Jvm::work(const RunningPtr& r, std::string code) {
  auto say = [r](std::string_view text) {
    if (r->opts.on_output) call_safely([&] { r->opts.on_output(eval::OutputKind::Out, text); });
  };
  auto stopped = [this, r] {
    std::lock_guard lock(mutex_);
    return r->stop_requested;
  };
  eval::Result result;
  try {
    if (r->opts.on_status_change) call_safely([&] { r->opts.on_status_change(eval::RunStatus::Running); });
    if (std::optional<eval::Result> ended = link_->connect(policy(), stopped, say)) {
      finish(r, *ended);
      return;
    }
    auto_require(r);
    // Checked after auto-require, so a Stop during connecting or requiring never sends the user's
    // code.
    if (stopped()) {
      result.status = eval::Status::Interrupted;
      finish(r, result);
      return;
    }
    // Only a non-clj server whose ops lack stdin gets this notice, and only when the code reads
    // stdin.
    if (!is_clj() && ops::reads_stdin(code) && !link_->has_op("stdin")) say(generic::STDIN_NOTICE);
    result = evaluate(r, code);
  } catch (const std::exception& e) {
    result = thrown_result(e);
  }
  finish(r, result);
}

// Builds one require form for all names. Example: names {"a.b", "c"} send (clojure.core/require
// (clojure.core/symbol "a.b") (clojure.core/symbol "c")) and announce "a.b c". A failure is
// reported but the evaluation still goes ahead.
void Jvm::auto_require(const RunningPtr& r) {
  const std::vector<std::string>& names = selection_.auto_require;
  if (!is_clj() || names.empty()) return;
  // Marked before sending, so a list that fails is not resent until the next connect.
  if (link_->mark_once("auto-required")) return;
  std::string listed, code = "(clojure.core/require";
  for (const std::string& n : names) {
    listed += (listed.empty() ? "" : " ") + n;
    code += " (clojure.core/symbol " + kelp::pr_str(str(n)) + ")";
  }
  code += ")";
  auto say = [r](std::string_view text) {
    if (r->opts.on_output) call_safely([&] { r->opts.on_output(eval::OutputKind::Out, text); });
  };
  say("; auto-require: " + listed + "\n");
  RequestOptions ro;
  ro.on_output = r->opts.on_output;
  std::vector<Message> replies = link_->request(
      kelp::make_map({kw("op"), str("eval"), kw("code"), str(code), kw("ns"), str(prompt_ns())}), ro);
  bool stop;
  {
    std::lock_guard lock(mutex_);
    stop = r->stop_requested;
  }
  eval::Result res = ops::eval_result(replies, {stop, std::string(nrepl::clj::LOST_CONNECTION)});
  if (res.status == eval::Status::Error)
    say("; auto-require failed (the error is above), so carrying on without it. " +
        std::string(nrepl::clj::AUTO_REQUIRE_RETRY) + "\n");
}

// A Run sends load-file with the whole buffer; otherwise an eval, in the buffer's ns form when
// only a selection runs (falling back to the prompt's), else in the prompt namespace.
eval::Result Jvm::evaluate(const RunningPtr& r, const std::string& code) {
  const eval::evaluator::EvalOptions& o = r->opts;
  Message msg;
  std::optional<std::string> buffer_ns;
  std::string prompt = prompt_ns();
  bool selection = !o.run && o.ns_source.has_value();
  std::string ns = prompt;
  if (o.run) {
    // The file's own ns form decides where it loads: no :ns is sent.
    std::string file_path = "untitled.clj", file_name = "untitled.clj";
    if (o.path && !o.path->empty()) {
      std::error_code ec;
      fs::path abs = fs::absolute(*o.path, ec);
      // When the path can't be made absolute, it is sent as given.
      file_path = ec ? *o.path : abs.string();
      file_name = fs::path(*o.path).filename().string();
    }
    // Read before sending, so a successful Run can move the prompt to the file's namespace.
    buffer_ns = ns_form_name(code);
    msg = kelp::make_map({kw("op"), str("load-file"), kw("file"), str(code), kw("file-path"), str(file_path),
                          kw("file-name"), str(file_name)});
  } else {
    if (selection) ns = ns_form_name(*o.ns_source).value_or(prompt);
    msg = kelp::make_map({kw("op"), str("eval"), kw("code"), str(code), kw("ns"), str(ns)});
  }

  RequestOptions ro;
  ro.on_output = o.on_output;
  // Each reply is watched for stdin state, and the request id is recorded so interrupt can name
  // it.
  ro.on_message = [this, r](const Message& reply) { watch_stdin(r, reply); };
  ro.on_id = [this, r](const std::string& id) {
    std::lock_guard lock(mutex_);
    r->id = id;
  };
  std::vector<Message> replies = link_->request(std::move(msg), ro);
  bool stop;
  {
    std::lock_guard lock(mutex_);
    stop = r->stop_requested;
  }
  eval::Result res = ops::eval_result(replies, {stop, std::string(nrepl::clj::LOST_CONNECTION)});
  // A selection whose namespace the server doesn't know gets the not-loaded message instead of the
  // server's error.
  if (selection && ops::has_any_status(replies, "namespace-not-found")) {
    // The buffer's ns form is never sent on its own: the person runs the file first.
    res = eval::Result{};
    res.status = eval::Status::Error;
    res.error_text = nrepl::clj::not_loaded(ns);
  }
  std::lock_guard lock(mutex_);
  // Only a successful result moves the prompt. Example: prompt "user", a Run of a file starting
  // "(ns app.core)" gives "app.core"; a file with no ns form keeps "user". A plain eval, unless
  // quiet, adopts the ns the server reports; a selection never moves it.
  if (res.status == eval::Status::Ok) {
    if (o.run) prompt_ns_ = buffer_ns.value_or(prompt_ns_);
    else if (!selection && !o.quiet && !res.ns.empty()) prompt_ns_ = res.ns;
  }
  // The result always reports the prompt namespace after this update, not the server's.
  res.ns = prompt_ns_;
  return res;
}

// need-input sets both flags and tells the console true; done or interrupted after that clears
// them and tells false. The callback runs outside the lock.
void Jvm::watch_stdin(const RunningPtr& r, const Message& reply) {
  bool tell = false, value = false;
  {
    std::lock_guard lock(mutex_);
    if (has_status(reply, "need-input")) {
      r->waiting = r->told_waiting = true;
      tell = value = true;
    } else if (r->told_waiting && (has_status(reply, "done") || has_status(reply, "interrupted"))) {
      r->waiting = r->told_waiting = false;
      tell = true;
    }
  }
  if (tell && r->opts.on_wait_input) call_safely([&] { r->opts.on_wait_input(value); });
}

void Jvm::finish(const RunningPtr& r, const eval::Result& result) {
  bool was_waiting;
  {
    std::lock_guard lock(mutex_);
    // Cleared only while it still points at r, so a newer evaluation's record is left alone.
    if (running_ == r) running_.reset();
    r->ended = true;
    was_waiting = r->told_waiting;
    r->waiting = r->told_waiting = false;
  }
  // A Stop or detach mid-read must never leave the console expecting input.
  if (was_waiting && r->opts.on_wait_input) call_safely([&] { r->opts.on_wait_input(false); });
  // Callbacks fire in this order: input prompt withdrawn, status Idle, then the result.
  if (r->opts.on_status_change) call_safely([&] { r->opts.on_status_change(eval::RunStatus::Idle); });
  if (r->opts.on_complete) call_safely([&] { r->opts.on_complete(result); });
}

// Marks the run stopped, then either detaches at once (no live link, or no interrupt op) or sends
// interrupt with a clock that detaches if the evaluation hasn't ended in time.
void Jvm::interrupt() {
  RunningPtr r;
  {
    std::lock_guard lock(mutex_);
    r = running_;
    if (!r || r->stop_requested) return;  // an idle Stop keeps the connection; a second Stop changes nothing
    r->stop_requested = true;
  }
  auto say = [r](std::string_view text) {
    if (r->opts.on_output) call_safely([&] { r->opts.on_output(eval::OutputKind::Out, text); });
  };
  if (!link_->is_live()) {
    link_->detach();  // closes a half-made connection, so the handshake ends at once
    return;
  }
  if (!link_->has_op("interrupt")) {
    say("; " + std::string(generic::NO_INTERRUPT) + "\n");
    link_->detach();
    return;
  }
  auto self = shared_from_this();
  std::chrono::milliseconds limit = link_->timings().interrupt;
  auto ended = [self, r] {
    std::lock_guard lock(self->mutex_);
    return r->ended;
  };
  // The interrupt and the clock run on their own threads, so a peer that stops reading (a send blocked on a full
  // buffer) cannot delay the detach.
  std::thread([self, r, limit, ended] {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string id;
      {
        std::lock_guard lock(self->mutex_);
        if (r->ended) return;  // a nil interrupt id would interrupt whatever runs next
        id = r->id;
      }
      if (!id.empty()) {
        self->link_->send(kelp::make_map({kw("op"), str("interrupt"), kw("interrupt-id"), str(id)}));
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
    (void)ended;
  }).detach();
  // Polls every 20ms. Example: with a 2000ms limit and the evaluation still running after 2s, it
  // prints INTERRUPT_FAILED and detaches.
  std::thread([self, r, limit, ended, say] {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ended()) return;
      std::this_thread::sleep_for(20ms);
    }
    if (ended()) return;
    say(std::string(nrepl::clj::INTERRUPT_FAILED) + "\n");
    self->link_->detach();
  }).detach();
}

// Always detaches, whether or not something is running; a running evaluation is first marked as
// stopped.
void Jvm::stop() {
  {
    std::lock_guard lock(mutex_);
    if (running_) running_->stop_requested = true;
  }
  link_->detach();
}

void Jvm::detach() { link_->detach(); }

bool Jvm::is_evaluating() {
  std::lock_guard lock(mutex_);
  return running_ != nullptr;
}

bool Jvm::is_waiting_for_input() {
  std::lock_guard lock(mutex_);
  return running_ && running_->waiting;
}

// Ignored when nothing runs. The text gains a newline when it lacks one: "abc" becomes "abc\n" and
// "" becomes "\n". The send runs on a detached thread, so the caller never waits on the socket.
void Jvm::send_input(std::string_view text) {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_->waiting = false;  // follows the key press; a second need-input marks it again
  }
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::thread([self = shared_from_this(), line] {
    self->link_->send(kelp::make_map({kw("op"), str("stdin"), kw("stdin"), str(line)}));
  }).detach();
}

// Only a server reporting nREPL 1.8 or later gets an empty stdin message; (1,7) is refused, (2,0)
// accepted. Otherwise the notice is printed once per Jvm, and waiting stays set.
void Jvm::send_eof() {
  RunningPtr r;
  bool note = false;
  std::optional<std::pair<int, int>> version = link_->nrepl_version();
  bool supported = version && *version >= std::pair(1, 8);
  {
    std::lock_guard lock(mutex_);
    r = running_;
    if (!r || !r->waiting) return;
    if (supported) {
      r->waiting = false;
    } else if (!eof_noted_) {
      eof_noted_ = note = true;
    }
  }
  if (supported) {
    std::thread([self = shared_from_this()] {
      self->link_->send(kelp::make_map({kw("op"), str("stdin"), kw("stdin"), str("")}));
    }).detach();
    return;
  }
  if (note && r->opts.on_output) {
    std::string text = version ? nrepl::clj::eof_unsupported(version->first, version->second)
                               : std::string(nrepl::clj::EOF_UNKNOWN_VERSION);
    call_safely([&] { r->opts.on_output(eval::OutputKind::Out, text + "\n"); });
  }
}

std::string Jvm::prompt_ns() {
  std::lock_guard lock(mutex_);
  return prompt_ns_;
}

// The text's ns form, else the prompt namespace.
std::string Jvm::help_ns(std::string_view text) { return ns_form_name(text).value_or(prompt_ns()); }

kelp::Value Jvm::offline_candidates(const eval::evaluator::CompleteRequest& req) {
  // The program lives in the server, not in Orrery's own runtime.
  return eval::evaluator::offline_candidates(req, eval::evaluator::NO_IN_PROCESS_NS);
}

// The offline candidates are the floor: they are returned alone when the link isn't live, has no
// completion op, times out or throws. completions is preferred over complete.
kelp::Value Jvm::complete(const eval::evaluator::CompleteRequest& req) {
  Value offline = offline_candidates(req);
  try {
    if (!link_->is_live()) return offline;  // never connects by itself: this runs on the window's thread
    std::string op = link_->has_op("completions") ? "completions" : link_->has_op("complete") ? "complete" : "";
    if (op.empty()) return offline;
    auto replies = link_->request_sync(kelp::make_map({kw("op"), str(op), kw("prefix"), str(req.prefix),
                                                       kw("symbol"), str(req.prefix), kw("ns"),
                                                       str(help_ns(req.text))}),
                                       eval::evaluator::help_timeout(link_->timings().help));
    if (!replies) return offline;
    std::vector<ops::Candidate> server = ops::candidates(*replies);
    // Non-clj servers' candidates are filtered to the prefix here.
    if (!is_clj()) server = generic::prefix_filter(std::move(server), req.prefix);
    return ops::merge_candidates(offline, server, req.prefix);
  } catch (...) {
    return offline;
  }
}

// Asks in the help namespace first; a clean answer is Ok. Otherwise, when the prompt namespace
// differs, it asks there and accepts only a clean answer with doc info (Retried). Example: text
// "(ns app.core)", prompt "user": an error in app.core leads to a retry in user. A dropped link
// answers NotAttached.
Resolved Jvm::resolve_lookup(std::string_view sym, std::string_view text, std::chrono::milliseconds timeout) {
  Resolved res;
  if (!link_->is_live()) return res;
  std::string op = link_->has_op("lookup") ? "lookup" : link_->has_op("info") ? "info" : "";
  if (op.empty()) {
    res.status = Resolved::Status::NoOp;
    return res;
  }
  auto ask = [&](const std::string& ns) {
    return link_->request_sync(
        kelp::make_map({kw("op"), str(op), kw("sym"), str(sym), kw("symbol"), str(sym), kw("ns"), str(ns)}), timeout);
  };
  auto dropped = [&](const std::optional<std::vector<Message>>& r) {
    return !link_->is_live() || (r && ops::has_any_status(*r, ops::DISCONNECTED_STATUS));
  };
  std::string ns1 = help_ns(text);
  auto r1 = ask(ns1);
  if (dropped(r1)) return res;
  if (!r1) {
    res.status = Resolved::Status::Timeout;
    return res;
  }
  if (answered_cleanly(*r1)) {
    res = {Resolved::Status::Ok, ns1, *r1};
    return res;
  }
  std::string ns2 = prompt_ns();
  if (ns2 != ns1) {
    auto r2 = ask(ns2);
    if (dropped(r2)) return Resolved{};
    if (!r2) return Resolved{Resolved::Status::Timeout, "", {}};
    if (answered_cleanly(*r2) && !ops::doc_info(*r2, sym).is_nil()) return Resolved{Resolved::Status::Retried, ns2, *r2};
  }
  // NotLoaded names the help namespace, the one the user's text pointed at.
  return Resolved{Resolved::Status::NotLoaded, ns1, {}};
}

// pos is ignored. Only Ok or Retried answers are read.
kelp::Value Jvm::lookup(std::string_view sym, int64_t /*pos*/) {
  try {
    Resolved r = resolve_lookup(sym, "", eval::evaluator::help_timeout(link_->timings().help));
    if (r.status != Resolved::Status::Ok && r.status != Resolved::Status::Retried) return Value();
    Value doc = ops::doc_info(r.reply, sym);
    if (doc.is_nil()) return doc;
    // A file the server names is kept only when it opens here (a remote server's paths do not).
    const Value* file = kelp::get(doc, kw("file"));
    if (file && file->is(kelp::Kind::String)) {
      if (!generic::is_local_file(kelp::str_view(*file))) {
        doc = kelp::dissoc(kelp::dissoc(doc, kw("file")), kw("line"));
      } else {
        std::string where = "Defined in " + std::string(kelp::str_view(*file));
        if (const Value* line = kelp::get(doc, kw("line")); line && line->is_int())
          where += ":" + std::to_string(line->as_int());
        doc = kelp::assoc(doc, kw("location"), str(where));
      }
    }
    return doc;
  } catch (...) {
    return Value();
  }
}

// Answers a map such as {:status :not-loaded :ns "app.core"} or {:status :ok :text doc}. The
// attachment and doc-op checks run on the caller's thread; resolving and fetching run on a
// detached thread.
void Jvm::full_doc(std::string_view sym, std::string_view text, std::function<void(const kelp::Value&)> on_result) {
  auto answer = [on_result](std::string_view status, std::optional<std::pair<std::string, std::string>> extra = {}) {
    std::vector<Value> kvs{kw("status"), kw(status)};
    if (extra) {
      kvs.push_back(kw(extra->first));
      kvs.push_back(str(extra->second));
    }
    call_safely([&] { on_result(kelp::make_map(kvs)); });
  };
  if (!link_->is_live()) return answer("not-attached");
  if (!link_->has_op("doc")) return answer("no-op");
  std::thread([self = shared_from_this(), s = std::string(sym), t = std::string(text), answer] {
    Resolved r = self->resolve_lookup(s, t, self->link_->timings().help);
    switch (r.status) {
      case Resolved::Status::NotAttached: return answer("not-attached");
      case Resolved::Status::Timeout: return answer("timeout");
      case Resolved::Status::NoOp: return answer("no-op");
      case Resolved::Status::NotLoaded: return answer("not-loaded", std::pair(std::string("ns"), r.ns));
      default: break;
    }
    auto replies = self->link_->request_sync(
        kelp::make_map({kw("op"), str("doc"), kw("sym"), str(s), kw("ns"), str(r.ns)}),
        self->link_->timings().full_doc);
    if (!replies) return answer("timeout");
    // The doc and text fields of all replies are joined, and an answer that is all whitespace is
    // reported as a timeout.
    std::string doc = ops::joined(*replies, "doc") + ops::joined(*replies, "text");
    if (doc.find_first_not_of(" \t\r\n") == std::string::npos) return answer("timeout");
    answer("ok", std::pair(std::string("text"), doc));
  }).detach();
}

std::vector<std::string> Jvm::limitations() {
  if (is_clj()) return nrepl::clj::limitations();
  // Before attaching, the server's ops are unknown, so fixed sentences stand in for them.
  if (!link_->is_live())
    return {"Orrery attaches to a server you started: it never starts or stops it.",
            "Reset on Run isn't available: Orrery doesn't unload namespaces in a server you started."};
  return generic::limitations(link_->ops());
}

bool Jvm::is_connected() { return link_->is_live(); }
void Jvm::on_connection(std::function<void(bool)> f) { link_->on_connection(std::move(f)); }

// Refused while an evaluation runs or before attaching. Otherwise it evaluates jvm_frames' code
// with a fresh token in the prompt namespace, then parses the joined :out text with the same token
// on a worker thread.
void Jvm::error_frames(std::function<void(const kelp::Value&)> on_result) {
  auto error = [](std::string_view s) { return kelp::make_map({kw("error"), str(s)}); };
  if (is_evaluating()) return call_safely([&] { on_result(error(nrepl::clj::FRAMES_WHILE_RUNNING)); });
  if (!link_->is_live())
    return call_safely([&] { on_result(error("No frames: Orrery isn't attached to the server yet. Run something first.")); });
  std::thread([self = shared_from_this(), on_result, error] {
    std::string token = random_token("orrery-frames-");
    auto replies = self->link_->request_sync(
        kelp::make_map({kw("op"), str("eval"), kw("code"), str(jvm_frames::code(token)), kw("ns"),
                        str(self->prompt_ns())}),
        self->link_->timings().inspect);
    Value data = replies ? jvm_frames::parse(ops::joined(*replies, "out"), token)
                         : error("The server didn't send the frames.");
    call_safely([&] { on_result(data); });
  }).detach();
}

// Both always answer an error map here.
kelp::Value Jvm::toggle_debug_mode() { return kelp::make_map({kw("error"), str(nrepl::clj::DEBUG_NEEDS_KELP)}); }
kelp::Value Jvm::eval_in_frame() { return kelp::make_map({kw("error"), str(nrepl::clj::FRAME_EVAL_NEEDS_KELP)}); }

std::shared_ptr<Jvm> make_jvm(const eval::dialect::Selection& selection, Timings timings, bool allow_remote) {
  return std::make_shared<Jvm>(selection, timings, allow_remote);
}

// Dispatches on the profile id: "clj" and "nrepl" get a Jvm with default timings, "cljd" and
// "cljs" their own evaluators; a missing or other id throws.
eval::evaluator::EvaluatorPtr make_attached(const eval::dialect::Selection& selection, bool allow_remote) {
  std::string id = selection.profile ? selection.profile->id : "";
  if (id == "clj" || id == "nrepl") return make_jvm(selection, {}, allow_remote);
  if (id == "cljd") return make_cljd_attach(selection);
  if (id == "cljs") return make_shadow(selection);
  throw std::runtime_error("No attach evaluator for dialect " + id);
}

// The factory passes no allow_remote, so evaluators made through it use make_attached's default
// for it.
void register_attach() {
  eval::evaluator::register_factory(eval::dialect::Runtime::Attach,
                              [](const eval::dialect::Selection& selection) { return make_attached(selection); });
}

}  // namespace orrery::nrepl
