// The in-process session's frames: the last error's frames and locals as the debugger shows them.
#include <algorithm>
#include <set>
#include <thread>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/exec/call_trace.hpp"
#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/debugger.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/rt/instrument.hpp"
#include "kelp/rt/namespace.hpp"
#include "kelp/rt/thread.hpp"
#include "kelp/rt/throwable.hpp"
#include "orrery/eval/session.hpp"
#include "orrery/eval/session_debug.hpp"

namespace orrery::eval::session {

namespace {

kelp::Value error_map(std::string_view sentence) {
  return kelp::make_map({kelp::keyword("error"), kelp::make_string(sentence)});
}

}  // namespace

// Calls back off the caller's thread, as the capability's callers expect, on a worker with the large stack the
// runtime's own evaluations get (a frame evaluation runs the program's code).
void answer_later(eval::evaluator::OnValue f, std::function<kelp::Value()> make, std::string what) {
  auto body = [f, make, what] {
    kelp::Value v;
    try {
      v = make();
    } catch (const std::exception& e) {
      v = error_map(what + ": " + e.what());
    } catch (...) {
      v = error_map(what + ": an unknown error");
    }
    f(v);
  };
  try {
    kelp::rt::start_worker(body);
  } catch (...) {
    f(error_map(what + ": no thread could be started for this."));
  }
}

void InProcess::error_frames(eval::evaluator::OnValue on_data) {
  const kelp::Value error = state().last_error;
  answer_later(std::move(on_data), [error] {
    if (error.is_nil()) return kelp::make_map({kelp::keyword("note"), kelp::make_string("No error yet.")});
    namespace dbg = kelp::rt::debugger;
    return dbg::frames_data(error, {dbg::runtime_frames(error), nullptr});
  });
}

// Reads the runtime's own mode and sets the opposite, under the instrumentation lock, so another window that changed
// it is never contradicted and two toggles at once flip it twice.
void InProcess::toggle_debug_mode(eval::evaluator::OnValue on_done) {
  answer_later(std::move(on_done), [] {
    std::lock_guard lock(kelp::rt::instrument_lock());
    const bool on = kelp::rt::instrument_mode() != kelp::rt::InstrumentMode::DEBUG;
    kelp::rt::set_instrument_mode(on ? kelp::rt::InstrumentMode::DEBUG : kelp::rt::InstrumentMode::NONE);
    return kelp::make_map({kelp::keyword("on?"), kelp::Value::boolean(on)});
  });
}

// Evaluates code in a frame of the last error: a function of the frame's locals, compiled in the frame's namespace,
// called with their live values; its output and its printed value come back. Nothing unwinds or resumes.
void InProcess::eval_in_frame(const kelp::Value& req, eval::evaluator::OnValue on_result) {
  const kelp::Value error = state().last_error;
  answer_later(std::move(on_result), [error, req]() -> kelp::Value {
    namespace dbg = kelp::rt::debugger;
    if (error.is_nil()) return error_map("No error yet.");
    // A panel still showing an older error must not evaluate in this one's frames.
    if (const kelp::Value* id = kelp::get(req, kelp::keyword("error-id")); id && id->is(kelp::Kind::String))
      if (dbg::is_stale(error, std::string(kelp::str_view(*id)))) return error_map(dbg::STALE);
    const kelp::Value* frame_i = kelp::get(req, kelp::keyword("frame"));
    const kelp::Value* code = kelp::get(req, kelp::keyword("code"));
    if (!frame_i || !frame_i->is_int() || !code || !code->is(kelp::Kind::String))
      return error_map("Give a frame number and the code to evaluate.");
    std::optional<kelp::Value> frames = dbg::runtime_frames(error);
    return dbg::eval_in_frame(frames ? *frames : kelp::Value(), frame_i->as_int(), kelp::str_view(*code));
  });
}

}  // namespace orrery::eval::session
