/*
 * Runs the nREPL server. An acceptor thread takes loopback connections and starts a reader worker
 * for each one. Each reader decodes bencode maps and routes them through handle and dispatch to an
 * op. State holds the options, the listening socket, the session table and weak references to live
 * connections; the acceptor, the readers and stop share them under one mutex. Replies go back
 * through the Connection a request arrived on, which writes whole messages and, when its client
 * hangs up, fires the interrupt tokens of evaluations that client started. stop closes the
 * listener, then the connections and sessions; the destructor calls it.
 */
#include "kelp/nrepl/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "kelp/data/map.hpp"
#include "kelp/lib/ns_loading.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/nrepl/bencode.hpp"
#include "kelp/nrepl/evaluation.hpp"
#include "kelp/nrepl/names.hpp"
#include "kelp/nrepl/orrery_ops.hpp"
#include "kelp/nrepl/request.hpp"
#include "kelp/nrepl/session.hpp"
#include "kelp/nrepl/session_break.hpp"
#include "kelp/rt/core_vars.hpp"
#include "kelp/rt/namespace.hpp"
#include "kelp/rt/thread.hpp"
#include "kelp/rt/throwable.hpp"
#include "kelp/rt/var.hpp"

namespace kelp::nrepl {

namespace {

// The ops every server offers. ops() merges these with SESSION_OPS and Orrery's names into a
// sorted set, so the order here does not matter.
constexpr const char* PLAIN_OPS[] = {"clone", "close", "completions", "describe", "eval", "load-file",
                                     "ls-sessions"};
// Added only when opts.sessions is on.
constexpr const char* SESSION_OPS[] = {"interrupt", "lookup", "stdin"};
// How long an interrupt waits for the evaluation to end before it answers anyway.
constexpr auto INTERRUPT_WAIT = std::chrono::seconds(5);

// One accepted socket. Writes are whole messages under a lock; the reader thread owns the descriptor and closes it.
class Connection final : public Transport {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  // The message is encoded before the lock is taken, so other writers never wait on an encode. A
  // message that cannot be encoded is dropped, not sent in part.
  void send(const Value& msg) override {
    std::string bytes;
    try {
      bytes = encode(msg);
    } catch (const BencodeError&) {
      return;
    }
    std::lock_guard lock(write_mutex_);
    // Once a write fails, open_ stays false, and every later send returns here without touching
    // the socket.
    if (!open_) return;
    // ::send may write fewer bytes than asked, so the loop resumes from at until the whole message
    // is out. EINTR retries the same slice. MSG_NOSIGNAL makes a write to a closed peer an error
    // instead of a SIGPIPE.
    for (size_t at = 0; at < bytes.size();) {
      ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open_ = false;
        return;
      }
      at += static_cast<size_t>(n);
    }
  }
  int fd() const { return fd_; }
  // Ends the connection from outside: the reader sees the end of input.
  void shut() { ::shutdown(fd_, SHUT_RDWR); }

  // A token tracked after hang_up fires at once, so an evaluation that starts just as the client
  // leaves still stops. Expired entries are pruned on each call, so the list holds only live
  // evaluations.
  void track(const rt::TokenPtr& token) override {
    std::lock_guard lock(tokens_mutex_);
    if (hung_up_) {
      token->fire();
      return;
    }
    std::erase_if(tokens_, [](const auto& w) { return w.expired(); });
    tokens_.push_back(token);
  }
  // The client has gone: everything it started stops. Evaluations other connections asked for, in the same
  // sessions, go on.
  void hang_up() {
    // The tokens are swapped out under the lock and fired outside it, so fire runs without
    // tokens_mutex_ held. hung_up_ is set in the same locked section, so no token can be added
    // between the swap and the flag.
    std::vector<std::weak_ptr<rt::InterruptToken>> started;
    {
      std::lock_guard lock(tokens_mutex_);
      hung_up_ = true;
      started.swap(tokens_);
    }
    for (const auto& w : started)
      if (auto t = w.lock()) t->fire();
  }

 private:
  int fd_;
  std::mutex write_mutex_;
  bool open_ = true;  // guarded by write_mutex_
  std::mutex tokens_mutex_;
  std::vector<std::weak_ptr<rt::InterruptToken>> tokens_;  // guarded by tokens_mutex_
  bool hung_up_ = false;                                    // guarded by tokens_mutex_
};

// Blocks until the peer closes its end of the socket (or the socket is shut here). A plain server evaluates on
// the connection's reading thread, so a client that leaves during an evaluation is seen only from another one.
void wait_for_hang_up(int fd) {
#if defined(POLLRDHUP)
  // POLLRDHUP reports the peer's half-close directly, so one blocking poll is enough; EINTR
  // restarts it.
  pollfd p{fd, POLLRDHUP, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
#else
  // Without POLLRDHUP, pending data and a close look alike. A zero-byte peek means end of stream.
  // Pending bytes are left for the reader, and the socket is checked again after a 200 ms pause.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 200);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return;
    char c;
    if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a request waits to be read: look again later
  }
#endif
}

// Ids arrive as a string or an integer: 7 becomes "7", and any other kind, or no id, yields "".
std::string id_text(const Value* v) {
  if (!v) return "";
  if (v->is(Kind::String)) return std::string(str_view(*v));
  if (v->is_int()) return std::to_string(v->as_int());
  return "";
}

// Lays the pairs out as key, value, key, value for make_map, with string keys: {{"major", 1}}
// becomes {"major" 1}.
Value string_map(std::initializer_list<std::pair<const char*, Value>> entries) {
  std::vector<Value> kvs;
  for (const auto& [k, v] : entries) {
    kvs.push_back(make_string(k));
    kvs.push_back(v);
  }
  return make_map(kvs);
}

// Reads the version map from the clojure_version var's root; a missing var, or a part that is
// absent or not an integer, counts as 0. For example, major 1, minor 11 and incremental 1 give
// version-string "1.11.1".
Value clojure_version() {
  const Value& var = rt::core_vars().clojure_version;
  Value m = var.is_nil() ? Value() : rt::as_var(var).root();
  auto num = [&](const char* k) {
    const Value* v = get(m, keyword(k));
    return v && v->is_int() ? v->as_int() : 0;
  };
  std::string text = std::to_string(num("major")) + "." + std::to_string(num("minor")) + "." +
                     std::to_string(num("incremental"));
  return string_map({{"major", Value::integer(num("major"))},
                     {"minor", Value::integer(num("minor"))},
                     {"incremental", Value::integer(num("incremental"))},
                     {"version-string", make_string(text)}});
}

}  // namespace

// Shared by the acceptor thread, every reader worker and the Server handle. Readers hold it
// through shared_from_this, so it outlives the Server while a connection is still being read.
struct Server::State : std::enable_shared_from_this<Server::State> {
  ServerOptions opts;
  std::unique_ptr<OrreryOps> orrery;  // Orrery's ops, when any of its middleware is on
  int listen_fd = -1;
  int port = 0;
  std::thread acceptor;
  // Read after a failed accept and between messages, so that the failures stop causes end the
  // loops quietly.
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::map<std::string, SessionPtr> sessions;                // guarded by mutex
  std::vector<std::weak_ptr<Connection>> connections;         // guarded by mutex

  // Rebuilt on each call from the options; std::set both sorts the names and removes duplicates.
  std::vector<std::string> ops() const {
    std::set<std::string> out(std::begin(PLAIN_OPS), std::end(PLAIN_OPS));
    if (opts.sessions) out.insert(std::begin(SESSION_OPS), std::end(SESSION_OPS));
    for (std::string& op : OrreryOps::op_names(opts)) out.insert(std::move(op));
    return {out.begin(), out.end()};
  }
  // Builds the full list again for each request and searches it linearly.
  bool offers(const std::string& op) const {
    std::vector<std::string> all = ops();
    return std::find(all.begin(), all.end(), op) != all.end();
  }

  SessionPtr find_session(const std::string& id) {
    std::lock_guard lock(mutex);
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second;
  }

  void accept_loop() {
    for (;;) {
      // SOCK_CLOEXEC keeps the descriptor from passing to child processes.
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // stop shuts the listener, which makes accept fail; stopping tells that apart from a real
        // error.
        if (stopping) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Running out of descriptors or memory is treated as passing: the loop pauses 10 ms and
        // tries again. Any other error ends the acceptor.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        return;
      }
      // TCP_NODELAY sends each small reply at once instead of holding it to batch with later
      // writes.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto conn = std::make_shared<Connection>(fd);
      {
        std::lock_guard lock(mutex);
        // This check uses the same mutex stop takes. A connection accepted while stop runs is
        // therefore either in the list stop shuts or closed here.
        if (stopping) {
          ::close(fd);
          return;
        }
        std::erase_if(connections, [](const auto& w) { return w.expired(); });
        connections.push_back(conn);
      }
      // If no worker can be started, the descriptor is closed here and the Connection is dropped
      // along with conn.
      try {
        // A plain server evaluates on this thread: it gets the large stack evaluation needs.
        rt::start_worker([self = shared_from_this(), conn] { self->read_loop(conn); });
      } catch (...) {
        ::close(fd);
      }
    }
  }

  void read_loop(const std::shared_ptr<Connection>& conn) {
    std::thread watcher;
    // With threaded sessions the reader keeps reading and sees the hang-up itself. A plain server
    // evaluates on this thread, so a separate watcher waits for the peer to leave and fires its
    // tokens.
    if (!opts.sessions) {
      try {
        watcher = std::thread([conn] {
          wait_for_hang_up(conn->fd());
          conn->hang_up();
        });
      } catch (...) {
      }
    }
    FdSource source(conn->fd());
    for (;;) {
      std::optional<Value> msg;
      try {
        msg = decode(source);
      } catch (const BencodeError&) {
        break;  // a malformed stream cannot be resynchronised
      }
      // nullopt means end of input; messages that are not maps are ignored.
      if (!msg || stopping) break;
      if (is_map(*msg)) handle(*msg, conn);
    }
    // The order matters. hang_up interrupts what this client started, shut wakes the watcher's
    // poll, and the join waits for the watcher. Only then is the descriptor closed, so the watcher
    // never polls a number that has been reused.
    conn->hang_up();
    conn->shut();
    if (watcher.joinable()) watcher.join();
    ::close(conn->fd());
  }

  void handle(const Value& msg, const std::shared_ptr<Connection>& conn) {
    Request req{msg, conn, id_text(get(msg, make_string("id"))), ""};
    std::string op = req.str("op");
    SessionPtr session;
    if (req.has("session")) {
      req.session = req.str("session");
      session = find_session(req.session);
      // In strict stdin mode, input naming an unknown session gets a bare error, without the
      // unknown-session status.
      if (!session && op == "stdin" && strict_stdin()) return send_status(req, {"done", "error"});
      if (!session) return send_status(req, {"done", "unknown-session", "error"});
    } else {
      // A session-less request gets a fresh id so its replies name a session. No Session is
      // registered under that id.
      req.session = new_session_id();  // an ephemeral session, as JVM nREPL names one
    }
    try {
      // An exception thrown while dispatching ends the request with done and error.
      dispatch(op, req, session);
    } catch (...) {
      // An op that failed outside any evaluation still ends its request.
      send_status(req, {"done", "error"});
    }
  }

  void dispatch(const std::string& op, Request& req, SessionPtr session) {
    // An op that describe does not advertise is refused, even if a branch below could answer it.
    if (!offers(op)) {
      return req.transport->send(response(req, {make_string("op"), make_string(op), make_string("status"),
                                                statuses({"done", "unknown-op", "error"})}));
    }
    // Orrery's ops are tried first; when handle returns false, the request falls through to the
    // plain ops.
    if (orrery && orrery->handle(op, req, session)) return;
    if (op == "describe") return describe(req, session);
    if (op == "clone") return clone(req, session);
    if (op == "close") return close_session(req, session);
    if (op == "ls-sessions") return ls_sessions(req);
    if (op == "completions") return complete(req, session);
    if (op == "lookup") return lookup(req, session);
    if (op == "interrupt") return interrupt(req, session);
    if (op == "stdin") return stdin(req, session);
    // For eval and load-file without a registered session, a Session made under the ephemeral id
    // runs this one request and is never added to the table.
    if (!session) session = Session::make(req.session, opts.sessions);
    if (op == "eval") return eval(req, session);
    // Unlike eval, load-file gets no namespace check. The lambda captures the session and the
    // request by value.
    if (op == "load-file") session->submit([session, req] { load_file(session, req); });
  }

  void describe(const Request& req, const SessionPtr& session) {
    std::vector<Value> ops_kvs;
    for (const std::string& op : ops()) {
      ops_kvs.push_back(make_string(op));
      ops_kvs.push_back(empty_map());
    }
    Value versions = string_map({{"nrepl", string_map({{"major", Value::integer(1)},
                                                       {"minor", Value::integer(0)},
                                                       {"incremental", Value::integer(0)},
                                                       {"version-string", make_string("1.0.0")}})},
                                 {"clojure", clojure_version()},
                                 {"kelp", string_map({{"major", Value::integer(0)},
                                                      {"minor", Value::integer(1)},
                                                      {"version-string", make_string("0.1")}})}});
    // current-ns is the session's namespace, or user for a session-less describe.
    Value aux = string_map({{"current-ns", make_string(session ? session->ns_name() : "user")}});
    req.transport->send(response(req, {make_string("ops"), make_map(ops_kvs), make_string("versions"), versions,
                                       make_string("aux"), aux, make_string("status"), statuses({"done"})}));
  }

  void clone(const Request& req, const SessionPtr& from) {
    // The requesting session, or null when the request names none, is passed as the session to
    // clone from.
    SessionPtr fresh = Session::make(new_session_id(), opts.sessions, from.get());
    if (strict_stdin()) fresh->set_strict_input();
    // Break on error needs threaded sessions, so a SessionBreak is attached only when both options
    // are on.
    if (opts.sessions && opts.orrery_break) fresh->set_debugging(std::make_shared<SessionBreak>());
    {
      std::lock_guard lock(mutex);
      sessions[fresh->id()] = fresh;
    }
    req.transport->send(response(req, {make_string("new-session"), make_string(fresh->id()), make_string("status"),
                                       statuses({"done"})}));
  }

  void close_session(const Request& req, const SessionPtr& session) {
    if (session) {
      {
        std::lock_guard lock(mutex);
        // The session leaves the table first, so requests that arrive afterwards get
        // unknown-session. Its break is closed before the session itself.
        sessions.erase(session->id());
      }
      if (session->debugging()) session->debugging()->close();
      session->close();
    }
    // A close that names no session still answers session-closed.
    send_status(req, {"done", "session-closed"});
  }

  void ls_sessions(const Request& req) {
    std::vector<Value> ids;
    {
      std::lock_guard lock(mutex);
      for (const auto& [id, s] : sessions) ids.push_back(make_string(id));
    }
    req.transport->send(
        response(req, {make_string("sessions"), make_vector(ids), make_string("status"), statuses({"done"})}));
  }

  // The namespace a naming op works in: the request's "ns", else the session's, else user.
  static rt::Namespace* naming_ns(const Request& req, const SessionPtr& session) {
    std::string name = req.str("ns");
    if (name.empty() && session) name = session->ns_name();
    rt::Namespace* ns = name.empty() ? nullptr : rt::find_ns(name);
    // A name that is not an existing namespace falls back to user, which is created if absent. For
    // example, ns "nope" completes in user.
    return ns ? ns : rt::create_ns("user");
  }

  void complete(const Request& req, const SessionPtr& session) {
    Value found = completions(req.str("prefix"), *naming_ns(req, session));
    req.transport->send(
        response(req, {make_string("completions"), found, make_string("status"), statuses({"done"})}));
  }

  void lookup(const Request& req, const SessionPtr& session) {
    std::string sym = req.str("sym");
    // Both sym and symbol are accepted as the key, and sym is tried first.
    if (sym.empty()) sym = req.str("symbol");
    Value info = lookup_info(sym, *naming_ns(req, session));
    // A name that resolves to nothing answers an empty info, as JVM nREPL does.
    if (info.is_nil()) info = empty_vector();
    req.transport->send(response(req, {make_string("info"), info, make_string("status"), statuses({"done"})}));
  }

  void interrupt(const Request& req, const SessionPtr& session) {
    if (!session) return send_status(req, {"done", "session-ephemeral", "error"});
    std::optional<Request> running = session->running_request();
    const std::string interrupt_id = req.str("interrupt-id");
    // other_eval is true when the interrupt-id names a different evaluation from the running one;
    // a waiting read then keeps its input.
    const bool other_eval = !interrupt_id.empty() && running && running->id != interrupt_id;
    // A read waiting for the client drops what it had not read: the interrupt ends it.
    if (strict_stdin() && !other_eval) session->drop_waiting_input();
    const Session::Interrupt interrupted = session->interrupt(interrupt_id);
    // Stepping stops, a pause ends stopped (its evaluation, interrupted already, then ends), and a render for this
    // session stops; an interrupt meant for another evaluation touches none of them.
    if (interrupted != Session::Interrupt::Mismatch) {
      if (session->debugging()) session->debugging()->interrupt();
      if (orrery) orrery->interrupt(session->id());
    }
    switch (interrupted) {
      case Session::Interrupt::Idle:
        return send_status(req, {"done", "session-idle"});
      case Session::Interrupt::Mismatch:
        return send_status(req, {"done", "interrupt-id-mismatch", "error"});
      case Session::Interrupt::Interrupted:
        // The evaluation's own "interrupted" comes first, as JVM nREPL orders them.
        if (running) session->wait_ended(running->id, INTERRUPT_WAIT);
        return send_status(req, {"done"});
    }
  }

  bool strict_stdin() const { return opts.sessions && opts.orrery_stdin; }

  void stdin(const Request& req, const SessionPtr& session) {
    // Strict mode answers only after provide_input reports whether a read took the text;
    // not-waiting tells the client its text was dropped.
    if (strict_stdin()) {
      if (!session) return send_status(req, {"done", "error"});
      // Text no read waits for is dropped: kept, it would answer a later, unrelated read.
      if (session->provide_input(req.str("stdin"))) return send_status(req, {"done"});
      return send_status(req, {"done", "not-waiting"});
    }
    if (!session) return send_status(req, {"done", "session-ephemeral", "error"});
    // In plain mode, done is sent before the text is handed to the session, and what provide_input
    // returns is ignored.
    send_status(req, {"done"});
    session->provide_input(req.str("stdin"));
  }

  void eval(const Request& req, const SessionPtr& session) {
    rt::Namespace* ns = nullptr;
    // A named ns must already exist, and it is looked up here on the reader's thread. With no ns,
    // ns stays null in the submitted evaluation.
    if (std::string name = req.str("ns"); !name.empty()) {
      ns = rt::find_ns(name);
      if (!ns)
        return req.transport->send(response(req, {make_string("ns"), make_string(name), make_string("status"),
                                                  statuses({"namespace-not-found", "done", "error"})}));
    }
    session->submit([session, req, ns] { evaluate(session, req, ns); });
  }

  void stop() {
    // exchange makes any call after the first return at once; the destructor calls stop after any
    // explicit call.
    if (stopping.exchange(true)) return;
    ::shutdown(listen_fd, SHUT_RDWR);
    if (acceptor.joinable()) acceptor.join();
    ::close(listen_fd);
    // Connections and sessions are moved out under the lock and closed outside it, so closing them
    // does not hold the mutex that find_session needs.
    std::vector<std::shared_ptr<Connection>> conns;
    std::map<std::string, SessionPtr> closing;
    {
      std::lock_guard lock(mutex);
      for (const auto& w : connections)
        if (auto c = w.lock()) conns.push_back(c);
      connections.clear();
      closing.swap(sessions);
    }
    if (orrery) orrery->stop();
    // Shutting a connection ends its reader's decode; that reader then hangs up and closes the
    // descriptor itself.
    for (const auto& c : conns) c->shut();
    for (const auto& [id, s] : closing) {
      if (s->debugging()) s->debugging()->close();
      s->close();
    }
  }
};

std::shared_ptr<Server> Server::start(int port, ServerOptions opts) {
  // Sessions evaluate in user, where a REPL has doc, source, pprint and the rest, as JVM Clojure's does.
  lib::refer_repl(*rt::core_vars().user, lib::repl_requires());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) rt::throw_error("java.io.IOException", std::string("socket() failed: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (port < 0 || port > 65535 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0) {
    std::string why = port < 0 || port > 65535 ? "port out of range" : std::strerror(errno);
    ::close(fd);
    rt::throw_error("java.io.IOException", "bind() failed: " + why + " (127.0.0.1:" + std::to_string(port) + ")");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto state = std::make_shared<State>();
  state->opts = opts;
  // OrreryOps exists only when some Orrery option is on; dispatch, interrupt and stop check orrery
  // for null.
  if (opts.orrery_stdin || opts.orrery_break || opts.orrery_inspect || opts.orrery_info)
    state->orrery = std::make_unique<OrreryOps>(opts);
  state->listen_fd = fd;
  state->port = ntohs(addr.sin_port);
  // The acceptor gets a raw pointer; the Server's destructor calls stop, which joins this thread.
  state->acceptor = std::thread([raw = state.get()] { raw->accept_loop(); });
  return std::shared_ptr<Server>(new Server(std::move(state)));
}

Server::~Server() { stop(); }

int Server::port() const { return state_->port; }

std::vector<std::string> Server::ops() const { return state_->ops(); }

void Server::stop() { state_->stop(); }

std::string started_line(int port) {
  std::string p = std::to_string(port);
  return "nREPL server started on port " + p + " on host 127.0.0.1 - nrepl://127.0.0.1:" + p;
}

}  // namespace kelp::nrepl
