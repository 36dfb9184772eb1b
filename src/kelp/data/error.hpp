// The error that data operations throw inside the runtime (a bad cast, an index out of range, an uncomparable
// pair). Module edges catch it and answer a value; it never crosses a thread's top or a callback.
#pragma once

#include <stdexcept>
#include <string>

namespace kelp {

namespace detail {
// Set while debug-compiled code runs on this thread (kelp/exec/debug_frames.hpp): an error made then keeps the
// frames it is thrown from, before anything unwinds. Otherwise a throw pays one thread-local test.
inline thread_local bool tl_keep_frames = false;
// Captures this thread's frames for the error being made, until it becomes an exception value
// (kelp/rt/throwable.cpp); answers whether there were any to keep.
bool keep_value_error_frames() noexcept;
}  // namespace detail

class ValueError : public std::runtime_error {
 public:
  // The Java class name a Clojure programmer would catch ("java.lang.ClassCastException", ...).
  ValueError(std::string java_class, const std::string& message)
      : std::runtime_error(message), java_class_(std::move(java_class)) {
    if (detail::tl_keep_frames) kept_frames_ = detail::keep_value_error_frames();
  }
  const std::string& java_class() const { return java_class_; }
  bool kept_frames() const { return kept_frames_; }

 private:
  std::string java_class_;
  bool kept_frames_ = false;
};

}  // namespace kelp
