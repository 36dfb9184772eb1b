// The shadow-cljs attach evaluator: a ClojureScript file in a project with shadow-cljs.edn runs in the person's own
// shadow-cljs build, through the nREPL server they started (its port in .shadow-cljs/nrepl.port). A fresh session
// is a Clojure one: the first evaluation selects the build, and so does the first after the session quit
// ClojureScript. Stop detaches, never interrupts: the watch and the app are left alone.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orrery/eval/dialect.hpp"
#include "orrery/eval/evaluator.hpp"
#include "orrery/nrepl/connection.hpp"

namespace orrery::nrepl {

class Shadow final : public eval::evaluator::Evaluator,
                     public eval::evaluator::ServerHelp,
                     public eval::evaluator::StartNote,
                     public eval::evaluator::FullDoc,
                     public Attached,
                     public std::enable_shared_from_this<Shadow> {
 public:
  Shadow(eval::dialect::Selection selection, Timings timings);
  ~Shadow() override;

  std::optional<std::string> start() override { return std::nullopt; }  // connects on the first Run
  void stop() override;
  std::optional<std::string> eval(std::string code, eval::evaluator::EvalOptions opts) override;
  void interrupt() override;
  bool is_evaluating() override;
  bool is_waiting_for_input() override { return false; }
  void send_input(std::string_view) override {}
  void send_eof() override {}
  eval::SharedHistory& history() override { return history_; }
  std::string prompt_ns() override;
  void set_mode(eval::evaluator::Mode) override {}  // every Run adds to the running build
  kelp::Value complete(const eval::evaluator::CompleteRequest& req) override;
  kelp::Value lookup(std::string_view sym, int64_t pos) override;
  std::vector<std::string> limitations() override;
  std::string start_note() override;
  // The whole documentation of sym from the server's eldoc.
  void full_doc(std::string_view sym, std::string_view text, std::function<void(const kelp::Value&)> on_result) override;

  kelp::Value offline_candidates(const eval::evaluator::CompleteRequest& req) override;
  bool is_connected() override;
  void on_connection(std::function<void(bool)> f) override;

 private:
  struct Running;
  using RunningPtr = std::shared_ptr<Running>;
  void work(const RunningPtr& r, const std::string& code);
  std::optional<eval::Result> prepare(const RunningPtr& r);
  eval::Result evaluate(const RunningPtr& r, const std::string& code);
  void finish(const RunningPtr& r, const eval::Result& result);
  bool stop_requested(const RunningPtr& r);
  ConnectPolicy policy(const std::optional<std::string>& build) const;

  eval::dialect::Selection selection_;
  std::unique_ptr<Link> link_;
  eval::SharedHistory history_;
  mutable std::mutex mutex_;
  RunningPtr running_;                  // guarded by mutex_
  // Whether the live session has the build selected; cleared by every new connection.
  std::shared_ptr<std::atomic<bool>> selected_ = std::make_shared<std::atomic<bool>>(false);
  std::string prompt_ns_ = "cljs.user";  // guarded by mutex_
};

std::shared_ptr<Shadow> make_shadow(const eval::dialect::Selection& selection, Timings timings = {});

}  // namespace orrery::nrepl
