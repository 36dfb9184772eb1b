// How far down this thread's C++ stack recursion may go. Everything that recurses over data a user builds (the
// evaluator, hashing, equality, comparison, realising nested lazy values, printing nested references) checks it,
// so deep data ends in a catchable StackOverflowError instead of running off the end of the stack.
#pragma once

namespace kelp {

namespace detail {
extern thread_local char* tl_stack_limit;
char* compute_stack_limit();
[[noreturn]] void throw_data_stack_overflow();
}  // namespace detail

// True when less than the reserve (an eighth of the stack, between 256 KiB and 1 MiB) is left: enough for the
// unwinding and the handlers that catch the error.
inline bool stack_nearly_full() {
  char here;
  char* limit = detail::tl_stack_limit;
  if (!limit) limit = detail::compute_stack_limit();
  return &here < limit;
}

// Throws ValueError java.lang.StackOverflowError when the stack is nearly full. For data code, which knows
// nothing of the runtime's exception values; the runtime's own check is rt::check_stack.
inline void check_data_stack() {
  if (stack_nearly_full()) detail::throw_data_stack_overflow();
}

}  // namespace kelp
