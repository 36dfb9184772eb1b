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

namespace orrery::eval::session {

namespace {

kelp::Value error_map(std::string_view sentence) {
  return kelp::make_map({kelp::keyword("error"), kelp::make_string(sentence)});
}

// Calls back off the caller's thread, as the capability's callers expect, on a worker with the large stack the
// runtime's own evaluations get (a frame evaluation runs the program's code).
void answer_later(eval::evaluator::OnValue f, std::function<kelp::Value()> make) {
  auto body = [f, make] {
    kelp::Value v;
    try {
      v = make();
    } catch (const std::exception& e) {
      v = error_map(std::string("Frames: ") + e.what());
    } catch (...) {
      v = error_map("Frames: an unknown error");
    }
    f(v);
  };
  try {
    kelp::rt::start_worker(body);
  } catch (...) {
    f(error_map("Frames: no thread could be started for this."));
  }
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

namespace {

// The names of a frame's locals that can be parameters: unqualified symbols without a dot that are no special form.
std::vector<std::pair<kelp::Value, kelp::Value>> parameters_of(const kelp::Value& locals) {
  static const std::set<std::string> SPECIAL = {"def",   "if",    "do",   "let*",  "quote", "var",   "fn*",
                                                "loop*", "recur", "throw", "try",  "catch", "finally", "new",
                                                "set!",  ".",     "letfn*", "case*", "monitor-enter",
                                                "monitor-exit", "deftype*", "reify*", "import*", "&"};
  std::vector<std::pair<kelp::Value, kelp::Value>> out;
  if (!kelp::is_map(locals)) return out;
  locals.obj()->each_entry([&](const kelp::Value& k, const kelp::Value& v) {
    if (!kelp::is_symbol(k)) return true;
    const auto& sym = k.as<kelp::Symbol>();
    const std::string name(sym.name());
    if (!sym.ns().empty() || name.find('.') != std::string::npos || SPECIAL.count(name)) return true;
    out.emplace_back(k, v);
    return true;
  });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return kelp::pr_str(a.first) < kelp::pr_str(b.first);
  });
  return out;
}

std::string cut_output(std::string out) {
  const std::u32string wide = kelp::to_u32(out);
  if (static_cast<int64_t>(wide.size()) <= kelp::rt::debugger::OUT_MAX) return out;
  return kelp::to_utf8(wide.substr(0, static_cast<std::size_t>(kelp::rt::debugger::OUT_MAX))) +
         "\n; output cut at 10000 characters\n";
}

bool interrupted(const kelp::Value& t) {
  for (kelp::Value e = t; e.is(kelp::Kind::Throwable);) {
    const auto& ex = kelp::rt::throwable(e);
    if (kelp::is_map(ex.data()))
      if (const kelp::Value* k = kelp::get(ex.data(), kelp::keyword("kelp", "interrupted")); k && k->truthy())
        return true;
    e = ex.cause();
  }
  return false;
}

}  // namespace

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
    kelp::Value frame;
    int64_t i = 0;
    if (frames && frames->is_obj()) {
      frames->obj()->each([&](const kelp::Value& f) {
        if (i++ == frame_i->as_int()) frame = f;
        return frame.is_nil();
      });
    }
    if (frame.is_nil()) return error_map("That frame is gone.");
    const kelp::Value* label = kelp::get(frame, kelp::keyword("fn"));
    std::string ns = dbg::label_ns(label && label->is(kelp::Kind::String) ? kelp::str_view(*label) : "");
    if (!kelp::rt::find_ns(ns)) ns = "user";
    const kelp::Value* locals = kelp::get(frame, kelp::keyword("locals"));
    const auto params = parameters_of(locals ? *locals : kelp::Value());
    std::string names;
    std::vector<kelp::Value> values;
    for (const auto& [sym, value] : params) {
      names += " " + kelp::pr_str(sym);
      values.push_back(value);
    }
    // The output and the printed value are made inside the capture: printing a lazy value runs it.
    const std::string fn_text =
        "(clojure.core/fn [" + names + "] (clojure.core/let [orrery-frame-out__ (java.io.StringWriter.) "
        "orrery-frame-text__ (clojure.core/binding [clojure.core/*out* orrery-frame-out__ "
        "clojure.core/*print-length* 100 clojure.core/*print-level* 10] (clojure.core/pr-str (do\n" +
        std::string(kelp::str_view(*code)) +
        "\n)))] [(clojure.core/str orrery-frame-out__) orrery-frame-text__]))";
    kelp::exec::CallBaseScope call_base;
    try {
      const kelp::Value f = kelp::eval_string(fn_text, "NO_SOURCE_PATH", ns);
      const kelp::Value answer = kelp::rt::call(f, kelp::rt::Args(values.data(), values.size()));
      kelp::Value out, text;
      int64_t k = 0;
      answer.obj()->each([&](const kelp::Value& x) {
        (k++ == 0 ? out : text) = x;
        return true;
      });
      return kelp::make_map({kelp::keyword("out"), kelp::make_string(cut_output(std::string(kelp::str_view(out)))),
                             kelp::keyword("text"), text});
    } catch (...) {
      const kelp::Value thrown = kelp::rt::as_throwable(std::current_exception());
      if (interrupted(thrown)) return error_map("Stopped.");
      // The root cause says what went wrong; a compiler's wrapper only says where.
      kelp::Value root = thrown;
      while (root.is(kelp::Kind::Throwable) && kelp::rt::throwable(root).cause().is(kelp::Kind::Throwable))
        root = kelp::rt::throwable(root).cause();
      return error_map(dbg::error_title(root));
    }
  });
}

}  // namespace orrery::eval::session
