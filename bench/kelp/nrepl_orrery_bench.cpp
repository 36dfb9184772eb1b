// What Orrery's middleware cost kelp's nREPL server: the round trip of evaluating (+ 1 2) over a socket on a plain
// threaded server against one with Orrery's four middleware on (the eval then also passes the stdin and break
// bookkeeping), and a frame evaluation answered from a paused thread. Per request.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/kelp.hpp"
#include "kelp/nrepl/bencode.hpp"
#include "kelp/nrepl/server.hpp"
#include "kelp/rt/instrument.hpp"

namespace {

using kelp::Value;

// A blocking client: one request at a time, its replies read until the one that answers.
class Client {
 public:
  // TCP_NODELAY sends each small request at once instead of holding it back under Nagle's
  // algorithm, which would add delay to every round trip. A failed connect throws.
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    source_ = std::make_unique<kelp::nrepl::FdSource>(fd_);
  }
  ~Client() { ::close(fd_); }

  void send(const std::vector<std::pair<const char*, std::string>>& fields) {
    // Each request gets the next id, counting from 1; every value is sent as a string, including
    // numbers such as frame "0".
    std::vector<Value> kvs{kelp::make_string("id"), kelp::make_string(std::to_string(++id_))};
    for (const auto& [k, v] : fields) kvs.insert(kvs.end(), {kelp::make_string(k), kelp::make_string(v)});
    std::string bytes = kelp::nrepl::encode(kelp::make_map(kvs));
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE; a short send
    // counts as failure.
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("send");
  }
  // Reads replies until one has key (or a "done" status, for key "done"); answers that reply.
  Value until(const char* key) {
    // Replies that don't match, such as "value" or "out" before "done", are read and dropped.
    for (;;) {
      std::optional<Value> m = kelp::nrepl::decode(*source_);
      if (!m) throw std::runtime_error("connection closed");
      // "status" holds a collection; the callback returns false to stop scanning once "done" is
      // found.
      if (std::string_view(key) == "done") {
        const Value* st = kelp::get(*m, kelp::make_string("status"));
        bool done = false;
        if (st)
          st->obj()->each([&](const Value& s) {
            done = done || kelp::str_view(s) == "done";
            return !done;
          });
        if (done) return *m;
      } else if (kelp::get(*m, kelp::make_string(key))) {
        return *m;
      }
    }
  }
  // A clone answers with "new-session", and every later request names that session.
  std::string session() {
    send({{"op", "clone"}});
    return std::string(kelp::str_view(*kelp::get(until("done"), kelp::make_string("new-session"))));
  }

 private:
  int fd_;
  std::unique_ptr<kelp::nrepl::FdSource> source_;
  int id_ = 0;
};

// Port 0 lets the server choose a free port, read back through port(). Each iteration sends one
// eval and reads until "done", so the time covers encoding, the server's eval and every reply.
void eval_round_trip(benchmark::State& state, kelp::nrepl::ServerOptions opts) {
  kelp::boot();
  auto server = kelp::nrepl::Server::start(0, opts);
  Client client(server->port());
  const std::string session = client.session();
  for (auto _ : state) {
    client.send({{"op", "eval"}, {"code", "(+ 1 2)"}, {"session", session}});
    benchmark::DoNotOptimize(client.until("done"));
  }
}

// Only sessions on: the baseline the middleware run is compared with.
void BM_EvalRoundTripPlainServer(benchmark::State& state) { eval_round_trip(state, {.sessions = true}); }

void BM_EvalRoundTripOrreryMiddleware(benchmark::State& state) {
  eval_round_trip(
      state,
      {.sessions = true, .orrery_stdin = true, .orrery_break = true, .orrery_inspect = true, .orrery_info = true});
}

// bench-paused is compiled in DEBUG mode so its frames keep their locals; (/ y 0) throws, and with
// "orrery-break" the eval pauses instead of failing, which until("orrery-paused") waits for. With
// x 41 and y 42, each timed frame eval answers 1722.
void BM_FrameEvalWhilePaused(benchmark::State& state) {
  kelp::boot();
  kelp::rt::set_instrument_mode(kelp::rt::InstrumentMode::DEBUG);
  kelp::eval_string("(defn bench-paused [x] (let [y (inc x)] (/ y 0)))");
  kelp::rt::set_instrument_mode(kelp::rt::InstrumentMode::NONE);
  auto server = kelp::nrepl::Server::start(0, {.sessions = true, .orrery_break = true, .orrery_inspect = true});
  Client client(server->port());
  const std::string session = client.session();
  client.send({{"op", "eval"}, {"code", "(bench-paused 41)"}, {"session", session}, {"orrery-break", "1"}});
  client.until("orrery-paused");
  for (auto _ : state) {
    client.send({{"op", "orrery-break-eval"}, {"frame", "0"}, {"code", "(* x y)"}, {"session", session}});
    benchmark::DoNotOptimize(client.until("done"));
  }
  // After the timing, continuing releases the paused thread before the server goes away.
  client.send({{"op", "orrery-break-continue"}, {"session", session}});
  client.until("continued");
}

BENCHMARK(BM_EvalRoundTripPlainServer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EvalRoundTripOrreryMiddleware)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameEvalWhilePaused)->Unit(benchmark::kMicrosecond);

}  // namespace
