// The ops of Orrery's break, inspect and info middleware, answered natively over the runtime's tools (the break,
// the inspector's view engine, the frames, trace, processes, line counts and kept results).
//
// The inspector's ops run one at a time on one worker with a short queue: rendering realises part of a value,
// which may be slow or endless, and the connection's reader must go on reading Run, completion and Stop meanwhile.
// The session's interrupt stops the render running for it. A frame evaluation, and a world's save or restore, runs
// on a worker of its own; the frame interrupt, trace and keep-result ops answer at once; none of these wait for the
// inspector.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kelp/nrepl/request.hpp"
#include "kelp/nrepl/server.hpp"
#include "kelp/nrepl/session.hpp"

namespace kelp::nrepl {

class OrreryOps {
 public:
  explicit OrreryOps(ServerOptions opts);
  ~OrreryOps();
  OrreryOps(const OrreryOps&) = delete;
  OrreryOps& operator=(const OrreryOps&) = delete;

  // The ops the options turn on.
  static std::vector<std::string> op_names(const ServerOptions& opts);
  // Answers req when op is one of these (session is null for a request that names none).
  bool handle(const std::string& op, const Request& req, const SessionPtr& session);
  // The session's interrupt: the inspector's render for it stops.
  void interrupt(const std::string& session_id);
  // No more renders: the one running stops and the queued ones are answered.
  void stop();

  struct Inspector;

 private:
  void info(const Request& req);
  void break_op(const std::string& op, const Request& req, const SessionPtr& session);
  void frame_eval(const Request& req, const SessionPtr& session);

  ServerOptions opts_;
  std::shared_ptr<Inspector> inspector_;
};

}  // namespace kelp::nrepl
