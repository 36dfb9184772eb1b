// The window's runtime as state: the evaluator that runs this window's code and the selection it was made from.
#pragma once

#include <memory>

#include "orrery/eval/dialect.hpp"
#include "orrery/eval/evaluator.hpp"

namespace orrery::gtk {

struct RuntimeState {
  eval::evaluator::EvaluatorPtr ev;
  eval::dialect::Selection sel;
  eval::dialect::ResetState reset_state;
  bool updating_reset = false;  // the Reset on Run tick is being set by the window, not the person
  // Asks the runtime for completions and docs off the GTK thread, for every editor and the console.
  std::shared_ptr<eval::evaluator::HelpWorker> help_worker = std::make_shared<eval::evaluator::HelpWorker>();
};

}  // namespace orrery::gtk
