// The Processes panel in the window: the runtime starts recording the fibers a program spawns when the panel first
// shows; while it shows, the list is asked for again every second.
#include "orrery/gtk/window/shell.hpp"

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "orrery/gtk/callbacks.hpp"
#include "orrery/gtk/parts/processes.hpp"

namespace orrery::gtk {

namespace {

// The list is asked for again this often while the panel shows.
constexpr guint PROCESSES_POLL_MS = 1000;


}  // namespace

void WindowImpl::show_processes() {
  auto* fibers = eval::evaluator::capability<eval::evaluator::Fibers>(rt_.ev);
  // Without the runtime's Fibers capability the panel never opens; a system line on the console
  // says why.
  if (!fibers) {
    say(eval::console::Kind::System, "; Processes need Kelp: this runtime can't list its fibers.");
    return;
  }
  show_panel("processes");
}

void WindowImpl::refresh_processes() {
  auto* fibers = eval::evaluator::capability<eval::evaluator::Fibers>(rt_.ev);
  // Nothing is asked before the Processes panel exists or when the runtime has no Fibers
  // capability.
  if (!fibers || !panels_.processes) return;
  auto weak = weak_from_this();
  // Watching is once per process; asking again is harmless.
  fibers->fibers_op("watch", kelp::make_map({}), [](const kelp::Value&) {});
  // The list's answer is handed to on_gui. It is dropped if the window is gone or closed by then.
  fibers->fibers_op("list", kelp::make_map({}), [weak](const kelp::Value& list) {
    on_gui([weak, list] {
      auto self = weak.lock();
      if (self && !self->closed_) self->panels_.processes->show(list);
    });
  });
  // At most one timer is pending. Each tick clears its id and calls refresh_processes again only
  // while the panel still shows, which arms the next tick. Polling therefore stops once another
  // panel is shown.
  if (panels_.processes_timer == 0 && panels_.shown == "processes") {
    panels_.processes_timer = timeout_add(PROCESSES_POLL_MS, [weak] {
      auto self = weak.lock();
      if (!self || self->closed_) return false;
      self->panels_.processes_timer = 0;
      if (self->panels_.shown == "processes") self->refresh_processes();
      return false;
    });
  }
}

void WindowImpl::fiber_op(const std::string& op, int64_t id) {
  auto* fibers = eval::evaluator::capability<eval::evaluator::Fibers>(rt_.ev);
  if (!fibers) return;
  // An id of 0 sends an empty map, for an op that acts on no single fiber, such as forget.
  const kelp::Value args = id ? kelp::make_map({kelp::keyword("id"), kelp::Value::integer(id)}) : kelp::make_map({});
  fibers->fibers_op(op, args, [weak = weak_from_this(), op, id](const kelp::Value& answer) {
    on_gui([weak, op, id, answer] {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      // An error in the answer wins. Otherwise the message follows the op: op "interrupt" with id
      // 7 says "Interrupted fiber #7.", and any op that isn't forget or interrupt reads as a kill.
      // The list is asked for again afterwards.
      const std::string error = text_of(answer, "error");
      self->panels_.processes->say(!error.empty()        ? error
                                   : op == "forget"      ? "Forgot the finished fibers."
                                   : op == "interrupt"   ? "Interrupted fiber #" + std::to_string(id) + "."
                                                         : "Killed fiber #" + std::to_string(id) + ".");
      self->refresh_processes();
    });
  });
}

std::vector<std::string> WindowImpl::processes_lines() { return panels_.processes->lines(); }

}  // namespace orrery::gtk
