// Plugin hooks around Run, save and errors. A hook is a function of (ctx, event) answering the next event.
//
// :after-save, :after-run and :on-error: the hooks at a point run in plugin-id order on that point's one worker, each
// getting the event the last answered (a non-map answer leaves it as it was), so none can change what they watch.
// An event that comes while its point's chain still runs waits its turn, up to QUEUE_BOUND waiting; past that it is
// skipped and said so.
//
// :before-run: asked before a Run, waited for at most BEFORE_RUN_MS; a hook may stop the Run with {:abort sentence}.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelp/data/value.hpp"

namespace orrery::plugins::hooks {

inline constexpr size_t QUEUE_BOUND = 16;
inline constexpr int64_t BEFORE_RUN_MS = 100;
inline constexpr std::string_view BEFORE_RUN_REFUSAL = ":before-run hooks can't use effects, since the Run waits for them";

struct Hook {
  std::string plugin;
  kelp::Value fn;
  kelp::Value ctx;
};

// A line for the console, from whichever thread the hooks run on.
using Report = std::function<void(const std::string&)>;

class Chains {
 public:
  explicit Chains(Report report);
  ~Chains();  // the workers finish the chain in hand and drop the rest
  Chains(const Chains&) = delete;
  Chains& operator=(const Chains&) = delete;
  // Queues event for the hooks at point ("after-save"); nothing happens without hooks.
  void fire(const std::string& point, std::vector<Hook> hooks, kelp::Value event);

 private:
  struct Point;
  Report report_;
  std::map<std::string, std::shared_ptr<Point>> points_;  // made on the first event of each point
  std::mutex mutex_;
};

struct Verdict {
  bool go = true;
  std::vector<std::string> lines;  // what to say on the console
};

// The :before-run chain, one at a time: asked on the calling thread's behalf and waited for up to budget_ms.
class BeforeRun {
 public:
  BeforeRun();
  Verdict ask(std::vector<Hook> hooks, kelp::Value event, int64_t budget_ms = BEFORE_RUN_MS);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The ctx a :before-run hook gets: no effects, each refused with BEFORE_RUN_REFUSAL.
kelp::Value refused_ctx();

// The line and column of an error text's location line ("Location: line 3, col 7"), when it has one.
std::optional<std::pair<int64_t, int64_t>> error_location(std::string_view error_text);

}  // namespace orrery::plugins::hooks
