/*
 * Tests the MCP session layer. respond maps one JSON-RPC line to the response value for it. serve
 * runs a whole session over read_line and write_line callbacks from ServeOptions, gets its tools
 * through options.tools, and subscribes for tool-list changes. Table cases pin the exact encoded
 * text of each answer. serve_lines drives serve over a fixed list of lines, and LiveSession runs
 * serve on a thread so a test can feed lines over time, hold notice writes and detect overlapping
 * writes. The later tests cover notice coalescing, tool calls run in turn with cancellation, and
 * how a failed write ends the session.
 */
#include "orrery/mcp/mcp.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/print/printer.hpp"
#include "orrery/app/version.hpp"
#include "orrery/mcp/json.hpp"

namespace orrery::mcp {
namespace {

using namespace std::chrono_literals;
using kelp::Value;

// PING is a request with id 1 and gets an answer. INITIALIZED has no id, so it is a notification
// and gets no answer.
const std::string PING = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string INITIALIZED = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// Tools that show each way a call can end: an answer, a throw, structured data.
ToolTable fixture_tools() {
  ToolTable t;
  for (const char* name : {"echo", "boom", "data"})
    t.defs.push_back(decode(fmt::format(R"({{"name":"{}","description":"d","inputSchema":{{"type":"object"}}}})", name)));
  // A ToolResult holds text, an error flag and structured data. Echo's text embeds encode(args),
  // so a test can see which arguments reached the tool.
  t.call = [](const std::string& name, const Json& args, Cancellation&) -> ToolResult {
    if (name == "boom") throw std::runtime_error("kaboom");
    if (name == "data") return {"t", false, decode(R"({"status":"ok"})")};
    return {"args " + encode(args), false, Value()};
  };
  t.list_changed = true;
  // The throw for "explode" is what turns that unknown-tool call into -32603 Internal error. Other
  // unknown names get -32602.
  t.on_unknown = [](const std::string& name) {
    if (name == "explode") throw std::runtime_error("logging failed");
  };
  return t;
}

// Runs serve over the given lines to the end of input and answers what it wrote.
// `out` may be given to watch the writes while the session runs.
std::vector<std::string> serve_lines(std::vector<std::string> lines, ServeOptions opts = {},
                                     std::vector<std::string>* watched = nullptr) {
  // Lines are handed out front first. Once the deque is drained, read_line answers nullopt, which
  // is end of input for serve.
  std::deque<std::string> in(lines.begin(), lines.end());
  std::vector<std::string> own;
  // With `watched`, writes go to the caller's vector, so a callback running during serve can see
  // how many lines were already written.
  std::vector<std::string>& out = watched ? *watched : own;
  opts.read_line = [&]() -> std::optional<std::string> {
    if (in.empty()) return std::nullopt;
    std::string line = std::move(in.front());
    in.pop_front();
    return line;
  };
  opts.write_line = [&](std::string_view line) { out.emplace_back(line); };
  if (!opts.tools) opts.tools = fixture_tools;
  serve(opts);
  return out;
}

// Builds the exact expected text, key order included, with the server version from
// app::current_version.
std::string initialize_answer(std::string_view id, std::string_view version) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"protocolVersion":"{}",)"
                     R"("capabilities":{{"tools":{{"listChanged":true}}}},"serverInfo":{{"name":"orrery","version":"{}"}}}}}})",
                     id, version, app::current_version());
}

std::string error_answer(std::string_view id, int code, std::string_view message) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":{},"message":"{}"}}}})", id, code, message);
}

std::string result_answer(std::string_view id, std::string_view result) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id, result);
}

std::string call(std::string_view id, std::string_view params) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{}}})", id, params);
}

TEST(McpServe, AnswersEachLine) {
  struct Case {
    std::string line;
    std::string answer;  // "" when nothing is to be answered
  };
  // Echo called with no arguments or null arguments sees an empty object, so its text is "args
  // {}".
  const std::string text_ok = R"({"content":[{"type":"text","text":"args {}"}],"isError":false})";
  // A parse failure answers -32700 with a null id, because no id can be read from it. A
  // non-object, a missing or non-string method, or an id that is not a string, number or null
  // answers -32600. An unknown method answers -32601. Notifications and client responses get no
  // answer, even a failing tools/call. Integer ids past 64 bits and past a double's exact range
  // are echoed digit for digit.
  const Case cases[] = {
      {"not json", error_answer("null", -32700, "Parse error")},
      {R"({"id":1,"method":"ping")", error_answer("null", -32700, "Parse error")},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", error_answer("null", -32600, "Invalid Request")},
      {"42", error_answer("null", -32600, "Invalid Request")},
      {R"("ping")", error_answer("null", -32600, "Invalid Request")},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", error_answer("1", -32601, "Method not found")},
      {R"({"jsonrpc":"2.0","id":1})", error_answer("1", -32600, "Invalid Request")},
      {R"({"jsonrpc":"2.0"})", error_answer("null", -32600, "Invalid Request")},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", error_answer("1", -32600, "Invalid Request")},
      // An id must be a string, a number or null; any other is refused without being echoed.
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", error_answer("null", -32600, "Invalid Request")},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", error_answer("null", -32600, "Invalid Request")},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", error_answer("null", -32600, "Invalid Request")},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"tools/call","params":{"name":"echo"}})",
       error_answer("null", -32600, "Invalid Request")},
      // A client's answers to requests: this server asks none, so there is nothing to say.
      {R"({"jsonrpc":"2.0","id":4,"result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":4,"error":{"code":-1,"message":"no"}})", ""},
      {R"({"jsonrpc":"2.0","method":"resources/list"})", ""},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"boom"}})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      // Ids come back exactly as they came.
      {R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})", result_answer(R"("a-1")", "{}")},
      {R"({"jsonrpc":"2.0","id":"7","method":"ping"})", result_answer(R"("7")", "{}")},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", result_answer("7", "{}")},
      {R"({"jsonrpc":"2.0","id":-9007199254740993,"method":"ping"})", result_answer("-9007199254740993", "{}")},
      {R"({"jsonrpc":"2.0","id":2.5,"method":"ping"})", result_answer("2.5", "{}")},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", result_answer("null", "{}")},
      {R"({"jsonrpc":"2.0","id":9223372036854775807,"method":"ping"})", result_answer("9223372036854775807", "{}")},
      {R"({"jsonrpc":"2.0","id":9223372036854775808,"method":"ping"})", result_answer("9223372036854775808", "{}")},
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})",
       result_answer("18446744073709551616", "{}")},
      {R"({"jsonrpc":"2.0","id":-9223372036854775809,"method":"ping"})",
       result_answer("-9223372036854775809", "{}")},
      // initialize: a supported version is kept, any other asks for the newest.
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       initialize_answer("1", "2024-11-05")},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
       initialize_answer("1", "2025-03-26")},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
       initialize_answer("1", "2025-06-18")},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
       initialize_answer("1", "2025-06-18")},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", initialize_answer("1", "2025-06-18")},
      {R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})", result_answer("1", "{}")},
      // Tools.
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})",
       result_answer("3", R"({"tools":[)"
                          R"({"name":"echo","description":"d","inputSchema":{"type":"object"}},)"
                          R"({"name":"boom","description":"d","inputSchema":{"type":"object"}},)"
                          R"({"name":"data","description":"d","inputSchema":{"type":"object"}}]})")},
      {call("4", R"({"name":"echo"})"), result_answer("4", text_ok)},
      {call("4", R"({"name":"echo","arguments":null})"), result_answer("4", text_ok)},
      {call("4", R"j({"name":"echo","arguments":{"code":"(+ 1 2)","n":1}})j"),
       result_answer("4", R"j({"content":[{"type":"text","text":"args {\"code\":\"(+ 1 2)\",\"n\":1}"}],"isError":false})j")},
      {call("5", R"({"name":"boom","arguments":{}})"),
       result_answer("5", R"({"content":[{"type":"text","text":"Error: kaboom"}],"isError":true})")},
      {call("6", R"({"name":"data"})"),
       result_answer("6", R"({"content":[{"type":"text","text":"t"}],"isError":false,"structuredContent":{"status":"ok"}})")},
      {call("7", R"({"name":"nope"})"), error_answer("7", -32602, "Unknown tool: nope")},
      {call("7", "{}"), error_answer("7", -32602, "Unknown tool: ")},
      {call("7", R"({"name":"echo","arguments":[1]})"),
       error_answer("7", -32602, "Invalid params: arguments must be an object.")},
      {call("8", R"({"name":"explode"})"), error_answer("8", -32603, "Internal error")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh table is built for every line. A nil resp means nothing is to be written.
    Json resp = respond(fixture_tools(), c.line).resp;
    if (c.answer.empty()) {
      EXPECT_TRUE(resp.is_nil()) << encode(resp);
      continue;
    }
    // Exactly as the client will read it: the written text, not only an equal value.
    EXPECT_EQ(encode(resp), c.answer);
  }
}

TEST(McpServe, EmptyDataSendsNoStructuredContent) {
  // structuredContent is left out when the data is an empty map or not a map at all, such as the
  // integer 1.
  EXPECT_EQ(tool_result({"x", true, kelp::empty_map()}), text_result("x", true));
  EXPECT_EQ(tool_result({"x", true, Value::integer(1)}), text_result("x", true));
}

TEST(McpServe, BadLinesNeverEndTheSession) {
  // The padding alone is 16u << 20 = 16,777,216 bytes. The line must be refused with -32600 and a
  // null id, and the message must contain the line's size.
  std::string huge = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + std::string(16u << 20, 'x') +
                     R"("}})";
  // Four lines give four answers: a parse error, the size refusal, Invalid Request for [], and the
  // ping result.
  std::vector<std::string> out =
      serve_lines({"{", huge, "[]", R"({"jsonrpc":"2.0","id":9,"method":"ping"})"});
  ASSERT_EQ(out.size(), 4u);
  Value refusal = decode(out[1]);
  EXPECT_EQ(encode(*kelp::get(refusal, kelp::make_string("id"))), "null");
  Value error = *kelp::get(refusal, kelp::make_string("error"));
  EXPECT_EQ(*kelp::get(error, kelp::make_string("code")), Value::integer(-32600));
  EXPECT_NE(encode(error).find(std::to_string(huge.size())), std::string::npos) << out[1];  // names the size
  EXPECT_EQ(decode(out[3]), decode(result_answer("9", "{}")));
  // Empty and whitespace-only lines are skipped, so only the ping is answered.
  EXPECT_EQ(serve_lines({"", " \t\r", PING}).size(), 1u);  // blank lines get no answer
}

TEST(McpServe, ATableThatCannotBeHadIsAnInternalErrorForARequest) {
  ServeOptions opts;
  // When fetching the table throws, the tools/list request gets -32603. The notification "x" gets
  // nothing, and "oops" still gets its parse error.
  opts.tools = []() -> ToolTable { throw std::runtime_error("window gone"); };
  std::vector<std::string> out = serve_lines(
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", R"({"jsonrpc":"2.0","method":"x"})", "oops"}, opts);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(decode(out[0]), decode(error_answer("1", -32603, "Internal error")));
  EXPECT_EQ(decode(out[1]), decode(error_answer("null", -32700, "Parse error")));
}

TEST(McpServe, OnInitializeNamesTheClientBeforeTheAnswerAndMayThrow) {
  std::vector<std::string> seen;
  std::vector<std::string> out;
  ServeOptions opts;
  // "after 0" shows the hook runs before the first answer is written. A missing clientInfo reaches
  // the hook as nil. The throw is ignored: all three lines still get answers.
  opts.on_initialize = [&](const Json& client) {
    seen.push_back(kelp::pr_str(client) + " after " + std::to_string(out.size()));
    throw std::runtime_error("ignored");
  };
  serve_lines(
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"c","version":"1"}}})",
       R"({"jsonrpc":"2.0","id":2,"method":"initialize"})", PING},
      opts, &out);
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"name" "c", "version" "1"} after 0)", "nil after 1"}));
  EXPECT_EQ(out.size(), 3u);
}

TEST(McpServe, AFailedWriteEndsTheSessionAndUnsubscribes) {
  // When writes fail, serve stops after the first line's answer and reads nothing more (1 read).
  // When they succeed, it reads three pings and then end of input (4 reads). Either way serve must
  // return normally, having subscribed once and unsubscribed once.
  for (bool fail_writes : {true, false}) {
    SCOPED_TRACE(fail_writes);
    int reads = 0, subscribes = 0, unsubscribes = 0;
    ServeOptions opts;
    opts.tools = fixture_tools;
    opts.read_line = [&]() -> std::optional<std::string> {
      if (++reads > 3) return std::nullopt;
      return R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    };
    opts.write_line = [&](std::string_view) {
      if (fail_writes) throw std::runtime_error("Broken pipe");
    };
    opts.subscribe = [&](std::function<void()>) {
      ++subscribes;
      return [&] { ++unsubscribes; };
    };
    EXPECT_NO_THROW(serve(opts));
    EXPECT_EQ(reads, fail_writes ? 1 : 4);
    EXPECT_EQ(subscribes, 1);
    EXPECT_EQ(unsubscribes, 1);
  }
}

// A session on its own thread, fed line by line, whose writes the test can hold up.
class LiveSession {
 public:
  explicit LiveSession(std::function<ToolTable()> tools = fixture_tools) {
    ServeOptions opts;
    opts.tools = std::move(tools);
    // read_line blocks until a line arrives or close() is called. It answers nullopt only once the
    // queue is empty and closed.
    opts.read_line = [this]() -> std::optional<std::string> {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !in_.empty() || closed_; });
      if (in_.empty()) return std::nullopt;
      std::string line = std::move(in_.front());
      in_.pop_front();
      return line;
    };
    opts.write_line = [this](std::string_view line) { write(line); };
    // The stored notify lets a test fire a tool-list change as if from outside the session.
    opts.subscribe = [this](std::function<void()> notify) {
      notify_ = notify;
      return [] {};
    };
    // opts is copied into the thread, but its callbacks capture `this`, so the destructor must
    // join before the members go away.
    thread_ = std::thread([opts] { serve(opts); });
    // The constructor waits until serve has subscribed, so notify() has a target.
    wait_until([&] { return static_cast<bool>(notify_); });
  }
  ~LiveSession() {
    // Held notices are released first so a blocked write can finish. Input is then closed so
    // read_line ends the session, and only then is the thread joined.
    hold_notices(false);
    close();
    if (thread_.joinable()) thread_.join();
  }

  void send(std::string line) {
    std::lock_guard lock(mutex_);
    in_.push_back(std::move(line));
    changed_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  void join() { thread_.join(); }
  void notify() { notify_(); }
  // While held, a notification's write waits, as on a client that does not read.
  void hold_notices(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }
  int notices() {
    std::lock_guard lock(mutex_);
    return count_if_locked(true);
  }
  int answers() {
    std::lock_guard lock(mutex_);
    return count_if_locked(false);
  }
  bool notice_in_write() {
    std::lock_guard lock(mutex_);
    return notice_writing_;
  }
  bool overlapped() const { return overlapped_; }
  // Whether an answer to id has been written.
  bool answered(std::string_view id) {
    std::lock_guard lock(mutex_);
    // The match is on `"id":<id>,`, which relies on the id being followed by another key in each
    // encoded answer.
    std::string key = fmt::format(R"("id":{},)", id);
    return std::any_of(out_.begin(), out_.end(), [&](const std::string& l) { return l.find(key) != l.npos; });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return out_;
  }

  template <class Pred>
  bool wait_until(Pred done) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  // Any line containing list_changed counts as a notice, and every other line counts as an answer.
  static bool is_notice(std::string_view line) { return line.find("list_changed") != std::string_view::npos; }
  int count_if_locked(bool notices) {
    int n = 0;
    for (const auto& l : out_) n += is_notice(l) == notices;
    return n;
  }
  void write(std::string_view line) {
    // If a second write starts before the first clears writing_, the two were in flight together,
    // and overlapped_ records it. The pause widens that window.
    if (writing_.exchange(true)) overlapped_ = true;
    std::this_thread::sleep_for(100us);  // widens the window in which an unlocked write would overlap
    std::unique_lock lock(mutex_);
    if (is_notice(line)) {
      notice_writing_ = true;
      // The wait releases the mutex, so the counters and notice_in_write can be read while a
      // notice is stuck.
      changed_.wait(lock, [&] { return !held_; });
      notice_writing_ = false;
    }
    out_.emplace_back(line);
    writing_ = false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> in_;
  bool closed_ = false;
  bool held_ = false;
  bool notice_writing_ = false;
  std::vector<std::string> out_;
  std::atomic<bool> writing_{false};
  std::atomic<bool> overlapped_{false};
  std::function<void()> notify_;
  std::thread thread_;
};

TEST(McpNotifier, SendsNothingBeforeInitializedAndCoalescesABurst) {
  LiveSession s;
  // These notifications come before the session is initialized, so they must produce no notice,
  // even after initialization.
  for (int i = 0; i < 3; ++i) s.notify();
  s.send(INITIALIZED);
  s.send(PING);
  ASSERT_TRUE(s.wait_until([&] { return s.answers() == 1; }));
  // Gives a notice time to appear before the test asserts that none did.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.notices(), 0);  // the changes before the session was ready are not told

  s.hold_notices(true);
  s.notify();
  ASSERT_TRUE(s.wait_until([&] { return s.notice_in_write(); }));
  // While one notice is blocked in write, these twenty changes must coalesce into a single later
  // notice, for two in all.
  for (int i = 0; i < 20; ++i) s.notify();  // during the stuck write: one more send, not twenty
  s.hold_notices(false);
  ASSERT_TRUE(s.wait_until([&] { return s.notices() == 2; }));
  s.close();
  s.join();
  EXPECT_EQ(s.notices(), 2);
}

TEST(McpNotifier, NoticesAndAnswersNeverOverlap) {
  LiveSession s;
  s.send(INITIALIZED);
  s.send(PING);
  ASSERT_TRUE(s.wait_until([&] { return s.answers() == 1; }));
  // Fifty pings are sent with notifications between them: 1 + 50 gives 51 answers. Coalescing
  // allows fewer notices than notifications, but at least one. The two kinds of write must never
  // run at once.
  for (int i = 0; i < 50; ++i) {
    s.send(PING);
    s.notify();
    std::this_thread::sleep_for(200us);
  }
  ASSERT_TRUE(s.wait_until([&] { return s.answers() == 51; }));
  EXPECT_TRUE(s.wait_until([&] { return s.notices() >= 1; }));
  EXPECT_FALSE(s.overlapped());
}

// A tool that holds its call until the call is cancelled, counting calls as they start and as they see the cancel.
struct Hold {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int cancelled = 0;
};

std::function<ToolTable()> tools_with_hold(std::shared_ptr<Hold> hold) {
  return [hold] {
    ToolTable t = fixture_tools();
    t.defs.push_back(decode(R"({"name":"hold","description":"d","inputSchema":{"type":"object"}})"));
    // The fixture's call is captured before t.call is replaced, and every name except "hold" is
    // passed to it.
    t.call = [hold, echo = t.call](const std::string& name, const Json& args, Cancellation& cancel) -> ToolResult {
      if (name != "hold") return echo(name, args, cancel);
      // The callback takes the mutex before notifying, so the wakeup cannot fall between the
      // waiter checking is_cancelled and going to sleep.
      cancel.on_cancel([hold] {
        std::lock_guard lock(hold->mutex);
        hold->changed.notify_all();
      });
      std::unique_lock lock(hold->mutex);
      ++hold->started;
      hold->changed.notify_all();
      // The call returns only after it is cancelled. Its "held" result is never written, as the
      // later checks show.
      hold->changed.wait(lock, [&] { return cancel.is_cancelled(); });
      ++hold->cancelled;
      return {"held", false, Value()};
    };
    return t;
  };
}

TEST(McpServe, ToolCallsRunInTurnWhileCheapRequestsAreAnsweredAndCancelsAreHonoured) {
  auto hold = std::make_shared<Hold>();
  // Reads one Hold counter, chosen by a pointer to member, under the Hold's mutex.
  auto count = [&](int Hold::*field) {
    std::lock_guard lock(hold->mutex);
    return (*hold).*field;
  };
  LiveSession s(tools_with_hold(hold));
  s.send(call("1", R"({"name":"hold"})"));
  ASSERT_TRUE(s.wait_until([&] { return count(&Hold::started) == 1; }));
  // Answered while the call runs.
  s.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  s.send(R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})");
  ASSERT_TRUE(s.wait_until([&] { return s.answered(R"("p")") && s.answered(R"("l")"); }));
  // Two calls wait behind it; the second is cancelled while it waits, then the running one.
  s.send(call("2", R"({"name":"echo"})"));
  s.send(call("3", R"({"name":"echo"})"));
  // Call 3 is cancelled while it waits, so it never runs. Call 1 is cancelled while it runs: it
  // sees the cancel, but no answer goes out for it. Calls 2 and 4 then run echo.
  s.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})");
  s.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"enough"}})");
  s.send(call("4", R"({"name":"echo"})"));
  ASSERT_TRUE(s.wait_until([&] { return s.answered("4"); }));
  EXPECT_EQ(count(&Hold::cancelled), 1);
  EXPECT_TRUE(s.answered("2"));
  EXPECT_FALSE(s.answered("1"));
  EXPECT_FALSE(s.answered("3"));
  // The end of input cancels the running call and drops the waiting one.
  s.send(call("5", R"({"name":"hold"})"));
  s.send(call("6", R"({"name":"echo"})"));
  ASSERT_TRUE(s.wait_until([&] { return count(&Hold::started) == 2; }));
  // End of input cancels the running call 5, which raises the cancelled count to 2, and drops the
  // queued call 6 unanswered.
  s.close();
  s.join();
  EXPECT_EQ(count(&Hold::cancelled), 2);
  EXPECT_FALSE(s.answered("5"));
  EXPECT_FALSE(s.answered("6"));
  // In order, and never a line that is not whole.
  std::vector<std::string> ids;
  // Every written line must decode, so no line is partial, and the ids must appear in the order
  // the work finished.
  for (const std::string& line : s.lines()) ids.push_back(encode(*kelp::get(decode(line), kelp::make_string("id"))));
  EXPECT_EQ(ids, (std::vector<std::string>{R"("p")", R"("l")", "2", "4"}));
}

TEST(McpServe, ABrokenOutputUnderAToolAnswerStopsTheReader) {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  int reads = 0;
  ServeOptions opts;
  opts.tools = fixture_tools;
  // The first read delivers one tool call. Later reads act as a client that stopped reading but
  // keeps its input open, and they return only when stop_reading is called or after 10 s.
  opts.read_line = [&]() -> std::optional<std::string> {
    if (++reads == 1) return call("1", R"({"name":"echo"})");
    // A client that stopped reading but keeps its end of the input open.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return stopped; });
    return std::nullopt;
  };
  // Every write fails, so the tool answer's write breaks. serve must then call stop_reading so the
  // blocked reader returns, or `stopped` stays false.
  opts.write_line = [](std::string_view) { throw std::runtime_error("Broken pipe"); };
  opts.stop_reading = [&] {
    std::lock_guard lock(mutex);
    stopped = true;
    changed.notify_all();
  };
  serve(opts);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace orrery::mcp
