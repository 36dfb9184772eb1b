#include "orrery/nrepl/cljs_node.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "orrery/app/login_path.hpp"
#include "orrery/app/tool_path.hpp"
#include "orrery/app/process.hpp"
#include "orrery/nrepl/attach_common.hpp"
#include "orrery/nrepl/cljs_node_files.hpp"
#include "orrery/nrepl/cljs_node_text.hpp"
#include "orrery/nrepl/ops.hpp"
#include "orrery/nrepl/run_folder.hpp"
#include "orrery/text/syntax_defs.hpp"

namespace orrery::nrepl {

namespace fs = std::filesystem;
namespace text = cljs_node_text;
using kelp::Value;

struct CljsNode::Running {
  eval::evaluator::EvalOptions opts;
  bool stop_requested = false;  // guarded by State::mutex
};

struct CljsNode::State {
  std::mutex mutex;
  std::condition_variable cv;
  RunningPtr running;
  std::optional<cljs_child::Child> child;
  std::shared_ptr<prepl::Connection> conn;
  int64_t conn_gen = 0;  // replies of an older connection are dropped
  bool closed = false;   // the current connection ended
  int64_t next_sentinel = 0;
  std::optional<int64_t> waiting_for;  // the current exchange's sentinel
  bool sentinel_seen = false;
  std::vector<Value> collected;
  std::optional<int64_t> drain;  // an exchange that ended without its sentinel's ret: its replies are dropped
  bool helping = false;          // a help exchange holds the child
  bool help_cancel = false;      // an evaluation wants the child back
  bool waiting_input = false;    // read-line in node waits for a line
  // The compiler's names, shared with the completions that read them rather than copied for each.
  std::shared_ptr<const std::vector<std::string>> analyzer_syms;
  bool analyzer_stale = true;
  // The browser target: its HTTP port and page token, kept for every launch so the same tab reloads itself.
  int http_port = 0;
  std::string page_token;
  int opened_port = 0;          // the port of the page last opened; 0: never opened
  bool saw_waiting_for_page = false;
  bool setup_pending = false;   // the setup waits for a page: its sentinel drains when one connects
  bool restart_said = false;    // a Stop already said the tab reloads itself
  bool ready = false;           // the child's session is set up
  std::function<void(eval::OutputKind, std::string_view)> last_output;  // output after an evaluation ended
  int killing = 0;
  bool reset_mode = true;
  bool ran = false;  // the child has evaluated something of the person's
  std::string prompt_ns = "cljs.user";
  std::vector<std::function<void(bool)>> listeners;
};

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

std::optional<std::string> default_clojure() {
  std::map<std::string, std::string> e;
  if (auto v = env("ORRERY_CLOJURE")) e["ORRERY_CLOJURE"] = *v;
  const std::vector<std::string> dirs = app::tool_path::entries(app::login_path::path());
  return cljs_child::find_clojure(e, dirs, app::login_path::is_executable_file);
}

// The default browser, or the program ORRERY_OPEN_URL names, given the URL as its only argument: opened when it
// started and didn't exit with a failure within about a second.
bool default_open_url(const std::string& url) {
#ifdef __APPLE__
  std::string opener = "open";
#else
  std::string opener = "xdg-open";
#endif
  if (auto v = env("ORRERY_OPEN_URL"); v && !v->empty()) opener = *v;
  if (opener.find('/') == std::string::npos) {
    auto found = app::tool_path::resolve_program(opener, app::login_path::path(), app::login_path::is_executable_file);
    if (!found) return false;
    opener = *found;
  }
  auto spawned = app::process::spawn({opener, url});
  if (!spawned) return false;
  const std::optional<int> code = spawned.value()->wait_for(std::chrono::milliseconds(1000));
  return !code || *code == 0;
}

// A loopback port the system just handed out: bound, read and closed.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A random UUID (version 4), the page token.
std::string random_uuid() {
  unsigned char b[16] = {};
  std::random_device rd;
  for (unsigned char& c : b) c = static_cast<unsigned char>(rd());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += HEX[b[i] >> 4];
    out += HEX[b[i] & 15];
  }
  return out;
}

void notify(const std::shared_ptr<CljsNode::State>& s, bool connected) {
  std::vector<std::function<void(bool)>> ls;
  {
    std::lock_guard lock(s->mutex);
    ls = s->listeners;
  }
  for (auto& f : ls) call_safely([&] { f(connected); });
}

// The prepl's replies, on its reader thread: a drained exchange's rets are dropped up to its sentinel's, the current
// exchange's sentinel ends it, output goes to the console as it comes (to the last evaluation's when none runs:
// node printing from a timer), read-line's markers say whether a read waits, and the rest is collected.
void dispatch(const std::shared_ptr<CljsNode::State>& s, int64_t gen, const Value& reply) {
  std::function<void(eval::OutputKind, std::string_view)> out;
  std::function<void(bool)> wait_input;
  std::optional<bool> waiting;
  std::optional<std::pair<eval::OutputKind, std::string>> printed;
  bool closed_now = false;
  {
    std::lock_guard lock(s->mutex);
    if (gen != s->conn_gen) return;
    const Value* tag = kelp::get(reply, kelp::keyword("tag"));
    const bool ret = tag && *tag == kelp::keyword("ret");
    if (tag && *tag == kelp::keyword("closed")) {
      s->closed = true;
      s->drain.reset();
      closed_now = true;
    } else if (ret && s->drain) {
      if (text::is_sentinel(reply, *s->drain)) s->drain.reset();
    } else if (s->waiting_for && text::is_sentinel(reply, *s->waiting_for)) {
      s->sentinel_seen = true;
    } else {
      printed = text::output_of(reply);
      if (printed && printed->second.find(text::WAITING_FOR_BROWSER) != std::string::npos) s->saw_waiting_for_page = true;
      if (printed && printed->first == eval::OutputKind::Err) {
        auto [clean, events] = text::strip_input_markers(printed->second);
        printed->second = std::move(clean);
        if (printed->second.empty()) printed.reset();
        // The console hears each marker; a line already sent has taken the waiting flag down itself.
        if (!events.empty()) waiting = s->waiting_input = events.back();
      }
      out = s->running ? s->running->opts.on_output : s->last_output;
      if (s->running && waiting) wait_input = s->running->opts.on_wait_input;
      if (s->waiting_for && ret) s->collected.push_back(reply);
    }
  }
  s->cv.notify_all();
  if (printed && out) call_safely([&] { out(printed->first, printed->second); });
  if (waiting && wait_input) call_safely([&] { wait_input(*waiting); });
  if (closed_now) notify(s, false);
}

}  // namespace

CljsNode::CljsNode(eval::dialect::Selection selection, Hooks hooks)
    : selection_(std::move(selection)), hooks_(std::move(hooks)), state_(std::make_shared<State>()) {
  if (!hooks_.find_clojure) hooks_.find_clojure = default_clojure;
  if (!hooks_.launch) hooks_.launch = cljs_child::start;
  if (!hooks_.ensure_launcher) hooks_.ensure_launcher = [] { return cljs_node_files::ensure_launcher().string(); };
  if (!hooks_.open_url) hooks_.open_url = default_open_url;
  if (!hooks_.pick_port) hooks_.pick_port = free_loopback_port;
}

CljsNode::~CljsNode() {
  std::optional<cljs_child::Child> child;
  std::shared_ptr<prepl::Connection> conn;
  {
    std::lock_guard lock(state_->mutex);
    child.swap(state_->child);
    conn.swap(state_->conn);
  }
  if (conn) conn->close();
  if (child) cljs_child::kill(*child);
}

std::optional<std::string> CljsNode::eval(std::string code, eval::evaluator::EvalOptions opts) {
  auto r = std::make_shared<Running>();
  r->opts = std::move(opts);
  return begin_evaluation(state_->mutex, state_->running, r, history_, code, [self = shared_from_this(), r, code] { self->work(r, code); });
}

void CljsNode::drop_child() {
  std::optional<cljs_child::Child> child;
  std::shared_ptr<prepl::Connection> conn;
  {
    std::lock_guard lock(state_->mutex);
    child.swap(state_->child);
    conn.swap(state_->conn);
    ++state_->conn_gen;
    state_->drain.reset();
    state_->waiting_input = false;
    state_->analyzer_syms.reset();
    state_->analyzer_stale = true;
    state_->prompt_ns = "cljs.user";  // the namespaces went with the child
    state_->setup_pending = false;
    state_->ready = false;
    if (child) ++state_->killing;
  }
  if (conn) conn->close();
  // The connection's own end is an older generation's now, so it tells no one: the status bar hears it here.
  if (conn) notify(state_, false);
  if (!child) return;
  // A JVM with node can take a second or two to die: the kill runs in the background, and settling waits for it.
  auto s = state_;
  auto body = [s, c = *child]() mutable {
    cljs_child::kill(c);
    {
      std::lock_guard lock(s->mutex);
      --s->killing;
    }
    s->cv.notify_all();
  };
  if (start_worker(body)) body();
}

std::optional<eval::Result> CljsNode::ensure_child(const RunningPtr& r) {
  auto line = [r](std::string_view t) { say(r->opts, std::string(t) + "\n"); };
  bool gone = false, replace = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->child && (state_->closed || !(state_->child->proc && state_->child->proc->is_alive()))) gone = true;
    else if (state_->child && state_->reset_mode && r->opts.run && state_->ran) replace = true;
  }
  if (gone || replace) drop_child();
  if (replace) line(text::RESET);
  eval::Result interrupted;
  interrupted.status = eval::Status::Interrupted;
  bool stale = false;
  {
    std::unique_lock lock(state_->mutex);
    if (state_->child && state_->setup_pending) {
      // The setup still waits for a page: its ret ends the wait, bounded by the page timeout.
      state_->cv.wait_for(lock, hooks_.page_timeout,
                          [&] { return !state_->drain || state_->closed || r->stop_requested; });
      if (r->stop_requested) return interrupted;
      if (state_->drain && !state_->closed) return notice(text::no_page(page_url_locked()));
      if (!state_->closed) {
        state_->setup_pending = false;
        state_->ready = true;
        lock.unlock();
        notify(state_, true);
        return std::nullopt;
      }
    }
    if (state_->child && !state_->closed) return std::nullopt;
    if (r->stop_requested) return interrupted;
    stale = state_->child.has_value();  // its page setup ended with the child
  }
  if (stale) drop_child();
  const std::optional<std::string> clojure = hooks_.find_clojure();
  if (!clojure) return notice(std::string(text::NO_CLOJURE));
  std::string launcher;
  try {
    launcher = hooks_.ensure_launcher ? hooks_.ensure_launcher() : std::string();
  } catch (const std::exception& e) {
    return notice(text::start_failed(e.what(), std::nullopt));
  }
  if (browser()) {
    // The old JVM may still hold the HTTP port: wait for background kills first.
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, std::chrono::milliseconds(5000), [&] { return state_->killing == 0; });
    if (state_->http_port == 0) state_->http_port = hooks_.pick_port();
    if (state_->page_token.empty()) state_->page_token = random_uuid();
  }
  line(text::starting(browser() ? "browser" : "node"));
  cljs_child::StartOptions so;
  so.clojure = *clojure;
  so.launcher = launcher;
  so.project_dir = selection_.project_dir;
  so.timeout = hooks_.start_timeout;
  so.cancelled = [s = state_, r] {
    std::lock_guard lock(s->mutex);
    return r->stop_requested;
  };
  so.path_env = app::login_path::path();
  if (browser()) {
    std::lock_guard lock(state_->mutex);
    so.browser = true;
    so.http_port = state_->http_port;
    so.console = selection_.cljs_console.value_or(true);
    so.page_token = state_->page_token;
    state_->saw_waiting_for_page = false;
  }
  auto started = hooks_.launch(so);
  if (std::holds_alternative<cljs_child::HttpPortTaken>(started)) {
    // Someone else took the port: a new one, once.
    {
      std::lock_guard lock(state_->mutex);
      state_->http_port = so.http_port = hooks_.pick_port();
    }
    started = hooks_.launch(so);
    if (std::holds_alternative<cljs_child::HttpPortTaken>(started)) return notice(std::string(text::PORT_TAKEN_TWICE));
  }
  if (auto* f = std::get_if<cljs_child::Failed>(&started)) {
    // Debian's plain clojure wrapper is not the CLI: say so, keeping the log it wrote.
    if (f->text == text::NO_CLOJURE.substr(2))
      return notice(std::string(text::NO_CLOJURE) + (f->log ? " The log: " + f->log->string() : ""));
    return notice(text::start_failed(f->text, std::nullopt));
  }
  if (std::holds_alternative<cljs_child::Cancelled>(started)) return interrupted;
  cljs_child::Child child = std::get<cljs_child::Child>(started);
  int64_t gen;
  bool stop;
  {
    // Stored before the check, so either this check or a Stop's own kill sees it.
    std::lock_guard lock(state_->mutex);
    state_->child = child;
    state_->ran = false;
    state_->prompt_ns = "cljs.user";
    gen = ++state_->conn_gen;
    state_->closed = false;
    stop = r->stop_requested;
  }
  if (stop) {
    drop_child();
    return interrupted;
  }
  std::shared_ptr<prepl::Connection> conn;
  try {
    auto s = state_;
    conn = prepl::Connection::connect("127.0.0.1", child.port, [s, gen](const Value& reply) { dispatch(s, gen, reply); });
  } catch (const std::exception&) {
    drop_child();
    return notice(text::start_failed("couldn't connect to port " + std::to_string(child.port), std::nullopt));
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->conn = conn;
  }
  if (browser()) announce_page(r);
  std::vector<Value> replies;
  auto stopped = [r] { return r->stop_requested; };
  const End e = exchange(std::string(text::SETUP_FORM), replies, browser() ? hooks_.page_timeout : hooks_.setup_timeout,
                         stopped);
  if (e == End::stopped) return interrupted;
  if (e == End::timeout && browser()) {
    std::lock_guard lock(state_->mutex);
    if (state_->saw_waiting_for_page) {
      // No page yet: the setup stays pending (its sentinel drains once one connects), and the next evaluation
      // waits for it again.
      state_->setup_pending = true;
      return notice(text::no_page(page_url_locked()));
    }
  }
  std::string why;
  if (e == End::timeout) why = "the session setup timed out";
  else if (e == End::closed) why = "the session setup: the ClojureScript process exited";
  else if (eval::Result set = text::fold_replies(replies); set.status != eval::Status::Ok)
    why = "the session setup: " + set.error_text.value_or("it failed");
  if (!why.empty()) {
    drop_child();
    return notice(text::start_failed(why, std::nullopt));
  }
  if (!browser()) setup_read_line(r, child);
  {
    std::lock_guard lock(state_->mutex);
    if (r->stop_requested) return interrupted;
    state_->ready = true;
  }
  notify(state_, true);
  return std::nullopt;
}

bool CljsNode::browser() const { return selection_.cljs_target == "browser"; }

std::string CljsNode::page_url_locked() const {
  return cljs_child::page_url(state_->http_port, state_->page_token);
}

// Says how the page is reached, once per launch: opened while it never was (saying when its port changed), else
// that the tab reloads itself, or to open the new address when the port changed.
void CljsNode::announce_page(const RunningPtr& r) {
  auto line = [r](std::string_view t) { say(r->opts, std::string(t) + "\n"); };
  std::string url;
  int opened_port, port;
  bool restart_said;
  {
    std::lock_guard lock(state_->mutex);
    url = page_url_locked();
    opened_port = state_->opened_port;
    port = state_->http_port;
    restart_said = std::exchange(state_->restart_said, false);
  }
  if (opened_port == 0) {
    if (!hooks_.open_url(url)) return line(text::page_to_open(url));
    {
      std::lock_guard lock(state_->mutex);
      state_->opened_port = port;
    }
    return line(text::page_opened(url));
  }
  if (opened_port != port) {
    {
      std::lock_guard lock(state_->mutex);
      state_->opened_port = port;
    }
    return line(text::port_changed_open(url));
  }
  if (!restart_said) line(text::restarted_browser(url));
}

// read-line over the launcher's input pipe, or one that says why there is none. It never fails the session: any
// trouble says one line and the session goes on.
void CljsNode::setup_read_line(const RunningPtr& r, const cljs_child::Child& child) {
  std::string code;
  if (child.stdin_path) {
    code = text::reader_setup_text(*child.stdin_path);
  } else {
    const std::string log = run_folder::last_lines(child.log, 20);
    code = text::reader_unavailable_text(text::pipe_failure(log).value_or("the launcher has no input pipe"));
  }
  std::vector<Value> replies;
  const End e = exchange(code, replies, hooks_.setup_timeout, [r] { return r->stop_requested; });
  if (e == End::stopped) return;
  if (!child.stdin_path || e != End::done || text::fold_replies(replies).status != eval::Status::Ok)
    say(r->opts, std::string(text::READ_LINE_UNAVAILABLE) + "\n");
}

CljsNode::End CljsNode::exchange(const std::string& code, std::vector<Value>& replies, std::chrono::milliseconds limit,
                                 const std::function<bool()>& stop) {
  std::shared_ptr<prepl::Connection> conn;
  int64_t n, gen;
  {
    std::lock_guard lock(state_->mutex);
    conn = state_->conn;
    gen = state_->conn_gen;
    n = ++state_->next_sentinel;
    state_->waiting_for = n;
    state_->sentinel_seen = false;
    state_->collected.clear();
  }
  auto end = [&](End e) {
    std::lock_guard lock(state_->mutex);
    replies = std::move(state_->collected);
    state_->collected.clear();
    state_->waiting_for.reset();
    // The late ret, and everything before it, is dropped; nothing else is. A connection that has gone since
    // (a Stop) has nothing left to drain.
    if ((e == End::timeout || e == End::stopped) && gen == state_->conn_gen) state_->drain = n;
    return e;
  };
  if (!conn) return end(End::closed);
  try {
    // Code and sentinel always on lines of their own.
    conn->send(code);
    conn->send(text::sentinel(n));
  } catch (const std::exception&) {
    return end(End::closed);
  }
  std::unique_lock lock(state_->mutex);
  const bool woke =
      state_->cv.wait_for(lock, limit, [&] { return state_->sentinel_seen || state_->closed || stop(); });
  // Woken without the sentinel or a stop means the connection closed.
  const End e = state_->sentinel_seen ? End::done : !woke ? End::timeout : state_->closed ? End::closed : End::stopped;
  lock.unlock();
  return end(e);
}

void CljsNode::work(const RunningPtr& r, const std::string& code) {
  eval::Result result;
  try {
    if (r->opts.on_status_change) call_safely([&] { r->opts.on_status_change(eval::RunStatus::Running); });
    // Code that ends inside a form would swallow the sentinel, and the exchange would never end.
    if (std::optional<std::string> why = text::unfinished_code(code)) {
      result.status = eval::Status::Error;
      result.error_text = "Error: " + *why;
      return finish(r, result);
    }
    {
      // An evaluation outranks help: a help exchange in flight is cancelled (its sentinel drains) and gives the
      // child back at once.
      std::unique_lock lock(state_->mutex);
      state_->help_cancel = true;
      state_->cv.notify_all();
      state_->cv.wait(lock, [&] { return !state_->helping; });
    }
    if (auto ended = ensure_child(r)) return finish(r, *ended);
    std::string sent = code;
    std::optional<std::string> entry_ns;
    if (!r->opts.run && r->opts.ns_source) {
      if (auto named = eval::evaluator::ns_form_name(*r->opts.ns_source))
        if ((entry_ns = plain_symbol(*named))) sent = "(in-ns '" + *entry_ns + ")\n" + code;
    }
    {
      std::lock_guard lock(state_->mutex);
      state_->ran = true;
    }
    std::vector<Value> replies;
    const End e = exchange(sent, replies, std::chrono::hours(24 * 365), [r] { return r->stop_requested; });
    if (e == End::stopped) {
      result.status = eval::Status::Interrupted;
    } else if (e != End::done) {
      result.status = eval::Status::Error;
      result.error_text = std::string(text::CHILD_GONE);
      drop_child();
    } else {
      result = text::fold_replies(replies);
      std::lock_guard lock(state_->mutex);
      // A buffer's entry leaves the prompt where it was; a REPL line or a Run moves it with the session.
      if (!entry_ns && !r->opts.quiet && !result.ns.empty()) state_->prompt_ns = result.ns;
    }
  } catch (const std::exception& ex) {
    result = thrown_result(ex);
  }
  finish(r, result);
}

void CljsNode::finish(const RunningPtr& r, const eval::Result& result) {
  eval::Result res = result;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->running == r) state_->running.reset();
    state_->last_output = r->opts.on_output;
    state_->analyzer_stale = true;  // each finished evaluation buys one fetch of the compiler's names
    state_->waiting_input = false;
    res.ns = state_->prompt_ns;
  }
  std::string url;
  if (res.status == eval::Status::Interrupted && browser()) {
    std::lock_guard lock(state_->mutex);
    url = page_url_locked();
    state_->restart_said = true;
  }
  report_end(r->opts, res);
  if (res.status == eval::Status::Interrupted)
    say(r->opts, (browser() ? text::restarted_browser(url) : std::string(text::STOPPED)) + "\n");
}

void CljsNode::interrupt() {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->running || state_->running->stop_requested) return;
    state_->running->stop_requested = true;
  }
  state_->cv.notify_all();
  drop_child();  // there is no interrupt: the child goes, in the background
}

void CljsNode::stop() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->running) state_->running->stop_requested = true;
  }
  state_->cv.notify_all();
  drop_child();
}

bool CljsNode::is_evaluating() {
  std::lock_guard lock(state_->mutex);
  return state_->running != nullptr;
}

bool CljsNode::is_settled() {
  std::lock_guard lock(state_->mutex);
  return !state_->running && state_->killing == 0;
}

std::string CljsNode::prompt_ns() {
  std::lock_guard lock(state_->mutex);
  return state_->prompt_ns;
}

void CljsNode::set_mode(eval::evaluator::Mode mode) {
  std::lock_guard lock(state_->mutex);
  state_->reset_mode = mode == eval::evaluator::Mode::Reset;
}

bool CljsNode::is_waiting_for_input() {
  std::lock_guard lock(state_->mutex);
  return state_->waiting_input;
}

namespace {

// One line to the launcher, which relays it into the pipe read-line reads, only while a read waits: one swap picks
// a single writer, so a second Return, or one that lost the race against the read's end, is dropped rather than
// answering a later read.
void write_to_waiting_read(const std::shared_ptr<CljsNode::State>& s, std::string_view line) {
  std::shared_ptr<app::process::Process> proc;
  {
    std::lock_guard lock(s->mutex);
    if (!s->waiting_input || !s->child || !s->child->stdin_path) return;
    s->waiting_input = false;
    proc = s->child->proc;
  }
  if (proc) (void)proc->write_stdin(std::string(line) + "\n");
}

}  // namespace

void CljsNode::send_input(std::string_view text) {
  // One line per read: whatever follows a newline would be a second line the read never takes.
  write_to_waiting_read(state_, text.substr(0, text.find('\n')));
}

void CljsNode::send_eof() { write_to_waiting_read(state_, text::EOF_LINE); }

bool CljsNode::claim_help() {
  std::lock_guard lock(state_->mutex);
  if (state_->running || state_->helping || !state_->conn || state_->closed || state_->setup_pending) return false;
  state_->helping = true;
  state_->help_cancel = false;
  return true;
}

void CljsNode::release_help() {
  {
    std::lock_guard lock(state_->mutex);
    state_->helping = false;
  }
  state_->cv.notify_all();
}

CljsNode::Docs CljsNode::docs(std::string_view sym, std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->conn || state_->closed) return {std::nullopt, std::string(text::DOCS_NOT_RUNNING)};
  }
  if (!text::plain_doc_symbol(sym)) return {std::nullopt, text::no_docs_for(sym)};
  if (!claim_help()) return {std::nullopt, std::string(text::DOCS_BUSY)};
  std::vector<Value> replies;
  const End e = exchange(text::doc_form(sym), replies, limit, [s = state_] { return s->help_cancel; });
  release_help();
  if (e == End::timeout) return {std::nullopt, std::string(text::DOCS_TIMEOUT)};
  if (e == End::stopped) return {std::nullopt, std::string(text::DOCS_BUSY)};
  if (e != End::done) return {std::nullopt, std::string(text::DOCS_NOT_RUNNING)};
  // The doc form's own ret, so output the program prints meanwhile can't pass for docs.
  std::optional<std::string> doc = replies.empty() ? std::nullopt : text::doc_text(replies.back());
  if (!doc || doc->find_first_not_of(" \t\r\n-") == std::string::npos) return {std::nullopt, text::no_docs_for(sym)};
  return {doc, ""};
}

kelp::Value CljsNode::lookup(std::string_view sym, int64_t /*pos*/) {
  try {
    Docs d = docs(sym, eval::evaluator::help_timeout(hooks_.help_timeout));
    orrery::text::DocMap m;
    m.symbol = std::string(sym);
    if (!d.text) {
      // The sentence saying why ("isn't running yet", busy, timed out, none for it).
      m.status = orrery::text::DocStatus::Message;
      m.doc = d.sentence;
      return orrery::text::doc_map_value(m);
    }
    m.status = orrery::text::DocStatus::Found;
    m.name = std::string(sym.substr(sym.find('/') == std::string_view::npos ? 0 : sym.find('/') + 1));
    m.doc = *d.text;
    return orrery::text::doc_map_value(m);
  } catch (...) {
    return Value();
  }
}

void CljsNode::full_doc(std::string_view sym, std::string_view /*text*/,
                        std::function<void(const kelp::Value&)> on_result) {
  auto body = [self = shared_from_this(), s = std::string(sym), on_result] {
    Docs d = self->docs(s, self->hooks_.full_doc_timeout);
    const Value answer = d.text ? kelp::make_map({kelp::keyword("status"), kelp::keyword("ok"), kelp::keyword("text"),
                                                  kelp::make_string(*d.text)})
                                : kelp::make_map({kelp::keyword("status"), kelp::keyword("sentence"),
                                                  kelp::keyword("text"), kelp::make_string(d.sentence)});
    call_safely([&] { on_result(answer); });
  };
  if (start_worker(body)) body();
}

// The compiler's names, asked once per finished evaluation at most, and only while the child is idle.
void CljsNode::fetch_analyzer_syms() {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->analyzer_stale) return;
  }
  if (!claim_help()) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->analyzer_stale = false;
  }
  std::vector<Value> replies;
  const End e = exchange(std::string(text::APROPOS_FORM), replies, eval::evaluator::help_timeout(hooks_.help_timeout),
                         [s = state_] { return s->help_cancel; });
  std::optional<std::vector<std::string>> syms;
  if (e == End::done && !replies.empty()) syms = text::parse_apropos(replies.back());
  if (syms) {
    std::lock_guard lock(state_->mutex);
    state_->analyzer_syms = std::make_shared<const std::vector<std::string>>(std::move(*syms));
  }
  release_help();
}

kelp::Value CljsNode::complete(const eval::evaluator::CompleteRequest& req) {
  Value offline = offline_candidates(req);
  try {
    fetch_analyzer_syms();
    std::shared_ptr<const std::vector<std::string>> syms;
    std::string ns;
    {
      std::lock_guard lock(state_->mutex);
      syms = state_->analyzer_syms;
      ns = state_->prompt_ns;
    }
    if (!syms || syms->empty()) return offline;
    ns = eval::evaluator::ns_form_name(req.text).value_or(ns);
    std::vector<ops::Candidate> found;
    for (auto& c : text::analyzer_candidates(*syms, req.prefix, ns, req.text))
      found.push_back({std::move(c.name), c.type == "user" ? "var" : c.type});
    return ops::merge_candidates(offline, found, req.prefix);
  } catch (...) {
    return offline;
  }
}

kelp::Value CljsNode::offline_candidates(const eval::evaluator::CompleteRequest& req) {
  return eval::evaluator::offline_candidates(req, eval::evaluator::NO_IN_PROCESS_NS);
}

std::vector<std::string> CljsNode::limitations() {
  return browser() ? text::limitations_browser(selection_.cljs_console.value_or(true)) : text::limitations_node();
}

bool CljsNode::is_connected() {
  std::lock_guard lock(state_->mutex);
  return state_->conn && !state_->closed && state_->ready;
}

void CljsNode::on_connection(std::function<void(bool)> f) {
  std::lock_guard lock(state_->mutex);
  state_->listeners.push_back(std::move(f));
}

std::optional<pid_t> CljsNode::child_pid() {
  std::lock_guard lock(state_->mutex);
  if (!state_->child) return std::nullopt;
  return state_->child->pid;
}

std::shared_ptr<CljsNode> make_cljs_node(const eval::dialect::Selection& selection, CljsNode::Hooks hooks) {
  return std::make_shared<CljsNode>(selection, std::move(hooks));
}

void register_cljs_node() {
  eval::evaluator::register_launched("cljs", [](const eval::dialect::Selection& selection) {
    return eval::evaluator::EvaluatorPtr(make_cljs_node(selection));
  });
}

}  // namespace orrery::nrepl
