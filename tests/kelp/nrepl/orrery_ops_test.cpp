// kelp's nREPL server answering Orrery's ops itself, driven over a real socket: describe with and without Orrery's
// middleware, strict stdin, break on error and breakpoints with their pauses told on the eval's replies, the
// inspector's worker (history left alone, endless renders stopped by the session's interrupt), kept results, trace,
// processes, line counts and orrery-info.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/kelp.hpp"
#include "kelp/nrepl/bencode.hpp"
#include "kelp/nrepl/server.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"
#include "kelp/rt/debugger.hpp"
#include "kelp/rt/instrument.hpp"
#include "kelp/rt/loader.hpp"
#include "kelp/rt/pause.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using kelp::Value;

// One request field: a string, or a bencode integer.
struct Field {
  std::string key;
  Value value;
  Field(const char* k, const char* v) : key(k), value(kelp::make_string(v)) {}
  Field(const char* k, const std::string& v) : key(k), value(kelp::make_string(v)) {}
  Field(const char* k, int64_t n) : key(k), value(Value::integer(n)) {}
};
using Fields = std::vector<Field>;

std::string str(const Value& reply, const char* key) {
  const Value* v = kelp::get(reply, kelp::make_string(key));
  return v && v->is(kelp::Kind::String) ? std::string(kelp::str_view(*v)) : std::string();
}
bool has(const Value& reply, const char* key) { return kelp::get(reply, kelp::make_string(key)) != nullptr; }

std::vector<std::string> status(const Value& reply) {
  std::vector<std::string> out;
  if (const Value* st = kelp::get(reply, kelp::make_string("status")))
    st->obj()->each([&](const Value& x) {
      out.emplace_back(kelp::str_view(x));
      return true;
    });
  return out;
}
bool has_status(const Value& reply, const std::string& s) {
  std::vector<std::string> all = status(reply);
  return std::find(all.begin(), all.end(), s) != all.end();
}

Value edn(const std::string& text) { return kelp::read_edn(text).value(); }
// A keyword's string value in an EDN map ("" when absent).
std::string sat(const Value& m, const char* k) {
  const Value* v = kelp::is_map(m) ? kelp::get(m, kelp::keyword(k)) : nullptr;
  return v && v->is(kelp::Kind::String) ? std::string(kelp::str_view(*v)) : std::string();
}
// A keyword's value in an EDN map, printed ("" when absent).
std::string at(const Value& m, const char* k) {
  const Value* v = kelp::is_map(m) ? kelp::get(m, kelp::keyword(k)) : nullptr;
  return v ? kelp::pr_str(*v) : "";
}

// A client over a plain socket: requests go out bencoded, and a reader thread keeps every reply.
class Wire {
 public:
  explicit Wire(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "no connection";
    reader_ = std::thread([this] { read_loop(); });
  }
  ~Wire() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }

  // Sends the fields with a fresh id; answers the id.
  std::string send(const Fields& fields) {
    std::string id;
    {
      std::lock_guard lock(mutex_);
      id = std::to_string(++next_id_);
    }
    std::vector<Value> kvs{kelp::make_string("id"), kelp::make_string(id)};
    for (const Field& f : fields) kvs.insert(kvs.end(), {kelp::make_string(f.key), f.value});
    std::string bytes = kelp::nrepl::encode(kelp::make_map(kvs));
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    return id;
  }
  // Waits for a reply to id that pred accepts; answers it.
  std::optional<Value> wait_for(const std::string& id, const std::function<bool(const Value&)>& pred,
                                std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    std::optional<Value> found;
    cv_.wait_for(lock, limit, [&] {
      for (const Value& r : replies_)
        if (str(r, "id") == id && pred(r)) {
          found = r;
          return true;
        }
      return false;
    });
    return found;
  }
  std::optional<Value> wait_key(const std::string& id, const char* key) {
    return wait_for(id, [key](const Value& r) { return has(r, key); });
  }
  std::optional<Value> wait_status(const std::string& id, const char* s) {
    return wait_for(id, [s](const Value& r) { return has_status(r, s); });
  }
  // Waits for the nth reply to id that has key; answers it.
  std::optional<Value> wait_nth(const std::string& id, const char* key, size_t n) {
    std::unique_lock lock(mutex_);
    std::optional<Value> found;
    cv_.wait_for(lock, 20s, [&] {
      size_t seen = 0;
      for (const Value& r : replies_)
        if (str(r, "id") == id && has(r, key) && ++seen == n) {
          found = r;
          return true;
        }
      return false;
    });
    return found;
  }
  // Waits until n replies to id carry status s.
  bool wait_statuses(const std::string& id, const char* s, size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] {
      return static_cast<size_t>(std::count_if(replies_.begin(), replies_.end(), [&](const Value& r) {
               return str(r, "id") == id && has_status(r, s);
             })) >= n;
    });
  }
  // Every reply to id so far.
  std::vector<Value> replies(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::vector<Value> out;
    for (const Value& r : replies_)
      if (str(r, "id") == id) out.push_back(r);
    return out;
  }
  // Sends and waits for "done": every reply to the request.
  std::vector<Value> ask(const Fields& fields) {
    std::string id = send(fields);
    EXPECT_TRUE(wait_status(id, "done")) << "no done for request " << id;
    return replies(id);
  }
  // The one reply of a request that answers once.
  Value ask1(const Fields& fields) {
    std::vector<Value> all = ask(fields);
    return all.empty() ? kelp::make_map({}) : all.back();
  }

 private:
  void read_loop() {
    kelp::nrepl::FdSource source(fd_);
    for (;;) {
      std::optional<Value> msg;
      try {
        msg = kelp::nrepl::decode(source);
      } catch (...) {
        return;
      }
      if (!msg) return;
      std::lock_guard lock(mutex_);
      replies_.push_back(*msg);
      cv_.notify_all();
    }
  }

  int fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Value> replies_;
  int next_id_ = 0;
};

// The values an eval answered, in order.
std::vector<std::string> values(const std::vector<Value>& replies) {
  std::vector<std::string> out;
  for (const Value& r : replies)
    if (has(r, "value")) out.push_back(str(r, "value"));
  return out;
}

// A server with every one of Orrery's middleware on, and a session on a connection to it.
class OrreryOps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kelp::boot();
    server_ = kelp::nrepl::Server::start(
        0, {.sessions = true, .orrery_stdin = true, .orrery_break = true, .orrery_inspect = true, .orrery_info = true});
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    wire_ = std::make_unique<Wire>(server_->port());
    session_ = clone();
  }
  void TearDown() override {
    wire_.reset();
    kelp::rt::set_instrument_mode(kelp::rt::InstrumentMode::NONE);
  }

  std::string clone() { return str(wire_->ask1({{"op", "clone"}}), "new-session"); }
  // fields in this test's session (or another).
  Fields in(Fields fields, const std::string& session = "") {
    fields.push_back({"session", session.empty() ? session_ : session});
    return fields;
  }
  std::vector<Value> eval(const std::string& code, Fields more = {}, const std::string& session = "") {
    more.insert(more.begin(), {{"op", "eval"}, {"code", code}});
    return wire_->ask(in(more, session));
  }
  std::string send_eval(const std::string& code, Fields more = {}) {
    more.insert(more.begin(), {{"op", "eval"}, {"code", code}});
    return wire_->send(in(more));
  }
  std::string value_of(const std::string& code, const std::string& session = "") {
    std::vector<std::string> v = values(eval(code, {}, session));
    return v.empty() ? "<no value>" : v.back();
  }
  // The EDN of a reply's string field, read back.
  Value field_edn(const Fields& fields, const char* key) { return edn(str(wire_->ask1(in(fields)), key)); }

  static std::shared_ptr<kelp::nrepl::Server> server_;
  std::unique_ptr<Wire> wire_;
  std::string session_;
};
std::shared_ptr<kelp::nrepl::Server> OrreryOps::server_;

TEST(OrreryOpsDescribe, AdvertisesEachMiddlewaresOpsOnlyWhenItIsOn) {
  kelp::boot();
  struct Case {
    const char* name;
    kelp::nrepl::ServerOptions opts;
    bool stdin, breaks, inspect, info;
  };
  const std::vector<Case> cases = {
      {"sessions alone", {.sessions = true}, true, false, false, false},
      {"all of Orrery's",
       {.sessions = true, .orrery_stdin = true, .orrery_break = true, .orrery_inspect = true, .orrery_info = true},
       true,
       true,
       true,
       true},
      // stdin and break need the threaded sessions; the inspector and info work on a plain server too.
      {"plain server",
       {.orrery_stdin = true, .orrery_break = true, .orrery_inspect = true, .orrery_info = true},
       false,
       false,
       true,
       true},
  };
  for (const Case& c : cases) {
    auto server = kelp::nrepl::Server::start(0, c.opts);
    Wire wire(server->port());
    Value ops = *kelp::get(wire.ask1({{"op", "describe"}}), kelp::make_string("ops"));
    auto offers = [&](const char* op) { return kelp::get(ops, kelp::make_string(op)) != nullptr; };
    EXPECT_EQ(offers("stdin"), c.stdin) << c.name;
    for (const char* op : {"orrery-break-check", "orrery-break-eval", "orrery-break-continue", "orrery-break-step",
                           "orrery-breakpoints"})
      EXPECT_EQ(offers(op), c.breaks) << c.name << " " << op;
    for (const char* op : {"inspect-start", "inspect-local", "inspect-result", "inspect-trace", "orrery-frames",
                           "orrery-frame-eval", "orrery-trace", "orrery-fibers", "orrery-keep-result",
                           "orrery-line-counts", "orrery-debug-mode", "orrery-frame-interrupt", "orrery-world"})
      EXPECT_EQ(offers(op), c.inspect) << c.name << " " << op;
    EXPECT_EQ(offers("orrery-info"), c.info) << c.name;
    if (c.inspect) {  // on a plain server as well, the inspector shows the session's own *1
      const std::string session = str(wire.ask1({{"op", "clone"}}), "new-session");
      wire.ask({{"op", "eval"}, {"code", "[:a :b]"}, {"session", session}});
      Value view = edn(str(wire.ask1({{"op", "inspect-start"}, {"session", session}}), "view"));
      EXPECT_EQ(at(view, "total"), "2") << c.name;
    }
    // An op whose middleware is off is unknown.
    if (!c.info) {
      EXPECT_TRUE(has_status(wire.ask1({{"op", "orrery-info"}, {"sym", "map"}}), "unknown-op"));
    }
  }
}

TEST(OrreryOpsDescribe, StartTurnsOrrerysMiddlewareOnByTheirSymbols) {
  kelp::boot();
  kelp::eval_string("(ns orrery.nrepl.break-middleware) (defn break [h] h)");
  kelp::eval_string("(ns orrery.nrepl.info-middleware) (defn orrery-info [h] h)");
  Value port = kelp::eval_string(
      "(def kserver-test (kelp.nrepl/start 0 '[nrepl.middleware/default-middleware "
      "orrery.nrepl.break-middleware/break orrery.nrepl.info-middleware/orrery-info]))"
      "(kelp.nrepl/port kserver-test)");
  {
    Wire wire(static_cast<int>(port.as_int()));
    Value ops = *kelp::get(wire.ask1({{"op", "describe"}}), kelp::make_string("ops"));
    EXPECT_TRUE(kelp::get(ops, kelp::make_string("orrery-break-eval")));
    EXPECT_TRUE(kelp::get(ops, kelp::make_string("orrery-info")));
    EXPECT_FALSE(kelp::get(ops, kelp::make_string("inspect-start")));
  }
  kelp::eval_string("(kelp.nrepl/stop kserver-test)");
  // A middleware namespace that doesn't load is an error, as for any middleware.
  EXPECT_ANY_THROW(kelp::eval_string("(kelp.nrepl/start 0 '[orrery.nrepl.no-such-middleware/stdin])"));
}

TEST_F(OrreryOps, StdinGoesOnlyToAReadThatWaits) {
  // No read waits: the text is dropped, not kept for a later read.
  Value early = wire_->ask1(in({{"op", "stdin"}, {"stdin", "stale\n"}}));
  EXPECT_EQ(status(early), (std::vector<std::string>{"done", "not-waiting"}));
  EXPECT_EQ(status(wire_->ask1({{"op", "stdin"}, {"stdin", "x\n"}, {"session", "no-such-session"}})),
            (std::vector<std::string>{"done", "error"}));

  // need-input comes once the read waits, so the answer to it is always taken.
  auto answered = [&](const std::string& code, const std::vector<std::string>& lines) {
    std::string id = send_eval(code);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(wire_->wait_statuses(id, "need-input", i + 1));
      EXPECT_EQ(status(wire_->ask1(in({{"op", "stdin"}, {"stdin", lines[i]}}))), std::vector<std::string>{"done"});
    }
    EXPECT_TRUE(wire_->wait_status(id, "done"));
    std::vector<std::string> v = values(wire_->replies(id));
    return v.empty() ? std::string("<no value>") : v.back();
  };
  EXPECT_EQ(answered("(read-line)", {"fresh\n"}), "\"fresh\"");
  // A prompt printed before the read reaches the client before the read asks.
  std::string prompt = send_eval("(do (print \"Name: \") (read-line))");
  ASSERT_TRUE(wire_->wait_status(prompt, "need-input"));
  std::vector<Value> before = wire_->replies(prompt);
  ASSERT_GE(before.size(), 2u);
  EXPECT_EQ(str(before[0], "out"), "Name: ");
  wire_->ask(in({{"op", "stdin"}, {"stdin", "Ada\n"}}));
  EXPECT_TRUE(wire_->wait_status(prompt, "done"));
  // "" ends the input of that read only: the next read asks again.
  EXPECT_EQ(answered("[(read-line) (read-line)]", {"", "after\n"}), "[nil \"after\"]");
  // What one evaluation left unread is not the next one's.
  EXPECT_EQ(answered("(read-line)", {"one\ntwo\n"}), "\"one\"");
  EXPECT_EQ(answered("(read-line)", {"three\n"}), "\"three\"");

  // An interrupt ends a waiting read at once; with nothing waiting it leaves nothing behind for the next read.
  std::string id = send_eval("(read-line)");
  ASSERT_TRUE(wire_->wait_status(id, "need-input"));
  EXPECT_EQ(status(wire_->ask1(in({{"op", "interrupt"}}))), std::vector<std::string>{"done"});
  EXPECT_TRUE(wire_->wait_status(id, "interrupted"));
  EXPECT_EQ(status(wire_->ask1(in({{"op", "interrupt"}}))), (std::vector<std::string>{"done", "session-idle"}));
  EXPECT_EQ(answered("(read-line)", {"later\n"}), "\"later\"");
}

TEST_F(OrreryOps, AnErrorPausesTheEvalThatAskedAndTheFrameAnswersFromThePausedThread) {
  EXPECT_EQ(str(wire_->ask1(in({{"op", "orrery-debug-mode"}})), "on"), "true");
  EXPECT_EQ(str(wire_->ask1(in({{"op", "orrery-break-check"}})), "available"), "true");
  eval("(def ^:dynamic *probe* :root) (defn halve-all [x] (let [y (* x 2)] (/ y 0)))");

  // Without the flag an error just reports.
  std::vector<Value> plain = eval("(halve-all 3)");
  EXPECT_TRUE(std::none_of(plain.begin(), plain.end(), [](const Value& r) { return has(r, "orrery-paused"); }));

  std::string id = send_eval("(binding [*probe* :bound] (halve-all 3))", {{"orrery-break", "1"}});
  std::optional<Value> paused = wire_->wait_key(id, "orrery-paused");
  ASSERT_TRUE(paused);
  Value data = edn(str(*paused, "orrery-paused"));
  EXPECT_EQ(at(data, "title").substr(0, 36), "\"ArithmeticException: Divide by zero");
  Value frame = *kelp::vector_get(*kelp::get(data, kelp::keyword("frames")), 0);
  EXPECT_EQ(at(frame, "fn"), "\"user/halve-all\"");
  EXPECT_EQ(at(frame, "locals"), "[{:name \"x\", :text \"3\"} {:name \"y\", :text \"6\"}]");

  // The frame evaluation runs on the paused thread: its locals, and the binding the eval made there.
  Value answer = wire_->ask1(in({{"op", "orrery-break-eval"}, {"frame", "0"}, {"code", "(println y) [x *probe*]"}}));
  EXPECT_EQ(str(answer, "text"), "[3 :bound]");
  EXPECT_EQ(str(answer, "frame-out"), "6\n");
  EXPECT_FALSE(has(answer, "out"));
  EXPECT_EQ(str(wire_->ask1(in({{"op", "orrery-break-eval"}, {"frame", int64_t{0}}, {"code", "(inc x)"}})), "text"),
            "4");

  EXPECT_EQ(str(wire_->ask1(in({{"op", "orrery-break-continue"}})), "continued"), "true");
  ASSERT_TRUE(wire_->wait_status(id, "done"));
  std::vector<Value> replies = wire_->replies(id);
  auto resumed = std::find_if(replies.begin(), replies.end(), [](const Value& r) { return has(r, "orrery-resumed"); });
  ASSERT_NE(resumed, replies.end());
  EXPECT_EQ(str(*resumed, "orrery-resumed"), "continued");
  EXPECT_TRUE(std::any_of(replies.begin(), replies.end(), [](const Value& r) { return has_status(r, "eval-error"); }));
  EXPECT_EQ(str(wire_->ask1(in({{"op", "orrery-break-continue"}})), "continued"), "false");
  EXPECT_EQ(str(wire_->ask1(in({{"op", "orrery-break-eval"}, {"frame", "0"}, {"code", "x"}})), "error"),
            kelp::rt::debugger::NOT_PAUSED);

  // The session's interrupt while paused ends the pause stopped and the eval interrupted.
  id = send_eval("(halve-all 4)", {{"orrery-break", "1"}});
  ASSERT_TRUE(wire_->wait_key(id, "orrery-paused"));
  wire_->ask(in({{"op", "interrupt"}}));
  std::optional<Value> stopped = wire_->wait_key(id, "orrery-resumed");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(str(*stopped, "orrery-resumed"), "stopped");
  EXPECT_TRUE(wire_->wait_status(id, "interrupted"));
}

TEST_F(OrreryOps, TheLastErrorsFramesLocalsAndFrameEvaluation) {
  EXPECT_EQ(str(wire_->ask1(in({{"op", "orrery-frames"}})), "data"), "{:note \"No error yet.\"}");
  wire_->ask1(in({{"op", "orrery-debug-mode"}}));
  eval("(defn boom [m] (let [n (count m)] (throw (ex-info \"boom\" {:n n}))))");
  eval("(boom {:a 1 :b 2})");
  Value data = field_edn({{"op", "orrery-frames"}}, "data");
  const std::string id = sat(data, "error-id");
  ASSERT_FALSE(id.empty());
  Value frame = *kelp::vector_get(*kelp::get(data, kelp::keyword("frames")), 0);
  EXPECT_EQ(at(frame, "fn"), "\"user/boom\"");

  Value answer = wire_->ask1(in({{"op", "orrery-frame-eval"}, {"frame", "0"}, {"code", "(* n 10)"}, {"error-id", id}}));
  EXPECT_EQ(str(answer, "text"), "20");
  EXPECT_EQ(str(wire_->ask1(in({{"op", "orrery-frame-eval"}, {"frame", "0"}, {"code", "n"}, {"error-id", "other:1"}})),
                "error"),
            kelp::rt::debugger::STALE);

  Value view = field_edn({{"op", "inspect-local"}, {"error-id", id}, {"frame", "0"}, {"local", "m"}}, "view");
  EXPECT_EQ(at(view, "total"), "2");
  EXPECT_EQ(
      at(field_edn({{"op", "inspect-local"}, {"error-id", id}, {"frame", "0"}, {"local", "zz"}}, "view"), "error"),
      "\"That local is gone.\"");
  // Another session has no error of its own.
  EXPECT_EQ(str(wire_->ask1(in({{"op", "orrery-frames"}}, clone())), "data"), "{:note \"No error yet.\"}");
}

// The code an editor sends for a breakpoint (a pause wherever a session armed its hook) or a step point (one only
// while a thread steps), as a statement.
std::string breakpoint(int line, bool step) {
  std::string s =
      "(try (kelp.debug/with-break-handler (clojure.core/fn [t fs] (clojure.core/when-let [h (clojure.core/deref "
      "orrery.debugger/breakpoint-hook)] (h t fs))) (throw (clojure.core/ex-info \"Breakpoint\" {:orrery/breakpoint " +
      std::to_string(line) + (step ? " :orrery/step true" : "") +
      "}))) (catch clojure.lang.ExceptionInfo e (clojure.core/when-not (:orrery/breakpoint (clojure.core/ex-data e)) "
      "(throw e))))";
  if (step) s = "(clojure.core/when (clojure.core/seq (clojure.core/deref orrery.debugger/stepping-any)) " + s + ")";
  return s;
}

TEST_F(OrreryOps, BreakpointsArmBeforeTheCodeCompilesThenPauseAndStep) {
  const std::string program = "(defn sq [n]\n" +                      // 1
                              breakpoint(2, true) + " (* n n))\n" +   // 2
                              "(defn g [x]\n" +                       // 3
                              breakpoint(4, false) + "\n" +           // 4
                              "  (let [y (sq x)]\n" +                 // 5
                              breakpoint(6, true) + " (+ y 1)))\n" +  // 6
                              "(g 3)\n";                              // 7
  std::string id = send_eval(program, {{"orrery-breakpoints", "1"}});
  ASSERT_TRUE(wire_->wait_key(id, "orrery-breakpoints-armed"));
  auto next_pause = [&](size_t n) {
    std::optional<Value> p = wire_->wait_nth(id, "orrery-paused", n);
    return p ? at(edn(str(*p, "orrery-paused")), "title") : "<no pause>";
  };
  EXPECT_EQ(next_pause(1), "\"Breakpoint at line 4\"");
  EXPECT_EQ(str(wire_->ask1(in({{"op", "orrery-break-eval"}, {"frame", "0"}, {"code", "(* x 10)"}})), "text"), "30");
  EXPECT_EQ(str(wire_->ask1(in({{"op", "orrery-break-step"}, {"mode", "into"}})), "stepped"), "true");
  EXPECT_EQ(next_pause(2), "\"Stepped to line 2\"");
  EXPECT_EQ(str(wire_->ask1(in({{"op", "orrery-break-step"}, {"mode", "out"}})), "stepped"), "true");
  EXPECT_EQ(next_pause(3), "\"Stepped to line 6\"");
  EXPECT_EQ(str(wire_->ask1(in({{"op", "orrery-break-continue"}})), "continued"), "true");
  ASSERT_TRUE(wire_->wait_status(id, "done"));
  EXPECT_EQ(values(wire_->replies(id)).back(), "10");

  // A breakpoint another thread reaches after (or outside) the eval that allowed pauses runs straight on: nobody
  // could continue it.
  eval("(def gate (promise)) (def later (future @gate (g 4)))", {{"orrery-breakpoints", "1"}});
  std::vector<Value> after = eval("(deliver gate :go) @later", {{"orrery-breakpoints", "1"}});
  EXPECT_EQ(values(after).back(), "17");
  EXPECT_TRUE(std::none_of(after.begin(), after.end(), [](const Value& r) { return has(r, "orrery-paused"); }));
  // Nor does one reached by an eval that did not ask for them.
  EXPECT_EQ(value_of("(g 5)"), "26");

  Value heads =
      field_edn({{"op", "orrery-breakpoints"}, {"heads", "[\"when\" \"g\" \"nope\"]"}, {"ns", "user"}}, "heads");
  EXPECT_EQ(at(heads, "heads"),
            "{\"when\" {:var \"clojure.core/when\", :macro true}, \"g\" {:var \"user/g\"}, \"nope\" nil}");
  EXPECT_EQ(str(wire_->ask1(in({{"op", "orrery-breakpoints"}, {"on", "false"}})), "on"), "false");
  EXPECT_FALSE(kelp::rt::debugger::breakpoints_armed());
  EXPECT_EQ(str(wire_->ask1(in({{"op", "orrery-breakpoints"}, {"on", "true"}})), "on"), "true");
  EXPECT_TRUE(kelp::rt::debugger::breakpoints_armed());
  // Closing the session disarms its hook.
  wire_->ask1(in({{"op", "close"}}));
  EXPECT_FALSE(kelp::rt::debugger::breakpoints_armed());
}

TEST_F(OrreryOps, InspectorOpsShowTheSessionsOwnResultsAndLeaveTheHistoryAlone) {
  eval("[1 2 3]");
  eval("{:a 1 :b [2 3]}");
  std::string other = clone();
  eval("#{:other}", {}, other);

  Value view = field_edn({{"op", "inspect-start"}, {"rows", "10"}, {"cols", int64_t{60}}}, "view");
  EXPECT_EQ(at(view, "total"), "2");
  view = field_edn({{"op", "inspect-in"}, {"idx", "1"}}, "view");
  EXPECT_EQ(at(view, "total"), "2");
  EXPECT_EQ(at(field_edn({{"op", "inspect-out"}}, "view"), "total"), "2");
  Value others = edn(str(wire_->ask1(in({{"op", "inspect-start"}}, other)), "view"));
  EXPECT_EQ(at(others, "total"), "1");
  // The ops are no evaluations: *1 *2 *3 stay as they were.
  EXPECT_EQ(value_of("[*1 *2 *3]"), "[{:a 1, :b [2 3]} [1 2 3] nil]");

  // A kept result stays reachable by its id after newer results.
  eval("[:kept]");
  Value kept = field_edn({{"op", "orrery-keep-result"}}, "data");
  eval(":newer");
  Fields result{{"op", "inspect-result"}, {"result-id", at(kept, "id")}, {"result-epoch", sat(kept, "epoch")}};
  EXPECT_EQ(at(field_edn(result, "view"), "total"), "1");
  result[1] = {"result-id", int64_t{999999}};
  EXPECT_EQ(at(field_edn(result, "view"), "error"), "\"That result is gone.\"");
}

TEST_F(OrreryOps, AnEndlessRenderNeverStopsTheConnectionAndTheSessionsInterruptEndsIt) {
  // A value whose elements never come: printing it at the prompt is cut short, rendering it would wait forever.
  eval("(set! *print-level* 0)");
  EXPECT_EQ(value_of("{:forever (repeatedly #(Thread/sleep 100000))}"), "#");
  std::string stuck = wire_->send(in({{"op", "inspect-start"}}));
  // The handler returned at once: evaluation, completion and describe are still answered meanwhile.
  EXPECT_EQ(value_of("(+ 1 2)"), "3");
  EXPECT_TRUE(has(wire_->ask1(in({{"op", "completions"}, {"prefix", "map-"}})), "completions"));
  // One worker with a short queue: past it an inspector op is refused at once, not queued behind the stuck one.
  std::vector<std::string> queued;
  for (int i = 0; i < 6; ++i) queued.push_back(wire_->send(in({{"op", "inspect-out"}})));
  std::optional<Value> refused = wire_->wait_status(queued.back(), "error");
  ASSERT_TRUE(refused);
  EXPECT_NE(at(edn(str(*refused, "view")), "note").find("busy"), std::string::npos);
  EXPECT_FALSE(wire_->replies(stuck).size());

  wire_->ask(in({{"op", "interrupt"}}));
  EXPECT_TRUE(wire_->wait_status(stuck, "done"));
  for (const std::string& id : queued) EXPECT_TRUE(wire_->wait_status(id, "done"));
  // The inspector is alive and renders the next value.
  eval("(set! *print-level* nil)");
  eval("[:after]");
  EXPECT_EQ(at(field_edn({{"op", "inspect-start"}}, "view"), "total"), "1");
}

TEST_F(OrreryOps, TraceProcessesAndLineCounts) {
  eval("(defn twice [x] (* x 2))");
  EXPECT_EQ(
      at(field_edn({{"op", "orrery-trace"}, {"action", "trace"}, {"sym", "twice"}, {"ns", "user"}}, "data"), "traced"),
      "\"user/twice\"");
  eval("(twice 21)");
  Value log = field_edn({{"op", "orrery-trace"}, {"action", "log"}, {"since", "-1"}}, "data");
  Value entries = *kelp::get(log, kelp::keyword("entries"));
  ASSERT_GE(kelp::count(entries), 1);
  Value last = *kelp::vector_get(entries, kelp::count(entries) - 1);
  EXPECT_EQ(at(last, "ret"), "\"42\"");
  Value view = field_edn({{"op", "inspect-trace"}, {"trace-id", at(last, "id")}, {"part", "ret"}}, "view");
  EXPECT_EQ(at(view, "leaf").find("42") != std::string::npos, true) << kelp::pr_str(view);
  EXPECT_EQ(at(field_edn({{"op", "inspect-trace"}, {"trace-id", "999999"}}, "view"), "error"),
            "\"That call is gone.\"");
  field_edn({{"op", "orrery-trace"}, {"action", "untrace-all"}}, "data");

  EXPECT_EQ(at(field_edn({{"op", "orrery-fibers"}, {"action", "watch"}}, "data"), "watching?"), "true");
  EXPECT_NE(at(field_edn({{"op", "orrery-fibers"}, {"action", "kill"}, {"fiber", "123456"}}, "data"), "error"), "");

  EXPECT_EQ(at(field_edn({{"op", "orrery-line-counts"}, {"action", "bogus"}}, "data"), "error"),
            "\"orrery-line-counts: no action \\\"bogus\\\"\"");
  EXPECT_EQ(at(field_edn({{"op", "orrery-line-counts"}, {"action", "toggle"}}, "data"), "on?"), "true");
  orrery::testing::TempDir dir("kserver");
  const std::string path = dir.write("counted.clj", "(defn counted [n]\n  (inc n))\n(counted 1)\n(counted 2)\n");
  wire_->ask(in({{"op", "load-file"},
                 {"file", "(defn counted [n]\n  (inc n))\n(counted 1)\n(counted 2)\n"},
                 {"file-path", path}}));
  Value counts = field_edn({{"op", "orrery-line-counts"}, {"action", "fetch"}, {"path", path}}, "data");
  const Value* by_line = kelp::get(counts, kelp::keyword("counts"));
  ASSERT_TRUE(by_line) << kelp::pr_str(counts);
  const Value* line2 = kelp::get(*by_line, Value::integer(2));
  ASSERT_TRUE(line2) << kelp::pr_str(counts);
  EXPECT_EQ(line2->as_int(), 2);
  EXPECT_EQ(at(field_edn({{"op", "orrery-line-counts"}, {"action", "toggle"}}, "data"), "on?"), "false");
  field_edn({{"op", "orrery-line-counts"}, {"action", "clear"}}, "data");
}

TEST_F(OrreryOps, AWorldTravelsByItsPathAlone) {
  orrery::testing::TempDir dir("kserver-world");
  // A path no code could carry unquoted: it only ever travels as a field.
  const std::string path = (dir.path() / "my \"world\") (System/exit 1)" / "1.world").string();
  // An earlier test's server sits in user, and a world can't carry an open server.
  eval("(ns-unmap 'user 'kserver-test) (def kept {:a [1 2]})");
  Value saved = field_edn({{"op", "orrery-world"}, {"action", "save"}, {"path", path}}, "data");
  EXPECT_NE(at(saved, "saved"), "") << kelp::pr_str(saved);
  eval("(def kept nil)");
  Value restored = field_edn({{"op", "orrery-world"}, {"action", "restore"}, {"path", path}}, "data");
  EXPECT_NE(at(restored, "restored"), "") << kelp::pr_str(restored);
  EXPECT_EQ(value_of("kept"), "{:a [1 2]}");
  EXPECT_EQ(at(field_edn({{"op", "orrery-world"}, {"action", "restore"}, {"path", path + "x"}}, "data"), "missing"),
            "true");
}

TEST_F(OrreryOps, InfoGivesAFileOnlyWhenItOpensHere) {
  orrery::testing::TempDir dir("kserver-info");
  dir.write("src/kinfo/util.clj", "(ns kinfo.util)\n\n(defn helper\n  \"Helps.\"\n  [x]\n  x)\n");
  const std::vector<std::string> roots = kelp::rt::loader::source_roots();
  kelp::rt::loader::set_source_roots({(dir.path() / "src").string()});
  eval("(require 'kinfo.util :reload)");
  const std::string loaded = dir.write("loaded.clj", "(ns kinfo.loaded)\n(defn there [] 1)\n").string();
  wire_->ask(in({{"op", "load-file"}, {"file", "(ns kinfo.loaded)\n(defn there [] 1)\n"}, {"file-path", loaded}}));
  // Classpath names, as a JVM-style loader records them: one under a source root, one nowhere.
  eval("(def bare 1) (alter-meta! #'bare assoc :file \"kinfo/util.clj\" :line 5)");
  eval("(def stray 1) (alter-meta! #'stray assoc :file \"kinfo/nowhere.clj\" :line 3)");

  struct Case {
    const char* ns;
    const char* sym;
    std::string name, home, file;
    int64_t line;  // 0: no line
  };
  const std::vector<Case> cases = {
      {"user", "clojure.core/map", "map", "clojure.core", "", 0},
      {"", "map", "map", "clojure.core", "", 0},
      {"no.such.ns", "kinfo.util/helper", "helper", "kinfo.util",
       std::filesystem::canonical(dir.path() / "src/kinfo/util.clj").string(), 3},
      {"kinfo.loaded", "there", "there", "kinfo.loaded", std::filesystem::canonical(loaded).string(), 2},
      {"user", "bare", "bare", "user", std::filesystem::canonical(dir.path() / "src/kinfo/util.clj").string(), 5},
      {"user", "stray", "stray", "user", "", 0},
  };
  for (const Case& c : cases) {
    Value r = wire_->ask1({{"op", "orrery-info"}, {"ns", c.ns}, {"sym", c.sym}});
    EXPECT_EQ(str(r, "name"), c.name) << c.sym;
    EXPECT_EQ(str(r, "ns"), c.home) << c.sym;
    EXPECT_EQ(str(r, "file"), c.file) << c.sym;
    const Value* line = kelp::get(r, kelp::make_string("line"));
    EXPECT_EQ(line ? line->as_int() : 0, c.line) << c.sym;
  }
  Value map_info = wire_->ask1({{"op", "orrery-info"}, {"ns", "user"}, {"sym", "map"}});
  EXPECT_FALSE(str(map_info, "doc").empty());
  EXPECT_EQ(str(map_info, "arglists-str").substr(0, 2), "([");
  // Not a var: done alone.
  Value none = wire_->ask1({{"op", "orrery-info"}, {"ns", "user"}, {"sym", "no-such-thing"}});
  EXPECT_FALSE(has(none, "name"));
  EXPECT_EQ(status(none), std::vector<std::string>{"done"});
  kelp::rt::loader::set_source_roots(roots);
}

}  // namespace
