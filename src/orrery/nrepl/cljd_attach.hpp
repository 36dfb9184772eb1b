// The ClojureDart attach evaluator: Orrery connects to the nREPL server of the app the person started (its port in
// NREPL.lock) and never starts, stops or signals the app. A fresh session is woken with a probe before any of the
// person's code; a Run is a load-file that reports how many forms landed, or the form it stopped at; Stop detaches
// and never sends interrupt or close, since either would wedge the app's watcher.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orrery/eval/dialect.hpp"
#include "orrery/eval/evaluator.hpp"
#include "orrery/nrepl/connection.hpp"

namespace orrery::nrepl {

class CljdAttach final : public eval::evaluator::Evaluator,
                         public eval::evaluator::ServerHelp,
                         public Attached,
                         public std::enable_shared_from_this<CljdAttach> {
 public:
  CljdAttach(eval::dialect::Selection selection, Timings timings);
  ~CljdAttach() override;

  std::optional<std::string> start() override { return std::nullopt; }  // connects on the first evaluation
  void stop() override;
  std::optional<std::string> eval(std::string code, eval::evaluator::EvalOptions opts) override;
  void interrupt() override;
  bool is_evaluating() override;
  bool is_waiting_for_input() override { return false; }
  void send_input(std::string_view) override {}  // the app's REPL has no stdin
  void send_eof() override {}
  eval::SharedHistory& history() override { return history_; }
  std::string prompt_ns() override;
  void set_mode(eval::evaluator::Mode) override {}  // hot reload can't unload a namespace: nothing resets
  kelp::Value complete(const eval::evaluator::CompleteRequest& req) override;
  kelp::Value lookup(std::string_view sym, int64_t pos) override;
  std::vector<std::string> limitations() override;

  kelp::Value offline_candidates(const eval::evaluator::CompleteRequest& req) override;
  bool is_connected() override;
  void on_connection(std::function<void(bool)> f) override;

 private:
  struct Running;
  using RunningPtr = std::shared_ptr<Running>;
  void work(const RunningPtr& r, const std::string& code);
  std::optional<eval::Result> wake(const RunningPtr& r);
  eval::Result evaluate(const RunningPtr& r, const std::string& code);
  void finish(const RunningPtr& r, const eval::Result& result);
  bool stop_requested(const RunningPtr& r);
  ConnectPolicy policy() const;

  eval::dialect::Selection selection_;
  std::unique_ptr<Link> link_;
  eval::SharedHistory history_;
  mutable std::mutex mutex_;
  RunningPtr running_;                       // guarded by mutex_
  // True from each new connection (and so each new session) until a probe wakes it.
  std::shared_ptr<std::atomic<bool>> fresh_ = std::make_shared<std::atomic<bool>>(true);
  std::string session_ns_;                   // guarded by mutex_: where the session is, as its replies say
  std::string prompt_ns_;                    // guarded by mutex_
};

std::shared_ptr<CljdAttach> make_cljd_attach(const eval::dialect::Selection& selection, Timings timings = {});

}  // namespace orrery::nrepl
