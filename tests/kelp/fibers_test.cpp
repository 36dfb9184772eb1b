// Fibers as programs and the Processes panel use them: kelp.fibers' states, monitors, interrupt and kill, and the
// panel's record of spawned fibers (orrery.fibers-rt), newest first, keeping the newest finished ones.
#include "kelp/rt/fibers_rt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "kelp/data/map.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/lazy.hpp"
#include "kelp/rt/throwable.hpp"

namespace {

using namespace kelp;
namespace frt = kelp::rt::fibers_rt;

// Counts the entries under :fibers in a list value returned by the panel.
int64_t fiber_count(const Value& list) { return get(list, keyword("fibers"))->obj()->count(); }

class Fibers : public ::testing::Test {
 protected:
  // Boots kelp once for the whole suite. wait-state polls every 5 ms for about 5 s and returns the
  // state it last saw, so a failed comparison shows where the fiber stopped. blocked keeps a fiber
  // :running until its gate is delivered.
  static void SetUpTestSuite() {
    kelp::boot();
    eval_string("(ns fibers-test (:require [kelp.fibers :as f]))"
                "(defn wait-state [fiber want]"
                "  (loop [n 0] (cond (= want (f/state fiber)) want"
                "                    (> n 1000) (f/state fiber)"
                "                    :else (do (Thread/sleep 5) (recur (inc n))))))"
                "(defn blocked [gate] (deref gate))",
                "NO_SOURCE_PATH", "user");
  }
  // Each test starts with an empty panel: fibers of an earlier test end and are forgotten first.
  void SetUp() override {
    // forget is called again on every poll, because a fiber's end may be recorded only after an
    // earlier forget has run.
    list_when([](const Value&) {
      frt::op(keyword("forget"), {});
      return fiber_count(frt::op(keyword("list"), {})) == 0;
    });
  }

  // A thrown exception becomes the string "threw " plus its printed form, so exceptions are
  // compared as text like any other result.
  static std::string run(const std::string& source) {
    try {
      return pr_str(eval_string(source, "NO_SOURCE_PATH", "fibers-test"));
    } catch (...) {
      return "threw " + pr_str(rt::as_throwable(std::current_exception()));
    }
  }
  // args is Clojure source that is evaluated to the op's argument; by default it is nil.
  static std::string op(const char* k, const std::string& args = "nil") {
    return pr_str(frt::op(keyword(k), eval_string(args, "NO_SOURCE_PATH", "fibers-test")));
  }
  // The panel's list, waiting (up to 5 s) until pred holds of it.
  template <class Pred>
  static Value list_when(Pred pred) {
    // If pred never holds within 1000 tries, the last list is returned anyway, so the caller's
    // assertion shows what was seen.
    Value l;
    for (int i = 0; i < 1000; ++i) {
      l = frt::op(keyword("list"), {});
      if (pred(l)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return l;
  }
};

TEST_F(Fibers, StatesMonitorsAndSignals) {
  struct Case {
    const char* name;
    std::string source;
    std::string expected;
  } cases[] = {
      {"a fiber that returns is :done", "(let [x (f/spawn + 1 2)] (wait-state x :done))", ":done"},
      {"a fiber that throws is :dead", "(let [x (f/spawn #(throw (ex-info \"no\" {})))] (wait-state x :dead))",
       ":dead"},
      {"monitor! on a finished fiber calls at once, on the caller's thread, with the fiber",
       "(let [x (f/spawn +) _ (wait-state x :done) seen (atom nil)]"
       "  (f/monitor! x (fn [y] (reset! seen [(identical? x y) (f/state y)])))"
       "  @seen)",
       "[true :done]"},
      {"monitor! on a running fiber calls once it ends",
       "(let [gate (promise) x (f/spawn blocked gate) seen (promise)]"
       "  (f/monitor! x #(deliver seen (f/state %)))"
       "  [(realized? seen) (do (deliver gate 1) (deref seen 5000 :never))])",
       "[false :done]"},
      {"kill! ends a busy fiber :dead, and answers false once it has",
       "(let [x (f/spawn #(loop [] (recur)))]"
       "  [(f/kill! x (ex-info \"stop\" {})) (wait-state x :dead) (f/kill! x (ex-info \"again\" {}))])",
       "[true :dead false]"},
      {"kill! leaves it :dead even when its code catches the interrupt and returns",
       "(let [x (f/spawn #(try (Thread/sleep 10000) (catch Throwable _ :caught)))]"
       "  (Thread/sleep 20) [(f/kill! x (ex-info \"stop\" {})) (wait-state x :dead)])",
       "[true :dead]"},
      {"interrupt! stops a blocking wait; false for a finished fiber",
       "(let [x (f/spawn blocked (promise))]"
       "  [(f/interrupt! x (ex-info \"wake\" {})) (wait-state x :dead) (f/interrupt! x (ex-info \"late\" {}))])",
       "[true :dead false]"},
      {"a fiber runs with its spawner's bindings",
       "(def ^:dynamic *who* :root)"
       "(let [p (promise)] (binding [*who* :spawner] (f/spawn #(deliver p *who*))) (deref p 5000 :never))",
       ":spawner"},
      {"a fiber prints as its state and function",
       "(let [x (f/spawn blocked (promise)) s (pr-str x)] (f/kill! x (ex-info \"\" {})) (wait-state x :dead)"
       "  (boolean (re-find #\"^#object\\[kelp.fibers.Fiber 0x[0-9a-f]+ \\\"running fibers_test\\$blocked\\\"\\]$\" s)))",
       "true"},
      {"spawn takes only a function", "(try (f/spawn 42) (catch Exception e (ex-message e)))",
       "\"class java.lang.Long cannot be cast to class clojure.lang.IFn\""},
  };
  // c.name labels each failing expectation.
  for (const Case& c : cases) EXPECT_EQ(run(c.source), c.expected) << c.name;
}

// spawn is a var: wrapping it wraps every spawn, as the panel's recording does.
TEST_F(Fibers, SpawnCanBeWrapped) {
  // The original spawn is restored in finally, so later tests and suites see the unwrapped var. n
  // counts the one call made through the wrapper.
  EXPECT_EQ(run("(let [orig f/spawn n (atom 0)]"
                "  (alter-var-root #'f/spawn (fn [s] (fn [& a] (swap! n inc) (apply s a))))"
                "  (try (wait-state (f/spawn +) :done) (finally (alter-var-root #'f/spawn (constantly orig))))"
                "  @n)"),
            "1");
}

// Three spawned after watching began, newest first, each with its label and state; then the panel kills the
// running one and refuses the finished ones.
TEST_F(Fibers, ThePanelListsNewestFirstAndSignalsOnlyRunningFibers) {
  // Watching must be on before the spawns, or they are not recorded.
  ASSERT_EQ(op("watch"), "{:watching? true}");
  eval_string("(def gate (promise)) (def a (f/spawn blocked gate)) (def b (f/spawn +)) (def c (f/spawn blocked gate))",
              "NO_SOURCE_PATH", "fibers-test");
  // b is waited for so that its state in the list reads :done.
  eval_string("(wait-state b :done)", "NO_SOURCE_PATH", "fibers-test");
  Value l = frt::op(keyword("list"), {});
  // The list is printed and quoted back into Clojure to read its fields. Newest first means c, b,
  // a.
  std::string fibers = run("(mapv (juxt :label :state) (take 3 (:fibers '" + pr_str(l) + ")))");
  EXPECT_EQ(fibers,
            "[[\"fibers-test/blocked\" :running] [\"clojure.core/+\" :done] [\"fibers-test/blocked\" :running]]");
  // The test takes ids as consecutive: c is the newest, b is one less, and the next spawn, d, is
  // one more.
  const int64_t newest = get(rt::first(*get(l, keyword("fibers"))), keyword("id"))->as_int();
  const std::string c = std::to_string(newest), b = std::to_string(newest - 1);
  EXPECT_EQ(run("(every? #(>= (:age-ms %) 0) (:fibers '" + pr_str(l) + "))"), "true");

  EXPECT_EQ(op("kill", "{:id " + c + "}"), "{:ok true}");
  EXPECT_EQ(run("(wait-state c :dead)"), ":dead");
  // Ops on a finished fiber answer with an error rather than :ok.
  EXPECT_EQ(op("interrupt", "{:id " + b + "}"), "{:error \"Fiber #" + b + " has already finished.\"}");
  EXPECT_EQ(op("kill", "{:id " + c + "}"), "{:error \"Fiber #" + c + " has already finished.\"}");
  EXPECT_EQ(op("interrupt", "{:id 999999}"), "{:error \"No fiber #999999.\"}");
  // A missing :id shows up as an empty id in the message.
  EXPECT_EQ(op("kill", "{}"), "{:error \"No fiber #.\"}");
  EXPECT_EQ(op("rename"), "{:error \"Unknown Processes op :rename\"}");

  // The interrupted fiber meets the panel's own exception, and can tell it apart.
  eval_string("(def seen (promise)) (def waiting (promise))"
              "(def d (f/spawn (fn [] (try (deliver waiting true) (deref gate)"
              "                          (catch Exception e (deliver seen [(ex-message e) (ex-data e)]))))))"
              "(deref waiting 5000 :never)",
              "NO_SOURCE_PATH", "fibers-test");
  const std::string d = std::to_string(newest + 1);
  EXPECT_EQ(op("interrupt", "{:id " + d + "}"), "{:ok true}");
  EXPECT_EQ(run("(deref seen 5000 :never)"),
            "[\"Interrupted from Orrery's Processes panel\" {:fiber " + d + "}]");

  // Opening the gate ends a, so every fiber has finished and forget can empty the list.
  eval_string("(deliver gate :open) (wait-state a :done)", "NO_SOURCE_PATH", "fibers-test");
  // Forgetting drops every finished fiber (asked again until the last one's end is recorded).
  list_when([](const Value&) {
    frt::op(keyword("forget"), {});
    return fiber_count(frt::op(keyword("list"), {})) == 0;
  });
  EXPECT_EQ(op("list"), "{:watching? true, :fibers []}");
}

// Finished fibers beyond the newest 50 are dropped; running ones stay whatever their age.
TEST_F(Fibers, SixtyFinishedKeepTheNewestFifty) {
  ASSERT_EQ(op("watch"), "{:watching? true}");
  eval_string("(def long-gate (promise)) (def runner (f/spawn blocked long-gate))"
              "(def done (doall (for [_ (range 60)] (f/spawn +))))"
              "(doseq [x done] (wait-state x :done))",
              "NO_SOURCE_PATH", "fibers-test");
  // 51 entries means the newest 50 finished fibers plus runner. runner is older than all of them
  // but stays because it is running, so it comes last in descending id order.
  Value l = list_when([](const Value& v) { return fiber_count(v) == 51; });
  EXPECT_EQ(run("(let [fs (:fibers '" + pr_str(l) + ")]"
                "  [(count fs) (frequencies (map :state fs)) (apply > (map :id fs)) (:state (last fs))])"),
            "[51 {:done 50, :running 1} true :running]");
  // Ends runner so it does not outlive the test; the next SetUp then forgets it.
  eval_string("(deliver long-gate 1)", "NO_SOURCE_PATH", "fibers-test");
}

TEST(FibersLabel, NamesAsTheProgrammerWroteThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"my_app.core$worker_QMARK_@1f2e", "my-app.core/worker?"},
      {"user$eval197$fn__198@5c4003b7", "user/eval197"},
      {"user$run_BANG_$fn__12$fn__13", "user/run!"},
      {"clojure.core$_PLUS_@651a33b", "clojure.core/+"},
      {"clojure.lang.AFunction$1@12ab", "a fn"},
      {"", "a fn"},
      {"  ", "a fn"},
  };
  // Each printed function name maps to its label. Names with no readable var, including empty or
  // blank ones, become "a fn".
  for (const auto& [printed, label] : cases) EXPECT_EQ(frt::label_of_name(printed), label) << printed;
}

}  // namespace
