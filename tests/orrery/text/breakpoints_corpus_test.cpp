// Instrumenting real Clojure text: kelp's own prelude and JVM Clojure's clojure/core.clj with a breakpoint asked
// for on every line keep every line's number, stay balanced and read back form for form; small programs run by
// kelp answer the same values instrumented, with the hook empty and with it armed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kelp/data/string.hpp"
#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/read/reader.hpp"
#include "kelp/rt/throwable.hpp"
#include "orrery/text/breakpoints.hpp"
#include "orrery/text/syntax.hpp"
#include "support/corpus.hpp"

namespace orrery::text::breakpoints {
namespace {

namespace fs = std::filesystem;

struct Source {
  std::string name;
  std::string utf8;
};

std::vector<Source> corpus() {
  std::vector<Source> out;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(ORRERY_SOURCE_DIR) / "src/kelp/clj")) {
    if (entry.path().extension() != ".clj") continue;
    std::ifstream in(entry.path());
    std::stringstream buf;
    buf << in.rdbuf();
    out.push_back({entry.path().filename().string(), buf.str()});
  }
  std::sort(out.begin(), out.end(), [](const Source& a, const Source& b) { return a.name < b.name; });
  std::string error;
  const std::string& core = testing::core_clj_utf8(&error);
  if (core.empty()) ADD_FAILURE() << error;
  out.push_back({"clojure/core.clj", core});
  return out;
}

// The answer a runtime would give if every head were a function: the most code the walk can reach.
SpotsOptions every_head_a_call(std::u32string_view text) {
  Heads heads;
  for (const std::string& h : head_symbols(text)) heads.emplace(h, std::nullopt);
  return SpotsOptions{heads, true};
}

size_t read_count(const std::string& utf8, std::string* error) {
  try {
    return kelp::read::read_all(utf8).size();
  } catch (const std::exception& e) {
    *error = e.what();
    return 0;
  }
}

TEST(BreakpointCorpus, EveryLineInstrumentedKeepsLinesBalanceAndForms) {
  std::vector<Source> sources = corpus();
  ASSERT_GT(sources.size(), 10u);
  for (const Source& src : sources) {
    const std::u32string text = kelp::to_u32(src.utf8);
    std::vector<int64_t> every_line(line_starts(text).size());
    for (size_t i = 0; i < every_line.size(); ++i) every_line[i] = static_cast<int64_t>(i + 1);
    std::string error;
    const size_t forms = read_count(src.utf8, &error);
    ASSERT_TRUE(error.empty()) << src.name << ": " << error;

    for (const SpotsOptions& opts : {SpotsOptions{}, every_head_a_call(text)}) {
      InstrumentOptions io{opts, "1", true, std::nullopt};
      Instrumented got = instrument(text, every_line, io);
      SCOPED_TRACE(src.name + (opts.heads ? " with every head a call" : " without an answer"));
      if (opts.heads) {
        EXPECT_FALSE(got.lines.empty());
      }
      EXPECT_EQ(std::count(got.text.begin(), got.text.end(), U'\n'), std::count(text.begin(), text.end(), U'\n'));
      EXPECT_TRUE(compute_brackets(got.text).unmatched.empty());
      const std::string out = kelp::to_utf8(got.text);
      EXPECT_EQ(read_count(out, &error), forms) << error;
      // Every requested line either holds its breakpoint or is one where nothing can pause.
      std::vector<int64_t> dropped = dropped_lines(text, every_line, opts);
      EXPECT_EQ(got.lines.size() + dropped.size(), every_line.size());
    }
  }
}

// Stand-ins for the debugger runtime's names that the breakpoint form uses: the handler runs on a throw from its
// body, then the throw goes on to the form's own catch.
constexpr const char* STUBS = R"(
(ns kelp.debug)
(defmacro with-break-handler [handler & body]
  `(let [h# ~handler]
     (try (do ~@body)
          (catch clojure.lang.ExceptionInfo e# (h# e# nil) (throw e#)))))
(ns orrery.debugger)
(def breakpoint-hook (atom nil))
(def stepping-any (atom #{}))
(def hits (atom []))
)";

// The runtime's answer about the program's heads, asked in the namespace it ran in.
SpotsOptions runtime_answer(std::u32string_view program, const std::string& ns) {
  Heads heads;
  for (const std::string& h : head_symbols(program)) {
    std::string q = "(let [v (try (ns-resolve '" + ns + " '" + h + ") (catch Exception _ nil))] "
                    "(when (var? v) (let [m (meta v)] [(str (ns-name (:ns m)) \"/\" (:name m)) (boolean (:macro m))])))";
    kelp::Value v = kelp::eval_string(q, "answer.clj", ns);
    if (v.is_nil()) {
      heads.emplace(h, std::nullopt);
    } else {
      std::string printed = kelp::pr_str(v);  // ["ns/name" true]
      size_t close = printed.find('"', 2);
      heads.emplace(h, HeadInfo{printed.substr(2, close - 2), printed.ends_with("true]")});
    }
  }
  return SpotsOptions{heads, true};
}

std::string run(const std::string& source, const std::string& ns) {
  try {
    return kelp::pr_str(kelp::eval_string(source, "program.clj", ns));
  } catch (const kelp::rt::Thrown& t) {
    return std::string("threw: ") + t.what();
  }
}

TEST(BreakpointEvaluation, InstrumentedProgramsAnswerTheSameValues) {
  const std::vector<std::string> programs = {
      R"((defn scale [x]
  (let [a (inc x)
        b (* a 2)]
    (if (> b 4)
      (+ a
         b)
      (- a b))))
[(scale 1) (scale 5)])",
      R"((defn walk-down [n acc]
  (if (zero? n)
    acc
    (recur (dec n)
           (conj acc n))))
(defn pick [x]
  (case x
    1 :one
    (2 3) :few
    :many))
[(walk-down 3 [])
 (for [i (range 5)
       :let [j (* i i)]
       :when (odd? i)]
   j)
 (map pick [1 3 9])
 (try (throw (ex-info "no" {:a 1}))
      (catch clojure.lang.ExceptionInfo e
        (ex-data e))
      (finally
        :done))])",
      R"((defn total [xs]
  (loop [xs xs
         sum 0]
    (if-let [x (first xs)]
      (recur (rest xs) (+ sum x))
      sum)))
(let [acc (atom [])]
  (doseq [x [1 2 3]
          :when (even? x)]
    (swap! acc conj x))
  (-> (total [1 2 3])
      (+ 1)
      (vector @acc #(* % 2) {:k (str "v" 1)})
      (update 2 (fn [f] (f 4))))))",
  };
  kelp::boot();
  kelp::eval_string(STUBS, "stubs.clj", "user");
  int n = 0;
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    const std::string plain_ns = "bp.plain" + std::to_string(n), instrumented_ns = "bp.instrumented" + std::to_string(n);
    ++n;
    const std::string expected = run(program, plain_ns);
    ASSERT_EQ(expected.find("threw"), std::string::npos) << expected;
    const std::u32string text = kelp::to_u32(program);
    std::vector<int64_t> every_line(line_starts(text).size());
    for (size_t i = 0; i < every_line.size(); ++i) every_line[i] = static_cast<int64_t>(i + 1);
    Instrumented got = instrument(text, every_line, {runtime_answer(text, plain_ns), std::nullopt, true, {}});
    ASSERT_GT(got.lines.size(), every_line.size() / 2) << kelp::to_utf8(got.text);
    const std::string out = kelp::to_utf8(got.text);

    kelp::eval_string("(reset! orrery.debugger/breakpoint-hook nil) (reset! orrery.debugger/hits [])", "t.clj");
    EXPECT_EQ(run(out, instrumented_ns), expected) << out;

    // Armed, every breakpoint that runs reaches the hook with its line, and the value is still the same.
    kelp::eval_string("(reset! orrery.debugger/breakpoint-hook (fn [t _] (swap! orrery.debugger/hits conj "
                      "(:orrery/breakpoint (ex-data t)))))",
                      "t.clj");
    EXPECT_EQ(run(out, instrumented_ns), expected) << out;
    // These programs run every line they hold, so every breakpoint pauses.
    std::string lines = "#{";
    for (int64_t l : got.lines) lines += (l == got.lines.front() ? "" : " ") + std::to_string(l);
    lines += "}";
    EXPECT_EQ(kelp::pr_str(kelp::eval_string("(= (set @orrery.debugger/hits) " + lines + ")", "t.clj")), "true")
        << kelp::pr_str(kelp::eval_string("(sort (set @orrery.debugger/hits))", "t.clj")) << " vs " << lines;
    kelp::eval_string("(reset! orrery.debugger/breakpoint-hook nil)", "t.clj");
  }
}

}  // namespace
}  // namespace orrery::text::breakpoints
