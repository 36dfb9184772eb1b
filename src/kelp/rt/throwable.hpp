// Exceptions as values.
//
// A Throwable is an ordinary value whose class is one of a small hierarchy mirroring the Java names Clojure
// programmers write in `catch` (Throwable > Exception > RuntimeException > IllegalArgumentException, ...).
// Throwing unwinds the C++ stack with a Thrown carrying the value.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/data/error.hpp"
#include "kelp/data/value.hpp"

namespace kelp::rt {

// One class of the exception hierarchy.
struct ExceptionClass {
  std::string name;                   // the full name: "java.lang.IllegalArgumentException"
  const ExceptionClass* super = nullptr;
  std::string_view simple_name() const;  // "IllegalArgumentException"
};

// The class for a full or simple name ("java.lang.Exception", "Exception", "clojure.lang.ExceptionInfo",
// "ExceptionInfo"), or null when kelp has no such exception class.
const ExceptionClass* exception_class(std::string_view name);
// True when cls is ancestor or ancestor's subclass.
bool is_subclass(const ExceptionClass* cls, const ExceptionClass* ancestor);
// Every known exception class (for `class`, `instance?` and the host layer).
const std::vector<const ExceptionClass*>& exception_classes();

// One line of a stack trace, as the runtime knows it when the exception is made.
struct TraceElement {
  std::string fn;     // "user/f"
  std::string file;   // "" when unknown
  int line = 0;
};

// A frame of the stack as it was when an exception was thrown, for the debugger: the function, where it was, and
// its locals by name (the very values, in binding order: a later binding of the same name shadows an earlier one).
// Only code compiled in debug mode has locals to show.
struct CapturedFrame {
  std::string fn;    // "user/f"
  std::string file;  // "" when unknown
  int line = 0;
  std::vector<std::pair<Value, Value>> locals;  // symbol, value
};
using CapturedFrames = std::vector<CapturedFrame>;

class Throwable final : public Object {
 public:
  Throwable(const ExceptionClass* cls, Value message, Value data, Value cause);
  const ExceptionClass& cls() const { return *cls_; }
  const Value& message() const { return message_; }  // a string or nil
  const Value& data() const { return data_; }        // ex-data: a map for ExceptionInfo, otherwise nil
  const Value& cause() const { return cause_; }
  const std::vector<TraceElement>& trace() const { return trace_; }
  // The trace is filled once, by whoever throws first (the runtime records its call stack).
  void set_trace(std::vector<TraceElement> t) const { trace_ = std::move(t); }
  // The frames kept at its first throw while debug-compiled code ran on the throwing thread; null otherwise.
  // The same exception may be thrown on several threads at once (a failed future's, deref'd by each): the first
  // frames kept stay, and only one throw claims the pause.
  const CapturedFrames* captured_frames() const { return frames_.load(std::memory_order_acquire); }
  void keep_frames(std::unique_ptr<CapturedFrames> f) const;
  // Whether this throw is the first to pause in a break handler: one exception pauses once, however often it is
  // rethrown.
  bool claim_pause() const { return !paused_.exchange(true, std::memory_order_relaxed); }
  ~Throwable() override;
  std::string_view type_name() const override { return cls_->name; }
  // A number no other exception of this process has, never reused (unlike its address once it is freed).
  uint64_t serial() const { return serial_; }

 private:
  const ExceptionClass* cls_;
  uint64_t serial_;
  Value message_, data_, cause_;
  mutable std::vector<TraceElement> trace_;
  mutable std::atomic<const CapturedFrames*> frames_{nullptr};  // owned
  mutable std::atomic<bool> paused_{false};
};

// This thread's innermost frames, captured at a throw (defined with the call trace, kelp/exec/debug_frames.cpp);
// null when it keeps none.
std::unique_ptr<CapturedFrames> capture_throw_frames() noexcept;
// What a throw does before anything unwinds while debug-compiled code or a break handler runs on this thread: the
// exception keeps its frames (unless it is a StackOverflowError, or a rethrow) and an uncaught one pauses in the
// break handler (kelp/exec/debug_frames.cpp).
void on_throw(const Value& ex) noexcept;

// The C++ exception that carries a thrown value through the C++ stack.
class Thrown : public std::exception {
 public:
  explicit Thrown(Value ex) : ex_(std::move(ex)) {
    if (::kelp::detail::tl_keep_frames) on_throw(ex_);
  }
  const Value& value() const { return ex_; }
  const char* what() const noexcept override;

 private:
  Value ex_;
  mutable std::string what_;
};

// Makes an exception value. cls must be a known class name (full or simple).
Value make_throwable(std::string_view cls, std::string_view message, Value data = {}, Value cause = {});
Value make_throwable(const ExceptionClass* cls, Value message, Value data = {}, Value cause = {});
// (ex-info msg data cause)
Value make_ex_info(std::string_view message, Value data, Value cause = {});

// Throws a new exception of the named class with a message.
[[noreturn]] void throw_error(std::string_view cls, std::string_view message);
[[noreturn]] void throw_value(Value ex);
// Shorthands for the common ones.
[[noreturn]] void throw_illegal_argument(std::string_view message);
[[noreturn]] void throw_illegal_state(std::string_view message);
[[noreturn]] void throw_class_cast(std::string_view message);
[[noreturn]] void throw_unsupported(std::string_view message);
[[noreturn]] void throw_arithmetic(std::string_view message);
[[noreturn]] void throw_index_out_of_bounds(std::string_view message);
[[noreturn]] void throw_null_pointer(std::string_view message);

// Any exception in flight (Thrown, the data layer's ValueError, a reader error, std::bad_alloc, any
// std::exception) as an exception value, so `catch` and the top level see one kind of thing.
Value as_throwable(std::exception_ptr e);
// What the exception being handled says: its message, or its class's simple name when it has none. Never throws.
std::string current_exception_message();

// What went wrong while reading a stream, as JVM Clojure's readers report it: an exception of class cls
// (clojure.lang.LispReader$ReaderException, clojure.lang.EdnReader$ReaderException) whose message is the cause's
// class and message. Errors, interrupts and exceptions of cls already are answered as they are.
Value reader_exception(std::string_view cls, const Value& cause);

inline bool is_throwable(const Value& v) { return v.is(Kind::Throwable); }
inline const Throwable& throwable(const Value& v) { return v.as<Throwable>(); }
bool is_instance(const Value& ex, const ExceptionClass* cls);

}  // namespace kelp::rt
