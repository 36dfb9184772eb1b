// Pauses: an evaluation stopped where it threw (break on error) or at a breakpoint, its stack still standing, until
// someone continues, steps or stops it. Everything but the paused thread itself only puts messages on the break's
// queue or flips the pause's continued flag, so exactly one Continue or Step wins, and the paused thread does all the
// work that touches the program (frame evaluations run on it, with its locals and its bindings).
//
// Breakpoints reach a pause through the process-wide hook that the inserted breakpoint code calls
// (orrery.debugger/breakpoint-hook): a dispatcher over every armed session's hook, so two windows in one process each
// arm and disarm only their own. Step points do nothing at all while no thread steps (orrery.debugger/stepping-any).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/data/value.hpp"

namespace kelp::rt::debugger {

struct PauseCallbacks {
  std::function<void(const Value& data)> on_pause;  // on the paused thread, the frames-data map
  std::function<void(bool continued)> on_resume;    // on the paused thread; false when a Stop ended the pause
  std::function<std::string(const std::string&)> resolve_file;  // optional
};

enum class StepMode { Step, Over, Out };

// Whether a breakpoint pauses here: a user breakpoint always; a step point only while this thread steps, by the mode
// against the depth here (Over: this function or a caller; Out: only a caller; Step: anywhere).
bool pause_here(bool step_point, std::optional<StepMode> stepping_mode, int64_t depth, int64_t stepping_depth);

// The line of a breakpoint's throwable, or nothing for any other.
std::optional<int64_t> breakpoint_line(const Value& throwable);

class Break : public std::enable_shared_from_this<Break> {
 public:
  using Reply = std::function<void(const Value&)>;
  ~Break();

  // Runs thunk under the runtime's break handler: an error no catch inside takes pauses this thread where it was
  // thrown, before anything unwinds, and the callbacks hear the pause and its end. An error while a Stop is under
  // way, or while another pause holds, goes on unpaused. When a Stop ended the pause, the thunk ends interrupted.
  void run_breakable(const std::function<void()>& thunk, const PauseCallbacks& callbacks);

  // Evaluates code in frame frame_i of the published pause, on the paused thread; reply gets eval_in_frame's map, or
  // {:error NOT_PAUSED} at once when nothing is paused (also for a request still queued when the pause ends).
  void eval(int64_t frame_i, std::string code, Reply reply);
  // Lets the published pause run on; false when there is none or it was continued already.
  bool continue_pause();
  // Lets a breakpoint's published pause run on with this session stepping its thread; false for none, for an
  // error's pause, or when it was continued already.
  bool step(StepMode mode);
  // Ends any pause, claimed or published, as stopped. A pause also ends when its thread's interrupt token fires.
  void stop();
  // On an evaluation's own thread as it ends: a published pause of this thread, or of a thread that has ended, lost
  // its own cleanup; clear it and tell on_resume. A pause another live thread holds is left alone, or continued with
  // wake_other_thread.
  void end_stale_pause(const PauseCallbacks& callbacks, bool wake_other_thread = false);

  // The published pause's frames-data map, if any.
  std::optional<Value> pause_data();
  // A local's live value in frame frame_i of the pause whose error id is error_id: :orrery.debugger/missing when the
  // frame has no such local, :orrery.debugger/not-paused when no such pause is published.
  Value paused_local(std::string_view error_id, int64_t frame_i, std::string_view name);

  // Stepping lasts from a Step to the next pause; also ended by Continue, Stop, an evaluation's end, a session's
  // close. Only this session's thread leaves stepping-any.
  void stop_stepping();
  bool is_stepping();

  // The hook function this session arms: for a breakpoint's throwable on a thread can_pause allows (asked when the
  // pause is claimed and again once it is published), pauses with the callbacks callbacks() gives, and answers true.
  Value breakpoint_handler(std::function<PauseCallbacks()> callbacks, std::function<bool()> can_pause);

 private:
  struct Pause;
  struct Message {
    enum class Kind { Eval, Continue, Stop } kind;
    int64_t frame_i = 0;
    std::string code;
    Reply reply;
  };
  std::shared_ptr<Pause> claim();
  void publish(const std::shared_ptr<Pause>& pause);
  // Serves the pause on this thread until Continue, Step or Stop; true when it was continued.
  bool serve(const std::shared_ptr<Pause>& pause, const PauseCallbacks& callbacks);
  void on_error(const Value& throwable, const Value& frames, const PauseCallbacks& callbacks);
  Value on_breakpoint(const Value& throwable, const Value& frames, const std::function<PauseCallbacks()>& callbacks,
                      const std::function<bool()>& can_pause);
  std::vector<Reply> drain_locked(bool evals_only);

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Message> queue_;
  std::shared_ptr<Pause> paused_;
  struct Stepping {
    uint64_t thread;
    StepMode mode;
    int64_t depth;
  };
  std::optional<Stepping> stepping_;
};

// Installs hook as one of the functions the process-wide breakpoint hook calls, turning debug mode on first when it
// is off (a breakpoint's frame needs its locals). {:on? true :debug-turned-on? b}, or {:error s} with nothing armed.
Value arm_breakpoints(const Value& hook);
// Removes hook (only this one). {:on? false}.
Value disarm_breakpoints(const Value& hook);
// Whether any session has armed its hook.
bool breakpoints_armed();
// The threads stepping now, in any session.
bool stepping_any();

// What each symbol text names in the namespace ns_name (in user when that is not loaded; :ns-found? false then):
// {:heads {"sym" {:var "ns/name" :macro true} | {:var "ns/name"} | nil} :ns-found? b}.
Value macro_heads(std::string_view ns_name, const std::vector<std::string>& syms);

// Makes the namespace orrery.debugger with breakpoint-hook and stepping-any, what inserted breakpoint code derefs.
void install_ns();

}  // namespace kelp::rt::debugger
