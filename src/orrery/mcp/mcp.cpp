#include "orrery/mcp/mcp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/vector.hpp"
#include "orrery/app/failure.hpp"
#include "orrery/app/version.hpp"
#include "orrery/mcp/json.hpp"

namespace orrery::mcp {
namespace {

using kelp::make_map;
using kelp::make_string;
using kelp::Value;

// A line longer than this is refused unread: decoding it would cost memory in proportion to what a client sends.
constexpr size_t MAX_LINE_BYTES = 16u << 20;

constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int INVALID_PARAMS = -32602;
constexpr int INTERNAL_ERROR = -32603;

Value str(std::string_view s) { return make_string(s); }

Json rpc_result(const Json& id, Json result) {
  return make_map({str("jsonrpc"), str("2.0"), str("id"), id, str("result"), std::move(result)});
}

Json rpc_error(const Json& id, int code, std::string_view message) {
  return make_map({str("jsonrpc"), str("2.0"), str("id"), id, str("error"),
                   make_map({str("code"), Value::integer(code), str("message"), str(message)})});
}

// The member k of a map, nil when absent or when m is not a map.
Json member(const Json& m, std::string_view k) {
  if (!kelp::is_map(m)) return Value();
  const Value* v = kelp::get(m, str(k));
  return v ? *v : Value();
}

std::string string_or_empty(const Json& v) { return v.is(kelp::Kind::String) ? std::string(kelp::str_view(v)) : ""; }

Json initialize_result(const ToolTable& tools, const Json& params) {
  std::string asked = string_or_empty(member(params, "protocolVersion"));
  bool known = std::find(PROTOCOL_VERSIONS.begin(), PROTOCOL_VERSIONS.end(), asked) != PROTOCOL_VERSIONS.end();
  Json capabilities = make_map({str("tools"), make_map({str("listChanged"), Value::boolean(tools.list_changed)})});
  return make_map({str("protocolVersion"), str(known ? asked : PROTOCOL_VERSIONS.back()), str("capabilities"),
                   capabilities, str("serverInfo"), server_info()});
}

bool has_tool(const ToolTable& tools, const std::string& name) {
  return std::any_of(tools.defs.begin(), tools.defs.end(),
                     [&](const Json& def) { return string_or_empty(member(def, "name")) == name; });
}

// A name that is not a string is shown as its JSON text in the unknown-tool answer; a missing one as nothing.
std::string tool_name(const Json& name) {
  if (name.is_nil()) return "";
  return name.is(kelp::Kind::String) ? std::string(kelp::str_view(name)) : encode(name);
}

Json call_tool(const ToolTable& tools, const Json& id, const Json& params, Cancellation& cancel) {
  std::string name = tool_name(member(params, "name"));
  if (!has_tool(tools, name)) {
    if (tools.on_unknown) tools.on_unknown(name);
    return rpc_error(id, INVALID_PARAMS, "Unknown tool: " + name);
  }
  Json args = member(params, "arguments");
  if (args.is_nil()) args = kelp::empty_map();
  if (!kelp::is_map(args)) return rpc_error(id, INVALID_PARAMS, "Invalid params: arguments must be an object.");
  ToolResult r;
  try {
    r = tools.call(name, args, cancel);
  } catch (...) {
    r = {"Error: " + app::failure_message(std::current_exception()), true, Value()};
  }
  return rpc_result(id, tool_result(r));
}

// JSON-RPC ids are strings, numbers or null; a number of any size is echoed as its digits.
bool is_valid_id(const Json& id) {
  return id.is_nil() || id.is_int() || id.is_double() || id.is(kelp::Kind::String) || id.is(kelp::Kind::BigInt);
}

bool has_member(const Json& m, std::string_view k) { return kelp::is_map(m) && kelp::get(m, str(k)); }

// An answer the client sends to a request of ours: this server asks nothing, so it is dropped.
bool is_response(const Json& msg) {
  return kelp::is_map(msg) && !has_member(msg, "method") && (has_member(msg, "result") || has_member(msg, "error"));
}

std::string method_of(const Json& msg) { return string_or_empty(member(msg, "method")); }

bool is_tool_call(const Json& msg) {
  return method_of(msg) == "tools/call" && has_member(msg, "id") && is_valid_id(member(msg, "id"));
}

bool is_initialized_notice(const Json& msg) { return method_of(msg) == "notifications/initialized"; }

bool is_initialize(const Json& msg) { return string_or_empty(member(msg, "method")) == "initialize"; }

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Whether a change waits to be told, shared between notify (which may outlive the session) and the sender.
struct NoticeState {
  std::mutex mutex;
  std::condition_variable wake;
  bool ready = false;
  bool pending = false;
  bool stopped = false;

  // Before the session is ready a change is not worth telling: the client lists the tools after it initializes.
  void notify() {
    {
      std::lock_guard lock(mutex);
      if (!ready || stopped) return;
      pending = true;
    }
    wake.notify_one();
  }
};

// Sends "tools changed" notifications for one session from a worker thread, so that whoever notices a change never
// waits on a slow client. A burst costs one write in flight plus one pending: the pending flag is cleared under the
// write lock just before the write, so a change made during a write is sent once more after it, while a stuck
// write holds back every later one without a thread each.
class Notifier {
 public:
  Notifier(std::mutex& write_lock, std::function<void(std::string_view)> write_line)
      : write_lock_(write_lock), write_line_(std::move(write_line)), worker_([this] { run(); }) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier() {
    {
      std::lock_guard lock(state_->mutex);
      state_->stopped = true;
    }
    state_->wake.notify_one();
    worker_.join();
  }

  // Safe from any thread, returns at once, and harmless after the session ends.
  std::function<void()> notify_fn() const {
    return [state = state_] { state->notify(); };
  }

  void mark_ready() {
    std::lock_guard lock(state_->mutex);
    state_->ready = true;
  }

 private:
  void run() {
    std::unique_lock lock(state_->mutex);
    for (;;) {
      state_->wake.wait(lock, [&] { return state_->pending || state_->stopped; });
      if (state_->stopped) return;
      lock.unlock();
      send();
      lock.lock();
    }
  }

  void send() {
    try {
      std::lock_guard write(write_lock_);
      {
        std::lock_guard lock(state_->mutex);
        state_->pending = false;
      }
      write_line_(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
    } catch (...) {
      // The serve loop finds the dead client on its own read.
      std::string message = app::failure_message(std::current_exception());
      std::fprintf(stderr, "orrery: couldn't send tools/list_changed: %s\n", message.c_str());
    }
  }

  std::mutex& write_lock_;
  std::function<void(std::string_view)> write_line_;
  std::shared_ptr<NoticeState> state_ = std::make_shared<NoticeState>();
  std::thread worker_;  // last: it starts running once everything above is built
};

// Runs the subscriber's unsubscribe however the loop ends.
struct Unsubscribe {
  std::function<void()> fn;
  ~Unsubscribe() {
    if (!fn) return;
    try {
      fn();
    } catch (...) {
      // The session is over either way; a failing unsubscribe has nothing left to tell.
    }
  }
};

Json refusal_of_long_line(size_t bytes) {
  return rpc_error(Value(), INVALID_REQUEST,
                   fmt::format("Invalid Request: a line of {} bytes is over the limit of {} bytes", bytes,
                               MAX_LINE_BYTES));
}

// The response to a line when the tool table itself could not be had: an internal error for a request.
Responded without_tools(std::string_view line) {
  Responded r = respond(ToolTable{}, line);
  if (!r.resp.is_nil() && kelp::is_map(r.msg) && kelp::get(r.msg, str("id")))
    r.resp = rpc_error(member(r.msg, "id"), INTERNAL_ERROR, "Internal error");
  return r;
}

// The tool table for one message; nothing when it could not be had.
std::optional<ToolTable> tools_now(const ServeOptions& opts) {
  try {
    return opts.tools();
  } catch (...) {
    return std::nullopt;
  }
}

// A tool's data that cannot be written (a lazy sequence that throws as it is realised) answers an internal error
// rather than ending the session.
std::string encoded_answer(const Json& resp) {
  try {
    return encode(resp);
  } catch (...) {
    return encode(rpc_error(member(resp, "id"), INTERNAL_ERROR, "Internal error"));
  }
}

void tell_initialize(const ServeOptions& opts, const Json& msg) {
  if (!opts.on_initialize) return;
  try {
    opts.on_initialize(member(member(msg, "params"), "clientInfo"));
  } catch (...) {
    // It only names the client.
  }
}

bool is_cancel_notice(const Json& msg) {
  return method_of(msg) == "notifications/cancelled" && !has_member(msg, "id");
}

// One run of the protocol: the reading thread answers what is cheap at once, and a worker runs the tool calls one
// at a time in arrival order, so a ping or a tools/list never waits behind an evaluation.
class Session {
 public:
  Session(const ServeOptions& opts, std::mutex& write_lock, Notifier* notifier)
      : opts_(opts), write_lock_(write_lock), notifier_(notifier), worker_([this] { work(); }) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The end of input, or a broken output, ends the session: the running call is cancelled and those waiting are
  // dropped, since nobody is left to read their answers.
  ~Session() {
    std::shared_ptr<Cancellation> running;
    {
      std::lock_guard lock(mutex_);
      over_ = true;
      waiting_.clear();
      running = running_ ? running_->cancel : nullptr;
    }
    if (running) running->cancel();
    wake_.notify_all();
    worker_.join();
  }

  void run() {
    while (!is_over()) {
      std::optional<std::string> line = opts_.read_line();
      if (!line) return;
      if (is_blank(*line)) continue;
      if (!take(*line)) return;
    }
  }

 private:
  struct Call {
    Json id;
    Json params;
    ToolTable tools;
    std::shared_ptr<Cancellation> cancel = std::make_shared<Cancellation>();
  };

  bool is_over() {
    std::lock_guard lock(mutex_);
    return over_;
  }

  // One line; false once the output is broken.
  bool take(std::string_view line) {
    if (line.size() > MAX_LINE_BYTES) return write(refusal_of_long_line(line.size()));
    std::optional<ToolTable> tools = tools_now(opts_);
    if (!tools) return write_if_any(without_tools(line).resp);
    Json msg;
    try {
      msg = decode(line);
    } catch (...) {
      return write(rpc_error(Value(), PARSE_ERROR, "Parse error"));
    }
    if (is_cancel_notice(msg)) {
      cancel(member(member(msg, "params"), "requestId"));
      return true;
    }
    if (is_tool_call(msg)) return queue(member(msg, "id"), member(msg, "params"), std::move(*tools));
    Responded r = respond_to(*tools, msg);
    if (is_initialize(r.msg) && !r.resp.is_nil()) tell_initialize(opts_, r.msg);
    if (!write_if_any(r.resp)) return false;
    if (notifier_ && is_initialized_notice(r.msg)) notifier_->mark_ready();
    return true;
  }

  static Responded respond_to(const ToolTable& tools, const Json& msg) {
    try {
      return {msg, handle_message(tools, msg)};
    } catch (...) {
      const Value* id = kelp::is_map(msg) ? kelp::get(msg, str("id")) : nullptr;
      return {msg, id && is_valid_id(*id) ? rpc_error(*id, INTERNAL_ERROR, "Internal error") : Value()};
    }
  }

  bool queue(Json id, Json params, ToolTable tools) {
    {
      std::lock_guard lock(mutex_);
      if (waiting_.size() < MAX_WAITING_CALLS) {
        waiting_.push_back(std::make_shared<Call>(Call{std::move(id), std::move(params), std::move(tools)}));
        wake_.notify_one();
        return true;
      }
    }
    return write(rpc_error(id, INTERNAL_ERROR,
                           fmt::format("Internal error: {} tool calls are already waiting.", MAX_WAITING_CALLS)));
  }

  // A waiting call is dropped; the running one is interrupted. Neither is answered, as the client asked.
  void cancel(const Json& request_id) {
    std::shared_ptr<Cancellation> running;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(waiting_, [&](const std::shared_ptr<Call>& c) { return c->id == request_id; });
      if (running_ && running_->id == request_id) running = running_->cancel;
    }
    if (running) running->cancel();
  }

  void work() {
    for (;;) {
      std::shared_ptr<Call> call;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return over_ || !waiting_.empty(); });
        if (over_) return;
        call = running_ = waiting_.front();
        waiting_.pop_front();
      }
      Json resp = answer(*call);
      bool cancelled = call->cancel->is_cancelled();
      {
        std::lock_guard lock(mutex_);
        running_.reset();
      }
      if (!cancelled && !write(resp)) end_reading();
    }
  }

  static Json answer(Call& call) {
    try {
      return call_tool(call.tools, call.id, call.params, *call.cancel);
    } catch (...) {
      return rpc_error(call.id, INTERNAL_ERROR, "Internal error");
    }
  }

  bool write_if_any(const Json& resp) { return resp.is_nil() || write(resp); }

  // false when the output is broken: nobody is listening, so the session is over.
  bool write(const Json& resp) {
    std::string text = encoded_answer(resp);
    std::lock_guard lock(write_lock_);
    try {
      opts_.write_line(text);
      return true;
    } catch (...) {
      return false;
    }
  }

  // The worker found the output broken while the reader may be waiting for a line that never comes.
  void end_reading() {
    {
      std::lock_guard lock(mutex_);
      over_ = true;
      waiting_.clear();
    }
    if (opts_.stop_reading) opts_.stop_reading();
  }

  const ServeOptions& opts_;
  std::mutex& write_lock_;
  Notifier* notifier_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Call>> waiting_;  // guarded by mutex_
  std::shared_ptr<Call> running_;              // guarded by mutex_
  bool over_ = false;                          // guarded by mutex_
  std::thread worker_;                         // last: it starts running once everything above is built
};

}  // namespace

bool Cancellation::is_cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void Cancellation::on_cancel(std::function<void()> f) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      on_cancel_ = std::move(f);
      return;
    }
  }
  if (f) f();
}

void Cancellation::cancel() {
  std::function<void()> f;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    f = std::move(on_cancel_);
  }
  if (f) f();
}

Json server_info() { return make_map({str("name"), str("orrery"), str("version"), str(app::current_version())}); }

Json text_result(const std::string& text, bool is_error) {
  Json content = kelp::make_vector({make_map({str("type"), str("text"), str("text"), str(text)})});
  return make_map({str("content"), content, str("isError"), Value::boolean(is_error)});
}

Json tool_result(const ToolResult& r) {
  Json result = text_result(r.text, r.is_error);
  if (kelp::is_map(r.data) && kelp::count(r.data) > 0) result = kelp::assoc(result, str("structuredContent"), r.data);
  return result;
}

Json handle_message(const ToolTable& tools, const Json& decoded) {
  if (!kelp::is_map(decoded)) return rpc_error(Value(), INVALID_REQUEST, "Invalid Request");
  const Value* id = kelp::get(decoded, str("id"));
  if (id && !is_valid_id(*id)) return rpc_error(Value(), INVALID_REQUEST, "Invalid Request");
  if (is_response(decoded)) return Value();
  const Value* method_value = kelp::get(decoded, str("method"));
  if (!method_value || !method_value->is(kelp::Kind::String))
    return rpc_error(id ? *id : Value(), INVALID_REQUEST, "Invalid Request");
  if (!id) return Value();  // a notification is never answered
  std::string method(kelp::str_view(*method_value));
  Json params = member(decoded, "params");
  if (method == "initialize") return rpc_result(*id, initialize_result(tools, params));
  // Meant as a notification; sent as a request it still gets its answer, so the client never waits on it.
  if (method == "notifications/initialized") return rpc_result(*id, kelp::empty_map());
  if (method == "ping") return rpc_result(*id, kelp::empty_map());
  if (method == "tools/list") return rpc_result(*id, make_map({str("tools"), kelp::make_vector(tools.defs)}));
  if (method == "tools/call") {
    Cancellation never;
    return call_tool(tools, *id, params, never);
  }
  return rpc_error(*id, METHOD_NOT_FOUND, "Method not found");
}

Responded respond(const ToolTable& tools, std::string_view line) {
  Json msg;
  try {
    msg = decode(line);
  } catch (...) {
    return {Value(), rpc_error(Value(), PARSE_ERROR, "Parse error")};
  }
  try {
    return {msg, handle_message(tools, msg)};
  } catch (...) {
    const Value* id = kelp::is_map(msg) ? kelp::get(msg, str("id")) : nullptr;
    return {msg, id ? rpc_error(*id, INTERNAL_ERROR, "Internal error") : Value()};
  }
}

void serve(const ServeOptions& opts) {
  std::mutex write_lock;
  std::optional<Notifier> notifier;
  Unsubscribe unsubscribe;  // declared after the notifier: it runs before the notifier's worker stops
  if (opts.subscribe) {
    notifier.emplace(write_lock, opts.write_line);
    unsubscribe.fn = opts.subscribe(notifier->notify_fn());
  }
  Session session(opts, write_lock, notifier ? &*notifier : nullptr);
  session.run();
}

}  // namespace orrery::mcp
