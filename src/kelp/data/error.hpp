// The error that data operations throw inside the runtime (a bad cast, an index out of range, an uncomparable
// pair). Module edges catch it and answer a value; it never crosses a thread's top or a callback.
#pragma once

#include <stdexcept>
#include <string>

namespace kelp {

namespace detail {
// Set while debug-compiled code or a break handler runs on this thread (kelp/exec/debug_frames.hpp): an error made
// then keeps the frames it is thrown from, and may pause in the handler, before anything unwinds. Otherwise a throw
// pays one thread-local test.
inline thread_local bool tl_keep_frames = false;
// Makes the exception value of the error being made now, with the frames it is thrown from, and keeps it until the
// error is caught (kelp/rt/throwable.cpp); answers whether it did.
bool keep_value_error_frames(const std::string& java_class, const std::string& message) noexcept;
}  // namespace detail

class ValueError : public std::runtime_error {
 public:
  // The Java class name a Clojure programmer would catch ("java.lang.ClassCastException", ...).
  ValueError(std::string java_class, const std::string& message)
      : std::runtime_error(message), java_class_(std::move(java_class)) {
    if (detail::tl_keep_frames) kept_frames_ = detail::keep_value_error_frames(java_class_, message);
  }
  const std::string& java_class() const { return java_class_; }
  bool kept_frames() const { return kept_frames_; }

 private:
  std::string java_class_;
  bool kept_frames_ = false;
};

}  // namespace kelp
