// The in-process session: the evaluator that runs code in the kelp runtime inside Orrery's own process. Run (the
// Definitions text) and the REPL prompt share one evaluation context. Every namespace an evaluation creates,
// except libraries, belongs to that evaluation's owner (a tab id, :run or :repl); a reset-mode Run removes only its
// own owner's namespaces, the REPL's and user, then evaluates into a fresh user.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelp/data/value.hpp"
#include "orrery/eval/eval.hpp"
#include "orrery/eval/evaluator.hpp"

namespace orrery::eval::session {

using eval::evaluator::Owner;

// The shared session state; replaced whole under the session's lock.
struct State {
  eval::evaluator::Mode mode = eval::evaluator::Mode::Reset;
  std::map<Owner, std::set<std::string>> created;  // owner -> namespace names its evaluations created
  std::string prompt_ns = "user";
  kelp::Value last_value;
  kelp::Value last_error;
  bool auto_required = false;
};

// Moves owner's namespaces under OWNER_REPL (shared with the kelp child evaluator).
State release_owner_in(State state, const Owner& owner);
// The plugin API's namespace and the plugins' own (orrery.plugins.<id>...): loaded by the window's plugin worker, never
// by an evaluation, so no evaluation owns them and a Run's reset never removes them, even when a plugin loads while
// the Run is evaluating.
bool is_plugin_namespace(std::string_view name);
// Names present in after and not in before, minus the loaded libraries and the plugins' namespaces.
std::set<std::string> namespaces_created(const std::set<std::string>& before, const std::set<std::string>& after,
                                         const std::set<std::string>& libs);

struct SessionOptions {
  std::optional<std::filesystem::path> project_dir;
  std::vector<std::string> auto_require;
  std::optional<std::filesystem::path> folder;  // without a project: the folder whose namespaces require finds
};

// The source folders of a project or a plain folder: deps.edn's :paths (["src"] when it names none); without a
// deps.edn, whichever of src, test and resources exist, else the folder itself.
std::vector<std::string> project_roots(const std::filesystem::path& dir);
// The folder a file's namespace implies it sits under: /p/src for demo.core at /p/src/demo/core.clj (hyphens in
// the name are underscores in the path); nothing when the path does not spell the namespace.
std::optional<std::filesystem::path> implied_root(const std::filesystem::path& file, std::string_view ns);

class InProcess final : public eval::evaluator::Evaluator,
                        public eval::evaluator::QuietEval,
                        public eval::evaluator::Owners,
                        public eval::evaluator::Frames,
                        public eval::evaluator::Break,
                        public eval::evaluator::Breakpoints,
                        public eval::evaluator::Trace,
                        public eval::evaluator::Inspector,
                        public eval::evaluator::LineCounts,
                        public eval::evaluator::Fibers,
                        public eval::evaluator::World,
                        public std::enable_shared_from_this<InProcess> {
 public:
  explicit InProcess(SessionOptions opts);
  ~InProcess() override;

  std::optional<std::string> start() override;
  void stop() override;
  std::optional<std::string> eval(std::string code, eval::evaluator::EvalOptions opts) override;
  void interrupt() override;
  bool is_evaluating() override;
  bool is_waiting_for_input() override;
  void send_input(std::string_view text) override;
  void send_eof() override;
  eval::SharedHistory& history() override;
  std::string prompt_ns() override;
  void set_mode(eval::evaluator::Mode mode) override;
  kelp::Value complete(const eval::evaluator::CompleteRequest& req) override;
  kelp::Value lookup(std::string_view sym, int64_t pos) override;
  std::vector<std::string> limitations() override { return {}; }
  void release_owner(const Owner& owner) override;

  // The last error's frames (the user's own, innermost first, with their locals where the code keeps them).
  void error_frames(eval::evaluator::OnValue on_data) override;
  void toggle_debug_mode(eval::evaluator::OnValue on_done) override;
  void eval_in_frame(const kelp::Value& req, eval::evaluator::OnValue on_result) override;

  // Break on error, breakpoints and stepping: a person's evaluation pauses on its own worker, and nowhere else.
  void set_break_handlers(eval::evaluator::Break::Handlers handlers) override;
  void toggle_break(eval::evaluator::OnValue on_done) override;
  void break_eval(int64_t frame_i, std::string code, eval::evaluator::OnValue on_result) override;
  bool continue_break() override;
  void set_breakpoints(bool on, eval::evaluator::OnValue on_done) override;
  bool breakpoints_on() override;
  void macro_heads(std::string ns_name, std::vector<std::string> syms, eval::evaluator::OnValue on_done) override;
  void step_break(StepMode mode, std::function<void(bool)> on_done) override;
  // The inspector: the last value, a kept console result, a traced call's value or a frame's local, walked here.
  void inspect(std::string_view op, const kelp::Value& args, eval::evaluator::OnValue on_view) override;
  bool is_inspectable() override { return true; }
  // Line counts and the fibers a program spawned, in this process.
  void toggle_line_counts(eval::evaluator::OnValue on_done) override;
  void line_counts(std::string_view path, eval::evaluator::OnValue on_data) override;
  void clear_line_counts(eval::evaluator::OnValue on_done) override;
  void fibers_op(std::string_view op, const kelp::Value& args, eval::evaluator::OnValue on_result) override;
  // Tracing calls, in this process.
  void trace_op(std::string_view op, const kelp::Value& args, eval::evaluator::OnValue on_result) override;
  // Save World and Restore World over user and the namespaces this session's evaluations made.
  void world_op(std::string_view op, const kelp::Value& args, eval::evaluator::OnValue on_result) override;

  std::optional<std::string> run_definitions(std::string code, eval::evaluator::EvalOptions opts);
  std::optional<std::string> submit_repl(std::string code, eval::evaluator::EvalOptions opts);
  std::optional<std::string> quiet_eval(std::string code, eval::evaluator::EvalOptions opts);

  // Removes owner's namespaces, the REPL's and user; recreates user at once.
  void reset_namespaces(const Owner& owner);
  State state() const;
  const eval::ContextPtr& context() const { return ctx_; }

 private:
  struct Impl;
  eval::ContextPtr ctx_;
  SessionOptions opts_;
  // Held from the busy check to the start of a run, so two callers cannot both pass the check and the loser's
  // reset hit the winner's running program.
  std::mutex start_mutex_;
  mutable std::mutex mutex_;
  State state_;  // guarded by mutex_
  std::vector<std::string> implied_roots_;  // guarded by mutex_: the roots the Runs' files implied, in order

  // The debugger's side of the session.
  struct Debug;
  std::shared_ptr<Debug> debug_;
};

std::shared_ptr<InProcess> make_session(SessionOptions opts);
// Makes the session the evaluator for the :in-process runtime. Idempotent; the app calls it at start-up.
void register_in_process();

// Var -> metadata for every var interned in a namespace that is not the runtime's own.
using VarMetas = std::vector<std::pair<kelp::Value, kelp::Value>>;
VarMetas program_vars();
// The canonical path of an existing file whose content equals code; nullopt otherwise.
std::optional<std::filesystem::path> saved_file(const std::optional<std::string>& path, std::string_view code);
// Gives :file to every var whose metadata changed since before and that has :line and no :file.
void mark_run_file(const std::filesystem::path& file, const VarMetas& before);

}  // namespace orrery::eval::session
