// The window tools' pieces that need no window: the bounded call into the GTK thread, and the Messages rows.
#include "orrery/mcp/window.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/vector.hpp"

namespace orrery::mcp::window {
namespace {

using namespace std::chrono_literals;

// A stand-in for the GTK thread's queue: steps wait until the test runs them.
struct Queue {
  // Guards steps, because gui_call pushes from the calling thread while, in the first test, the
  // loop thread drains the queue.
  std::mutex mutex;
  std::deque<std::function<void()>> steps;
  // Returns the Gui callable that gui_call is handed. It only queues the step, so nothing runs
  // until run_all is called, which lets a test make the GTK side stall at will.
  Gui gui() {
    return [this](std::function<void()> f) {
      std::lock_guard lock(mutex);
      steps.push_back(std::move(f));
    };
  }
  void run_all() {
    // Swaps the whole queue out under the lock and runs the steps after releasing it. A step may
    // therefore queue another step without deadlocking, and that new step waits for the next
    // run_all.
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mutex);
      now.swap(steps);
    }
    for (auto& f : now) f();
  }
};

TEST(GuiCall, AnswersTheStepsValueOrItsThrowAndGivesUpAtTheDeadline) {
  Queue q;
  std::atomic<bool> stop{false};
  // Plays the GTK thread, draining the queue about once a millisecond until stop is set.
  std::thread gtk([&] {
    while (!stop) {
      q.run_all();
      std::this_thread::sleep_for(1ms);
    }
  });
  // The value the step returns comes back through gui_call to the calling thread.
  EXPECT_EQ(gui_call<int>(q.gui(), 2s, [] { return 42; }), 42);
  try {
    // An exception thrown inside the step is rethrown on the caller with its message unchanged.
    gui_call<int>(q.gui(), 2s, []() -> int { throw std::runtime_error("No tab with id 9"); });
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No tab with id 9");
  }
  // Stopping and joining here means nothing drains the queue for the rest of the test.
  stop = true;
  gtk.join();

  // Nobody runs the queue: the call gives up, and the step it left behind does nothing when it runs at last.
  int ran = 0;
  try {
    // The 50 ms deadline passes with no runner, so gui_call throws its own timeout sentence rather
    // than blocking.
    gui_call<int>(q.gui(), 50ms, [&] { return ++ran; });
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The window did not respond.");
  }
  q.run_all();
  // ran is the step's only effect, so 0 shows the late run never reached the lambda.
  EXPECT_EQ(ran, 0);
}

TEST(Messages, DescribeCallSaysWhoDidWhatAndWhyItFailed) {
  // Builds a one-entry map from a key and a value, both as strings, to play a tool's arguments.
  auto a = [](std::string_view k, std::string_view v) {
    return kelp::make_map({kelp::make_string(k), kelp::make_string(v)});
  };
  // One successful result and one failed result whose text has two lines; the third field is left
  // empty in both.
  ToolResult ok{"=> 3", false, {}};
  ToolResult failed{"No active tab.\nmore", true, {}};
  // Plays an exception message, passed in place of a result.
  std::string thrown = "Missing required argument: code";
  // Each case gives either a result or a thrown message, never both, together with the sentence
  // expected in what.
  struct Case {
    std::string tool;
    Json args;
    const ToolResult* result;
    const std::string* thrown;
    std::string what;
  } cases[] = {
      {"orrery_eval", a("code", "(+ 1 2)\n(more)"), &ok, nullptr, "Claude evaluated (+ 1 2)"},
      {"orrery_read_tab", kelp::make_map({}), &failed, nullptr, "Claude read the active tab, which failed: No active tab."},
      {"orrery_eval", kelp::make_map({}), nullptr, &thrown,
       "Claude evaluated , which failed: Missing required argument: code"},
      {"orrery_plugin_status", a("id", "x"), &ok, nullptr, "Claude called orrery_plugin_status"},
  };
  // Eval quotes only the code's first line, and read_tab with no arguments reads the active tab. A
  // failure appends the first line of the failed text or the thrown message, and an unlisted tool
  // falls back to naming the tool.
  for (const Case& c : cases) {
    EXPECT_EQ(describe_call("Claude", c.tool, c.args, c.result, c.thrown).what, c.what) << c.tool;
  }
  // detail carries the result's text unchanged.
  EXPECT_EQ(describe_call("Claude", "orrery_eval", a("code", "(+ 1 2)"), &ok, nullptr).detail, "=> 3");
  // The reason is the answer's own first line, not the warnings before it.
  ToolResult warned{"Warning: a.clj holds 1 form edited since it last ran.\nError: Divide by zero", true,
                    kelp::make_map({kelp::make_string("warnings"),
                                    kelp::make_vector({kelp::make_string("Warning: a.clj holds ...")})})};
  EXPECT_EQ(describe_call("Claude", "orrery_eval", a("code", "(/ 1 0)"), &warned, nullptr).what,
            "Claude evaluated (/ 1 0), which failed: Error: Divide by zero");
}

TEST(Messages, TheDetailIsCappedByLinesAndByCharacters) {
  std::string lines;
  // Builds 25 lines, five more than the line cap keeps.
  for (int i = 1; i <= 25; ++i) lines += "line " + std::to_string(i) + "\n";
  std::string capped = cap_detail(lines);
  EXPECT_TRUE(capped.starts_with("line 1\n"));
  // The first 20 lines are kept, then a marker line counts the dropped ones: 25 − 20 = 5.
  EXPECT_NE(capped.find("line 20\n\u2026 5 more lines"), std::string::npos) << capped;
  EXPECT_EQ(capped.find("line 21"), std::string::npos);
  // Text under both caps, even without a final newline, comes back unchanged.
  EXPECT_EQ(cap_detail("one\ntwo"), "one\ntwo");
  std::string wide(3000, 'x');
  // A single 3000-character line is cut to its first 2000 characters, followed by a marker naming
  // the limit; the line cap plays no part because there is only one line.
  EXPECT_EQ(cap_detail(wide), std::string(2000, 'x') + "\n\u2026 cut at 2,000 characters");
}

}  // namespace
}  // namespace orrery::mcp::window
