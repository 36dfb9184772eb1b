// A window's agent listener and the bridge that reaches it.
//
// The listener takes agents on a loopback socket: it binds 127.0.0.1 on a port the system picks, announces itself
// in the registry (registry.hpp) with a fresh secret, and serves one client at a time on a worker thread. A client
// is served only after its first line, sent within AUTH_TIMEOUT_MS, equals the secret; any other client (a browser
// page posting to localhost, another user's process) is closed without a byte written, so nothing it sends runs.
//
// The bridge is `orrery-bin --mcp-attach`: it finds the window in the registry, sends the secret, and relays lines
// between its standard input and output and the window.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orrery/mcp/registry.hpp"

namespace orrery::app {
class LineInput;
}

namespace orrery::mcp::listen {

inline constexpr int ACCEPT_RETRY_MS = 250;
inline constexpr int MAX_ACCEPT_FAILURES = 5;
inline constexpr int AUTH_TIMEOUT_MS = 2000;
// The longest first line read while waiting for the secret, newline included; a longer one is refused.
inline constexpr size_t MAX_AUTH_LINE_BYTES = 256;
// After its input ends, the bridge waits this long at most for the window to answer what it has sent and close.
inline constexpr int ATTACH_DRAIN_MS = 5000;

// The answer to a protocol line too long to read (over app::MAX_LINE_BYTES), with no id since none was read.
std::string too_long_answer(size_t bytes);

// One authenticated client of the listener.
class Connection {
 public:
  // Takes ownership of fd, a connected socket.
  Connection(int fd, int number);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The next line without its newline; nullopt at the end of the client's input, after stop_reading, or when the
  // socket fails. A line over app::MAX_LINE_BYTES is answered with too_long_answer and skipped.
  std::optional<std::string> read_line();
  // Writes line and a newline whole; lines from concurrent callers never interleave. Throws std::runtime_error
  // when the client has gone.
  void write_line(std::string_view line);
  // From any thread: a read_line in progress, and every later one, answers nullopt.
  void stop_reading();
  // Ends the connection both ways from any thread (reads see its end, writes fail); the descriptor stays open
  // until the Connection goes.
  void shut_down();

  const int number;  // from 1, in the order clients were let in

 private:
  int fd_;
  std::unique_ptr<app::LineInput> input_;
  std::mutex write_mutex_;
};

struct ListenerOptions {
  std::optional<std::filesystem::path> dir;  // the folder the window serves, if any
  std::filesystem::path settings_path;       // its folder holds the registry
  // Serves one authenticated client, on the listener's worker thread; returns when the client is done. A throw is
  // reported on standard error and the next client is taken.
  std::function<void(Connection&)> serve;
};

class Listener {
 public:
  struct State;
  explicit Listener(std::shared_ptr<State> state);
  // stop().
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const;
  std::optional<std::filesystem::path> dir() const;
  // Rewrites the entry's folder, so attaching by folder finds the window where it is now. Writes nothing after
  // stop. Answers the sentence when the entry couldn't be written.
  std::optional<std::string> set_dir(const std::optional<std::filesystem::path>& dir);
  // Ends listening: the socket stops taking clients, the client being served is cut off (its reads end and its
  // writes fail, so `serve` returns once its own work stops), the worker is joined and the entry deleted. Safe
  // from any thread and more than once; called from inside `serve` it does not wait for the worker, which ends as
  // soon as `serve` returns.
  void stop();
  // Stops taking clients and deletes the entry like stop, but lets the client being served carry on until it
  // leaves, then joins the worker: a window that closed under an agent keeps answering it ("The window did not
  // respond.") instead of cutting it off mid-call. A later stop still cuts it off.
  void finish();

 private:
  std::shared_ptr<State> state_;
};

// Binds, writes the entry, tidies the registry, then takes clients. Throws std::runtime_error with a sentence when
// the socket or the entry cannot be made (nothing is left listening then).
std::shared_ptr<Listener> start_listener(ListenerOptions options);

struct BridgeOptions {
  std::optional<std::filesystem::path> dir;  // the window's folder; none: the only listening window
  std::filesystem::path settings_path;
  // The next line of the agent's input, nullopt at its end.
  std::function<std::optional<std::string>()> read_line;
  // Writes one line to the agent; throws when it has gone.
  std::function<void(std::string_view)> write_line;
  // Makes a read_line in progress answer nullopt soon, from any thread; the bridge calls it when the window ends
  // the session first. Without it, the reading thread is left behind blocked.
  std::function<void()> stop_reading;
};

// Relays the agent's lines to the window picked by discover and the window's lines back, until either side ends.
// Answers the exit status: 1 when there is no window to attach to or it cannot be reached (a sentence on standard
// error says why), else 0.
int bridge(const BridgeOptions& options);

}  // namespace orrery::mcp::listen
