// The in-process session's frames: the last error's frames and locals as the debugger shows them.
#include <thread>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/rt/debugger.hpp"
#include "orrery/eval/session.hpp"

namespace orrery::eval::session {

namespace {

kelp::Value error_map(std::string_view sentence) {
  return kelp::make_map({kelp::keyword("error"), kelp::make_string(sentence)});
}

// Calls back off the caller's thread, as the capability's callers expect.
void answer_later(eval::evaluator::OnValue f, std::function<kelp::Value()> make) {
  std::thread([f = std::move(f), make = std::move(make)] {
    kelp::Value v;
    try {
      v = make();
    } catch (const std::exception& e) {
      v = error_map(std::string("Frames: ") + e.what());
    }
    f(v);
  }).detach();
}

}  // namespace

void InProcess::error_frames(eval::evaluator::OnValue on_data) {
  const kelp::Value error = state().last_error;
  answer_later(std::move(on_data), [error] {
    if (error.is_nil()) return kelp::make_map({kelp::keyword("note"), kelp::make_string("No error yet.")});
    namespace dbg = kelp::rt::debugger;
    return dbg::frames_data(error, {dbg::runtime_frames(error), nullptr});
  });
}

void InProcess::toggle_debug_mode(eval::evaluator::OnValue on_done) {
  answer_later(std::move(on_done), [] { return error_map(kelp::rt::debugger::NO_API); });
}

void InProcess::eval_in_frame(const kelp::Value&, eval::evaluator::OnValue on_result) {
  answer_later(std::move(on_result), [] { return error_map(kelp::rt::debugger::NO_API); });
}

}  // namespace orrery::eval::session
