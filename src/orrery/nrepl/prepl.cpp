/*
 * Implements the line-EDN prepl client. connect resolves the host, connects without blocking under
 * a CONNECT_TIMEOUT poll, switches the socket back to blocking, and starts a detached reader
 * thread that shares one State with the Connection. The reader cuts incoming bytes at newlines,
 * parses each line as EDN and delivers the maps with a :tag under deliver_mutex; when input ends
 * or fails it delivers :closed. close shuts the socket down and delivers :closed itself, and
 * closed_delivered lets only the first of the two reach on_reply. send writes under write_mutex
 * and refuses once closed is set.
 */
#include "orrery/nrepl/prepl.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kelp/data/map.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/read/edn.hpp"

namespace orrery::nrepl::prepl {

// Owned jointly by the Connection and the reader thread through shared_ptr, so the descriptor
// closes in the destructor only after both have let go.
struct Connection::State {
  int fd = -1;
  OnReply on_reply;
  std::mutex deliver_mutex;  // every delivery, :closed included
  bool closed_delivered = false;
  std::mutex write_mutex;  // sends, and the closing of the write side
  bool closed = false;     // guarded by write_mutex

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  // Checking closed_delivered inside deliver_mutex means no reply can reach on_reply after
  // :closed, and callbacks never overlap.
  void deliver(const kelp::Value& reply) {
    std::lock_guard lock(deliver_mutex);
    if (closed_delivered) return;
    try {
      on_reply(reply);
    } catch (...) {
    }
  }
  // closed is set first, under write_mutex, so every later send throws CLOSED; the flag check
  // after that turns a second call (reader end plus close) into a no-op.
  void deliver_closed() {
    {
      std::lock_guard lock(write_mutex);
      closed = true;
    }
    std::lock_guard lock(deliver_mutex);
    if (closed_delivered) return;
    closed_delivered = true;
    try {
      on_reply(kelp::make_map({kelp::keyword("tag"), kelp::keyword("closed")}));
    } catch (...) {
    }
  }
};

namespace {

// Takes the shared_ptr by value, which keeps fd open for as long as recv may still use it.
void read_loop(std::shared_ptr<Connection::State> s) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(s->fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of input; any error other than EINTR also ends the loop.
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    // start marks the first byte not yet parsed. With buf "a\nb", line "a" is parsed, start
    // becomes 2, two bytes are erased, and the partial "b" waits for the next chunk.
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto reply = kelp::read_edn(std::string_view(buf).substr(start, nl - start));
      // Lines that aren't a map with :tag are skipped.
      if (reply && kelp::is_map(reply.value()) && kelp::get(reply.value(), kelp::keyword("tag"))) s->deliver(reply.value());
    }
    buf.erase(0, start);
  }
  s->deliver_closed();
}

// Closing before the throw keeps connect from leaking the descriptor on any failure path.
[[noreturn]] void fail(int fd, const std::string& message) {
  if (fd >= 0) ::close(fd);
  throw std::runtime_error(message);
}

}  // namespace

std::shared_ptr<Connection> Connection::connect(const std::string& host, int port, OnReply on_reply) {
  const std::string where = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
    throw std::runtime_error("couldn't find " + host);
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(found, ::freeaddrinfo);
  // Only the first resolved address is tried; non-blocking mode lets the connect be bounded by
  // poll.
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error(std::string("couldn't make a socket: ") + std::strerror(errno));
  // EINPROGRESS means the connect goes on in the background: poll waits for writability and
  // SO_ERROR then tells whether it succeeded.
  if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) fail(fd, "couldn't connect to " + where + ": " + std::strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(CONNECT_TIMEOUT.count()));
    if (ready == 0) fail(fd, "couldn't connect to " + where + " within " + std::to_string(CONNECT_TIMEOUT.count()) + " ms");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    // When poll itself failed, err is still 0 and errno's message is used.
    if (ready < 0 || err != 0) fail(fd, "couldn't connect to " + where + ": " + std::strerror(err ? err : errno));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  auto state = std::make_shared<State>();
  state->fd = fd;
  state->on_reply = std::move(on_reply);
  std::thread(read_loop, state).detach();  // holds the state until the reader is done
  return std::shared_ptr<Connection>(new Connection(state));
}

Connection::Connection(std::shared_ptr<State> state) : state_(std::move(state)) {}

Connection::~Connection() { close(); }

// write_mutex is held across the whole line, so concurrent sends never interleave their bytes.
void Connection::send(std::string_view text) {
  std::lock_guard lock(state_->write_mutex);
  if (state_->closed) throw std::runtime_error(std::string(CLOSED));
  std::string line(text);
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE; a short write is
    // continued from p.
    const ssize_t n = ::send(state_->fd, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      state_->closed = true;
      throw std::runtime_error(std::string(CLOSED));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Shutting down both directions makes the reader's recv return end of input; a repeated call shuts
// down again and deliver_closed does nothing.
void Connection::close() {
  // The reader ends; the descriptor itself closes with the state, once the reader is done with it.
  ::shutdown(state_->fd, SHUT_RDWR);
  state_->deliver_closed();
}

bool Connection::is_open() const {
  std::lock_guard lock(state_->write_mutex);
  return !state_->closed;
}

}  // namespace orrery::nrepl::prepl
