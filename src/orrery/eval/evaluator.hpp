// What a window and the agent tools call to run programs, whatever runs them: the Evaluator interface, the optional
// capabilities a caller tests for (dynamic_cast) before use, the factory from a runtime selection, and asking a
// server for help without holding the GTK thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/data/value.hpp"
#include "orrery/eval/dialect.hpp"
#include "orrery/eval/eval.hpp"

namespace orrery::eval::evaluator {

enum class Mode { Reset, Accumulate };

// Who an evaluation's new namespaces belong to: a tab id, or one of the two owners below.
using Owner = std::string;
inline const Owner OWNER_RUN = ":run";
inline const Owner OWNER_REPL = ":repl";

struct EvalOptions {
  std::function<void(eval::OutputKind, std::string_view)> on_output;
  std::function<void(bool)> on_wait_input;
  std::function<void(eval::RunStatus)> on_status_change;
  std::function<void(const eval::Result&)> on_complete;
  bool run = false;                         // Run Definitions: in reset mode, resets first
  std::optional<Owner> owner;               // default OWNER_RUN for a Run, OWNER_REPL otherwise
  bool reset = true;                        // false: a Run adds to the session instead of resetting
  bool quiet = false;                       // leave the REPL as it was (QuietEval evaluators)
  // The buffer's text: its ns form names the namespace of a quiet evaluation, and of Run Form and Run Selection
  // (a tab's entry), which leave the prompt where it was.
  std::optional<std::string> ns_source;
  std::optional<std::string> path;          // a Run, or a tab's entry: the file the buffer shows
  // A Run whose code has breakpoints put in: the buffer's own text, which the file on disk is compared with.
  std::optional<std::string> buffer_text;
  std::optional<int64_t> line;              // a tab's entry: the line of path its text starts on
  bool clear_line_counts = false;           // a Run: clear the line counts first
  // The value prints at most this many characters where the runtime prints in this process; -1: no bound.
  int64_t print_max_chars = -1;
};

// The namespace the first top-level (ns X ...) form of text names, as far as the text reads. Never throws.
std::optional<std::string> ns_form_name(std::string_view text);
// Where a tab's entry (Run Form, Run Selection) evaluates: the namespace of its buffer's ns form; nullopt for a
// REPL entry, a Run, a quiet evaluation or a buffer without one (the prompt's namespace then).
std::optional<std::string> entry_ns(const EvalOptions& opts);
// Where a tab's entry sits in its saved file (canonical path, first line), so that it reads as that part of the
// file; nullopt for any other evaluation, a tab without a file on disk, or no line.
struct EntryPlace {
  std::string file;
  int64_t line = 1;
};
std::optional<EntryPlace> entry_place(const EvalOptions& opts);
// What a tab's entry answers when its buffer's namespace does not exist in the runtime yet.
std::string not_loaded_notice(std::string_view ns);
eval::Result not_loaded_result(std::string_view ns, std::string prompt_ns);

struct CompleteRequest {
  std::string prefix;
  std::string text;
  int64_t pos = 0;
  kelp::Value extra_context;
};

class Evaluator {
 public:
  virtual ~Evaluator() = default;
  // Brings the runtime up; nullopt, or the sentence saying why it could not.
  virtual std::optional<std::string> start() = 0;
  // Ends the runtime; safe twice; never blocks on a start in flight.
  virtual void stop() = 0;
  // nullopt when started, else the busy warning. Callbacks run on worker threads and must only enqueue.
  virtual std::optional<std::string> eval(std::string code, EvalOptions opts) = 0;
  virtual void interrupt() = 0;
  virtual bool is_evaluating() = 0;
  virtual bool is_waiting_for_input() = 0;
  virtual void send_input(std::string_view text) = 0;
  virtual void send_eof() = 0;
  virtual eval::SharedHistory& history() = 0;
  virtual std::string prompt_ns() = 0;
  virtual void set_mode(Mode mode) = 0;
  // Completion candidates, best first: a vector of {:candidate name :type t} maps, t one of :user :special :builtin
  // (an evaluator may add keys of its own); never throws.
  virtual kelp::Value complete(const CompleteRequest& req) = 0;
  // A documentation map (keys as syntax_defs.hpp's doc_map_value writes them: :status :symbol :ns :name :arglists
  // as printed text, :doc :macro? :special-form :file :line) or nil; never throws.
  virtual kelp::Value lookup(std::string_view sym, int64_t pos) = 0;
  virtual std::vector<std::string> limitations() = 0;

  // For the registry: true once stop() cannot still be tearing anything down.
  virtual bool is_settled() { return true; }
  // How long stop_all waits for this evaluator to settle; nullopt: never waited on (nothing to tear down).
  virtual std::optional<std::chrono::milliseconds> settle_deadline() { return std::nullopt; }
};

using EvaluatorPtr = std::shared_ptr<Evaluator>;

// Capabilities.
class QuietEval {
 public:
  virtual ~QuietEval() = default;
  virtual bool is_quiet_eval() { return true; }
};

class StartNote {
 public:
  virtual ~StartNote() = default;
  // One sentence for the console when the window opens.
  virtual std::string start_note() = 0;
};

class ServerHelp {
 public:
  virtual ~ServerHelp() = default;
  // The candidates complete falls back to without asking the server; never throws.
  virtual kelp::Value offline_candidates(const CompleteRequest& req) = 0;
};

class Owners {
 public:
  virtual ~Owners() = default;
  // Hands owner's namespaces to OWNER_REPL (a tab closed).
  virtual void release_owner(const Owner& owner) = 0;
};

class FullDoc {
 public:
  virtual ~FullDoc() = default;
  // on_result gets {:status :ok :text t}, {:status :no-op}, {:status :timeout}, {:status :not-attached},
  // {:status :not-loaded :ns n}, {:status :not-found} or {:status :sentence :text s} (the runtime's own words for
  // why there is none), exactly once.
  virtual void full_doc(std::string_view sym, std::string_view text,
                        std::function<void(const kelp::Value&)> on_result) = 0;
};

// --- The runtime tools' capabilities ---------------------------------------------------------------------------
// Every callback below is called exactly once, off the caller's thread unless said otherwise, and reports a failure
// as a map {:error sentence}. Answers are EDN maps as the runtime side gives them.
using OnValue = std::function<void(const kelp::Value&)>;

// The last error's frames and locals, debug mode, and evaluation in a frame.
class Frames {
 public:
  virtual ~Frames() = default;
  // on_data: the frames-data map ({:title :frames :note :error-id}), {:note "No error yet."} or {:error s}.
  virtual void error_frames(OnValue on_data) = 0;
  // on_done: {:on? b} or {:error s}.
  virtual void toggle_debug_mode(OnValue on_done) = 0;
  // req {:frame i :code s :error-id id}; on_result: {:out :text} or {:error s}.
  virtual void eval_in_frame(const kelp::Value& req, OnValue on_result) = 0;
};

// Counting how often each line runs.
class LineCounts {
 public:
  virtual ~LineCounts() = default;
  virtual void toggle_line_counts(OnValue on_done) = 0;
  virtual void line_counts(std::string_view path, OnValue on_data) = 0;
  virtual void clear_line_counts(OnValue on_done) = 0;
};

// Break on error: an evaluation that throws pauses where it throws, before anything unwinds.
class Break {
 public:
  struct Handlers {
    std::function<void(const kelp::Value& data)> on_pause;   // on the paused worker; data: the frames-data map
    std::function<void(bool continued)> on_resume;           // on the paused worker; false when a Stop ended it
    std::function<void(const void* id)> on_eval_start;       // before each evaluation that is not quiet
    std::function<void(const void* id)> on_eval_end;         // after its on_complete, with the same id
  };
  virtual ~Break() = default;
  virtual void set_break_handlers(Handlers handlers) = 0;
  // on_done: {:on? b} or {:error s}.
  virtual void toggle_break(OnValue on_done) = 0;
  // Evaluates code in frame frame_i of the paused error, on the paused thread; on_result: the frame evaluation's
  // map, or {:error "Not paused any more."}.
  virtual void break_eval(int64_t frame_i, std::string code, OnValue on_result) = 0;
  // Lets the paused error unwind; true when one was paused.
  virtual bool continue_break() = 0;
};

// Breakpoints and stepping.
class Breakpoints {
 public:
  enum class StepMode { Step, Over, Out };
  virtual ~Breakpoints() = default;
  // Arms or disarms the runtime's breakpoint hook (arming turns debug mode on when it is off); on_done:
  // {:on? b}, with :debug-turned-on? true when it did, or {:error s}.
  virtual void set_breakpoints(bool on, OnValue on_done) = 0;
  // True while the hook is armed, as the last set_breakpoints answered: only then does a Run send breakpoint code.
  virtual bool breakpoints_on() = 0;
  // What each symbol text names in namespace ns_name; on_done: {:heads m :ns-found? b} or {:error s}.
  virtual void macro_heads(std::string ns_name, std::vector<std::string> syms, OnValue on_done) = 0;
  // Lets the paused breakpoint run on with stepping on for its thread; on_done: true when a breakpoint's pause was
  // waiting, false otherwise.
  virtual void step_break(StepMode mode, std::function<void(bool)> on_done) = 0;
};

// Tracing calls: op :trace / :untrace {:sym :ns}, :untrace-all / :clear {}, :log {:since id}.
class Trace {
 public:
  virtual ~Trace() = default;
  virtual void trace_op(std::string_view op, const kelp::Value& args, OnValue on_result) = 0;
};

// The fibers a program spawned: :watch, :list, :forget {}, :interrupt / :kill {:id n}.
class Fibers {
 public:
  virtual ~Fibers() = default;
  virtual void fibers_op(std::string_view op, const kelp::Value& args, OnValue on_result) = 0;
};

// Saving and restoring a session's data: :save / :restore {:path}.
class World {
 public:
  virtual ~World() = default;
  virtual void world_op(std::string_view op, const kelp::Value& args, OnValue on_result) = 0;
};

// The value inspector over the evaluator's values: ops :start :start-result :start-trace :start-local :in :out
// :page :meta :table :def :earlier :later. on_view is called exactly once, from any thread, with a view map or
// {:error s} (plus :lost? true when the connection that would have answered is gone), and never throws out.
class Inspector {
 public:
  virtual ~Inspector() = default;
  virtual void inspect(std::string_view op, const kelp::Value& args, OnValue on_view) = 0;
  // True when the evaluator can answer now.
  virtual bool is_inspectable() = 0;
};

// The candidates Orrery knows without asking a runtime: the buffer's definitions, special forms and builtins, with
// the public names of the in-process namespace user_ns counting as the user's. Never throws (empty on failure).
kelp::Value offline_candidates(const CompleteRequest& req, std::string user_ns);
// The user_ns of a runtime that lives outside Orrery's process: no in-process namespace holds the program.
inline constexpr const char* NO_IN_PROCESS_NS = "orrery.out-of-process";

template <class Capability>
Capability* capability(const EvaluatorPtr& ev) {
  return dynamic_cast<Capability*>(ev.get());
}

// The factory: the evaluator for a selection's runtime (:in-process -> the session; others as registered). Does
// not start it. Throws std::runtime_error for a runtime no factory serves.
EvaluatorPtr make(const eval::dialect::Selection& selection);
// For runtimes Orrery launches itself, by dialect id; an unregistered dialect throws
// "No launched evaluator for dialect " + the dialect.
EvaluatorPtr make_launched(const eval::dialect::Selection& selection);

using Factory = std::function<EvaluatorPtr(const eval::dialect::Selection&)>;
void register_factory(eval::dialect::Runtime runtime, Factory f);
void register_launched(std::string dialect_id, Factory f);

// Help timeouts.
inline constexpr std::chrono::milliseconds ASYNC_HELP_TIMEOUT{3000};
inline constexpr std::chrono::milliseconds HELP_GRACE{25};
// The bound help timeout (HelpTimeoutScope) on this thread, else default_timeout.
std::chrono::milliseconds help_timeout(std::chrono::milliseconds default_timeout);
class HelpTimeoutScope {
 public:
  explicit HelpTimeoutScope(std::chrono::milliseconds timeout);
  ~HelpTimeoutScope();
  HelpTimeoutScope(const HelpTimeoutScope&) = delete;
  HelpTimeoutScope& operator=(const HelpTimeoutScope&) = delete;

 private:
  std::optional<std::chrono::milliseconds> saved_;
};

bool is_server_help(const EvaluatorPtr& ev);

// One worker thread per evaluator that runs its help requests in turn.
class HelpWorker {
 public:
  HelpWorker();
  ~HelpWorker();  // finishes the request in hand, drops the rest
  HelpWorker(const HelpWorker&) = delete;
  HelpWorker& operator=(const HelpWorker&) = delete;
  void submit(std::function<void()> job);
  // As submit; on_drop runs instead of job when the worker closes before job's turn (on the closing thread).
  void submit(std::function<void()> job, std::function<void()> on_drop);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct HelpAnswer {
  bool now = false;  // answered within the grace; r is the answer
  kelp::Value r;
};
// Runs f on worker with the help timeout bound to ASYNC_HELP_TIMEOUT, waits up to HELP_GRACE for it. Answered in
// time: {now, r}; otherwise {later} and on_later(r) runs on the worker once f answers. Exactly one of the two gets
// r. When f throws, r is a map holding the message, which help_error reads. A request the worker drops (it closed
// first) answers such a map with HELP_DROPPED, so that no receiver waits forever.
inline constexpr std::string_view HELP_DROPPED = "The evaluator closed before it could answer.";
HelpAnswer ask_help(HelpWorker& worker, std::function<kelp::Value()> f,
                    std::function<void(const kelp::Value&)> on_later);
std::optional<std::string> help_error(const kelp::Value& answer);

}  // namespace orrery::eval::evaluator
