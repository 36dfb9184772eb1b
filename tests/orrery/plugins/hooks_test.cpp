/*
 * Tests plugin hooks: error_location finds the line and column an error names, Chains passes
 * events through hooks off the calling thread and reports through a line callback, and BeforeRun
 * asks hooks before a Run within a time budget. A Chains failure or a full queue costs one hook or
 * one event, not the chain. BeforeRun can stop the Run only with an abort sentence; a failure, the
 * budget running out, or hooks still busy from an earlier Run lets the Run go ahead.
 */
#include "orrery/plugins/hooks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "orrery/plugins/api.hpp"

namespace orrery::plugins::hooks {
namespace {

kelp::Value eval(std::string_view code) {
  api::install();
  return kelp::eval_string(code);
}

TEST(PluginHooks, AnErrorsLineComesFromItsLocationOrItsInnermostFrame) {
  using Loc = std::optional<std::pair<int64_t, int64_t>>;
  const struct {
    const char* text;
    Loc at;
  } cases[] = {
      {"Error [RuntimeException]: Unable to resolve symbol: x\nLocation: line 3, col 7", Loc({3, 7})},
      {"Error [RuntimeException]: boom\nLocation: line 12", Loc({12, 0})},
      {"Error [RuntimeException]: boom\nLocation: /p/a b.clj:4:2\n  at user/f (/p/a b.clj:4)", Loc({4, 2})},
      {"Error [ArithmeticException]: Divide by zero\n  at user/f (REPL:9)\n  at (REPL:2)", Loc({9, 0})},
      {"Error [ExceptionInfo]: no place", std::nullopt},
  };
  // A Location line without a column gives column 0; with no Location the innermost, first-listed
  // frame gives the line (9, not 2); with neither, nullopt.
  for (const auto& c : cases) EXPECT_EQ(error_location(c.text), c.at) << c.text;
}

TEST(PluginHooks, AChainPassesEachHooksEventOnAndAThrowLosesOnlyThatHook) {
  eval("(def seen (atom []))");
  std::mutex m;
  std::vector<std::string> lines;
  Chains chains([&](const std::string& l) {
    std::lock_guard lock(m);
    lines.push_back(l);
  });
  // a adds :a, b throws, c returns a non-map and d records what reaches it; d sees {:path "x" :a
  // 1}, so a dropped result passes the previous event on.
  std::vector<Hook> hooks = {
      {"a", eval("(fn [ctx e] (assoc e :a 1))"), kelp::Value()},
      {"b", eval("(fn [ctx e] (throw (ex-info \"b broke\" {})))"), kelp::Value()},
      {"c", eval("(fn [ctx e] :not-a-map)"), kelp::Value()},
      {"d", eval("(fn [ctx e] (swap! seen conj e) e)"), kelp::Value()},
  };
  // fire returns at once, so the test polls the atom for up to 2 s, 200 tries of 10 ms.
  chains.fire("after-save", hooks, eval("{:path \"x\"}"));
  for (int i = 0; i < 200 && kelp::pr_str(eval("(count @seen)")) != "1"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(kelp::pr_str(eval("@seen")), "[{:path \"x\", :a 1}]");
  std::lock_guard lock(m);
  // Only b's throw is reported; c's non-map result gives no line.
  EXPECT_EQ(lines, std::vector<std::string>{"plugin b's :after-save hook failed: b broke"});
}

TEST(PluginHooks, EventsPastTheQueueBoundAreSkippedAndSaidSo) {
  eval("(def gate (promise))");
  std::mutex m;
  std::vector<std::string> lines;
  Chains chains([&](const std::string& l) {
    std::lock_guard lock(m);
    lines.push_back(l);
  });
  // The hook blocks on gate, so every fire after the first waits in the queue.
  std::vector<Hook> hooks = {{"slow", eval("(fn [ctx e] @gate e)"), kelp::Value()}};
  // Three events past QUEUE_BOUND must be skipped, and the first skip line gives how many earlier
  // events are waiting.
  for (size_t i = 0; i < QUEUE_BOUND + 3; ++i) chains.fire("after-run", hooks, eval("{}"));
  // Delivering gate lets the blocked hook and the queued events finish.
  eval("(deliver gate true)");
  std::lock_guard lock(m);
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines.front(), "the :after-run hooks are still busy with 16 earlier events, so this one was skipped");
}

TEST(PluginHooks, BeforeRunStopsOnAnAbortSentenceAndGoesAheadOnAnythingElse) {
  BeforeRun before;
  // A budget no quick hook misses on a busy machine; the slow one sleeps well past it.
  auto ask = [&](std::vector<Hook> hooks) { return before.ask(std::move(hooks), eval("{:kind :run}"), 1000); };
  // a's blank abort isn't a sentence, so it is reported and skipped; b's stops the Run, and c is
  // never called, as its throw gives no line.
  Verdict stop = ask({{"a", eval("(fn [c e] {:abort \"   \"})"), refused_ctx()},
                      {"b", eval("(fn [c e] {:abort \"not now\"})"), refused_ctx()},
                      {"c", eval("(fn [c e] (throw (ex-info \"never asked\" {})))"), refused_ctx()}});
  EXPECT_FALSE(stop.go);
  EXPECT_EQ(stop.lines, (std::vector<std::string>{"plugin a: :before-run's :abort must be a sentence, so the Run went ahead",
                                                  "plugin b stopped the Run: not now"}));
  // print! is an effect, and refused_ctx refuses it; the hook fails and the Run goes ahead.
  Verdict effects = ask({{"e", eval("(fn [c e] (orrery.plugin/print! c \"hi\"))"), refused_ctx()}});
  EXPECT_TRUE(effects.go);
  EXPECT_EQ(effects.lines, std::vector<std::string>{"plugin e's :before-run hook failed: :before-run hooks can't use "
                                                    "effects, since the Run waits for them"});
  // The hook sleeps 3 s, three times the budget, and the line names the hook that was running.
  Verdict slow = ask({{"slow", eval("(fn [c e] (Thread/sleep 3000) e)"), refused_ctx()}});
  EXPECT_TRUE(slow.go);
  EXPECT_EQ(slow.lines, std::vector<std::string>{"the :before-run hooks took longer than 1000 ms (plugin slow's was "
                                                 "running), so the Run went ahead without them"});
  // slow's hook is still sleeping from the ask before, so this ask skips its hooks entirely.
  Verdict again = ask({{"quick", eval("(fn [c e] e)"), refused_ctx()}});
  EXPECT_EQ(again.lines, std::vector<std::string>{"the :before-run hooks are still running from an earlier Run, so "
                                                  "this Run went ahead without them"});
}

}  // namespace
}  // namespace orrery::plugins::hooks
