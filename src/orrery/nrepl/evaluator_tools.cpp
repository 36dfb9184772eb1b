// The kelp child's runtime tools: the debugger, breakpoints and stepping, line counts, trace, fibers and the
// inspector, each one of Orrery's ops that the child's middleware answers over the same modules the in-process
// runtime uses. Every answer comes back off the caller's thread.
#include <string>
#include <thread>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"
#include "orrery/inspect/pane.hpp"
#include "orrery/nrepl/evaluator.hpp"
#include "orrery/nrepl/ops.hpp"
#include "orrery/nrepl/wire.hpp"

namespace orrery::nrepl {

namespace {

using kelp::Value;
using wire::error_map;
using wire::field;
using wire::kw;
using wire::message;
using wire::str;
using Replies = std::vector<Message>;

// These sentences become child_op's answer when the child's describe doesn't list the op; each
// tool below passes one through unavailable().
constexpr const char* DEBUGGER_NEEDS = "The debugger needs Kelp.";
constexpr const char* BREAKPOINTS_NEED = "Breakpoints need Kelp's session middleware in the child.";
constexpr const char* NO_BREAK =
    "This Kelp child can't break: it runs without kelp-lang/nrepl's session middleware.";
constexpr const char* NOT_PAUSED = "Not paused any more.";

// The first reply field named key, wherever it came.
std::optional<std::string> first(const Replies& replies, std::string_view key) {
  // Scans the replies in arrival order and returns the first message's value for key, so a later
  // reply carrying the same field is never seen.
  for (const Message& m : replies)
    if (std::optional<std::string> v = field(m, key)) return v;
  return std::nullopt;
}

// A reply that carries "error" answers it; otherwise what read makes of the rest.
Value error_or(const Replies& replies, const std::function<Value()>& read) {
  // An "error" in any reply wins, even when another reply also carries the data the caller wanted.
  if (std::optional<std::string> e = first(replies, "error")) return error_map(*e);
  return read();
}

// An EDN "data" field as a value; without one, the sentence.
Value data_reply(const Replies& replies, std::string_view missing) {
  // A missing "data" field and one whose text isn't valid EDN both end in the same missing
  // sentence, so the caller can't tell them apart.
  return error_or(replies, [&] {
    std::optional<std::string> data = first(replies, "data");
    if (!data) return error_map(missing);
    const kelp::Result<Value> read = kelp::read_edn(*data);
    return read.ok() ? *read : error_map(missing);
  });
}

// Renames a yes/no field into a one-key map: only the exact text "true" counts as true, so "on" =
// "false", "yes" or "1" all give {:on? false}. A missing field gives the missing sentence instead.
Value flag_reply(const Replies& replies, std::string_view key, std::string_view out_key, std::string_view missing) {
  return error_or(replies, [&] {
    std::optional<std::string> v = first(replies, key);
    if (!v) return error_map(missing);
    return kelp::make_map({kw(out_key), Value::boolean(*v == "true")});
  });
}

// A frame evaluation's answer: its output (sent as "frame-out", since a client streams any "out") and its text.
Value frame_reply(const Replies& replies) {
  // Without a "frame-out" field the answer's :out is the empty string; only a missing "text" makes
  // it an error.
  return error_or(replies, [&] {
    std::optional<std::string> text = first(replies, "text");
    if (!text) return error_map("The Kelp child answered without a value.");
    return kelp::make_map({kw("out"), str(first(replies, "frame-out").value_or("")), kw("text"), str(*text)});
  });
}

// Reads args[:key] as wire text: a string as is, an integer in decimal, a keyword by its name. For
// example, {:frame 3} gives "3". A missing key, a map-less args or any other kind of value gives
// "", which the callers send or drop as an empty field.
std::string text_arg(const Value& args, const char* key) {
  const Value* v = kelp::is_map(args) ? kelp::get(args, kw(key)) : nullptr;
  if (!v) return "";
  if (v->is(kelp::Kind::String)) return std::string(kelp::str_view(*v));
  if (v->is_int()) return std::to_string(v->as_int());
  if (kelp::is_keyword(*v)) return std::string(v->as<kelp::Keyword>().name());
  return "";
}

// Only the unavailable sentence changes; not_running keeps its default NOT_RUNNING_YET unless the
// caller overwrites it.
ChildOpAnswers unavailable(std::string_view sentence) {
  ChildOpAnswers a;
  a.unavailable = std::string(sentence);
  return a;
}

}  // namespace

// --- Frames --------------------------------------------------------------------------------------------------------

void NRepl::error_frames(eval::evaluator::OnValue on_data) {
  // Asks for the frames of the last error; the child's EDN "data" field becomes the value handed
  // to on_data.
  child_op(message({{"op", str("orrery-frames")}}), REQUEST_TIMEOUT,
           [](const Replies& r) { return data_reply(r, "The Kelp child answered without its frames."); },
           std::move(on_data), unavailable(DEBUGGER_NEEDS));
}

void NRepl::toggle_debug_mode(eval::evaluator::OnValue on_done) {
  // The child flips its own debug mode and answers the new state in "on", which reaches on_done as
  // {:on? bool}.
  child_op(message({{"op", str("orrery-debug-mode")}}), REQUEST_TIMEOUT,
           [](const Replies& r) { return flag_reply(r, "on", "on?", "The Kelp child didn't say whether debug mode is on."); },
           std::move(on_done), unavailable(DEBUGGER_NEEDS));
}

void NRepl::eval_in_frame(const kelp::Value& req, eval::evaluator::OnValue on_result) {
  // Missing request keys go to the child as empty strings, since text_arg never fails.
  child_op(message({{"op", str("orrery-frame-eval")},
                    {"frame", str(text_arg(req, "frame"))},
                    {"code", str(text_arg(req, "code"))},
                    {"error-id", str(text_arg(req, "error-id"))}}),
           REQUEST_TIMEOUT, frame_reply, std::move(on_result), unavailable(DEBUGGER_NEEDS));
}

// --- Break on error ------------------------------------------------------------------------------------------------

void NRepl::set_break_handlers(Handlers handlers) {
  // Stored under mutex_, like every other debugger field, so another thread can swap handlers
  // while an evaluation runs.
  std::lock_guard lock(mutex_);
  break_handlers_ = std::move(handlers);
}

// Turning it on asks the child whether it can break, starting the child first when none runs yet (as the first Run
// would); turning it off only clears the switch.
void NRepl::toggle_break(eval::evaluator::OnValue on_done) {
  // Only turning off takes effect here. Turning on leaves break_on_ false until the child's check
  // answers "true", so a failed start or a refused check leaves the switch off.
  bool on;
  {
    std::lock_guard lock(mutex_);
    on = !break_on_;
    if (!on) break_on_ = false;
  }
  if (!on) {
    // Answered through later() so that on_done runs off the caller's thread in this case too.
    later([on_done] { on_done(kelp::make_map({kw("on?"), Value::boolean(false)})); });
    return;
  }
  // The pending start holds only a weak pointer; if the evaluator is gone when the start finishes,
  // on_done is never called.
  std::weak_ptr<NRepl> weak = weak_from_this();
  start_then([weak, on_done](const std::optional<std::string>& failed) {
    std::shared_ptr<NRepl> self = weak.lock();
    if (!self) return;
    if (failed) return on_done(error_map(*failed));
    self->child_op(
        message({{"op", str("orrery-break-check")}}), REQUEST_TIMEOUT,
        [weak](const Replies& r) {
          std::optional<std::string> available = first(r, "available");
          // A missing "available" field counts as no. The child's "reason" is shown when it gives
          // one, else the default sentence.
          if (available != "true")
            return error_map(first(r, "reason").value_or("Frames need a Kelp with kelp.debug (newer than this one)."));
          if (std::shared_ptr<NRepl> s = weak.lock()) {
            std::lock_guard lock(s->mutex_);
            s->break_on_ = true;
          }
          return kelp::make_map({kw("on?"), Value::boolean(true)});
        },
        on_done, unavailable(NO_BREAK));
  });
}

void NRepl::break_eval(int64_t frame_i, std::string code, eval::evaluator::OnValue on_result) {
  // With no child, and with a child that lacks the op, the answer is NOT_PAUSED, since neither can
  // be paused.
  ChildOpAnswers a = unavailable(NOT_PAUSED);
  a.not_running = NOT_PAUSED;
  child_op(message({{"op", str("orrery-break-eval")}, {"frame", Value::integer(frame_i)}, {"code", str(code)}}),
           REQUEST_TIMEOUT, frame_reply, std::move(on_result), a);
}

// The true result rests only on paused_ as last reported by the child; it is returned before the
// child answers, and the reply itself is discarded.
bool NRepl::continue_break() {
  {
    std::lock_guard lock(mutex_);
    if (!paused_) return false;
  }
  child_op(message({{"op", str("orrery-break-continue")}}), REQUEST_TIMEOUT, [](const Replies&) { return Value(); },
           nullptr, unavailable(NO_BREAK));
  return true;
}

// --- Breakpoints and stepping --------------------------------------------------------------------------------------

// Arming starts the child when none runs yet, so the answer is the child's own. Every person's evaluation asks for
// the hook again while it is on (a child restarted by Stop has none).
void NRepl::set_breakpoints(bool on, eval::evaluator::OnValue on_done) {
  std::weak_ptr<NRepl> weak = weak_from_this();
  // Shared by both paths below. The switch goes to the child as the string "true" or "false", and
  // the answer may also say whether arming turned debug mode on.
  auto ask = [weak, on, on_done] {
    std::shared_ptr<NRepl> self = weak.lock();
    if (!self) return;
    self->child_op(
        message({{"op", str("orrery-breakpoints")}, {"on", str(on ? "true" : "false")}}), REQUEST_TIMEOUT,
        [weak](const Replies& r) {
          Value answer = error_or(r, [&] {
            std::optional<std::string> now = first(r, "on");
            if (!now) return error_map("The Kelp child didn't say whether its breakpoints are on.");
            return kelp::make_map({kw("on?"), Value::boolean(*now == "true"), kw("debug-turned-on?"),
                                   Value::boolean(first(r, "debug-turned-on") == "true")});
          });
          // breakpoints_on_ follows the child's answer only when that answer carries no :error; a
          // missing :on? counts as off.
          if (std::shared_ptr<NRepl> s = weak.lock(); s && !kelp::get(answer, kw("error"))) {
            const Value* now = kelp::get(answer, kw("on?"));
            std::lock_guard lock(s->mutex_);
            s->breakpoints_on_ = now && now->truthy();
          }
          return answer;
        },
        on_done, unavailable(BREAKPOINTS_NEED));
  };
  // Turning off clears the local flag at once, before the child confirms, so breakpoints_on()
  // reads false even if the request then fails.
  if (!on) {
    {
      std::lock_guard lock(mutex_);
      breakpoints_on_ = false;
    }
    // With no child there is no hook to take down.
    if (!has_live_child()) return later([on_done] { on_done(kelp::make_map({kw("on?"), Value::boolean(false)})); });
    // A live child is asked to take its hook down.
    return ask();
  }
  // Arming starts a child first when none runs; a failed start reaches on_done as {:error
  // sentence}, and the child is never asked.
  start_then([ask, on_done](const std::optional<std::string>& failed) {
    if (failed) return on_done(error_map(*failed));
    ask();
  });
}

bool NRepl::breakpoints_on() {
  std::lock_guard lock(mutex_);
  return breakpoints_on_;
}

void NRepl::macro_heads(std::string ns_name, std::vector<std::string> syms, eval::evaluator::OnValue on_done) {
  std::vector<Value> names;
  // The names travel as one printed EDN vector of symbols on the same orrery-breakpoints op, told
  // apart from arming by its ns and heads fields.
  for (const std::string& s : syms) names.push_back(kelp::symbol(s));
  child_op(message({{"op", str("orrery-breakpoints")},
                    {"ns", str(ns_name)},
                    {"heads", str(kelp::pr_str(kelp::make_vector(names)))}}),
           REQUEST_TIMEOUT,
           [](const Replies& r) {
             return error_or(r, [&] {
               std::optional<std::string> heads = first(r, "heads");
               // The child's "heads" is read only when present, and the result must be a map;
               // anything else becomes the same error.
               const kelp::Result<Value> read = heads ? kelp::read_edn(*heads) : kelp::Result<Value>(Value());
               if (!heads || !read.ok() || !kelp::is_map(*read))
                 return error_map("The Kelp child didn't say which names are macros.");
               return *read;
             });
           },
           std::move(on_done), unavailable(BREAKPOINTS_NEED));
}

void NRepl::step_break(StepMode mode, std::function<void(bool)> on_done) {
  // Any mode other than Over and Out is sent as "step".
  const char* name = mode == StepMode::Over ? "over" : mode == StepMode::Out ? "out" : "step";
  child_op(message({{"op", str("orrery-break-step")}, {"mode", str(name)}}), REQUEST_TIMEOUT,
           [](const Replies& r) { return Value::boolean(first(r, "stepped") == "true"); },
           [on_done](const Value& v) { on_done(v.is_bool() && v.truthy()); }, unavailable(NO_BREAK));
}

// --- Line counts, trace, fibers ------------------------------------------------------------------------------------

namespace {

Message line_counts_msg(std::string_view action, std::string_view path = {}) {
  Message m = message({{"op", str("orrery-line-counts")}, {"action", str(action)}});
  // An empty path leaves the field out, which is how toggle and clear always go and how fetch asks
  // without a path.
  return path.empty() ? m : kelp::assoc(m, kw("path"), str(path));
}

// All three line-count actions share this reply: the child's EDN data or the one missing sentence.
Value line_counts_reply(const Replies& r) { return data_reply(r, "The Kelp child answered without its line counts."); }

}  // namespace

void NRepl::toggle_line_counts(eval::evaluator::OnValue on_done) {
  child_op(line_counts_msg("toggle"), REQUEST_TIMEOUT, line_counts_reply, std::move(on_done),
           unavailable("Line counts need Kelp."));
}

void NRepl::line_counts(std::string_view path, eval::evaluator::OnValue on_data) {
  child_op(line_counts_msg("fetch", path), REQUEST_TIMEOUT, line_counts_reply, std::move(on_data),
           unavailable("Line counts need Kelp."));
}

void NRepl::clear_line_counts(eval::evaluator::OnValue on_done) {
  child_op(line_counts_msg("clear"), REQUEST_TIMEOUT, line_counts_reply, std::move(on_done),
           unavailable("Line counts need Kelp."));
}

void NRepl::trace_op(std::string_view op, const kelp::Value& args, eval::evaluator::OnValue on_result) {
  Message m = message({{"op", str("orrery-trace")}, {"action", str(op)}});
  // Only args that yield non-empty text are sent. For example, {:sym "foo" :since 12} adds sym
  // "foo" and since "12", and ns is omitted.
  for (const char* k : {"sym", "ns", "since"})
    if (std::string v = text_arg(args, k); !v.empty()) m = kelp::assoc(m, kw(k), str(v));
  child_op(m, REQUEST_TIMEOUT, [](const Replies& r) { return data_reply(r, "The Kelp child answered without the trace."); },
           std::move(on_result), unavailable("Trace needs Kelp."));
}

void NRepl::fibers_op(std::string_view op, const kelp::Value& args, eval::evaluator::OnValue on_result) {
  Message m = message({{"op", str("orrery-fibers")}, {"action", str(op)}});
  // The fiber's id goes under the wire key "fiber", not "id", and is left out when empty.
  if (std::string id = text_arg(args, "id"); !id.empty()) m = kelp::assoc(m, kw("fiber"), str(id));
  child_op(m, REQUEST_TIMEOUT,
           [](const Replies& r) { return data_reply(r, "The Kelp child answered without its fibers."); },
           std::move(on_result), unavailable("Processes need Kelp."));
}

void NRepl::world_op(std::string_view op, const kelp::Value& args, eval::evaluator::OnValue on_result) {
  // The path travels as a field of its own, never inside code.
  Message m = message({{"op", str("orrery-world")}, {"action", str(op)}, {"path", str(text_arg(args, "path"))}});
  // Saving or restoring a world gets WORLD_TIMEOUT, far longer than the other tools'
  // REQUEST_TIMEOUT.
  child_op(m, WORLD_TIMEOUT,
           [](const Replies& r) { return data_reply(r, "The Kelp child answered without the world."); },
           std::move(on_result), unavailable("Save World needs Kelp."));
}

// --- The inspector -------------------------------------------------------------------------------------------------

void NRepl::inspect(std::string_view op, const kelp::Value& args, eval::evaluator::OnValue on_view) {
  // inspect::request answers nil for an op the pane doesn't know, so nothing is sent to the child.
  const Value wire_map = inspect::request(kw(op), args);
  if (wire_map.is_nil()) {
    later([on_view, op = std::string(op)] { on_view(error_map("The inspector has no op " + op + ".")); });
    return;
  }
  // The pane's request has the wire's string keys; a message's top-level keys are keywords.
  std::vector<Value> kvs;
  // Rebuilds the map entry by entry: string keys become keywords, all other keys and all values
  // pass through unchanged.
  wire_map.obj()->each_entry([&](const Value& k, const Value& v) {
    kvs.push_back(k.is(kelp::Kind::String) ? kw(kelp::str_view(k)) : k);
    kvs.push_back(v);
    return true;
  });
  ChildOpAnswers a = unavailable("The inspector needs Kelp.");
  // A panel opened before any Run is told to run something first, rather than given the generic
  // not-running sentence.
  a.not_running = std::string(INSPECT_NOT_RUNNING);
  child_op(kelp::make_map(kvs), REQUEST_TIMEOUT,
           [](const Replies& r) {
             // Here a "view" wins over an "error", the reverse of error_or's order; with neither,
             // the reply is an error saying no view came.
             if (std::optional<std::string> view = first(r, "view")) return inspect::parse_view(*view);
             return error_map(first(r, "error").value_or("The Kelp child answered without a view."));
           },
           [on_view](const Value& v) {
             // The connection that would have answered is gone: the panel stops asking.
             const Value* e = kelp::get(v, kw("error"));
             // Recognised by exact text: the :lost? flag depends on child_op's error being exactly
             // INSPECT_LOST, so rewording that constant silently stops the flag.
             if (e && e->is(kelp::Kind::String) && kelp::str_view(*e) == INSPECT_LOST)
               return on_view(kelp::assoc(v, kw("lost?"), Value::boolean(true)));
             on_view(v);
           },
           a);
}

bool NRepl::is_inspectable() {
  std::lock_guard lock(mutex_);
  // False until a child has answered describe, and false for a child whose ops lack inspect-start.
  return runtime_ && runtime_->ops.contains("inspect-start");
}

}  // namespace orrery::nrepl
