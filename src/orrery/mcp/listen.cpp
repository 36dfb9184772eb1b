#include "orrery/mcp/listen.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "orrery/app/line_input.hpp"
#include "orrery/app/process.hpp"

namespace orrery::mcp::listen {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;
#endif

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

void say(const std::string& line) {
  std::string text = line + "\n";
  std::fputs(text.c_str(), stderr);
}

void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

void set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

void no_delay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
#ifdef SO_NOSIGPIPE
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

int tcp_socket() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0) set_cloexec(fd);
  return fd;
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Writes all of data; throws with the system's reason when the peer has gone.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), SEND_FLAGS);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(n < 0 ? errno_text(errno) : "the connection is closed");
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Compares in time that depends only on the secret's length, so how long a refusal takes tells nothing of how much
// of a guess was right.
bool same_secret(std::string_view given, std::string_view secret) {
  unsigned diff = given.size() == secret.size() ? 0 : 1;
  for (size_t i = 0; i < secret.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(secret[i]);
  }
  return diff == 0;
}

// Reads the client's first line, a byte at a time so that nothing after it is taken from the protocol, within
// AUTH_TIMEOUT_MS in all; true when it is the secret. A stop (wake_fd readable) ends the wait.
bool authenticate(int fd, std::string_view secret, int wake_fd) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(AUTH_TIMEOUT_MS);
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[1].revents != 0) return false;
    char ch = 0;
    ssize_t n = ::recv(fd, &ch, 1, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    if (ch == '\n') return same_secret(line, secret);
    line += ch;
    if (line.size() >= MAX_AUTH_LINE_BYTES) return false;
  }
}

int accept_client(int listen_fd) {
  int fd = ::accept(listen_fd, nullptr, nullptr);
  if (fd < 0) return fd;
  set_cloexec(fd);
  set_blocking(fd, true);  // some systems hand on the listening socket's O_NONBLOCK
  no_delay(fd);
  return fd;
}

}  // namespace

std::string too_long_answer(size_t bytes) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":null,"error":{{"code":-32600,"message":"Invalid Request: a line of {} bytes is over )"
      R"(the limit of {} bytes"}}}})",
      bytes, app::MAX_LINE_BYTES);
}

// ---- Connection ----

Connection::Connection(int fd, int n) : number(n), fd_(fd), input_(std::make_unique<app::LineInput>(fd)) {}

Connection::~Connection() {
  input_.reset();
  ::close(fd_);
}

std::optional<std::string> Connection::read_line() {
  while (auto line = input_->next()) {
    if (!line->too_long) return std::move(line->text);
    try {
      write_line(too_long_answer(line->bytes));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void Connection::write_line(std::string_view line) {
  std::string data;
  data.reserve(line.size() + 1);
  data.append(line);
  data += '\n';
  std::lock_guard lock(write_mutex_);
  try {
    send_all(fd_, data);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("the agent's connection is closed: ") + e.what());
  }
}

void Connection::stop_reading() { input_->stop(); }

void Connection::shut_down() { ::shutdown(fd_, SHUT_RDWR); }

// ---- Listener ----

// What the listener and its worker share. The worker holds it too, so a Listener let go on the worker thread
// itself (from inside serve) leaves the worker nothing freed under it.
struct Listener::State {
  ListenerOptions options;
  int listen_fd = -1;  // closed by the worker as it ends (or by start_listener when it fails before)
  int wake[2] = {-1, -1};  // one byte in wake[1] ends every wait of the worker, for good
  int port = 0;
  fs::path registry;
  Entry entry;  // what the entry file holds

  mutable std::mutex mutex;
  bool stopped = false;        // no more clients, no more entry writes
  bool entry_written = false;  // the entry file is ours to delete
  Connection* current = nullptr;
  std::thread worker;
  int served = 0;

  ~State() {
    if (worker.joinable()) worker.detach();  // only when the worker itself lets go last
    if (listen_fd >= 0) ::close(listen_fd);
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  bool is_stopped() const {
    std::lock_guard lock(mutex);
    return stopped;
  }

  void wake_worker() {
    char byte = 1;
    while (::write(wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }

  // Deletes the entry file once, and only while it is still this listener's: another listener of this process
  // may have written its own over it since.
  void delete_entry() {
    std::lock_guard lock(mutex);
    stopped = true;
    if (!entry_written) return;
    entry_written = false;
    const fs::path path = entry_path(registry, entry.pid);
    for (const Entry& e : read_entries(registry).entries) {
      if (e.path == path && e.token == entry.token) ::unlink(path.c_str());
    }
  }

  // Waits up to ms for a stop; true when stopped.
  bool wait_for_stop(int ms) {
    pollfd fd{wake[0], POLLIN, 0};
    for (auto until = Clock::now() + std::chrono::milliseconds(ms);;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      int ready = ::poll(&fd, 1, static_cast<int>(left));
      if (ready > 0) return true;
      if (ready == 0 || errno != EINTR) return false;
    }
  }

  // One accepted client: let in with the secret, served, closed.
  void take(int fd) {
    if (!authenticate(fd, entry.token, wake[0])) {
      ::close(fd);  // nothing is ever written to a client that has not shown the secret
      return;
    }
    Connection connection(fd, ++served);
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      current = &connection;
    }
    try {
      options.serve(connection);
    } catch (const std::exception& e) {
      say(std::string("orrery: MCP listener: a connection failed: ") + e.what());
    } catch (...) {
      say("orrery: MCP listener: a connection failed: an unknown error");
    }
    std::lock_guard lock(mutex);
    current = nullptr;
  }

  void run() {
    int failures = 0;
    while (!is_stopped()) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready > 0 && fds[1].revents != 0) break;
      const int fd = ready < 0 ? -1 : accept_client(listen_fd);
      if (fd >= 0) {
        failures = 0;
        take(fd);
        continue;
      }
      const int err = errno;  // the poll's or the accept's
      // Nothing waiting after all, or a client that left before it was taken: not the listener's failure.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
      if (is_stopped()) break;
      say("orrery: MCP listener: accept failed: " + errno_text(err));
      if (++failures >= MAX_ACCEPT_FAILURES) {
        say(fmt::format("orrery: MCP listener: giving up after {} failed accepts", MAX_ACCEPT_FAILURES));
        delete_entry();
        break;
      }
      if (wait_for_stop(ACCEPT_RETRY_MS)) break;
    }
    std::lock_guard lock(mutex);
    stopped = true;
    ::close(listen_fd);
    listen_fd = -1;
  }
};

Listener::Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}

Listener::~Listener() { stop(); }

int Listener::port() const { return state_->port; }

std::optional<fs::path> Listener::dir() const {
  std::lock_guard lock(state_->mutex);
  return state_->entry.dir;
}

std::optional<std::string> Listener::set_dir(const std::optional<fs::path>& dir) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  s.entry.dir = dir ? std::optional<fs::path>(fs::absolute(*dir)) : std::nullopt;
  if (s.stopped || !s.entry_written) return std::nullopt;
  try {
    write_entry(s.registry, s.entry);
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::nullopt;
}

void Listener::stop() {
  State& s = *state_;
  s.delete_entry();  // first, so no agent finds the window while the client being served winds down
  std::thread worker;
  {
    std::lock_guard lock(s.mutex);
    s.stopped = true;
    if (s.current) {
      s.current->stop_reading();
      s.current->shut_down();
    }
    if (s.worker.joinable() && s.worker.get_id() != std::this_thread::get_id()) worker = std::move(s.worker);
  }
  s.wake_worker();
  if (worker.joinable()) worker.join();
}

void Listener::finish() {
  State& s = *state_;
  s.delete_entry();
  std::thread worker;
  {
    std::lock_guard lock(s.mutex);
    s.stopped = true;
    if (s.worker.joinable() && s.worker.get_id() != std::this_thread::get_id()) worker = std::move(s.worker);
  }
  s.wake_worker();
  if (worker.joinable()) worker.join();
}

std::shared_ptr<Listener> start_listener(ListenerOptions options) {
  auto s = std::make_shared<Listener::State>();
  s->options = std::move(options);
  s->listen_fd = tcp_socket();
  if (s->listen_fd < 0)
    throw std::runtime_error("The agent listener's socket couldn't be made: " + errno_text(errno) + ".");
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(s->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s->listen_fd, 16) != 0 ||
      ::getsockname(s->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("The agent listener couldn't listen on 127.0.0.1: " + errno_text(errno) + ".");
  s->port = ntohs(addr.sin_port);
  set_blocking(s->listen_fd, false);  // a client gone between poll and accept must not block the worker
  if (::pipe(s->wake) != 0)
    throw std::runtime_error("The agent listener couldn't be started: " + errno_text(errno) + ".");
  for (int fd : s->wake) set_cloexec(fd);

  // From here a throw leaves nothing behind: State closes the socket, and the entry goes if it was written.
  try {
    s->registry = registry_dir(s->options.settings_path);
    ensure_registry_dir(s->registry);
    std::optional<int64_t> start = app::process::process_start_time(::getpid());
    if (!start)
      throw std::runtime_error("The start time of this process cannot be read, so the agent listener was not started.");
    if (s->options.dir) s->entry.dir = fs::absolute(*s->options.dir);
    s->entry.port = s->port;
    s->entry.pid = ::getpid();
    s->entry.start_time = *start;
    s->entry.token = make_token();
    write_entry(s->registry, s->entry);
    s->entry_written = true;
    housekeep(s->registry);
  } catch (...) {
    s->delete_entry();
    throw;
  }
  s->worker = std::thread([s] { s->run(); });
  return std::make_shared<Listener>(s);
}

// ---- the bridge ----

namespace {

// The two pumps of one attached session and what ends it.
struct Relay {
  int fd;
  std::function<std::optional<std::string>()> read_line;
  std::function<void(std::string_view)> write_line;
  app::LineInput from_window;

  std::mutex mutex;
  std::condition_variable changed;
  bool input_ended = false;   // the agent's input reached its end and the window was told
  bool input_failed = false;  // the relay towards the window broke
  bool window_ended = false;  // the window closed the session (or the relay from it broke)
  bool closing = false;

  Relay(int socket_fd, const BridgeOptions& o)
      : fd(socket_fd), read_line(o.read_line), write_line(o.write_line), from_window(socket_fd) {}
  ~Relay() { ::close(fd); }

  bool is_closing() {
    std::lock_guard lock(mutex);
    return closing;
  }

  void mark(bool Relay::*flag) {
    std::lock_guard lock(mutex);
    this->*flag = true;
    changed.notify_all();
  }

  void report(const std::exception& e) {
    if (!is_closing()) say(std::string("orrery: the attach relay failed: ") + e.what());
  }

  // The agent's lines to the window. At the end of input the window is told by a half-close, so it still answers
  // what it has read before it ends the session.
  void pump_up() {
    try {
      while (auto line = read_line()) {
        line->push_back('\n');
        send_all(fd, *line);
      }
      ::shutdown(fd, SHUT_WR);
      mark(&Relay::input_ended);
    } catch (const std::exception& e) {
      report(e);
      mark(&Relay::input_failed);
    }
  }

  void pump_down() {
    try {
      while (auto line = from_window.next()) {
        if (line->too_long) {
          say(fmt::format("orrery: a line of {} bytes from the window is over the limit of {} bytes, so it was "
                          "dropped.",
                          line->bytes, app::MAX_LINE_BYTES));
          continue;
        }
        write_line(line->text);
      }
    } catch (const std::exception& e) {
      report(e);
    }
    mark(&Relay::window_ended);
  }

  void wait_for_end() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return window_ended || input_failed || input_ended; });
    if (!window_ended && !input_failed)
      changed.wait_for(lock, std::chrono::milliseconds(ATTACH_DRAIN_MS), [&] { return window_ended; });
    closing = true;
  }
};

int connect_loopback(int port) {
  int fd = tcp_socket();
  if (fd < 0) throw std::runtime_error(errno_text(errno));
  sockaddr_in addr = loopback(port);
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    throw std::runtime_error(errno_text(err));
  }
  no_delay(fd);
  return fd;
}

}  // namespace

int bridge(const BridgeOptions& options) {
  Pick pick = discover(options.settings_path, options.dir);
  if (!pick.entry) {
    say("orrery: " + pick.error);
    return 1;
  }
  const Entry& entry = *pick.entry;
  int fd = -1;
  try {
    fd = connect_loopback(entry.port);
    send_all(fd, entry.token + "\n");
  } catch (const std::exception& e) {
    if (fd >= 0) ::close(fd);
    say(fmt::format("orrery: cannot connect to the window on port {}: {}", entry.port, e.what()));
    return 1;
  }
  auto relay = std::make_shared<Relay>(fd, options);
  std::thread up([relay] { relay->pump_up(); });
  std::thread down([relay] { relay->pump_down(); });
  relay->wait_for_end();
  ::shutdown(fd, SHUT_RDWR);  // wakes the pump reading the window; the descriptor closes with the last pump
  relay->from_window.stop();
  down.join();
  if (options.stop_reading) {
    options.stop_reading();
    up.join();
  } else {
    up.detach();  // blocked in read_line, which nothing can end; it holds the relay it needs
  }
  return 0;
}

}  // namespace orrery::mcp::listen
