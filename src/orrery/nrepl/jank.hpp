// The jank evaluator: a window on a .jank file owns a jank child, started on the first evaluation, and talks to it
// over nREPL on one connection. jank has no interrupt, no stdin, no inspector and no lookup op: Stop kills the child
// (the next evaluation starts a fresh one), and docs come from an eval of the var's metadata, asked only while
// nothing runs, since jank answers one request at a time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelp/data/value.hpp"
#include "orrery/eval/dialect.hpp"
#include "orrery/eval/evaluator.hpp"
#include "orrery/nrepl/connection.hpp"
#include "orrery/nrepl/jank_child.hpp"

namespace orrery::nrepl {

class Jank final : public eval::evaluator::Evaluator,
                   public eval::evaluator::ServerHelp,
                   public Attached,
                   public std::enable_shared_from_this<Jank> {
 public:
  // Test seams: where jank is, and how a child starts.
  struct Hooks {
    std::function<std::optional<std::string>()> find_binary;
    std::function<std::variant<jank_child::Child, std::string, jank_child::Cancelled>(const jank_child::StartOptions&)>
        launch;
    std::chrono::milliseconds start_timeout = jank_child::DEFAULT_TIMEOUT;
  };
  Jank(eval::dialect::Selection selection, Timings timings, Hooks hooks);
  ~Jank() override;

  std::optional<std::string> start() override { return std::nullopt; }  // jank starts on the first evaluation
  void stop() override;
  std::optional<std::string> eval(std::string code, eval::evaluator::EvalOptions opts) override;
  void interrupt() override;
  bool is_evaluating() override;
  bool is_waiting_for_input() override { return false; }
  void send_input(std::string_view) override {}
  void send_eof() override {}
  eval::SharedHistory& history() override { return history_; }
  std::string prompt_ns() override;
  void set_mode(eval::evaluator::Mode mode) override;
  kelp::Value complete(const eval::evaluator::CompleteRequest& req) override;
  kelp::Value lookup(std::string_view sym, int64_t pos) override;
  std::vector<std::string> limitations() override;
  bool is_settled() override;
  std::optional<std::chrono::milliseconds> settle_deadline() override { return std::chrono::milliseconds(5000); }

  kelp::Value offline_candidates(const eval::evaluator::CompleteRequest& req) override;
  bool is_connected() override;
  void on_connection(std::function<void(bool)> f) override;

  // Quick docs of sym, its namespace taken from text: the doc map, or nil and the sentence saying why not.
  struct Docs {
    kelp::Value doc;
    std::string sentence;
  };
  Docs docs(std::string_view sym, std::string_view text);
  // The current child's pid and run folder.
  std::optional<pid_t> child_pid();
  std::optional<std::filesystem::path> run_dir();

 private:
  struct Running;
  using RunningPtr = std::shared_ptr<Running>;
  void work(const RunningPtr& r, const std::string& code);
  std::optional<eval::Result> ensure_child(const RunningPtr& r, const std::string& code);
  eval::Result evaluate(const RunningPtr& r, const std::string& code);
  void finish(const RunningPtr& r, eval::Result result);
  void kill_in_background(jank_child::Child child);
  ConnectPolicy policy(const jank_child::Child& child) const;

  eval::dialect::Selection selection_;
  Hooks hooks_;
  std::unique_ptr<Link> link_;
  eval::SharedHistory history_;
  mutable std::mutex mutex_;
  RunningPtr running_;                      // guarded by mutex_
  std::optional<jank_child::Child> child_;  // guarded by mutex_
  bool child_ran_ = false;                  // guarded by mutex_: the child has been asked to run something
  bool child_connected_ = false;            // guarded by mutex_: the child's one connection was made
  int killing_ = 0;                         // guarded by mutex_: kills in flight
  bool reset_mode_ = true;                  // guarded by mutex_
  std::string prompt_ns_ = "user";          // guarded by mutex_
};

std::shared_ptr<Jank> make_jank(const eval::dialect::Selection& selection, Timings timings = {}, Jank::Hooks hooks = {});
// Registers make_jank as the :jank dialect's launched evaluator. Idempotent; the app calls it at start-up.
void register_jank();

}  // namespace orrery::nrepl
