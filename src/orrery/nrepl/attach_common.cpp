/*
 * Shared helpers for the nREPL evaluators: window callbacks run so that anything they throw is
 * swallowed, an evaluation's end is reported as idle and then its result, and a thrown exception
 * becomes an error result. Workers are detached threads, and names are accepted as symbols only
 * when they read back and print unchanged.
 */
#include "orrery/nrepl/attach_common.hpp"

#include <thread>

#include "kelp/print/printer.hpp"
#include "kelp/read/edn.hpp"

namespace orrery::nrepl {

// The catch-all also takes exceptions that don't derive from std::exception, so no callback can
// end the calling worker.
void call_safely(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
  }
}

void say(const eval::evaluator::EvalOptions& opts, std::string_view text) {
  if (opts.on_output) call_safely([&] { opts.on_output(eval::OutputKind::Out, text); });
}

void report_end(const eval::evaluator::EvalOptions& opts, const eval::Result& result) {
  if (opts.on_status_change) call_safely([&] { opts.on_status_change(eval::RunStatus::Idle); });
  if (opts.on_complete) call_safely([&] { opts.on_complete(result); });
}

eval::Result thrown_result(const std::exception& e) {
  eval::Result r;
  r.status = eval::Status::Error;
  r.error_text = std::string("Error: ") + e.what();
  return r;
}

// A thread that can't be created makes std::thread throw; the thread is detached, so nothing ever
// joins it.
std::optional<std::string> start_worker(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
    return std::string(eval::NO_WORKER_WARNING);
  }
  return std::nullopt;
}

// For example, "foo" reads and prints as "foo" and is returned, while " foo" prints as "foo",
// differs from name, and answers nothing.
std::optional<std::string> plain_symbol(std::string_view name) {
  auto read = kelp::read_edn(name);
  if (!read || !read.value().is(kelp::Kind::Symbol)) return std::nullopt;
  std::string printed = kelp::pr_str(read.value());
  if (printed != name) return std::nullopt;  // no metadata, no trailing forms, no odd spelling
  return printed;
}

ConnectPolicy port_file_policy(const eval::dialect::Selection& selection, ConnectMessages messages) {
  ConnectPolicy p;
  p.messages = std::move(messages);
  p.project_dir = selection.project_dir;
  p.port_file = default_port_file(selection);
  // The host is ignored, so a server is named by its port number alone.
  p.where = [](const std::string&, int port) { return std::to_string(port); };
  return p;
}

}  // namespace orrery::nrepl
