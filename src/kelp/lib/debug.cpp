// The runtime's debugging facilities as Clojure sees them: kelp.profile (the instrumentation mode), kelp.debug (the
// frames an exception was thrown from, break handlers) and kelp.host's interrupt tokens (stopping work run under one).
#include <memory>
#include <string>

#include "kelp/data/list.hpp"
#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/exec/debug_frames.hpp"
#include "kelp/lib/def.hpp"
#include "kelp/lib/install.hpp"
#include "kelp/lib/ns_common.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/fn.hpp"
#include "kelp/rt/instrument.hpp"
#include "kelp/rt/lazy.hpp"
#include "kelp/rt/pause.hpp"
#include "kelp/rt/results_rt.hpp"
#include "kelp/rt/thread.hpp"
#include "kelp/rt/throwable.hpp"
#include "kelp/rt/var.hpp"

namespace kelp::lib {

namespace {

using ns_detail::throw_cannot_cast;
using rt::Args;

// --- kelp.profile -------------------------------------------------------------------------------------------------

Value mode_value(rt::InstrumentMode m) {
  switch (m) {
    case rt::InstrumentMode::DEBUG: return keyword("debug");
    case rt::InstrumentMode::COUNTS: return keyword("counts");
    case rt::InstrumentMode::NONE: break;
  }
  return Value::boolean(false);
}

Value instrument_mode(Args) { return mode_value(rt::instrument_mode()); }

rt::InstrumentMode need_mode(const Value& v) {
  if (v == keyword("debug")) return rt::InstrumentMode::DEBUG;
  if (v == keyword("counts")) return rt::InstrumentMode::COUNTS;
  rt::throw_illegal_argument("The instrumentation mode must be :debug, :counts or false, not " + pr_str(v) + ".");
}

// (instrument! mode) sets mode, ending the other one; (instrument! false) ends whichever is on; (instrument! false
// mode) ends mode only when it is the one on, so turning counting off never ends debug mode.
Value instrument(Args a) {
  if (a[0].truthy()) {
    rt::InstrumentMode m = need_mode(a[0]);
    std::lock_guard lock(rt::instrument_lock());
    rt::set_instrument_mode(m);
  } else if (a.size() > 1 && a[1].truthy()) {
    rt::end_instrument_mode(need_mode(a[1]));
  } else {
    std::lock_guard lock(rt::instrument_lock());
    rt::set_instrument_mode(rt::InstrumentMode::NONE);
  }
  return mode_value(rt::instrument_mode());
}

// (line-counts): {:file :line :hits} for every line that ran since the last clear!, :file left out for code
// compiled without a file.
Value line_counts(Args) {
  std::vector<Value> out;
  for (const rt::LineHits& h : rt::line_hits()) {
    Value entry = make_map({keyword("line"), Value::integer(h.line), keyword("hits"),
                            Value::integer(static_cast<int64_t>(h.hits))});
    if (!h.file.empty()) entry = assoc(entry, keyword("file"), make_string(h.file));
    out.push_back(entry);
  }
  return make_list(out);
}

Value clear(Args) {
  rt::clear_line_hits();
  return {};
}

// --- kelp.debug ---------------------------------------------------------------------------------------------------

// (frames ex): the frames ex was thrown from, innermost first. Those kept at the throw carry their locals; an
// exception thrown where no debug-compiled code ran shows the frames of its trace, without locals.
Value frames(Args a) {
  if (!rt::is_throwable(a[0])) throw_cannot_cast(a[0], "java.lang.Throwable");
  return exec::frames_value(a[0]);
}

Value call_with_break_handler(Args a) { return exec::call_with_break_handler(a[0], a[1]); }

// (with-break-handler handler & body) expands to (kelp.debug/call-with-break-handler handler (fn* [] body...)).
Value with_break_handler(Args a) {
  Value body = make_list(a.subspan(3));
  Value thunk = rt::cons(symbol("fn*"), rt::cons(empty_vector(), body));
  return make_list({symbol("kelp.debug", "call-with-break-handler"), a[2], thunk});
}

// --- kelp.host interrupt tokens -----------------------------------------------------------------------------------

class InterruptTokenObject final : public Object {
 public:
  InterruptTokenObject() : Object(Kind::Host, 0), token(std::make_shared<rt::InterruptToken>()) {}
  std::string_view type_name() const override { return "kelp.host.InterruptToken"; }
  rt::TokenPtr token;
};

const rt::TokenPtr& need_token(const Value& v) {
  const auto* t = v.is(Kind::Host) ? dynamic_cast<const InterruptTokenObject*>(v.obj()) : nullptr;
  if (!t) throw_cannot_cast(v, "kelp.host.InterruptToken");
  return t->token;
}

Value make_interrupt(Args) { return Value::adopt(new InterruptTokenObject()); }

Value interrupt(Args a) {
  need_token(a[0])->fire();
  return {};
}

// Runs the thunk under the token. The work it interrupts is this thunk's only: a Stop of the evaluation around it
// still reaches it, and a System/exit inside it still ends that evaluation.
Value run_interruptible(Args a) {
  rt::TokenPtr token = need_token(a[0]);
  rt::check_callable(a[1]);
  rt::TokenPtr outer = rt::current_token();
  if (outer) outer->link_child(token);
  struct ExitForward {
    const rt::TokenPtr& inner;
    const rt::TokenPtr& outer;
    ~ExitForward() {
      if (outer && inner->exit_requested()) outer->request_exit();
    }
  } forward{token, outer};
  rt::TokenScope scope(token);
  rt::safe_point();
  return rt::call(a[1]);
}

}  // namespace

void install_debug() {
  rt::Namespace* profile = rt::create_ns("kelp.profile");
  defn(profile, "instrument-mode", 0, 0, instrument_mode,
       {"([])", "The instrumentation mode code is compiled with from now on: :debug, :counts, or false."});
  defn(profile, "instrument!", 1, 2, instrument,
       {"([mode] [false mode])",
        "Sets the instrumentation mode of code compiled from now on, one mode at a time: :debug keeps its locals "
        "readable in the frames an exception captures; :counts counts how often each of its lines runs; false "
        "compiles plain code again. (instrument! false mode) ends mode only when it is the one on. Returns the "
        "mode."});
  defn(profile, "line-counts", 0, 0, line_counts,
       {"([])", "How often each line of code compiled with :counts ran since the last clear!: maps of :file (the "
                "source's canonical path, absent for code without a file), :line and :hits."});
  defn(profile, "clear!", 0, 0, clear, {"([])", "Zeroes every line counter."});
  rt::loader::mark_loaded(symbol("kelp.profile"));

  rt::Namespace* debug = rt::create_ns("kelp.debug");
  defn(debug, "frames", 1, 1, frames,
       {"([ex])", "The frames ex was thrown from, innermost first: maps of :fn, :file, :line and :locals (symbols "
                  "to the values they held). Only code compiled in debug mode has locals."});
  defn(debug, "call-with-break-handler", 2, 2, call_with_break_handler,
       {"([handler thunk])", "Calls thunk. When an exception escapes it (no catch inside takes it), calls (handler "
                             "exception frames) on the throwing thread before anything unwinds, finally blocks "
                             "included; when the handler returns, the exception goes on. An exception pauses once; "
                             "a StackOverflowError or an interrupt never does."});
  Value macro = defn(debug, "with-break-handler", 3, -1, with_break_handler,
                     {"([handler & body])", "Runs body under handler, as call-with-break-handler does a thunk."});
  rt::as_var(macro).set_meta(assoc(rt::as_var(macro).meta(), keyword("macro"), Value::boolean(true)));
  rt::loader::mark_loaded(symbol("kelp.debug"));
  rt::debugger::install_ns();
  rt::results::install_ns();

  rt::Namespace* kh = rt::create_ns("kelp.host");
  defn(kh, "make-interrupt", 0, 0, make_interrupt, {"([])", "A fresh interrupt token."});
  defn(kh, "interrupt!", 1, 1, interrupt,
       {"([token])", "Interrupts the work running under token, now and from now on."});
  defn(kh, "run-interruptible", 2, 2, run_interruptible,
       {"([token thunk])", "Calls thunk under token: interrupt! on the token stops it with an exception whose "
                           "ex-data carries :kelp/interrupted true."});
}

}  // namespace kelp::lib
