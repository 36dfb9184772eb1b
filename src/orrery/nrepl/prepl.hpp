// A client for a line-EDN prepl (the ClojureScript launcher's, or any clojure.core.server/io-prepl): forms go out one
// a line, and each line that comes back as an EDN map with :tag ({:tag :ret|:out|:err|:tap ...}) is handed to
// on_reply in arrival order, from one reader thread. {:tag :closed} is delivered exactly once, whatever ends the
// connection first (end of input, a read error, or close), always as on_reply's last call; on_reply is never
// called concurrently, and what it throws is swallowed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kelp/data/value.hpp"

namespace orrery::nrepl::prepl {

inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{2000};
inline constexpr std::string_view CLOSED = "prepl connection closed";

class Connection {
 public:
  using OnReply = std::function<void(const kelp::Value& reply)>;
  // Throws std::runtime_error when nothing listens at host:port or the connect takes longer than CONNECT_TIMEOUT;
  // the socket is closed before the throw.
  static std::shared_ptr<Connection> connect(const std::string& host, int port, OnReply on_reply);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes text and a newline. Throws std::runtime_error(CLOSED) after close, or once the peer is gone, having
  // written nothing, so a dropped form is never taken for a sent one.
  void send(std::string_view text);
  // Idempotent; delivers :closed itself, since a reader blocked on a socket closed from another thread may never
  // see its end.
  void close();
  bool is_open() const;

  struct State;

 private:
  explicit Connection(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace orrery::nrepl::prepl
