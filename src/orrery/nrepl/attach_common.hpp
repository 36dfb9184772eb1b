// What the evaluators of runtimes Orrery reaches over nREPL (jank, ClojureDart, shadow-cljs) do alike: callbacks
// that must never throw into the worker, the end of an evaluation as the window expects it, the worker that runs
// one, and a connect policy over the profile's port file.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orrery/eval/dialect.hpp"
#include "orrery/eval/evaluator.hpp"
#include "orrery/nrepl/connection.hpp"

namespace orrery::nrepl {

// Runs f, swallowing whatever it throws: a window's callback must never end the worker that calls it.
void call_safely(const std::function<void()>& f);
// Writes text to the evaluation's output.
void say(const eval::evaluator::EvalOptions& opts, std::string_view text);
// The end of an evaluation: idle first, then the result.
void report_end(const eval::evaluator::EvalOptions& opts, const eval::Result& result);
// An evaluation that threw: an error result with the message after "Error: ".
eval::Result thrown_result(const std::exception& e);
// Runs body on a thread of its own; the no-worker warning when none could be started.
std::optional<std::string> start_worker(std::function<void()> body);
// A name that can be pasted into code as a quoted symbol: one plain symbol that prints back as itself, nothing else.
// The printed symbol, or nothing for anything that isn't one.
std::optional<std::string> plain_symbol(std::string_view name);
// The start every evaluator's eval shares: claims running for r (the busy warning while another evaluation holds
// it), records code in the history unless it is a Run or quiet, and runs work on a worker of its own; the no-worker
// warning, with the claim let go, when none starts.
template <class Running>
std::optional<std::string> begin_evaluation(std::mutex& mutex, std::shared_ptr<Running>& running,
                                            const std::shared_ptr<Running>& r, eval::SharedHistory& history,
                                            const std::string& code, std::function<void()> work) {
  {
    std::lock_guard lock(mutex);
    if (running) return std::string(eval::BUSY_WARNING);
    running = r;
  }
  if (!r->opts.run && !r->opts.quiet)
    history.update([&](eval::History h) { return eval::history_add(std::move(h), code); });
  if (auto warning = start_worker(std::move(work))) {
    std::lock_guard lock(mutex);
    running.reset();
    return warning;
  }
  return std::nullopt;
}
// The policy of a server found through the profile's port file in the project, named by its port.
ConnectPolicy port_file_policy(const eval::dialect::Selection& selection, ConnectMessages messages);

}  // namespace orrery::nrepl
