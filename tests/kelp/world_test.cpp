// Save World and Restore World in the runtime: what a world carries back, what it stubs, what it refuses, and how
// it treats a file that isn't a whole world of ours.
#include "kelp/rt/world_rt.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kelp/data/map.hpp"
#include "kelp/data/string.hpp"
#include "kelp/data/symbol.hpp"
#include "kelp/data/vector.hpp"
#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/image.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kelp;
namespace world = kelp::rt::world_rt;
namespace fs = std::filesystem;

// Each test gets a new fixture instance, so dir_ is a fresh temp folder. ns_ is a namespace named
// after the test, so vars from other tests never enter its save. path_ follows the worlds/p-1/<13
// digits>.world layout.
class World : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kelp::boot(); }
  void SetUp() override {
    // For example, DataComesBackEqualAndFunctionsAreLeftAlone works in
    // world-test-DataComesBackEqualAndFunctionsAreLeftAlone.
    ns_ = std::string("world-test-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    path_ = dir_.path() / "worlds" / "p-1" / "0000000000001.world";
  }
  std::string ev(const std::string& code) {
    try {
      return pr_str(eval_string(code, "NO_SOURCE_PATH", ns_));
    } catch (...) {
      return "threw";
    }
  }
  // in_ns prefixes an ns form so the defs land in this test's namespace. Unlike ev, it lets
  // exceptions through, so a broken setup fails loudly.
  void in_ns(const std::string& code) { eval_string("(ns " + ns_ + ") " + code, "NO_SOURCE_PATH", "user"); }
  // The save op gets the path and a vector holding only this test's namespace, so the counts in
  // its answer cover only this test's vars.
  Value save(const fs::path& p) {
    return world::op(keyword("save"), make_map({keyword("path"), make_string(p.string()), keyword("namespaces"),
                                                make_vector({make_string(ns_)})}));
  }
  Value save() { return save(path_); }
  Value restore(const fs::path& p) {
    return world::op(keyword("restore"), make_map({keyword("path"), make_string(p.string())}));
  }
  Value restore() { return restore(path_); }
  // at answers the printed value under a key, or "" when the key is absent, so an absent key never
  // equals an expected printed value.
  static std::string at(const Value& m, const char* k) {
    const Value* v = get(m, keyword(k));
    return v ? pr_str(*v) : "";
  }

  // As a member, dir_ is constructed before SetUp runs, so path_ can be built under it.
  orrery::testing::TempDir dir_{"world"};
  std::string ns_;
  fs::path path_;
};

// A saved count of 3 means only a, b and *d* count; the function, macro, protocol and
// declared-but-unbound var do not. After the restore those three values are back, while f, m and P
// still work because restore left them alone.
TEST_F(World, DataComesBackEqualAndFunctionsAreLeftAlone) {
  in_ns(R"((def a 1) (def b {:x [1 2 3]}) (defn f [] a) (defmacro m [] 1) (defprotocol P (p [x]))
           (def ^:dynamic *d* :dyn) (declare unbound))");
  Value answer = save();
  EXPECT_EQ(at(answer, "saved"), "3") << pr_str(answer);
  EXPECT_EQ(at(answer, "placeholders"), "[]");
  // Changing the data between save and restore is what makes the restore visible.
  ev("(def a 2) (def b nil) (def *d* nil)");
  answer = restore();
  EXPECT_EQ(at(answer, "restored"), "3") << pr_str(answer);
  EXPECT_EQ(ev("[a b *d* (f) (m) (satisfies? P 1)]"), "[1 {:x [1 2 3]} :dyn 1 1 false]");
}

// Each case defines v, saves, overwrites v with :changed, restores and evaluates check. The
// ASSERTs stop the loop at the first case whose save or restore didn't handle exactly one var. The
// cases cover extreme longs, NaN, non-ASCII text, bignums, ratios and decimals with their printed
// form, sortedness, queues, inst and uuid, regex flags, metadata, lazy seqs, records, tagged
// literals, var and namespace references, a cyclic atom and reference types, including an
// undelivered promise.
TEST_F(World, EveryKindOfDataKeepsItsValueAndType) {
  struct Case {
    const char* def;     // the var's value
    const char* check;   // an expression over v that reads true after the restore
  };
  const Case cases[] = {
      {"[1 -7 9223372036854775807 1.5 ##NaN \\é \"naïve 𝄞\" nil true false]", "(= (pr-str v) \"[1 -7 9223372036854775807 1.5 ##NaN \\\\é \\\"naïve 𝄞\\\" nil true false]\")"},
      {"[12345678901234567890123N 1N 22/7 1.50M -3M]", "(and (= v [12345678901234567890123N 1N 22/7 1.50M -3M]) (= \"[12345678901234567890123N 1N 22/7 1.50M -3M]\" (pr-str v)))"},
      {"{:a/b 'c.d/e :s #{1 \"2\" [3]} :l '(1 (2)) :e {} :v []}", "(= v {:a/b 'c.d/e :s #{1 \"2\" [3]} :l '(1 (2)) :e {} :v []})"},
      {"(zipmap (range 500) (map str (range 500)))", "(= v (zipmap (range 500) (map str (range 500))))"},
      {"(sorted-map 3 :c 1 :a 2 :b)", "(and (sorted? v) (= (keys v) [1 2 3]))"},
      {"(sorted-set \"b\" \"a\")", "(and (sorted? v) (= (seq v) [\"a\" \"b\"]))"},
      {"(conj clojure.lang.PersistentQueue/EMPTY 1 2)", "(and (instance? clojure.lang.PersistentQueue v) (= [1 2] (vec v)))"},
      {"[#inst \"2021-03-04T05:06:07.089Z\" #uuid \"6f1f0c58-2a0b-4f1b-9a0a-0000000000ff\"]", "(= v [#inst \"2021-03-04T05:06:07.089Z\" #uuid \"6f1f0c58-2a0b-4f1b-9a0a-0000000000ff\"])"},
      {"#\"(?i)a+b\"", "(= \"AAB\" (re-find v \"xAABy\"))"},
      {"(with-meta [1] {:tag :x})", "(= {:tag :x} (meta v))"},
      {"(doall (map inc (range 5)))", "(= v '(1 2 3 4 5))"},
      {"(map inc (range 5))", "(= v '(1 2 3 4 5))"},
      {"(->R 1 2)", "(and (instance? R v) (= 2 (:y v)))"},
      {"(tagged-literal 'my/tag {:a 1})", "(= v (tagged-literal 'my/tag {:a 1}))"},
      {"[#'clojure.core/map *ns*]", "(and (= #'clojure.core/map (first v)) (= *ns* (second v)))"},
      {"(let [a (atom nil)] (reset! a {:me a :n 1}) a)", "(and (identical? v (:me @v)) (= 1 (:n @v)))"},
      {"[(volatile! 3) (ref 4) (doto (promise) (deliver 5)) (promise)]", "(let [[a b c d] v] (and (= 3 @a) (= 4 @b) (= 5 @c) (not (realized? d))))"},
  };
  // R is defined once before the loop, so ->R resolves when its case is defined and when it is
  // restored.
  in_ns("(defrecord R [x y])");
  for (const Case& c : cases) {
    in_ns(std::string("(def v ") + c.def + ")");
    ASSERT_EQ(at(save(), "saved"), "1") << c.def;
    in_ns("(def v :changed)");
    ASSERT_EQ(at(restore(), "restored"), "1") << c.def;
    EXPECT_EQ(ev(c.check), "true") << c.def << " came back as " << ev("(pr-str v)");
  }
}

// a and (:same b) are one atom when saved. After the restore both vars point at the same atom,
// even though before it the vars held two separate atoms.
TEST_F(World, ReferencesSharedBetweenVarsStayShared) {
  in_ns("(def a (atom 1)) (def b {:same a})");
  save();
  in_ns("(def a (atom 1)) (def b {:same (atom 1)})");
  restore();
  EXPECT_EQ(ev("(identical? a (:same b))"), "true");
}

// A function inside a map, a thread, an infinite seq and a 200000-element range all become
// placeholders. The answer lists them sorted by var name, each with a :kind that is either a class
// name or the seq's first eight elements followed by "...". The rest of a value survives around
// its placeholder: handlers keeps :n 2.
TEST_F(World, WhatAWorldCantCarryIsAPlaceholderNamedByItsVar) {
  in_ns("(def plain 1) (def handlers {:on-click inc :n 2}) (def worker (Thread. (fn [])))"
        "(def nats (iterate inc 0)) (def long-seq (range 200000))");
  Value answer = save();
  EXPECT_EQ(at(answer, "saved"), "5") << pr_str(answer);
  EXPECT_EQ(at(answer, "placeholders"),
            "[{:var \"" + ns_ + "/handlers\", :kind \"clojure.core$inc\"} {:var \"" + ns_ +
                "/long-seq\", :kind \"(0 1 2 3 4 5 6 7 ...)\"} {:var \"" + ns_ + "/nats\", :kind \"(0 1 2 3 4 5 6 7 ...)\"} {:var \"" + ns_ +
                "/worker\", :kind \"java.lang.Thread\"}]");
  answer = restore();
  EXPECT_EQ(at(answer, "restored"), "5");
  EXPECT_EQ(get(answer, keyword("placeholders"))->obj()->count(), 4);
  EXPECT_EQ(ev("(:n handlers)"), "2");
  // The placeholder standing in for the function carries its own :form holding the same :kind
  // string.
  EXPECT_EQ(ev("(:kind (:form (:on-click handlers)))"), "\"clojure.core$inc\"");
  // A var whose whole value was a placeholder reads back as a tagged value with tag
  // kelp/placeholder.
  EXPECT_EQ(ev("(str (:tag worker))"), "\"kelp/placeholder\"");
}

// An open writer can't be stored even as a placeholder, so the whole save is refused. The error
// names the var, and :unwritable lists it with its class.
TEST_F(World, AnOpenStreamIsNamedAndNothingIsWritten) {
  in_ns("(def fine 1)");
  ASSERT_EQ(at(save(), "saved"), "1");
  const auto before = fs::last_write_time(path_);
  const std::string out = (dir_.path() / "out.txt").string();
  in_ns("(def fine 2) (def log (clojure.java.io/writer \"" + out + "\"))");
  Value answer = save();
  EXPECT_EQ(at(answer, "error"),
            "\"Nothing was saved: " + ns_ + "/log can't be written, even as a placeholder.\"");
  EXPECT_EQ(at(answer, "unwritable"), "[{:var \"" + ns_ + "/log\", :kind \"java.io.BufferedWriter\"}]");
  // An unchanged modification time shows the earlier world file wasn't rewritten, and the next
  // check shows no next-numbered file was made either.
  EXPECT_EQ(fs::last_write_time(path_), before);
  EXPECT_FALSE(fs::exists(dir_.path() / "worlds" / "p-1" / "0000000000002.world"));
  ev("(.close log)");
  // The earlier world is whole.
  EXPECT_EQ(at(restore(), "restored"), "1");
  EXPECT_EQ(ev("fine"), "1");
}

// Six bad inputs are built from a real save: cut short by 10 bytes, one bit flipped five bytes
// from the end, byte 8 set to 9, plain text, empty, and one extra byte. Every restore must give an
// error containing the expected phrase and leave a at :now. A path that doesn't exist answers
// :missing true instead.
TEST_F(World, AFileThatIsntAWholeWorldChangesNoVar) {
  in_ns("(def a {:k (vec (range 1000))})");
  ASSERT_EQ(at(save(), "saved"), "1");
  std::string whole;
  {
    std::ifstream in(path_, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string flipped = whole;
  // A single flipped bit inside the data must be reported as damage, not read back as some other
  // value.
  flipped[whole.size() - 5] ^= 0x10;
  std::string version = whole;
  version[8] = 9;
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"truncated", whole.substr(0, whole.size() - 10), "cut short"},
      {"one byte flipped", flipped, "damaged"},
      {"another version", version, "another version"},
      {"a text file", "(def a 1)\n", "isn't a saved world"},
      {"empty", "", "isn't a saved world"},
      {"longer", whole + "x", "cut short or has something after its end"},
  };
  in_ns("(def a :now)");
  for (const Case& c : cases) {
    // Each bad input goes to its own file, so the good world at path_ stays as saved.
    const fs::path p = dir_.write(std::string("bad-") + c.name, c.bytes);
    Value answer = restore(p);
    EXPECT_NE(at(answer, "error").find(c.error), std::string::npos) << c.name << ": " << pr_str(answer);
    EXPECT_EQ(ev("a"), ":now") << c.name;
  }
  EXPECT_EQ(at(restore(dir_.path() / "none.world"), "missing"), "true");
}

// Save writes the file with mode 0600 and its folder with 0700. The folder afterwards holds
// exactly one entry, so no file used while writing is left behind.
TEST_F(World, TheFileIsOwnerOnlyInOwnerOnlyFolders) {
  in_ns("(def token \"s3cret\")");
  ASSERT_EQ(at(save(), "saved"), "1");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path_.parent_path()), fs::directory_iterator()), 1);
}

// shape now names a function, so restore skips it and lists it as a placeholder with :kind "not
// restored". size is still data and gets back its saved 3.
TEST_F(World, RestoreLeavesAloneANameTheCodeNowDefinesAsAFunction) {
  in_ns("(def shape :circle) (def size 3)");
  save();
  in_ns("(defn shape [] :square) (def size 0)");
  Value answer = restore();
  EXPECT_EQ(at(answer, "restored"), "1");
  EXPECT_EQ(at(answer, "placeholders"), "[{:var \"" + ns_ +
                                            "/shape\", :kind \"not restored\", :description \"the code defines it as "
                                            "a function now\"}]");
  EXPECT_EQ(ev("[(shape) size]"), "[:square 3]");
}

// note_baseline records the namespaces that exist at that point. child_namespaces puts user first,
// includes a namespace created later, and still leaves out clojure.world-test-lib, created later,
// as well as clojure.core.
TEST_F(World, TheProgramsNamespacesAreTheOnesLoadedAfterTheTooling) {
  world::note_baseline();
  eval_string("(ns world-test-later.core) (def x 1)", "NO_SOURCE_PATH", "user");
  eval_string("(ns clojure.world-test-lib) (def y 1)", "NO_SOURCE_PATH", "user");
  const std::vector<std::string> names = world::child_namespaces();
  EXPECT_EQ(names.front(), "user");
  EXPECT_NE(std::find(names.begin(), names.end(), "world-test-later.core"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "clojure.world-test-lib"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "clojure.core"), names.end());
}

}  // namespace
