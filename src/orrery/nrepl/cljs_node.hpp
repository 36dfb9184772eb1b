// ClojureScript on node: a window on a .cljs file outside a shadow-cljs project owns a ClojureScript child, started
// on the first evaluation and spoken to over its line-EDN prepl. The prepl has no request ids, so each evaluation
// sends its code and then a sentinel form, and reads replies until the sentinel's ret. Stop kills the child (there
// is no interrupt): the next evaluation starts a fresh one.
#pragma once

#include <sys/types.h>

#include <condition_variable>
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
#include "orrery/nrepl/cljs_child.hpp"
#include "orrery/nrepl/connection.hpp"
#include "orrery/nrepl/prepl.hpp"

namespace orrery::nrepl {

class CljsNode final : public eval::evaluator::Evaluator,
                       public eval::evaluator::ServerHelp,
                       public eval::evaluator::FullDoc,
                       public Attached,
                       public std::enable_shared_from_this<CljsNode> {
 public:
  struct Hooks {
    std::function<std::optional<std::string>()> find_clojure;
    std::function<std::string()> ensure_launcher;  // the launcher file's path; throws when it can't be written
    std::function<std::variant<cljs_child::Child, cljs_child::Failed, cljs_child::HttpPortTaken, cljs_child::Cancelled>(
        const cljs_child::StartOptions&)>
        launch;
    std::chrono::milliseconds start_timeout = cljs_child::DEFAULT_TIMEOUT;
    std::chrono::milliseconds setup_timeout{30000};
    std::chrono::milliseconds help_timeout{3000};
    std::chrono::milliseconds full_doc_timeout{5000};
    std::chrono::milliseconds page_timeout{60000};
    // The browser target: opens the page (true once the opener started and didn't fail within about a second),
    // and picks a free loopback port for it.
    std::function<bool(const std::string& url)> open_url;
    std::function<int()> pick_port;
  };
  CljsNode(eval::dialect::Selection selection, Hooks hooks);
  ~CljsNode() override;

  std::optional<std::string> start() override { return std::nullopt; }  // starts on the first evaluation
  void stop() override;
  std::optional<std::string> eval(std::string code, eval::evaluator::EvalOptions opts) override;
  void interrupt() override;
  bool is_evaluating() override;
  bool is_waiting_for_input() override;
  void send_input(std::string_view text) override;
  void send_eof() override;
  eval::SharedHistory& history() override { return history_; }
  std::string prompt_ns() override;
  void set_mode(eval::evaluator::Mode mode) override;
  kelp::Value complete(const eval::evaluator::CompleteRequest& req) override;
  kelp::Value lookup(std::string_view sym, int64_t pos) override;
  void full_doc(std::string_view sym, std::string_view text, std::function<void(const kelp::Value&)> on_result) override;
  std::vector<std::string> limitations() override;
  bool is_settled() override;
  std::optional<std::chrono::milliseconds> settle_deadline() override { return std::chrono::milliseconds(5000); }

  kelp::Value offline_candidates(const eval::evaluator::CompleteRequest& req) override;
  bool is_connected() override;
  void on_connection(std::function<void(bool)> f) override;
  std::optional<pid_t> child_pid();

  struct State;  // shared with the prepl's reader

 private:
  struct Running;
  using RunningPtr = std::shared_ptr<Running>;
  void work(const RunningPtr& r, const std::string& code);
  std::optional<eval::Result> ensure_child(const RunningPtr& r);
  void setup_read_line(const RunningPtr& r, const cljs_child::Child& child);
  bool browser() const;
  std::string page_url_locked() const;  // with the state's lock held
  void announce_page(const RunningPtr& r);
  // Sends code and the sentinel; the replies before the sentinel's ret, or the end that came instead: the
  // connection closed, `stop` turned true (checked under the state's lock), or the time ran out. A sentinel whose
  // ret did not come is left to drain, so its late replies are never taken for the next exchange's.
  enum class End { done, closed, stopped, timeout };
  End exchange(const std::string& code, std::vector<kelp::Value>& replies, std::chrono::milliseconds limit,
               const std::function<bool()>& stop);
  // Docs for sym: the doc text, or the sentence saying why there is none.
  struct Docs {
    std::optional<std::string> text;
    std::string sentence;
  };
  Docs docs(std::string_view sym, std::chrono::milliseconds limit);
  // Claims the child for a help exchange: false while it evaluates, helps or isn't live.
  bool claim_help();
  void release_help();
  void fetch_analyzer_syms();
  void finish(const RunningPtr& r, const eval::Result& result);
  void drop_child();

  eval::dialect::Selection selection_;
  Hooks hooks_;
  eval::SharedHistory history_;
  std::shared_ptr<State> state_;
};

std::shared_ptr<CljsNode> make_cljs_node(const eval::dialect::Selection& selection, CljsNode::Hooks hooks = {});
// Makes CljsNode the launched evaluator of .cljs files outside a shadow-cljs project.
void register_cljs_node();

}  // namespace orrery::nrepl
