// The in-process session's inspector: the value comes from where it lives in this process (the last result, the
// kept results, the trace log, a pause's or the last error's frames) and the view engine walks it here.
#include <string>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/rt/debugger.hpp"
#include "kelp/rt/inspect_view.hpp"
#include "kelp/rt/results_rt.hpp"
#include "kelp/rt/trace_rt.hpp"
#include "orrery/eval/session.hpp"
#include "orrery/eval/session_debug.hpp"

namespace orrery::eval::session {

namespace {

using kelp::Value;
namespace dbg = kelp::rt::debugger;

// The {:error sentence} answer every refusal below returns.
Value error_map(std::string_view s) { return kelp::make_map({kelp::keyword("error"), kelp::make_string(s)}); }

// Non-map args read as having no keys, so every helper below falls back to its default.
const Value* arg(const Value& args, const char* key) {
  return kelp::is_map(args) ? kelp::get(args, kelp::keyword(key)) : nullptr;
}
// Empty when the key is missing or its value is not a string.
std::string string_arg(const Value& args, const char* key) {
  const Value* v = arg(args, key);
  return v && v->is(kelp::Kind::String) ? std::string(kelp::str_view(*v)) : std::string();
}
// otherwise is returned when the key is missing or not an integer.
int64_t int_arg(const Value& args, const char* key, int64_t otherwise) {
  const Value* v = arg(args, key);
  return v && v->is_int() ? v->as_int() : otherwise;
}

}  // namespace

// The session state and prompt namespace are snapshotted on the caller's thread, so the worker
// inspects what was current when the request was made.
void InProcess::inspect(std::string_view op_name, const kelp::Value& args, eval::evaluator::OnValue on_view) {
  std::shared_ptr<Debug> d = debug_;
  const State st = state();
  const std::string prompt = prompt_ns();
  answer_later(
      std::move(on_view),
      [d, st, prompt, op = std::string(op_name), args]() -> Value {
        // A non-empty :label in args overrides the default label; the view defaults to 20 rows by
        // 80 columns.
        auto start = [&](const Value& value, std::string label) {
          const std::string given = string_arg(args, "label");
          return kelp::rt::inspect::run_op(
              d->inspector, kelp::keyword("start"),
              kelp::make_map({kelp::keyword("value"), value, kelp::keyword("rows"),
                              Value::integer(int_arg(args, "rows", 20)), kelp::keyword("cols"),
                              Value::integer(int_arg(args, "cols", 80)), kelp::keyword("label"),
                              kelp::make_string(given.empty() ? label : given)}));
        };
        if (op == "start") return start(st.last_value, "*1");
        // Without an :epoch the current results epoch is used; a result that is gone answers the
        // results library's own GONE sentence.
        if (op == "start-result") {
          const std::string epoch = string_arg(args, "epoch");
          const Value v = kelp::rt::results::value(int_arg(args, "id", -1),
                                                   epoch.empty() ? kelp::rt::results::epoch() : epoch);
          if (v == kelp::keyword("orrery.results-rt", "gone")) return error_map(kelp::rt::results::GONE);
          return start(v, "*1");
        }
        // :part may come as a string or a keyword, the keyword's name winning; it defaults to
        // "ret", and only "args" is labelled args, every other part being labelled ret.
        if (op == "start-trace") {
          std::string part = string_arg(args, "part");
          if (const Value* p = arg(args, "part"); p && kelp::is_keyword(*p)) part = p->as<kelp::Keyword>().name();
          const Value v = kelp::rt::trace::value(int_arg(args, "id", -1), part.empty() ? "ret" : part);
          if (v == kelp::keyword("orrery.trace-rt", "gone")) return error_map("That call is gone.");
          if (v == kelp::keyword("orrery.trace-rt", "lazy"))
            return error_map("That value was a lazy seq nothing had realized, so it wasn't kept.");
          return start(v, part == "args" ? "args" : "ret");
        }
        // A live pause's local is preferred; only when nothing is paused does it fall back to the
        // last error's frames, and then a non-empty :error-id must match that error. An empty id
        // is passed as nullopt to the staleness check.
        if (op == "start-local") {
          const std::string id = string_arg(args, "error-id");
          const std::string name = string_arg(args, "local");
          const int64_t frame = int_arg(args, "frame", 0);
          Value v = d->brk->paused_local(id, frame, name);
          if (v == kelp::keyword("orrery.debugger", "not-paused")) {
            if (st.last_error.is_nil()) return error_map("No error yet.");
            if (dbg::is_stale(st.last_error, id.empty() ? std::nullopt : std::optional<std::string>(id)))
              return error_map(dbg::STALE);
            v = dbg::error_local(st.last_error, frame, name);
          }
          if (v == kelp::keyword("orrery.debugger", "missing")) return error_map("That local is gone.");
          return start(v, name);
        }
        // Every other op goes straight to the view engine; a def without :target-ns is aimed at
        // the prompt namespace, with non-map args replaced by an empty map first.
        Value a = args;
        if (op == "def" && !arg(args, "target-ns"))
          a = kelp::assoc(kelp::is_map(args) ? args : kelp::make_map({}), kelp::keyword("target-ns"),
                          kelp::make_string(prompt));
        return kelp::rt::inspect::run_op(d->inspector, kelp::keyword(op), a);
      },
      "Inspect");
}

}  // namespace orrery::eval::session
