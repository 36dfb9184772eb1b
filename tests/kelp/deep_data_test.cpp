// Data nested three million deep, built by ordinary Clojure code. Dropping it takes constant stack; hashing,
// comparing, realising and printing it either answer or throw a StackOverflowError the program can catch; and the
// runtime stays fit for work afterwards. Every expected answer is what JVM Clojure 1.11 gives for the same text,
// except where noted.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/thread.hpp"
#include "kelp/rt/throwable.hpp"

namespace kelp {
namespace {

// The printed value of the source, or the class of what it threw, evaluated on a worker with the large stack the
// evaluation engine gives each run.
std::string run(std::string_view source) {
  boot();
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = done->get_future();
  rt::start_worker([done, text = std::string(source)] {
    std::string out;
    try {
      out = pr_str(eval_string(text, "deep_data_test.clj", "user"));
    } catch (...) {
      out = "thrown " + rt::throwable(rt::as_throwable(std::current_exception())).cls().name;
    }
    done->set_value(out);
  });
  if (result.wait_for(std::chrono::minutes(5)) != std::future_status::ready) return "still running";
  return result.get();
}

struct Case {
  const char* source;
  const char* expected;
};

void expect_all(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.source), c.expected) << c.source;
    EXPECT_EQ(run("(reduce + (range 100))"), "4950") << "after " << c.source;
  }
}

// Each holder of a value, nested in turn, dropped at the end of the let.
TEST(DeepData, DroppingNestedValuesOfEveryKindTakesConstantStack) {
  expect_all({
      {"(let [x (reduce (fn [a _] [a]) [] (range 3000000))] 1)", "1"},
      {"(let [x (reduce (fn [a i] (case (mod i 10) 0 [a] 1 (list a) 2 {:k a} 3 #{a} 4 (atom a) 5 (fn [] a)"
       "                  6 (with-meta [] {:m a}) 7 (delay a) 8 (sorted-map :k a) 9 (cons 1 (lazy-seq [a]))))"
       "               nil (range 3000000))]"
       "  1)",
       "1"},
      {"(do (reduce (fn [s _] (map inc s)) [1] (range 3000000)) 1)", "1"},
      {"(do (reduce (fn [d _] (delay (inc @d))) (delay 0) (range 3000000)) 1)", "1"},
      {"(count (reduce (fn [a _] (cons 1 a)) nil (range 3000000)))", "3000000"},
  });
}

class DeepVectors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(run("(def deep-a (reduce (fn [a _] [a]) [] (range 3000000)))"
                  "(def deep-b (reduce (fn [a _] [a]) [] (range 3000000)))"
                  "(def deep-atoms (reduce (fn [a _] (atom a)) nil (range 3000000)))"
                  "(def deep-meta (reduce (fn [a _] (with-meta [] {:m a})) nil (range 3000000)))"
                  ":built"),
              ":built");
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(run("(def deep-a nil) (def deep-b nil) (def deep-atoms nil) (def deep-meta nil) :freed"), ":freed");
  }
};

TEST_F(DeepVectors, HashAndEqualityThrowACatchableStackOverflowError) {
  expect_all({
      {"(try (hash deep-a) (catch StackOverflowError e :stack-overflow))", ":stack-overflow"},
      {"(try (hash (list deep-a)) (catch Throwable e :throwable))", ":throwable"},
      {"(try (hash #{deep-a}) (catch StackOverflowError e :stack-overflow))", ":stack-overflow"},
      {"(try (.hashCode deep-a) (catch StackOverflowError e :stack-overflow))", ":stack-overflow"},
      {"(try (= deep-a deep-b) (catch StackOverflowError e :stack-overflow))", ":stack-overflow"},
      {"(try (= (seq deep-a) (seq deep-b)) (catch StackOverflowError e :stack-overflow))", ":stack-overflow"},
      {"(try (= {:k deep-a} {:k deep-b}) (catch StackOverflowError e :stack-overflow))", ":stack-overflow"},
      {"(try (compare deep-a deep-b) (catch StackOverflowError e :stack-overflow))", ":stack-overflow"},
      {"(hash deep-a)", "thrown java.lang.StackOverflowError"},
      // Identity answers first, without looking inside.
      {"(= deep-a deep-a)", "true"},
      {"(compare deep-a deep-a)", "0"},
  });
}

TEST_F(DeepVectors, PrintingNestedReferencesAndMetadataThrowsButNestedCollectionsPrint) {
  expect_all({
      {"(try (pr-str deep-atoms) (catch StackOverflowError e :stack-overflow))", ":stack-overflow"},
      {"(try (binding [*print-meta* true] (pr-str deep-meta)) (catch StackOverflowError e :stack-overflow))",
       ":stack-overflow"},
      // The JVM's printer recurses and throws StackOverflowError here; kelp prints collections from a stack of its
      // own, so the text comes out whole.
      {"(count (pr-str deep-a))", "6000002"},
      {"(count (str deep-a))", "6000002"},
  });
}

TEST(DeepData, RealisingNestedLazySeqsAndDelays) {
  expect_all({
      // A lazy seq answering a lazy seq is unwrapped in a loop, however deep.
      {"(seq (reduce (fn [s _] (lazy-seq s)) nil (range 3000000)))", "nil"},
      {"(first (reduce (fn [s _] (lazy-seq s)) [7] (range 3000000)))", "7"},
      // Each map realises the one inside it: that recursion is the program's own.
      {"(try (first (reduce (fn [s _] (map inc s)) [1] (range 3000000))) (catch StackOverflowError e :stack-overflow))",
       ":stack-overflow"},
      {"(let [s (reduce (fn [s _] (map inc s)) [1] (range 3000000))]"
       "  (try (first s) (catch StackOverflowError e :stack-overflow)) 1)",
       "1"},
      {"(first (reduce (fn [s _] (lazy-seq (cons (first s) s))) [1] (range 3000000)))",
       "thrown java.lang.StackOverflowError"},
      // A delay remembers its body's throw: the second deref throws it again.
      {"(let [d (reduce (fn [d _] (delay (inc @d))) (delay 0) (range 3000000))]"
       "  [(try @d (catch StackOverflowError e :stack-overflow)) (try @d (catch StackOverflowError e :again))])",
       "[:stack-overflow :again]"},
  });
}

}  // namespace
}  // namespace kelp
