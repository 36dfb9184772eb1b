/*
 * Turns a caught exception_ptr into one line of text by rethrowing it and matching its type.
 */
#include "orrery/app/failure.hpp"

#include "kelp/data/string.hpp"
#include "kelp/rt/throwable.hpp"

namespace orrery::app {

std::string failure_message(std::exception_ptr failure) noexcept {
  try {
    // The outer try catches anything thrown while the handlers below build the answer, such as
    // bad_alloc while copying a message.
    try {
      std::rethrow_exception(failure);
    } catch (const kelp::rt::Thrown& thrown) {
      const kelp::Value& ex = thrown.value();
      if (kelp::rt::is_throwable(ex) && kelp::rt::throwable(ex).message().is(kelp::Kind::String))
        return std::string(kelp::str_view(kelp::rt::throwable(ex).message()));
      return thrown.what();
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "an unknown error";
    }
  } catch (...) {
    return "an unknown error";  // building the message itself failed (out of memory)
  }
}

}  // namespace orrery::app
