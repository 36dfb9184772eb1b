/*
 * Tests the NRepl evaluator against scripted children in place of real Kelp processes. FakePeer
 * speaks nREPL over one end of a socketpair on its own thread. It answers the handshake, the
 * namespace snapshot and reset evals itself, and hands the person's evals, load-files, interrupts
 * and other ops to callbacks that tests replace. FakeKelp supplies the ChildOps, so each start
 * makes a new FakePeer and records the middleware source it was asked for. Harness wires these
 * into make_nrepl, Seen gathers one evaluation's output and completion, and Held keeps evals
 * unanswered so a test can interrupt, stop or reply at a moment it chooses.
 */
#include "orrery/nrepl/evaluator.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"
#include "orrery/nrepl/bencode.hpp"
#include "orrery/nrepl/ops.hpp"
#include "support/temp_dir.hpp"

namespace orrery::nrepl {
namespace {

using namespace std::chrono_literals;
using kelp::Value;

// Unwraps the read result, so a malformed literal throws in the test instead of yielding an empty
// value.
Value edn(std::string_view text) { return kelp::read_edn(text).value(); }

// A field of a request as the server decoded it (string keys).
std::string text_of(const Value& m, std::string_view key) {
  // A missing key, a non-map, or a non-string value all read as "", which is why the line check
  // further down reads the integer field directly.
  const Value* v = kelp::is_map(m) ? kelp::get(m, kelp::make_string(key)) : nullptr;
  return v && v->is(kelp::Kind::String) ? std::string(kelp::str_view(*v)) : std::string();
}

// The ops a complete Kelp child advertises in describe. Tests erase or insert ops to model a
// smaller or richer child.
const std::set<std::string> FULL_OPS{"describe", "clone", "eval", "load-file", "interrupt", "stdin", "completions",
                                     "lookup"};

// A scripted nREPL server on one end of a socket pair: the kelp child as the evaluator sees it. It answers describe,
// clone, the namespace snapshot, reset code and stdin itself; the person's evals and load-files go to on_eval.
class FakePeer {
 public:
  // ops_ decides both what describe advertises and whether an unscripted op gets a plain done or
  // unknown-op.
  explicit FakePeer(std::set<std::string> ops) : ops_(std::move(ops)) {}
  // die comes first so the serve thread's blocking read ends before the join. The descriptor is
  // closed only after that thread is gone.
  ~FakePeer() {
    die();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  // fds[0] stays as the peer's side, read by serve; fds[1] is adopted as the evaluator's
  // connection. This is meant to be called once per peer, since assigning to a joinable
  // std::thread terminates.
  std::shared_ptr<Connection> connect() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fd_ = fds[0];
    thread_ = std::thread([this] { serve(); });
    return Connection::adopt(fds[1]);
  }

  // As kill -9: the process is gone and its end of the socket with it.
  void die() {
    // alive drops before the shutdown, so is_alive already reports the child gone when the
    // evaluator sees its socket close.
    alive = false;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  // Each reply carries the request's id so the evaluator can route it. Writes share write_mutex_
  // because the test thread also replies to held requests while serve may be writing. A failed
  // write after die is ignored.
  void reply(const Value& request, std::string_view fields) {
    Value m = kelp::assoc(edn(fields), kelp::make_string("id"), kelp::make_string(text_of(request, "id")));
    std::string bytes = encode(m);
    std::lock_guard lock(write_mutex_);
    [[maybe_unused]] ssize_t n = ::write(fd_, bytes.data(), bytes.size());
  }

  // The requests with this op received so far (the person's evals only, for "eval").
  std::vector<Value> received(std::string_view op) {
    // Copies under the lock because serve appends to received_ concurrently.
    std::lock_guard lock(mutex_);
    std::vector<Value> out;
    for (const Value& m : received_)
      if (text_of(m, "op") == op) out.push_back(m);
    return out;
  }

  // Waits until n requests with op have come.
  Value wait_for(std::string_view op, size_t n = 1) {
    // Waits up to 10 s for the nth request with this op and returns nil on timeout, which callers
    // check with is_nil. Each wake-up recounts from the first request.
    std::unique_lock lock(mutex_);
    Value found;
    cv_.wait_for(lock, 10s, [&] {
      size_t seen = 0;
      for (const Value& m : received_)
        if (text_of(m, "op") == op && ++seen == n) found = m;
      return !found.is_nil();
    });
    return found;
  }

  // The default answer to an eval: a nil value in user, then done, sent as two messages.
  std::function<void(FakePeer&, const Value&)> on_eval = [](FakePeer& p, const Value& m) {
    p.reply(m, R"({"value" "nil" "ns" "user"})");
    p.reply(m, R"({"status" ["done"]})");
  };
  // Any other op; false leaves it to the default answer.
  std::function<bool(FakePeer&, const Value&)> on_other = [](FakePeer&, const Value&) { return false; };
  // The default only acknowledges the interrupt and does not end a held eval. Tests that want the
  // eval to end as interrupted reply to it themselves.
  std::function<void(FakePeer&, const Value&)> on_interrupt = [](FakePeer& p, const Value& m) {
    p.reply(m, R"({"status" ["done"]})");
  };
  // The namespaces the snapshot reports. Reset code removes entries from it, and test callbacks
  // add entries to model a file being loaded.
  std::vector<std::string> namespaces{"user"};
  std::vector<std::string> resets;  // reset code received
  // Atomic because is_alive reads it from the evaluator's threads while die sets it from others.
  std::atomic<bool> alive{true};

 private:
  void serve() {
    // decode gives nullopt at end of stream. An exception raised once the socket is shut down is
    // swallowed, so the thread finishes quietly after die.
    FdSource in(fd_);
    try {
      while (std::optional<Value> m = decode(in)) handle(*m);
    } catch (...) {
    }
  }

  void handle(const Value& m) {
    std::string op = text_of(m, "op"), code = text_of(m, "code");
    // The snapshot code, and any eval containing the text remove-ns 'user, come from the evaluator
    // itself. They are kept out of received_ so that received("eval") counts only the person's
    // evals.
    bool bookkeeping = op == "eval" && (code == ops::ns_snapshot_code() || code.find("remove-ns 'user") != code.npos);
    if (!bookkeeping) {
      std::lock_guard lock(mutex_);
      received_.push_back(m);
      cv_.notify_all();
    }
    if (op == "describe") {
      std::string names;
      // Each advertised op becomes a key with an empty map, alongside nREPL version 1.0.
      for (const std::string& o : ops_) names += kelp::pr_str(kelp::make_string(o)) + " {} ";
      reply(m, R"({"ops" {)" + names + R"(} "versions" {"nrepl" {"major" 1 "minor" 0}} "status" ["done"]})");
    } else if (op == "clone") {
      // Every clone gets the session "s1", which later tests check on interrupt, stdin and
      // child-op requests.
      reply(m, R"({"new-session" "s1" "status" ["done"]})");
    } else if (bookkeeping && code == ops::ns_snapshot_code()) {
      std::vector<Value> names;
      for (const std::string& n : namespaces) names.push_back(kelp::make_string(n));
      Value snapshot = kelp::make_vector({kelp::make_vector(names), kelp::empty_vector()});
      // The snapshot goes out as printed text on :out: a vector holding the name vector and an
      // empty vector, plus a newline. A nil value and done follow.
      reply(m, "{\"out\" " + kelp::pr_str(kelp::make_string(kelp::pr_str(snapshot) + "\n")) + "}");
      reply(m, R"({"value" "nil" "status" ["done"]})");
    } else if (bookkeeping) {
      resets.push_back(code);
      // Each namespace whose quoted name appears in the reset code is dropped, but user always
      // stays. A reset naming "a.core" thus removes a.core and keeps b.core.
      std::erase_if(namespaces, [&](const std::string& n) {
        return n != "user" && code.find(kelp::pr_str(kelp::make_string(n))) != std::string::npos;
      });
      reply(m, R"({"value" "nil" "status" ["done"]})");
    } else if (op == "eval" || op == "load-file") {
      on_eval(*this, m);
    } else if (op == "interrupt") {
      on_interrupt(*this, m);
    } else if (on_other(*this, m)) {
    } else if (ops_.contains(op)) {
      // An advertised op that nobody scripted gets a bare done; an unadvertised one gets
      // unknown-op.
      reply(m, R"({"status" ["done"]})");
    } else {
      reply(m, R"({"status" ["done" "error" "unknown-op"]})");
    }
  }

  std::set<std::string> ops_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex write_mutex_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Value> received_;
};

// Starts FakePeers in place of kelp children. before_start runs first on each start and may throw or block.
struct FakeKelp : std::enable_shared_from_this<FakeKelp> {
  // Copied into each FakePeer as it starts, so a change made after a start affects only later
  // children.
  std::set<std::string> ops = FULL_OPS;
  // Runs on each new peer before it is connected; this is where tests swap the peer's callbacks.
  std::function<void(FakePeer&)> setup = [](FakePeer&) {};
  // Receives the requested source. Throwing models a failed child start, and blocking models a
  // slow one.
  std::function<void(const std::optional<child::MiddlewareSource>&)> before_start = [](const auto&) {};
  // What ChildOps::source offers as the middleware to try first; it is empty unless a test sets
  // it.
  std::optional<child::MiddlewareSource> first_source;

  std::mutex mutex;
  std::vector<std::shared_ptr<FakePeer>> peers;
  // Records every start's source, including starts that before_start then failed, so fallback
  // tests can count attempts.
  std::vector<std::optional<child::MiddlewareSource>> sources;

  // Returns null for a child not started yet, so tests can poll until the asynchronous start has
  // made it.
  std::shared_ptr<FakePeer> peer(size_t i) {
    std::lock_guard lock(mutex);
    return i < peers.size() ? peers[i] : nullptr;
  }
  size_t starts() {
    std::lock_guard lock(mutex);
    return peers.size();
  }

  ChildOps child_ops() {
    // The ChildOps lambdas keep this FakeKelp alive for as long as the evaluator holds them. That
    // is why FakeKelp must be owned by a shared_ptr, as Harness does.
    std::shared_ptr<FakeKelp> self = shared_from_this();
    ChildOps o;
    o.source = [self] { return self->first_source; };
    // The source is recorded before before_start, so a start that throws still counts. The lock is
    // not held across before_start or setup, so a blocked start does not stall peer() or starts().
    o.start = [self](const std::filesystem::path&, const std::optional<child::MiddlewareSource>& source) {
      {
        std::lock_guard lock(self->mutex);
        self->sources.push_back(source);
      }
      self->before_start(source);
      auto p = std::make_shared<FakePeer>(self->ops);
      self->setup(*p);
      std::lock_guard lock(self->mutex);
      self->peers.push_back(p);
      child::Child c;
      // The fake child's port is its index in peers, and connect, is_alive and kill all find the
      // peer that way; the pid is only made distinct. The second start, for example, gets port 1
      // and pid 100001.
      c.port = static_cast<int>(self->peers.size() - 1);
      c.pid = 100000 + c.port;
      return c;
    };
    o.connect = [self](const child::Child& c) { return self->peer(c.port)->connect(); };
    // A child counts as alive until its peer's die runs, whether die was called by kill or by a
    // test.
    o.is_alive = [self](const child::Child& c) {
      std::shared_ptr<FakePeer> p = self->peer(c.port);
      return p && p->alive.load();
    };
    o.kill = [self](const child::Child& c) {
      if (std::shared_ptr<FakePeer> p = self->peer(c.port)) p->die();
    };
    return o;
  }
};

// What one evaluation's callbacks saw.
struct Seen {
  std::mutex mutex;
  std::string out, err;
  std::vector<bool> waits;
  std::promise<eval::Result> done;
  // Shared so that result() can be called more than once on the same Seen.
  std::shared_future<eval::Result> result_future = done.get_future().share();

  // Each callback holds the shared_ptr, so Seen outlives the evaluation even if the test drops its
  // handle. Output text is appended under the mutex because the callbacks run on the evaluator's
  // threads.
  static eval::evaluator::EvalOptions options(const std::shared_ptr<Seen>& s, eval::evaluator::EvalOptions o = {}) {
    o.on_output = [s](eval::OutputKind k, std::string_view text) {
      std::lock_guard lock(s->mutex);
      (k == eval::OutputKind::Out ? s->out : s->err) += text;
    };
    o.on_wait_input = [s](bool w) {
      std::lock_guard lock(s->mutex);
      s->waits.push_back(w);
    };
    // A second completion would make set_value throw std::future_error, so each evaluation is
    // expected to complete once.
    o.on_complete = [s](const eval::Result& r) { s->done.set_value(r); };
    return o;
  }
  eval::Result result() {
    EXPECT_EQ(result_future.wait_for(15s), std::future_status::ready);
    return result_future.get();
  }
  std::string output() {
    std::lock_guard lock(mutex);
    return out;
  }
};

struct Harness {
  std::shared_ptr<FakeKelp> kelp = std::make_shared<FakeKelp>();
  std::shared_ptr<NRepl> ev;
  std::vector<std::string> auto_require;

  void make() {
    eval::dialect::Selection sel;
    sel.runtime = eval::dialect::Runtime::Nrepl;
    // The project folder is the system temp directory, which is what relative file names from
    // lookup are joined to.
    sel.project_dir = std::filesystem::temp_directory_path();
    sel.auto_require = auto_require;
    // make_nrepl gets FakeKelp's ChildOps in place of real process handling. The evaluator is made
    // lazily by the first eval unless a test calls make itself, for example to install handlers
    // first.
    ev = make_nrepl(sel, kelp->child_ops());
  }
  std::shared_ptr<Seen> eval(std::string code, eval::evaluator::EvalOptions o = {}) {
    if (!ev) make();
    auto s = std::make_shared<Seen>();
    // eval returns nullopt when it accepts the code and a warning string when it refuses; every
    // harness eval expects acceptance.
    EXPECT_EQ(ev->eval(std::move(code), Seen::options(s, std::move(o))), std::nullopt);
    return s;
  }
  ~Harness() {
    // Stopping kills the peers so that their serve threads can finish and be joined when FakeKelp
    // goes.
    if (ev) ev->stop();
  }
};

// An eval that answers only when the test says so.
struct Held {
  std::mutex mutex;
  std::vector<Value> requests;
  // Replaces on_eval with one that only records the request. The eval stays in flight until the
  // test replies to the saved request itself.
  void hold(FakePeer& p) {
    p.on_eval = [this](FakePeer&, const Value& m) {
      std::lock_guard lock(mutex);
      requests.push_back(m);
    };
  }
};

TEST(NreplEvaluator, BusyEvalIsRefusedAndSendsNothing) {
  Harness h;
  Held held;
  h.kelp->setup = [&](FakePeer& p) { held.hold(p); };
  auto first = h.eval("(Thread/sleep 100000)");
  while (!h.kelp->peer(0)) std::this_thread::sleep_for(1ms);
  // The peer exists only once the asynchronous start has run, so the test polls for it before
  // waiting on its requests.
  Value sent = h.kelp->peer(0)->wait_for("eval");
  ASSERT_FALSE(sent.is_nil());

  auto s = std::make_shared<Seen>();
  // The second eval is refused with BUSY_WARNING while the first is held, and the evaluator stays
  // busy.
  EXPECT_EQ(h.ev->eval("(+ 1 2)", Seen::options(s)), std::string(eval::BUSY_WARNING));
  EXPECT_TRUE(h.ev->is_evaluating());
  // The pause gives a wrongly sent eval time to reach the peer before the count of one is checked.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(h.kelp->peer(0)->received("eval").size(), 1u);

  h.kelp->peer(0)->reply(sent, R"({"value" "3" "ns" "user" "status" ["done"]})");
  eval::Result r = first->result();
  EXPECT_EQ(r.status, eval::Status::Ok);
  EXPECT_EQ(r.printed, "3");
  // History holds the accepted code alone; the refused "(+ 1 2)" never entered it.
  EXPECT_EQ(h.ev->history().get().items, std::vector<std::string>{"(Thread/sleep 100000)"});
}

TEST(NreplEvaluator, StopPressedTwiceSendsOneInterrupt) {
  Harness h;
  Held held;
  h.kelp->setup = [&](FakePeer& p) {
    held.hold(p);
    // This interrupt ends the held eval as interrupted before acknowledging, as a server with a
    // working interrupt would.
    p.on_interrupt = [&held](FakePeer& peer, const Value& m) {
      std::this_thread::sleep_for(50ms);  // the second press lands while the first is in flight
      std::lock_guard lock(held.mutex);
      peer.reply(held.requests.at(0), R"({"status" ["done" "interrupted"]})");
      peer.reply(m, R"({"status" ["done"]})");
    };
  };
  auto s = h.eval("(loop [] (recur))");
  while (!h.kelp->peer(0)) std::this_thread::sleep_for(1ms);
  Value sent = h.kelp->peer(0)->wait_for("eval");
  h.ev->interrupt();
  h.ev->interrupt();
  EXPECT_EQ(s->result().status, eval::Status::Interrupted);
  std::vector<Value> interrupts = h.kelp->peer(0)->received("interrupt");
  ASSERT_EQ(interrupts.size(), 1u);
  // The interrupt names the eval by its id and uses the cloned session.
  EXPECT_EQ(text_of(interrupts[0], "interrupt-id"), text_of(sent, "id"));
  EXPECT_EQ(text_of(interrupts[0], "session"), "s1");
  // A working interrupt needs no restart.
  EXPECT_EQ(h.kelp->starts(), 1u);
}

TEST(NreplEvaluator, StopRestartsTheChildWhenTheInterruptCannotEndTheEvaluation) {
  struct Case {
    const char* name;
    bool has_interrupt_op;
  };
  // Without an interrupt op nothing is sent. With one, the default handler acknowledges but leaves
  // the eval held. Either way the eval ends Interrupted, the first child is killed and a second
  // one starts.
  for (const Case& c : {Case{"no interrupt op", false}, Case{"interrupt answered but ignored", true}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    Held held;
    if (!c.has_interrupt_op) h.kelp->ops.erase("interrupt");
    h.kelp->setup = [&](FakePeer& p) { held.hold(p); };
    auto s = h.eval("(Thread/sleep 100000)");
    while (!h.kelp->peer(0)) std::this_thread::sleep_for(1ms);
    h.kelp->peer(0)->wait_for("eval");
    h.ev->interrupt();
    EXPECT_EQ(s->result().status, eval::Status::Interrupted);
    EXPECT_FALSE(h.kelp->peer(0)->alive);
    // The restart notice can come after the result, so output is polled for up to ten seconds.
    for (int i = 0; i < 1000 && s->output().find(STOP_RESTARTED) == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_NE(s->output().find(STOP_RESTARTED), std::string::npos) << s->output();
    EXPECT_EQ(h.kelp->starts(), 2u);
    EXPECT_EQ(h.kelp->peer(0)->received("interrupt").size(), c.has_interrupt_op ? 1u : 0u);
    std::vector<std::string> limits = h.ev->limitations();
    bool says_restarts = std::find(limits.begin(), limits.end(),
                                   "Stop restarts the runtime: this server has no interrupt op.") != limits.end();
    // Only the child with no interrupt op gets the limitation saying that Stop restarts it.
    EXPECT_EQ(says_restarts, !c.has_interrupt_op);
  }
}

TEST(NreplEvaluator, StopBeforeTheRequestIsSentEndsInterruptedWithoutSendingIt) {
  Harness h;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> entered;
  // entered tells the test the first start is under way, and gate holds it there until the
  // interrupt has been made.
  h.kelp->before_start = [&](const auto&) {
    entered.set_value();
    gate.wait();
  };
  auto s = h.eval("(println :never)");
  entered.get_future().wait();
  h.ev->interrupt();
  release.set_value();
  EXPECT_EQ(s->result().status, eval::Status::Interrupted);
  EXPECT_TRUE(h.kelp->peer(0)->received("eval").empty());
  EXPECT_TRUE(h.kelp->peer(0)->received("interrupt").empty());
  EXPECT_FALSE(h.ev->is_evaluating());
}

TEST(NreplEvaluator, QuietEvaluationHoldsBackItsTokenLine) {
  Harness h;
  h.kelp->setup = [](FakePeer& p) {
    // The quiet code carries a token matching orrery-quiet- followed by digits and dashes. The
    // peer prints the code's own line, then the token line with a value map, then answers 7 in
    // namespace other.
    p.on_eval = [](FakePeer& peer, const Value& m) {
      std::smatch token;
      std::string code = text_of(m, "code");
      ASSERT_TRUE(std::regex_search(code, token, std::regex("orrery-quiet-[0-9-]+")));
      std::string out = "printed by the code\n" + token.str() + " {:value \"42\"}\n";
      peer.reply(m, "{\"out\" " + kelp::pr_str(kelp::make_string(out)) + "}");
      peer.reply(m, R"({"value" "7" "ns" "other" "status" ["done"]})");
    };
  };
  eval::evaluator::EvalOptions o;
  o.quiet = true;
  auto s = h.eval("(* 6 7)", o);
  eval::Result r = s->result();
  EXPECT_EQ(r.status, eval::Status::Ok);
  // The printed value comes from the token line's :value rather than the "7" reply. The token
  // line, with the newline before it, is left out of the output, and neither the prompt namespace
  // nor history changes.
  EXPECT_EQ(r.printed, "42");
  EXPECT_EQ(s->output(), "printed by the code");
  EXPECT_EQ(h.ev->prompt_ns(), "user");
  EXPECT_TRUE(h.ev->history().get().items.empty());
}

TEST(NreplEvaluator, ACodeThatReadsStdinIsWarnedOnlyWhenTheChildHasNoStdin) {
  for (bool has_stdin : {false, true}) {
    SCOPED_TRACE(has_stdin ? "stdin op" : "no stdin op");
    Harness h;
    if (!has_stdin) h.kelp->ops.erase("stdin");
    auto s = h.eval("(read-line)");
    s->result();
    // STDIN_NOTICE appears only when the child lacks the stdin op; otherwise read-line produces no
    // output of its own.
    EXPECT_EQ(s->output(), has_stdin ? "" : std::string(STDIN_NOTICE));
  }
}

TEST(NreplEvaluator, AutoRequireRunsOncePerChildAndAFailureIsNoStop) {
  Harness h;
  h.auto_require = {"app.main", "app.extra"};
  h.kelp->setup = [](FakePeer& p) {
    p.on_eval = [](FakePeer& peer, const Value& m) {
      // The require is recognised by clojure.core/require and failed with err text, an eval-error
      // and done.
      if (text_of(m, "code").find("clojure.core/require") != std::string::npos) {
        peer.reply(m, R"({"err" "Syntax error compiling at (app/main.clj:1:1).\nboom\n"})");
        peer.reply(m, R"({"ex" "class clojure.lang.Compiler$CompilerException" "status" ["eval-error"]})");
        return peer.reply(m, R"({"status" ["done"]})");
      }
      peer.reply(m, R"({"value" "1" "ns" "user" "status" ["done"]})");
    };
  };
  auto first = h.eval("1");
  EXPECT_EQ(first->result().printed, "1");
  // The announcement and the failure notice go to out, while the child's own error text reaches
  // err, and the person's 1 still runs.
  EXPECT_EQ(first->output(),
            "; auto-require: app.main app.extra\n"
            "; auto-require failed (the error is above), so carrying on without it. It runs again when the Kelp "
            "runtime restarts.\n");
  {
    std::lock_guard lock(first->mutex);
    EXPECT_NE(first->err.find("boom"), std::string::npos);
  }
  auto second = h.eval("1");
  second->result();
  EXPECT_EQ(second->output(), "");
  std::vector<Value> evals = h.kelp->peer(0)->received("eval");
  // Three evals means one require and two person evals: the second eval did not retry the require
  // on the same child.
  ASSERT_EQ(evals.size(), 3u);
  EXPECT_NE(text_of(evals[0], "code").find("(clojure.core/require (quote app.main) (quote app.extra))"),
            std::string::npos);
}

TEST(NreplEvaluator, LostChildEndsTheEvaluationAndTheNextStartsANewOne) {
  Harness h;
  h.kelp->setup = [](FakePeer& p) {
    p.on_eval = [](FakePeer& peer, const Value& m) {
      // The child dies mid-eval without answering, as if killed.
      if (text_of(m, "code") == "(crash)") peer.die();
      else peer.reply(m, R"({"value" "1" "ns" "user" "status" ["done"]})");
    };
  };
  eval::Result lost = h.eval("(crash)")->result();
  EXPECT_EQ(lost.status, eval::Status::Error);
  EXPECT_EQ(lost.error_text, std::string(LOST_TEXT));

  auto next = h.eval("1");
  EXPECT_EQ(next->result().status, eval::Status::Ok);
  // The next eval starts a second child and says so before its result.
  EXPECT_EQ(next->output(), std::string(RESTARTED_NOTICE));
  EXPECT_EQ(h.kelp->starts(), 2u);
}

TEST(NreplEvaluator, StopDuringAStartReturnsAtOnceAndTheStartedChildIsKilled) {
  Harness h;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> entered;
  h.kelp->before_start = [&](const auto&) {
    entered.set_value();
    gate.wait();
  };
  auto s = h.eval("1");
  entered.get_future().wait();
  // stop runs on another thread so that the test can check it returns while the start is still
  // held.
  auto stopped = std::async(std::launch::async, [&] { h.ev->stop(); });
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready) << "stop() waited for the start";
  // Not settled while the blocked start is still out; settled once it has returned and its child
  // has been killed.
  EXPECT_FALSE(h.ev->is_settled());
  release.set_value();
  eval::Result r = s->result();
  EXPECT_EQ(r.error_text, std::string(STOPPED));
  EXPECT_FALSE(h.kelp->peer(0)->alive);
  EXPECT_TRUE(h.ev->is_settled());
  // After stop, start refuses with STOPPED instead of making a second child.
  EXPECT_EQ(h.ev->start(), std::string(STOPPED));
  EXPECT_EQ(h.kelp->starts(), 1u);
}

TEST(NreplEvaluator, ReadLineWaitsForInputAndSendsTheLine) {
  Harness h;
  Held held;
  h.kelp->setup = [&](FakePeer& p) {
    p.on_eval = [&held](FakePeer& peer, const Value& m) {
      {
        std::lock_guard lock(held.mutex);
        held.requests.push_back(m);
      }
      // need-input without done keeps the eval open and waiting.
      peer.reply(m, R"({"status" ["need-input"]})");
    };
  };
  auto s = h.eval("(read-line)");
  for (int i = 0; i < 1000 && !h.ev->is_waiting_for_input(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(h.ev->is_waiting_for_input());
  // The line goes out with a newline on session s1, and waiting is already false when send_input
  // returns.
  h.ev->send_input("hello");
  EXPECT_FALSE(h.ev->is_waiting_for_input());
  Value stdin = h.kelp->peer(0)->wait_for("stdin");
  EXPECT_EQ(text_of(stdin, "stdin"), "hello\n");
  EXPECT_EQ(text_of(stdin, "session"), "s1");
  // Nothing is waiting, so this line is dropped and the stdin count stays at one.
  h.ev->send_input("ignored: no read waits");
  {
    std::lock_guard lock(held.mutex);
    h.kelp->peer(0)->reply(held.requests.at(0), R"({"value" "\"hello\"" "ns" "user" "status" ["done"]})");
  }
  EXPECT_EQ(s->result().printed, "\"hello\"");
  EXPECT_EQ(h.kelp->peer(0)->received("stdin").size(), 1u);
  std::lock_guard lock(s->mutex);
  EXPECT_EQ(s->waits, std::vector<bool>{true});  // send_input cleared it; done found nothing left to clear
}

TEST(NreplEvaluator, StartFailureSaysKelpsOwnLineAndKeepsTheLog) {
  orrery::testing::TempDir dir;
  std::filesystem::path log =
      dir.write("orrery-nrepl-1.log", "loading\nUnhandled exception:   Could not locate foo/core.clj\n");
  Harness h;
  h.kelp->before_start = [&](const auto&) {
    // The start error carries a short message and the log path. The reported text comes from the
    // log's "Unhandled exception:" line instead, with the spaces after the colon trimmed.
    throw child::StartError("kelp nrepl-server exited: loading", log);
  };
  eval::Result r = h.eval("1")->result();
  EXPECT_EQ(r.status, eval::Status::Error);
  EXPECT_EQ(r.error_text, "Couldn't start Kelp over nREPL: Could not locate foo/core.clj\nThe child's log: " +
                              log.string());
  EXPECT_TRUE(std::filesystem::exists(log));
}

TEST(NreplEvaluator, FailedFetchFallsBackToAPlainServerForTheWindowsLife) {
  orrery::testing::TempDir dir;
  std::filesystem::path log = dir.write("orrery-nrepl-2.log", "git dep: couldn't fetch kelp-lang/nrepl: offline\n");
  Harness h;
  // The first source has a git coordinate, and before_start fails only starts that ask for git.
  h.kelp->first_source = child::MiddlewareSource{std::nullopt, child::nrepl_git_coord(), std::nullopt};
  h.kelp->before_start = [&](const std::optional<child::MiddlewareSource>& source) {
    if (source && source->git) throw child::StartError("kelp nrepl-server exited: git dep", log);
  };
  h.kelp->setup = [](FakePeer& p) {
    p.on_eval = [](FakePeer& peer, const Value& m) {
      if (text_of(m, "code") == "(crash)") return peer.die();
      peer.reply(m, R"({"value" "1" "ns" "user" "status" ["done"]})");
    };
  };
  EXPECT_EQ(h.eval("1")->result().status, eval::Status::Ok);
  EXPECT_FALSE(std::filesystem::exists(log)) << "a routed-around start's log is deleted";
  std::vector<std::string> limits = h.ev->limitations();
  // The limitation names the coordinate's tag and quotes the log's line, and no limitation about
  // jump to definition is added.
  std::string fetch = "Kelp's nREPL middleware (kelp-lang/nrepl " + child::nrepl_git_coord().tag +
                      ") couldn't be fetched, so this is a plain nREPL server; a new window tries again. Kelp said: "
                      "git dep: couldn't fetch kelp-lang/nrepl: offline";
  EXPECT_NE(std::find(limits.begin(), limits.end(), fetch), limits.end());
  EXPECT_TRUE(std::none_of(limits.begin(), limits.end(),
                           [](const std::string& l) { return l.starts_with("Jump to definition stays"); }))
      << "kelp's own lookup names files and lines";

  h.eval("(crash)")->result();
  EXPECT_EQ(h.eval("1")->result().status, eval::Status::Ok);
  std::lock_guard lock(h.kelp->mutex);
  ASSERT_EQ(h.kelp->sources.size(), 3u);  // the git attempt, then two plain starts: the fetch is not tried again
  EXPECT_TRUE(h.kelp->sources[0] && h.kelp->sources[0]->git);
  EXPECT_FALSE(h.kelp->sources[1]);
  EXPECT_FALSE(h.kelp->sources[2]);
}

// Orrery's own middleware that stops the child from starting is dropped for the window's life and said why; one
// whose folder couldn't be written is said too, and the child starts without it.
TEST(NreplEvaluator, OrrerysMiddlewareThatFailsIsRoutedAroundAndSaid) {
  orrery::testing::TempDir dir;
  std::filesystem::path log = dir.write(
      "orrery-nrepl-3.log", "Unhandled exception: Could not locate orrery/nrepl/stdin_middleware.clj on classpath.\n");
  Harness h;
  // The source holds a folder for Orrery's middleware, and any start that includes it fails.
  h.kelp->first_source = child::MiddlewareSource{std::nullopt, child::nrepl_git_coord(), dir.path(), std::nullopt};
  h.kelp->before_start = [&](const std::optional<child::MiddlewareSource>& source) {
    if (source && source->orrery) throw child::StartError("kelp nrepl-server exited: middleware", log);
  };
  h.kelp->setup = [](FakePeer& p) {
    p.on_eval = [](FakePeer& peer, const Value& m) {
      if (text_of(m, "code") == "(crash)") return peer.die();
      peer.reply(m, R"({"value" "1" "ns" "user" "status" ["done"]})");
    };
  };
  EXPECT_EQ(h.eval("1")->result().status, eval::Status::Ok);
  // The limitation quotes the log's unhandled-exception line.
  const std::string said =
      "No inspector: the Kelp child couldn't load Orrery's nREPL middleware: Unhandled exception: Could not locate "
      "orrery/nrepl/stdin_middleware.clj on classpath. {:runtime :in-process} has one.";
  std::vector<std::string> limits = h.ev->limitations();
  EXPECT_NE(std::find(limits.begin(), limits.end(), said), limits.end()) << ::testing::PrintToString(limits);
  h.eval("(crash)")->result();
  EXPECT_EQ(h.eval("1")->result().status, eval::Status::Ok);
  {
    std::lock_guard lock(h.kelp->mutex);
    ASSERT_EQ(h.kelp->sources.size(), 3u);  // with it, then twice without: it is not tried again
    EXPECT_TRUE(h.kelp->sources[0]->orrery);
    EXPECT_FALSE(h.kelp->sources[1]->orrery);
    // The third start still asks for the git middleware, dropping only Orrery's.
    EXPECT_TRUE(h.kelp->sources[2] && h.kelp->sources[2]->git && !h.kelp->sources[2]->orrery);
  }

  Harness unwritten;
  // No folder here, just a reason it couldn't be written; the child starts normally and the reason
  // becomes a limitation.
  unwritten.kelp->first_source =
      child::MiddlewareSource{std::nullopt, child::nrepl_git_coord(), std::nullopt, "couldn't write /x/y"};
  EXPECT_EQ(unwritten.eval("1")->result().status, eval::Status::Ok);
  limits = unwritten.ev->limitations();
  EXPECT_NE(std::find(limits.begin(), limits.end(), "No inspector: couldn't write /x/y. {:runtime :in-process} has one."),
            limits.end())
      << ::testing::PrintToString(limits);
}

// Reads the :candidate keyword from each map in the vector; each entry is expected to have a
// string there.
std::set<std::string> candidate_names(const Value& candidates) {
  std::set<std::string> names;
  for (int64_t i = 0; i < kelp::count(candidates); ++i)
    names.emplace(kelp::str_view(*kelp::get(*kelp::vector_get(candidates, i), kelp::keyword("candidate"))));
  return names;
}

TEST(NreplEvaluator, CompletionAndLookupAskTheChildAndFallBackOfflineWhenItIsSilent) {
  Harness h;
  std::atomic<bool> answers{true};
  h.kelp->setup = [&](FakePeer& p) {
    p.on_other = [&](FakePeer& peer, const Value& m) {
      std::string op = text_of(m, "op");
      if (op != "completions" && op != "lookup") return false;
      // Returning true without a reply keeps the generic done from answering, so the request just
      // goes unanswered.
      if (!answers) return true;  // a child too busy to answer in time
      if (op == "completions")
        peer.reply(m, R"({"completions" [{"candidate" "zebra-fn" "ns" "user"}] "status" ["done"]})");
      else
        peer.reply(m, R"({"info" {"ns" "user" "name" "zebra-fn" "arglists-str" "[x]" "doc" "Stripes."
                                  "file" "src/app/zebra.clj" "line" 3}
                          "status" ["done"]})");
      return true;
    };
  };
  h.eval("1")->result();
  // 19 is the length of the text, so the cursor sits right after "(zeb".
  eval::evaluator::CompleteRequest req{"zeb", "(defn zebu [])\n(zeb", 19, Value()};
  auto doc_of = [&](std::string_view sym) {
    Value doc = h.ev->lookup(sym, 0);
    const Value* text = doc.is_nil() ? nullptr : kelp::get(doc, kelp::keyword("doc"));
    return text && text->is(kelp::Kind::String) ? std::string(kelp::str_view(*text)) : std::string("<none>");
  };

  // The child's zebra-fn and the buffer's own zebu are merged.
  EXPECT_EQ(candidate_names(h.ev->complete(req)), (std::set<std::string>{"zebra-fn", "zebu"}));
  EXPECT_EQ(doc_of("zebra-fn"), "Stripes.");
  // The child names its files from the project's folder; the answer names them wherever the window runs.
  const Value zebra = h.ev->lookup("zebra-fn", 0);
  const Value* file = kelp::get(zebra, kelp::keyword("file"));
  ASSERT_NE(file, nullptr);
  // The child's relative path is joined to the project folder, which here is the temp directory.
  EXPECT_EQ(kelp::str_view(*file), (std::filesystem::temp_directory_path() / "src/app/zebra.clj").string());

  answers = false;
  // With the child silent, only the buffer's name is offered and zebra-fn has no doc, yet "if" is
  // still found and an unknown name gives nil.
  EXPECT_EQ(candidate_names(h.ev->complete(req)), std::set<std::string>{"zebu"});
  EXPECT_EQ(doc_of("zebra-fn"), "<none>");
  EXPECT_FALSE(h.ev->lookup("if", 0).is_nil()) << "a special form is known offline";
  EXPECT_TRUE(h.ev->lookup("user-only-name", 0).is_nil());
}

TEST(NreplEvaluator, ChildOpAnswersWhetherOrNotItCouldAsk) {
  Harness h;
  h.kelp->ops.insert("orrery-fibers");
  h.kelp->setup = [](FakePeer& p) {
    p.on_eval = [](FakePeer& peer, const Value& m) {
      if (text_of(m, "code") == "(crash)") return peer.die();
      peer.reply(m, R"({"value" "1" "ns" "user" "status" ["done"]})");
    };
  };
  // Made up front so child_op can be tried before any eval has started a child.
  h.make();
  auto ask = [&](std::string_view op) {
    std::promise<Value> answer;
    ChildOpAnswers answers;
    answers.unavailable = "Processes need Kelp.";
    h.ev->child_op(
        kelp::make_map({kelp::keyword("op"), kelp::make_string(op)}), 2s,
        [](const std::vector<Message>& replies) {
          return kelp::make_string(has_status(replies.back(), "done") ? "answered" : "no done");
        },
        [&](const Value& v) { answer.set_value(v); }, answers);
    auto f = answer.get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return kelp::pr_str(f.get());
  };
  // Before any start, child_op answers that nothing is running instead of starting a child.
  EXPECT_EQ(ask("orrery-fibers"), R"({:error "The Kelp child isn't running yet: Run something first."})");
  h.eval("1")->result();
  EXPECT_EQ(ask("orrery-fibers"), R"("answered")");
  // An op this child does not advertise gets the unavailable text from answers.
  EXPECT_EQ(ask("orrery-world"), R"({:error "Processes need Kelp."})");
  h.eval("(crash)")->result();
  // After the crash, the answer says the connection was lost rather than starting a new child.
  EXPECT_EQ(ask("orrery-fibers"), R"({:error "The connection to Kelp was lost."})");
  EXPECT_EQ(text_of(h.kelp->peer(0)->received("orrery-fibers").at(0), "session"), "s1");
}

TEST(NreplEvaluator, RunLoadsTheFileAndLeavesThePromptWhereTheBufferIs) {
  orrery::testing::TempDir dir;
  const std::string code = "(ns app.core)\n(defn f [] (/ 1 0))\n(f)\n";
  std::filesystem::path saved = dir.write("app/core.clj", code);
  struct Case {
    const char* name;
    std::optional<std::string> path;
    bool child_has_ns;
    std::string file_name;
    std::string file_path;
    std::string prompt;
  };
  // Saved: the snapshot lists app.core, so the prompt moves there. Unsaved: the name is
  // untitled.clj, the path is empty, and the namespace never appears, so the prompt stays user.
  for (const Case& c : {Case{"saved, ns created", saved.string(), true, "core.clj", saved.string(), "app.core"},
                        Case{"unsaved, ns never created", std::nullopt, false, "untitled.clj", "", "user"}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.kelp->setup = [&](FakePeer& p) {
      p.on_eval = [&c](FakePeer& peer, const Value& m) {
        if (c.child_has_ns) peer.namespaces.push_back("app.core");
        peer.reply(m,
                   R"({"err" "Execution error (ArithmeticException) at app.core/f (core.clj:2).\nDivide by zero\n"})");
        peer.reply(m, R"({"ex" "class java.lang.ArithmeticException" "status" ["eval-error"]})");
        peer.reply(m, R"({"status" ["done"]})");
      };
    };
    eval::evaluator::EvalOptions o;
    o.run = true;
    o.path = c.path;
    auto s = h.eval(code, o);
    eval::Result r = s->result();
    EXPECT_EQ(r.status, eval::Status::Error);
    // The error line is built from the err text's last line, "Divide by zero".
    EXPECT_EQ(r.error_text, "Error: Divide by zero");
    EXPECT_EQ(r.ns, c.prompt);
    EXPECT_EQ(h.ev->prompt_ns(), c.prompt);
    // load-file carries the whole buffer as file, with name and path taken from o.path when there
    // is one.
    Value sent = h.kelp->peer(0)->received("load-file").at(0);
    EXPECT_EQ(text_of(sent, "file"), code);
    EXPECT_EQ(text_of(sent, "file-name"), c.file_name);
    EXPECT_EQ(text_of(sent, "file-path"), c.file_path);
    EXPECT_TRUE(h.ev->history().get().items.empty()) << "a Run is no REPL entry";
  }
}

// Run Form and Run Selection send a tab's form to its file's namespace and leave the prompt; a namespace the child
// lacks gives the not-loaded notice rather than the server's bare error.
TEST(NreplEvaluator, ATabsFormGoesToItsFilesNamespaceAndLeavesThePrompt) {
  Harness h;
  h.kelp->setup = [](FakePeer& p) {
    p.namespaces.push_back("app.core");
    p.on_eval = [](FakePeer& peer, const Value& m) {
      std::string ns = text_of(m, "ns");
      if (std::find(peer.namespaces.begin(), peer.namespaces.end(), ns) == peer.namespaces.end()) {
        peer.reply(m, R"({"status" ["namespace-not-found" "done" "error"]})");
        return;
      }
      peer.reply(m, "{\"value\" " + kelp::pr_str(kelp::make_string(ns)) + " \"ns\" " +
                        kelp::pr_str(kelp::make_string(ns)) + "}");
      peer.reply(m, R"({"status" ["done"]})");
    };
  };
  struct Case {
    const char* name;
    std::string source, code;
    eval::Status status;
    std::string sent_ns, shown;
  };
  // The namespace comes from the tab's ns form, or user without one. A namespace the child lacks
  // gives a Notice, while a form that is the ns form itself goes to user. In every case the prompt
  // stays user.
  for (const Case& c : {Case{"loaded", "(ns app.core)\n(defn f [])", "(f)", eval::Status::Ok, "app.core", "app.core"},
                        Case{"no ns form", "(defn f [])", "(f)", eval::Status::Ok, "user", "user"},
                        Case{"not loaded", "(ns app.other)", "(f)", eval::Status::Notice, "app.other",
                             "; app.other isn't loaded yet. Run the file first."},
                        Case{"its own ns form", "(ns app.other)", "(ns app.other)", eval::Status::Ok, "user", "user"}}) {
    SCOPED_TRACE(c.name);
    eval::evaluator::EvalOptions o;
    o.owner = "7";
    o.ns_source = c.source;
    // Eval requests accumulate across cases, and the first case may only now start the child, so
    // this case's request is found by its index.
    size_t before = h.kelp->peer(0) ? h.kelp->peer(0)->received("eval").size() : 0;
    eval::Result r = h.eval(c.code, o)->result();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.status == eval::Status::Notice ? r.text : r.printed, c.shown);
    EXPECT_EQ(text_of(h.kelp->peer(0)->received("eval").at(before), "ns"), c.sent_ns);
    EXPECT_EQ(h.ev->prompt_ns(), "user");
  }
  // A saved tab's form names its file and the line it starts on; one from no file names neither.
  orrery::testing::TempDir dir;
  const std::filesystem::path file = dir.write("app/core.clj", "(ns app.core)\n\n(f)\n");
  for (bool saved : {true, false}) {
    eval::evaluator::EvalOptions o;
    o.owner = "7";
    o.ns_source = "(ns app.core)";
    if (saved) o.path = file.string();
    o.line = 3;
    size_t before = h.kelp->peer(0)->received("eval").size();
    h.eval("(f)", o)->result();
    Value sent = h.kelp->peer(0)->received("eval").at(before);
    EXPECT_EQ(text_of(sent, "file"), saved ? file.string() : "");
    const Value* line = kelp::get(sent, kelp::make_string("line"));
    // The line is read as an integer field, 3 for the saved tab and absent otherwise.
    EXPECT_EQ(line && line->is_int() ? line->as_int() : 0, saved ? 3 : 0);
  }
}

TEST(NreplEvaluator, ResetRunRemovesWhatItsOwnerCreatedAndKeepsOtherTabs) {
  Harness h;
  h.kelp->setup = [](FakePeer& p) {
    p.on_eval = [](FakePeer& peer, const Value& m) {
      std::string file = text_of(m, "file");
      if (file.find("(ns a.core)") != std::string::npos) peer.namespaces.push_back("a.core");
      if (file.find("(ns b.core)") != std::string::npos) peer.namespaces.push_back("b.core");
      peer.reply(m, R"({"value" "nil" "status" ["done"]})");
    };
  };
  auto run = [&](std::string code, std::string owner) {
    eval::evaluator::EvalOptions o;
    o.run = true;
    o.owner = owner;
    h.eval(std::move(code), o)->result();
  };
  run("(ns a.core)", "tab-a");
  run("(ns b.core)", "tab-b");
  // owners maps each tab to the namespaces its runs created, as reported by the snapshot.
  EXPECT_EQ(h.ev->owners(), (std::map<eval::evaluator::Owner, std::set<std::string>>{{"tab-a", {"a.core"}},
                                                                               {"tab-b", {"b.core"}}}));
  run("(ns a.core)", "tab-a");
  // Each of the three runs in reset mode sent reset code. The third names a.core only, because
  // b.core still belongs to tab-b.
  ASSERT_EQ(h.kelp->peer(0)->resets.size(), 3u);
  const std::string& third = h.kelp->peer(0)->resets[2];
  EXPECT_NE(third.find("\"a.core\""), std::string::npos);
  EXPECT_EQ(third.find("\"b.core\""), std::string::npos);

  // After tab-b is released, b.core has no owner and a later reset-mode run includes it.
  h.ev->release_owner("tab-b");
  h.ev->set_mode(eval::evaluator::Mode::Accumulate);
  run("(ns a.core)", "tab-a");
  EXPECT_EQ(h.kelp->peer(0)->resets.size(), 3u) << "accumulate mode sends no reset";
  h.ev->set_mode(eval::evaluator::Mode::Reset);
  run("(ns a.core)", "tab-a");
  EXPECT_NE(h.kelp->peer(0)->resets.back().find("\"b.core\""), std::string::npos) << "a closed tab's are the REPL's";
}

// Waits for one callback's value.
template <class T>
struct Answer {
  std::promise<T> p;
  // The callback captures this, so the Answer must outlive the call that fires it; get waits up to
  // ten seconds.
  std::function<void(const T&)> fn() {
    return [this](const T& v) { p.set_value(v); };
  }
  T get() {
    auto f = p.get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }
};

TEST(NreplEvaluator, TheChildsPausesAndBreakpointsReachTheWindowsHandlersAndItsResultIsKept) {
  Harness h;
  for (const char* op : {"orrery-break-check", "orrery-breakpoints", "orrery-break-continue", "orrery-keep-result",
                         "orrery-break-eval"})
    h.kelp->ops.insert(op);
  Held held;
  h.kelp->setup = [&](FakePeer& p) {
    held.hold(p);
    p.on_other = [](FakePeer& peer, const Value& m) {
      const std::string op = text_of(m, "op");
      if (op == "orrery-break-check") peer.reply(m, R"({"available" "true" "status" ["done"]})");
      else if (op == "orrery-breakpoints") peer.reply(m, R"({"on" "true" "debug-turned-on" "true" "status" ["done"]})");
      else if (op == "orrery-break-continue") peer.reply(m, R"({"continued" "true" "status" ["done"]})");
      else if (op == "orrery-break-eval") peer.reply(m, R"({"frame-out" "hi\n" "text" "14" "status" ["done"]})");
      else if (op == "orrery-keep-result") peer.reply(m, R"({"data" "{:id 7, :kind :error, :epoch \"e1\"}" "status" ["done"]})");
      else return false;
      return true;
    };
  };
  h.make();
  std::mutex mutex;
  std::vector<std::string> heard;
  auto hear = [&](std::string what) {
    std::lock_guard lock(mutex);
    heard.push_back(std::move(what));
  };
  eval::evaluator::Break::Handlers handlers;
  handlers.on_pause = [&](const Value& data) { hear("pause " + kelp::pr_str(data)); };
  handlers.on_resume = [&](bool continued) { hear(continued ? "continued" : "stopped"); };
  handlers.on_eval_start = [&](const void*) { hear("start"); };
  handlers.on_eval_end = [&](const void*) { hear("end"); };
  h.ev->set_break_handlers(handlers);

  // Break on error and breakpoints start the child to ask it.
  Answer<Value> brk, bps;
  h.ev->toggle_break(brk.fn());
  // Each answer is translated: "available" becomes :on? and the breakpoint reply becomes :on? and
  // :debug-turned-on?.
  EXPECT_EQ(kelp::pr_str(brk.get()), "{:on? true}");
  h.ev->set_breakpoints(true, bps.fn());
  EXPECT_EQ(kelp::pr_str(bps.get()), "{:on? true, :debug-turned-on? true}");
  EXPECT_TRUE(h.ev->breakpoints_on());
  EXPECT_FALSE(h.ev->continue_break()) << "nothing is paused yet";

  auto s = h.eval("(f 7)");
  Value sent = h.kelp->peer(0)->wait_for("eval");
  // With both switched on, the eval request carries the two flags as "1".
  EXPECT_EQ(text_of(sent, "orrery-break"), "1");
  EXPECT_EQ(text_of(sent, "orrery-breakpoints"), "1");
  FakePeer& peer = *h.kelp->peer(0);
  // Partial replies without status: armed, then a pause whose data reaches on_pause as sent.
  peer.reply(sent, R"({"orrery-breakpoints-armed" "true"})");
  peer.reply(sent, R"({"orrery-paused" "{:title \"ArithmeticException: Divide by zero\", :frames []}"})");
  // continue_break returns false until the pause has been seen, so the test polls it. The call
  // that succeeds is the one whose continue request the peer waits for below.
  for (int i = 0; i < 1000 && !h.ev->continue_break(); ++i) std::this_thread::sleep_for(5ms);
  Answer<Value> frame;
  h.ev->break_eval(0, "(* x 2)", frame.fn());
  EXPECT_EQ(kelp::pr_str(frame.get()), R"({:out "hi\n", :text "14"})");
  peer.wait_for("orrery-break-continue");
  peer.reply(sent, R"({"orrery-resumed" "continued"})");
  peer.reply(sent, R"({"err" "boom\n" "ex" "class java.lang.ArithmeticException" "status" ["eval-error"]})");
  peer.reply(sent, R"({"status" ["done"]})");
  const eval::Result r = s->result();
  EXPECT_EQ(r.status, eval::Status::Error);
  // After the error, the evaluator asks the child to keep the result with what set to "error", and
  // the returned data becomes the result's ref.
  EXPECT_EQ(kelp::pr_str(r.ref), R"({:id 7, :kind :error, :epoch "e1"})");
  EXPECT_EQ(text_of(peer.wait_for("orrery-keep-result"), "what"), "error");
  EXPECT_FALSE(h.ev->continue_break());
  for (int i = 0; i < 1000; ++i) {  // the end is told after the completion
    {
      std::lock_guard lock(mutex);
      if (heard.size() == 4) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(mutex);
  // start, pause, continued and end, in that order, with end told only after completion.
  EXPECT_EQ(heard, (std::vector<std::string>{"start",
                                             R"(pause {:title "ArithmeticException: Divide by zero", :frames []})",
                                             "continued", "end"}));
}

TEST(NreplEvaluator, ToolOpsTranslateTheirAnswersAndSayWhatTheChildLacks) {
  Harness h;
  h.kelp->ops.insert("inspect-result");
  h.kelp->ops.insert("orrery-trace");
  h.kelp->setup = [](FakePeer& p) {
    p.on_other = [](FakePeer& peer, const Value& m) {
      const std::string op = text_of(m, "op");
      if (op == "inspect-result")
        peer.reply(m, "{\"view\" " + kelp::pr_str(kelp::make_string("{:path \"" + text_of(m, "label") + "\" :id " +
                                                                      kelp::pr_str(kelp::get(m, kelp::make_string("result-id"))
                                                                                       ? *kelp::get(m, kelp::make_string("result-id"))
                                                                                       : Value()) +
                                                                      "}")) +
                          " \"status\" [\"done\"]}");
      else if (op == "orrery-trace")
        peer.reply(m, text_of(m, "action") == "trace" ? R"({"data" "{:traced \"user/sq\"}" "status" ["done"]})"
                                                       : R"({"error" "user/nope isn't a function." "status" ["done"]})");
      else return false;
      return true;
    };
  };
  h.make();
  auto ask = [&](auto call) {
    Answer<Value> a;
    call(a.fn());
    return kelp::pr_str(a.get());
  };
  const Value sym = kelp::make_map({kelp::keyword("sym"), kelp::make_string("sq"), kelp::keyword("ns"),
                                    kelp::make_string("user")});
  // Before any start, inspect answers that Kelp isn't running without starting a child.
  EXPECT_EQ(ask([&](auto f) { h.ev->inspect("start", kelp::make_map({}), f); }),
            R"({:error "Nothing to inspect yet: Kelp isn't running. Run something first."})");
  h.eval("1")->result();
  // The fake echoes the label and result-id, so the view shows path "v" and id 3; the epoch goes
  // out as result-epoch, as checked at the end.
  EXPECT_EQ(ask([&](auto f) {
              h.ev->inspect("start-result",
                            edn(R"({:id 3 :epoch "e1" :rows 20 :cols 80 :label "v"})"), f);
            }),
            R"({:path "v", :id 3})");
  EXPECT_EQ(ask([&](auto f) { h.ev->inspect("start", kelp::make_map({}), f); }),
            R"({:error "The inspector needs Kelp."})");
  // trace's data is read into the answer, and an error field turns into an :error map.
  EXPECT_EQ(ask([&](auto f) { h.ev->trace_op("trace", sym, f); }), R"({:traced "user/sq"})");
  EXPECT_EQ(ask([&](auto f) { h.ev->trace_op("untrace", sym, f); }), R"({:error "user/nope isn't a function."})");
  // The remaining calls need ops this child does not advertise, each getting its own message, and
  // breakpoints stay off.
  EXPECT_EQ(ask([&](auto f) { h.ev->fibers_op("list", kelp::make_map({}), f); }),
            R"({:error "Processes need Kelp."})");
  EXPECT_EQ(ask([&](auto f) { h.ev->toggle_line_counts(f); }), R"({:error "Line counts need Kelp."})");
  EXPECT_EQ(ask([&](auto f) { h.ev->error_frames(f); }), R"({:error "The debugger needs Kelp."})");
  EXPECT_EQ(ask([&](auto f) { h.ev->toggle_break(f); }),
            R"({:error "This Kelp child can't break: it runs without kelp-lang/nrepl's session middleware."})");
  EXPECT_EQ(ask([&](auto f) { h.ev->set_breakpoints(true, f); }),
            R"({:error "Breakpoints need Kelp's session middleware in the child."})");
  EXPECT_FALSE(h.ev->breakpoints_on());
  const std::vector<Value> sent = h.kelp->peer(0)->received("inspect-result");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text_of(sent[0], "result-epoch"), "e1");
}

}  // namespace
}  // namespace orrery::nrepl
