// The node code compiled while counting lines puts around a form that starts a line: it bumps the line's counter,
// then runs the form. Code compiled with counting off has none, so it costs nothing there.
#pragma once

#include <utility>

#include "kelp/exec/node.hpp"
#include "kelp/rt/instrument.hpp"

namespace kelp::exec {

class LineCountNode final : public Node {
 public:
  LineCountNode(NodePtr body, rt::LineCounter* counter) : body_(std::move(body)), counter_(counter) {
    line = body_->line;
    column = body_->column;
  }
  Value eval(Frame& f) const override {
    counter_->fetch_add(1, std::memory_order_relaxed);
    return body_->eval(f);
  }

 private:
  NodePtr body_;
  rt::LineCounter* counter_;
};

}  // namespace kelp::exec
