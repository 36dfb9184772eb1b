// clojure.core's sequence and collection functions, evaluated through kelp. Expected output is what JVM Clojure 1.11
// prints for the same expressions.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "kelp/kelp.hpp"
#include "kelp/print/printer.hpp"
#include "kelp/rt/thread.hpp"
#include "kelp/rt/throwable.hpp"

namespace kelp {
namespace {

// Evaluates src and returns its pr_str form. boot() runs before every evaluation, so any test can
// run first. Any exception at all becomes "THROWN <class>: <message>". The message goes through
// pr_str too, so a string message appears in quotes and a missing one as nil.
std::string eval_printed(const std::string& src) {
  boot();
  try {
    return pr_str(eval_string(src));
  } catch (...) {
    // Errors from the data layer arrive as they are; the runtime turns any of them into an exception value.
    Value thrown = rt::as_throwable(std::current_exception());
    const auto& ex = rt::throwable(thrown);
    // Because the message is printed with pr_str, the expected error strings carry escaped quotes,
    // for example THROWN java.lang.IllegalStateException: "Can't pop empty vector".
    return "THROWN " + ex.cls().name + ": " + (ex.message().is_nil() ? "nil" : pr_str(ex.message()));
  }
}

// Source to evaluate and the text it must print. Both are plain C strings, so the table can be an
// initializer list.
struct Case {
  const char* src;
  const char* printed;
};

// Each case is evaluated on its own and compared as printed text. A failure shows its source, and
// the later cases still run.
void expect_all(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(eval_printed(c.src), c.printed) << c.src;
}

// The nil versus () distinctions are the point here: rest of nil is () while next of [1] is nil,
// and last of [] is nil.
TEST(CoreSeq, SeqAccess) {
  expect_all({
      {"[(seq []) (seq \"ab\") (first nil) (rest nil) (next [1]) (second [1 2])]", "[nil (\\a \\b) nil () nil 2]"},
      {"[(ffirst [[1]]) (nfirst [[1 2]]) (nnext [1 2 3]) (fnext [1 2]) (cons 1 nil) (cons 1 [2])]",
       "[1 (2) (3) 2 (1) (1 2)]"},
      {"[(nth [1 2 3] 5 :nf) (nth nil 5) (nth \"abc\" 1) (nth (range 10) 3)]", "[:nf nil \\b 3]"},
      {"[(nthnext [1 2 3] 3) (nthrest [1 2 3] 3) (nthrest [1 2 3] 0) (last []) (butlast [1]) (butlast [1 2 3])]",
       "[nil () [1 2 3] nil nil (1 2)]"},
      {"[(take-last 2 [1 2 3]) (take-last 0 [1 2 3]) (drop-last [1 2 3]) (drop-last 2 [1 2 3])]",
       "[(2 3) nil (1 2) (1)]"},
      {"[(empty? \"\") (empty? (filter odd? [2])) (empty? {}) (not-empty []) (not-empty [1])]",
       "[true true true nil [1]]"},
  });
}

// Infinite ranges are safe only because each result is taken or cut short. map stops at its
// shortest input: 1+3+5 = 9 and 2+4+6 = 12, and the 7 is dropped. In reductions the running values
// are 0, 1 and 3. Then 3 > 2 returns (reduced 3), which is emitted once more before it stops,
// giving (0 1 3 3). partition with a pad fills only the last window: (4 5 :p).
TEST(CoreSeq, LazyTransformers) {
  expect_all({
      {"(take 5 (map inc (range)))", "(1 2 3 4 5)"},
      {"(map + [1 2] [3 4] [5 6 7])", "(9 12)"},
      {"[(filter odd? (range 6)) (remove odd? (range 6)) (keep #(when (odd? %) (* % %)) (range 6))]",
       "[(1 3 5) (0 2 4) (1 9 25)]"},
      {"[(keep-indexed (fn [i x] (when (odd? i) x)) [:a :b :c :d]) (map-indexed vector [:a :b])]",
       "[(:b :d) ([0 :a] [1 :b])]"},
      {"[(mapcat reverse [[1 2] [3 4]]) (concat) (concat [1] nil '(2) \"ab\")]", "[(2 1 4 3) () (1 2 \\a \\b)]"},
      {"[(take 3 (drop 2 (range))) (take-while odd? [1 3 4 5]) (drop-while odd? [1 3 4 5])]",
       "[(2 3 4) (1 3) (4 5)]"},
      {"[(take-nth 2 (range 7)) (take 3 (take-nth 0 [1 2])) (split-at 2 [1 2 3]) (split-with odd? [1 3 4 5])]",
       "[(0 2 4 6) (1 1 1) [(1 2) (3)] [(1 3) (4 5)]]"},
      {"[(take 5 (iterate inc 0)) (repeat 3 :x) (take 2 (repeatedly (constantly 7))) (take 5 (cycle [1 2])) (cycle [])]",
       "[(0 1 2 3 4) (:x :x :x) (7 7) (1 2 1 2 1) ()]"},
      {"[(interleave [1 2] [:a :b :c]) (interleave) (interpose 0 [1 2 3]) (interpose 0 [])]",
       "[(1 :a 2 :b) () (1 0 2 0 3) ()]"},
      {"[(distinct [1 2 1 3 2]) (dedupe [1 1 2 1]) (distinct? 1 2 1) (distinct? 1 2)]", "[(1 2 3) (1 2 1) false true]"},
      {"[(partition 2 [1 2 3 4 5]) (partition 2 3 [1 2 3 4 5 6 7]) (partition 3 1 [:p] [1 2 3 4 5])]",
       "[((1 2) (3 4)) ((1 2) (4 5)) ((1 2 3) (2 3 4) (3 4 5) (4 5 :p))]"},
      {"[(partition-all 2 [1 2 3]) (partition-by odd? [1 3 2 4 5])]", "[((1 2) (3)) ((1 3) (2 4) (5))]"},
      {"[(reductions + [1 2 3]) (reductions + []) (reductions + 1 []) (reductions #(if (> %1 2) (reduced %1) (+ %1 %2)) (range))]",
       "[(1 3 6) (0) (1) (0 1 3 3)]"},
      {"[(tree-seq vector? seq [1 [2 [3]] 4]) (flatten [1 [2 [3 '(4)]] #{5}]) (flatten 5)]",
       "[([1 [2 [3]] 4] 1 [2 [3]] 2 [3] 3 4) (1 2 3 4 #{5}) ()]"},
  });
}

// repeat makes each step afresh, as the JVM's Repeat does, and (apply str coll) walks coll without an argument
// array: both must still answer as the JVM does at the edges.
TEST(CoreSeq, RepeatAndApplyStrWalkWithoutKeeping) {
  // A negative count gives an empty repeat. The last case builds a 2000000-character string from a
  // million "ab" pieces, which checks that apply str can walk a long seq.
  expect_all({
      {"[(repeat 0 1) (seq (repeat -2 1)) (type (repeat 2 1)) (type (repeat 1)) (take 3 (repeat 7)) (count (repeat 4 :a))]",
       "[() nil clojure.lang.Repeat clojure.lang.Repeat (7 7 7) 4]"},
      {"[(= (repeat 3 1) [1 1 1]) (= (hash (repeat 3 1)) (hash [1 1 1])) (reduce + (repeat 5 2)) (into [] (repeat 2 3))"
       " (meta (with-meta (repeat 2 1) {:a 1})) (nth (repeat 5 :x) 4) (last (repeat 3 :y))]",
       "[true true 10 [3 3] {:a 1} :x :y]"},
      {"[(apply str nil) (apply str 1 2 [3 nil \"a\" \\b :c]) (apply str \"a\" (range 3)) (apply str \"x\" nil)"
       " (apply (with-meta str {:m 1}) [1 2]) (count (apply str (repeat 1000000 \"ab\")))]",
       "[\"\" \"123ab:c\" \"a012\" \"x\" \"12\" 2000000]"},
  });
}

// With a step of 0, a start different from the end repeats the start forever, so only take can end
// it. Equal start and end gives (). Adding 0.3 in doubles shows rounding in the last element.
// Counts: 0, 7, ..., 98 is 15 numbers and 10, 7, 4, 1 is 4. The sum of 0..1000000 is 1000000 *
// 1000001 / 2 = 500000500000.
TEST(CoreSeq, RangesOfEveryNumberKind) {
  expect_all({
      {"[(range 0) (range 3) (range 1 4) (range 10 0 -3) (take 3 (range 0 10 0)) (take 2 (range 10 0 0)) (range 5 5 0)]",
       "[() (0 1 2) (1 2 3) (10 7 4 1) (0 0 0) (10 10) ()]"},
      {"[(range 1 2 0.3) (range 1N 4) (range 1/2 3)]", "[(1 1.3 1.6 1.9000000000000001) (1N 2N 3N) (1/2 3/2 5/2)]"},
      {"[(count (range 0 100 7)) (count (range 10 0 -3)) (reduce + (range 1000001))]", "[15 4 500000500000]"},
  });
}

// An empty reduce without an init calls the function with no arguments, so (+) gives 0. In the
// reduced case the accumulator goes 0+1 = 1, 1+2 = 3, 3+3 = 6, and then 6 > 3 stops it with 6. The
// evens among 1..1000000 sum to 500000 * 500001 = 250000500000.
TEST(CoreSeq, ReduceAndFriends) {
  expect_all({
      {"[(reduce + []) (reduce + 5 []) (reduce + [1 2 3]) (reduce conj [] '(1 2))]", "[0 5 6 [1 2]]"},
      {"(reduce (fn [a b] (if (> a 3) (reduced a) (+ a b))) (range))", "6"},
      {"(reduce + (filter even? (map inc (range 1000000))))", "250000500000"},
      {"(let [s (map inc (range 5))] [(reduce + s) (vec s) (count s)])", "[15 [1 2 3 4 5] 5]"},
      {"[(reduce-kv (fn [a k v] (+ a k v)) 0 [5 6]) (reduce-kv (fn [a k v] (conj a k)) [] {:a 1 :b 2})]",
       "[12 [:a :b]]"},
      {"[(reduced? (reduced 1)) (unreduced (reduced 1)) (unreduced 2) (reduced? (ensure-reduced 1))]",
       "[true 1 2 true]"},
      {"[(some #{3} [1 3]) (some odd? []) (every? odd? nil) (every? identity [1 nil]) (not-every? odd? [1 3]) (not-any? odd? [2 4])]",
       "[3 nil true false false true]"},
      {"[(frequencies \"abca\") (group-by odd? [1 2 3]) (frequencies nil)]",
       "[{\\a 2, \\b 1, \\c 1} {true [1 3], false [2]} {}]"},
      {"[(max-key count \"a\" \"bb\" \"cc\") (min-key count \"a\" \"bb\" \"c\") (apply + 1 2 [3 4])]", "[\"cc\" \"c\" 10]"},
      {"(let [a (atom [])] [(run! #(swap! a conj %) [1 2]) @a])", "[nil [1 2]]"},
  });
}

// A comparator may be a boolean predicate such as > or a function that returns a number. sort-by
// is stable: [1 :b] stays ahead of [1 :d], as in its input.
TEST(CoreSeq, Sorting) {
  expect_all({
      {"[(sort [3 1 2]) (sort > [3 1 2]) (sort (fn [a b] (- b a)) [3 1 2]) (sort nil) (sort [\"b\" \"a\"])]",
       "[(1 2 3) (3 2 1) (3 2 1) () (\"a\" \"b\")]"},
      {"[(sort-by count > [\"a\" \"ccc\" \"bb\"]) (sort-by first [[2 :a] [1 :b] [2 :c] [1 :d]])]",
       "[(\"ccc\" \"bb\" \"a\") ([1 :b] [1 :d] [2 :a] [2 :c])]"},
      {"[(reverse nil) (reverse [1 2 3]) (rseq [1 2]) (rseq []) (rseq (sorted-set 1 2))]", "[() (3 2 1) (2 1) nil (2 1)]"},
      {"(= (sort (shuffle (range 100))) (range 100))", "true"},
  });
}

// conj onto nil prepends into a list, so (conj nil 1 2) is (2 1), and into nil reverses the same
// way. An empty assoc-in path associates under the key nil. The last case builds a 200000-key map
// and then dissocs 1000 keys, so growth and shrinking both run at scale.
TEST(CoreColl, BuildingAndUpdating) {
  expect_all({
      {"[(conj) (conj [1]) (conj nil 1 2) (conj [1] 2 3) (conj '(1) 2 3) (conj #{1} 2)]",
       "[[] [1] (2 1) [1 2 3] (3 2 1) #{1 2}]"},
      {"[(conj {} [1 2] {:a 1}) (conj (map inc [1]) 5)]", "[{1 2, :a 1} (5 2)]"},
      {"[(assoc {} :a 1 :b 2) (assoc [1] 1 2) (assoc nil :a 1) (dissoc {:a 1 :b 2} :a :c) (dissoc nil :a)]",
       "[{:a 1, :b 2} [1 2] {:a 1} {:b 2} nil]"},
      {"[(get [1 2] 1) (get \"abc\" 1) (get {:a 1} :b 5) (get 5 5) (get nil :a :nf) (get #{:a} :a)]",
       "[2 \\b 5 nil :nf :a]"},
      {"[(get-in {:a [1 2]} [:a 1]) (get-in {:a 1} []) (get-in {:a nil} [:a :b] :nf) (get-in {:a {:b nil}} [:a :b] :nf)]",
       "[2 {:a 1} :nf nil]"},
      {"[(assoc-in {} [:a :b] 1) (assoc-in {} [] 1) (assoc-in [[1 2]] [0 1] 9)]", "[{:a {:b 1}} {nil 1} [[1 9]]]"},
      {"[(update {:a 1} :a + 10 20 30 40) (update-in {} [:a :b] (fnil inc 0)) (update [1 2] 0 inc)]",
       "[{:a 101} {:a {:b 1}} [2 2]]"},
      {"[(into [] '(1 2)) (into nil [1 2]) (into {} [[1 2]]) (into (sorted-map) {:b 1 :a 2}) (into #{} [1 1])]",
       "[[1 2] (2 1) {1 2} {:a 2, :b 1} #{1}]"},
      {"[(into [] (map inc) [1 2]) (into [] (comp (filter odd?) (take 2)) (range 10)) (into [0] (mapcat range) [2 3])]",
       "[[2 3] [1 3] [0 0 1 0 1 2]]"},
      {"(meta (into ^{:m 1} [] [1]))", "{:m 1}"},
      {"[(merge-with + {:a 1} {:a 2 :b 3} nil) (merge nil) (merge) (merge {:a 1} {:a 2} nil)]",
       "[{:a 3, :b 3} nil nil {:a 2}]"},
      {"[(zipmap [:a :b] [1]) (zipmap [] []) (select-keys {:a 1 :b 2} [:a :c]) (select-keys [1 2 3] [0 2])]",
       "[{:a 1} {} {:a 1} {0 1, 2 3}]"},
      {"[(disj #{1 2} 1 3) (disj nil 1)]", "[#{2} nil]"},
      {"(let [m (reduce #(assoc %1 %2 %2) {} (range 200000))] [(count m) (get m 199999) (count (reduce dissoc m (range 1000)))])",
       "[200000 199999 199000]"},
  });
}

// array-map keeps its insertion order, {:b 1, :a 2}, and sorted-map-by > prints in descending key
// order. empty of a string answers nil rather than an empty string.
TEST(CoreColl, ConstructorsAndReading) {
  expect_all({
      {"[(vector) (vector 1 2) (vec nil) (vec '(1 2)) (list 1 2) (list* 1 2 [3 4]) (list* nil) (list* 1 nil)]",
       "[[] [1 2] [] [1 2] (1 2) (1 2 3 4) nil (1)]"},
      {"[(hash-map :a 1) (array-map :b 1 :a 2) (set [1 1 2]) (hash-set 1 2 1)]", "[{:a 1} {:b 1, :a 2} #{1 2} #{1 2}]"},
      {"[(sorted-map :b 1 :a 2) (sorted-map-by > 1 2 3 4) (sorted-set-by > 1 2 3) (sorted-set 3 1 2)]",
       "[{:a 2, :b 1} {3 4, 1 2} #{3 2 1} #{1 2 3}]"},
      {"[(keys {}) (vals {:a 1}) (keys {:a 1 :b 2}) (key (first {:a 1})) (val (first {:a 1}))]",
       "[nil (1) (:a :b) :a 1]"},
      {"[(peek []) (peek [1 2]) (peek '(1 2)) (pop [1 2]) (pop '(1 2)) (subvec [1 2 3] 1) (subvec [1 2 3] 1 2)]",
       "[nil 2 1 [1] (2) [2 3] [2]]"},
      {"[(contains? [1 2] 1) (contains? [1 2] 2) (contains? {:a nil} :a) (contains? \"abc\" 1) (contains? nil 1)]",
       "[true false true true false]"},
      {"[(find {:a 1} :a) (find {:a 1} :b) (find [5 6] 1)]", "[[:a 1] nil [1 6]]"},
      {"[(empty [1]) (empty \"abc\") (empty (range 3)) (empty {:a 1}) (empty (sorted-map-by > 1 2)) (count {:a 1}) (count nil)]",
       "[[] nil () {} {} 1 0]"},
      {"[(mapv + [1 2] [3 4 5]) (mapv inc (range 3)) (filterv odd? (range 10))]", "[[4 6] [1 2 3] [1 3 5 7 9]]"},
  });
}

// Each transient chain ends in persistent! before printing, except count, which reads the
// transient directly. Using a transient after persistent! is checked among the errors below.
TEST(CoreColl, TransientsAndPredicates) {
  expect_all({
      {"(persistent! (reduce conj! (transient []) (range 5)))", "[0 1 2 3 4]"},
      {"(persistent! (-> (transient {:a 1}) (assoc! :b 2) (dissoc! :a) (conj! [:c 3])))", "{:b 2, :c 3}"},
      {"(persistent! (-> (transient #{1 2}) (conj! 3) (disj! 1)))", "#{3 2}"},
      {"(persistent! (pop! (conj! (transient [1]) 2)))", "[1]"},
      {"(count (conj! (transient []) 1))", "1"},
      {"[(seq? '(1)) (seq? [1]) (seqable? 5) (seqable? \"a\") (coll? {}) (list? '(1)) (list? (range 2))]",
       "[true false false true true true false]"},
      {"[(vector? [1]) (map? {}) (set? #{}) (sequential? (range 3)) (sequential? {}) (associative? [1]) (associative? '(1))]",
       "[true true true true false true false]"},
      {"[(sorted? (sorted-map)) (counted? (range 3)) (counted? (map inc [1])) (reversible? [1]) (reversible? '(1))]",
       "[true true false true false]"},
      {"[(= [1 2] '(1 2) (range 1 3)) (not= 1 2 1) (identical? :a :a) (compare [1 2] [1 3]) (compare nil 1) (= (hash [1 2]) (hash '(1 2)))]",
       "[true true true -1 -1 true]"},
  });
}

// The memoized function runs only for 3 and for 4, so the counter ends at 2 although f is called
// three times.
TEST(CoreColl, FunctionCombinators) {
  expect_all({
      {"[((juxt inc dec) 1) ((comp str inc) 1) ((comp) 5) ((partial + 1 2) 3) ((fnil + 0) nil 1)]",
       "[[2 0] \"2\" 5 6 1]"},
      {"[((some-fn even? neg?) 1 3 -2) ((every-pred odd? pos?) 1 3 -1) ((complement nil?) 1) ((constantly 7) 1 2) (identity 4)]",
       "[true false true 7 4]"},
      {"(let [n (atom 0) f (memoize (fn [x] (swap! n inc) (* x x)))] [(f 3) (f 3) (f 4) @n])", "[9 9 16 2]"},
      // Without a match, few predicates over few arguments answer the last result; more answer nil.
      {"[((some-fn even?) 1) ((some-fn even? neg?) 1 3) ((some-fn even?) 1 3 5 7) ((some-fn even? neg? zero? pos?) -1)"
       " ((some-fn #(when (odd? %) %)) 2) ((some-fn even?)) ((some-fn nil? false?) 1 2)]",
       "[false false nil true nil nil false]"},
  });
}

// partition-all keeps its unfinished chunk and emits it only when the reduction completes, so
// (range 5) in twos ends with [4].
TEST(CoreSeq, BufferingTransducersFlushOnCompletion) {
  expect_all({
      {"[(into [] (partition-all 2) (range 5)) (into [] (partition-by odd?) [1 3 2 4 5])"
       " (transduce (partition-all 3) conj [] (range 7)) (sequence (partition-by identity) [1 1 2])]",
       "[[[0 1] [2 3] [4]] [[1 3] [2 4] [5]] [[0 1 2] [3 4 5] [6]] ([1 1] [2])]"},
      // An early stop downstream ends the reduction without a further flush.
      {"[(into [] (comp (partition-all 2) (take 2)) (range 10)) (into [] (comp (partition-by odd?) (take 1)) [1 2 3])]",
       "[[[0 1] [2 3]] [[1]]]"},
  });
}

// A map entry stays an entry only while untouched: conj or assoc on it gives a plain vector. An
// entry taken from a sorted map, or found in a vector, is still one.
TEST(CoreColl, MapEntriesAndConjOntoMaps) {
  expect_all({
      {"[(map-entry? (first {:a 1})) (map-entry? {:a 1}) (map-entry? nil) (map-entry? [1 2]) (map-entry? (find [1 2] 0))"
       " (map-entry? (conj (first {:a 1}) 2)) (map-entry? (assoc (first {:a 1}) 0 2)) (map-entry? (first (sorted-map 1 2)))]",
       "[true false false false true false false true]"},
      {"[(conj {} (seq {:a 1 :b 2})) (conj {:a 1} nil) (conj {} {:b 2}) (persistent! (conj! (transient {}) (list (first {:c 3}))))]",
       "[{:a 1, :b 2} {:a 1} {:b 2} {:c 3}]"},
      // A pair in a seq is not an entry, only a pair conj'ed on its own is.
      {"(conj {} '([:b 2]))",
       "THROWN java.lang.ClassCastException: \"class clojure.lang.PersistentVector cannot be cast to class java.util.Map$Entry\""},
      {"(persistent! (conj! (transient {}) (list [:c 3])))",
       "THROWN java.lang.ClassCastException: \"class clojure.lang.PersistentVector cannot be cast to class java.util.Map$Entry\""},
      {"(conj {} 1)", "THROWN java.lang.IllegalArgumentException: \"Don't know how to create ISeq from: java.lang.Long\""},
      {"(conj {} \"ab\")",
       "THROWN java.lang.ClassCastException: \"class java.lang.Character cannot be cast to class java.util.Map$Entry\""},
  });
}

// An empty match answers nil in one case and () in another, following the JVM: (subseq s > 5) is
// nil but (subseq s < 1) is (). An unsorted map is refused with a ClassCastException.
TEST(CoreColl, SubseqAndReplace) {
  expect_all({
      {"(let [s (sorted-set 1 2 3 4 5)] [(subseq s > 2) (subseq s <= 3) (subseq s >= 2 < 4) (rsubseq s < 3) (rsubseq s > 3)"
       " (rsubseq s >= 2 <= 4) (subseq s > 5) (subseq s < 1) (subseq s >= 4 < 2)])",
       "[(3 4 5) (1 2 3) (2 3) (2 1) (5 4) (4 3 2) nil () ()]"},
      {"(subseq (sorted-map 1 :a 2 :b 3 :c) < 3)", "([1 :a] [2 :b])"},
      {"(subseq {} > 1)",
       "THROWN java.lang.ClassCastException: \"class clojure.lang.PersistentArrayMap cannot be cast to class clojure.lang.Sorted\""},
      {"[(replace {1 :one} [1 2 1]) (replace [:a :b] [0 1 0]) (replace {1 :one} '(1 2)) (into [] (replace {2 :two}) [1 2])]",
       "[[:one 2 :one] [:a :b :a] (:one 2) [1 :two]]"},
  });
}

// Arrays are mutable in place, take their element type's zero and coercions, and index, count and seq.
TEST(CoreColl, JavaArrays) {
  // Array classes print in JVM descriptor form: [J for a long array, and [Ljava.lang.Long; for
  // into-array of longs. An index past the end with a not-found value answers :nf rather than
  // throwing. Changing the original array after aclone leaves the clone as it was.
  expect_all({
      {"[(alength (make-array Object 4)) (let [a (object-array 2)] (aset a 0 :x) (vec a)) (vec (char-array \"hi\"))"
       " (seq (int-array 2)) (aget (to-array [5 6]) 1) (seq (object-array 0))]",
       "[4 [:x nil] [\\h \\i] (0 0) 6 nil]"},
      {"[(vec (double-array [1 2])) (vec (long-array 3 7)) (count (into-array [1 2])) (nth (int-array [4 5]) 1)"
       " (nth (int-array 1) 3 :nf) (class (into-array [1 2])) (class (long-array 1)) (vec (aclone (int-array [1 2])))]",
       "[[1.0 2.0] [7 7 7] 2 5 :nf [Ljava.lang.Long; [J [1 2]]"},
      {"(let [a (int-array [1 2]) b (aclone a)] (aset a 0 9) [(vec a) (vec b)])", "[[9 2] [1 2]]"},
      {"(aget (int-array 2) 2)",
       "THROWN java.lang.ArrayIndexOutOfBoundsException: \"Index 2 out of bounds for length 2\""},
  });
}

// Lazy sequences and ranges take metadata; the copy keeps the elements (infinite ones too).
TEST(CoreSeq, LazySeqsCarryMetadata) {
  expect_all({
      {"[(meta (with-meta (concat [1] [2]) {:k 1})) (with-meta (map inc [1 2]) {:k 1})"
       " (meta (with-meta (seq (concat [1] [2])) {:k 2})) (meta (with-meta (range 3) {:r 1})) (with-meta (range 3) {})]",
       "[{:k 1} (2 3) {:k 2} {:r 1} (0 1 2)]"},
      {"[(take 3 (with-meta (range) {:m 1})) (first (with-meta (map inc (range)) {:m 1}))]", "[(0 1 2) 1]"},
  });
}

// Hash sets print in hash order, as the JVM does, so the union of 1, 2 and 3 shows as #{1 3 2}
// while a sorted-set union stays ordered. A union of no sets is #{}.
TEST(ClojureSet, SetAlgebra) {
  expect_all({
      {"(require '[clojure.set :as s])", "nil"},
      {"[(s/union) (s/union #{1} #{2} #{3}) (s/intersection #{1 2 3} #{2 3 4} #{3 9}) (s/difference #{1 2 3} #{2} #{3})"
       " (s/select odd? #{1 2 3}) (s/union (sorted-set 3 1) #{2})]",
       "[#{} #{1 3 2} #{3} #{1} #{1 3} #{1 2 3}]"},
      {"[(s/subset? #{1} #{1 2}) (s/subset? #{1 3} #{1 2}) (s/superset? #{1 2} #{2}) (s/superset? #{1} #{1 2})"
       " (s/map-invert {:a 1 :b 2}) (s/rename-keys {:a 1 :b 2} {:a :b :b :a}) (s/rename-keys {:a 1} {:x :y})]",
       "[true false true false {1 :a, 2 :b} {:b 1, :a 2} {:a 1}]"},
  });
}

// The def answers its var as #'user/depts, so eval_string evaluates in the user namespace. index
// maps each distinct key selection to the set of rows that have it.
TEST(ClojureSet, Relations) {
  expect_all({
      {"(do (require '[clojure.set :as s])"
       " (def rel #{{:id 1 :dept 10} {:id 2 :dept 20}}) (def depts #{{:dept 10 :dname \"x\"}}))", "#'user/depts"},
      {"[(s/project rel [:id]) (s/rename #{{:a 1}} {:a :z}) ((s/index rel [:dept]) {:dept 10})]",
       "[#{{:id 2} {:id 1}} #{{:z 1}} #{{:id 1, :dept 10}}]"},
      {"[(s/join rel depts) (s/join rel #{{:d 10 :v 1}} {:dept :d}) (s/join #{} depts)]",
       "[#{{:dept 10, :dname \"x\", :id 1}} #{{:d 10, :v 1, :id 1, :dept 10}} #{}]"},
  });
}

// postwalk visits children before their parent, as postwalk-demo's printed order shows, and it
// keeps metadata. macroexpand-all expands nested macros too, so when and -> both disappear.
TEST(ClojureWalk, WalksAndReplaces) {
  expect_all({
      {"(require '[clojure.walk :as w])", "nil"},
      {"[(w/postwalk #(if (number? %) (inc %) %) '{:a [1 (2 3)] :b #{4}}) (w/prewalk-replace {:a :b} [:a {:a :a}])"
       " (w/postwalk-replace {1 :one} '(1 [1 2])) (w/walk first reverse [[1 2] [3 4]])]",
       "[{:a [2 (3 4)], :b #{5}} [:b {:b :b}] (:one [:one 2]) (3 1)]"},
      {"[(w/keywordize-keys {\"a\" {\"b\" 1} :c [{\"d\" 2}]}) (w/stringify-keys {:a {:b 1}})"
       " (w/macroexpand-all '(when a (-> b c))) (meta (w/postwalk identity (with-meta [1] {:m 1})))]",
       "[{:a {:b 1}, :c [{:d 2}]} {\"a\" {\"b\" 1}} (if a (do (c b))) {:m 1}]"},
      {"(with-out-str (w/postwalk-demo [1 [2]]))", "\"Walked: 1\\nWalked: 2\\nWalked: [2]\\nWalked: [1 [2]]\\n\""},
  });
}

// Several JVM errors carry no message, and eval_printed prints those as nil, as in the nth cases.
TEST(CoreSeq, ErrorsAsTheJvmWordsThem) {
  expect_all({
      {"(seq 5)", "THROWN java.lang.IllegalArgumentException: \"Don't know how to create ISeq from: java.lang.Long\""},
      {"(first :a)",
       "THROWN java.lang.IllegalArgumentException: \"Don't know how to create ISeq from: clojure.lang.Keyword\""},
      {"(count 5)", "THROWN java.lang.UnsupportedOperationException: \"count not supported on this type: Long\""},
      {"(nth [1 2] 5)", "THROWN java.lang.IndexOutOfBoundsException: nil"},
      {"(nth '(1 2) 5)", "THROWN java.lang.IndexOutOfBoundsException: nil"},
      {"(nth [1 2] -1)", "THROWN java.lang.IndexOutOfBoundsException: nil"},
      {"(nth \"ab\" 5)", "THROWN java.lang.StringIndexOutOfBoundsException: \"String index out of range: 5\""},
      {"(nth 5 0)", "THROWN java.lang.UnsupportedOperationException: \"nth not supported on this type: Long\""},
      {"(nth {:a 1} 0)",
       "THROWN java.lang.UnsupportedOperationException: \"nth not supported on this type: PersistentArrayMap\""},
      {"(assoc '(1) 0 1)",
       "THROWN java.lang.ClassCastException: \"class clojure.lang.PersistentList cannot be cast to class clojure.lang.Associative\""},
      {"(assoc [1] 2 1)", "THROWN java.lang.IndexOutOfBoundsException: nil"},
      {"(assoc [1] :a 1)", "THROWN java.lang.IllegalArgumentException: \"Key must be integer\""},
      {"(conj {} [1])", "THROWN java.lang.IllegalArgumentException: \"Vector arg to map conj must be a pair\""},
      {"(subvec [1 2 3] 2 1)", "THROWN java.lang.IndexOutOfBoundsException: nil"},
      {"(pop [])", "THROWN java.lang.IllegalStateException: \"Can't pop empty vector\""},
      {"(pop '())", "THROWN java.lang.IllegalStateException: \"Can't pop empty list\""},
      {"(contains? '(1) 1)",
       "THROWN java.lang.IllegalArgumentException: \"contains? not supported on type: clojure.lang.PersistentList\""},
      {"(hash-map 1)", "THROWN java.lang.IllegalArgumentException: \"No value supplied for key: 1\""},
      {"(rand-nth [])", "THROWN java.lang.IndexOutOfBoundsException: nil"},
      {"(let [t (transient [])] (persistent! t) (conj! t 1))",
       "THROWN java.lang.IllegalAccessError: \"Transient used after persistent! call\""},
  });
}

// A lazy sequence element that throws does not poison the cell: asking again computes it again.
TEST(CoreSeq, AFailedRealisationIsRetried) {
  // The first realisation throws while the counter is 1. The second computes the element again and
  // succeeds with the counter at 2, giving [:failed 7 2].
  EXPECT_EQ(eval_printed("(let [n (atom 0) s (map (fn [x] (when (= 1 (swap! n inc)) (throw (ex-info \"once\" {}))) x) [7])]"
                         "  [(try (first s) (catch Exception e :failed)) (first s) @n])"),
            "[:failed 7 2]");
}

// Laziness: elements are computed once, on demand, however many times the seq is walked.
TEST(CoreSeq, LazySeqsComputeEachElementOnce) {
  // first, count and vec all walk the same seq, and the counter reaches only 100, once per
  // element.
  EXPECT_EQ(eval_printed("(let [n (atom 0) s (map (fn [x] (swap! n inc) x) (range 100))] (first s) (count s) (vec s) @n)"),
            "100");
  // take is lazy and its result is never walked, so no element is computed and the counter stays
  // 0.
  EXPECT_EQ(eval_printed("(let [n (atom 0) s (map (fn [x] (swap! n inc) x) (range 100))] (take 3 s) @n)"), "0");
}

// Long realised chains are freed without recursing once per cell.
TEST(CoreSeq, LongChainsFreeWithoutDeepRecursion) {
  // A million realised cells are held and then released. last is inc of 999999.
  EXPECT_EQ(eval_printed("(let [s (doall (map inc (range 1000000)))] (last s))"), "1000000");
}

// The reduce over an infinite seq cannot end by itself. The test passes only if evaluation inside
// the TokenScope notices the token fired from the other thread after 50 ms and throws an
// interruption as rt::Thrown.
TEST(CoreSeq, StopInterruptsAReduceOverAnInfiniteSeq) {
  boot();
  // Shared ownership keeps the token alive for the stopper thread, whichever side finishes first.
  auto token = std::make_shared<rt::InterruptToken>();
  std::thread stopper([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token->fire();
  });
  bool interrupted = false;
  try {
    rt::TokenScope scope(token);
    eval_string("(reduce + (filter odd? (map inc (range))))");
  } catch (const rt::Thrown& t) {
    // Any other thrown value leaves interrupted false. An exception that is not rt::Thrown escapes
    // the test.
    interrupted = rt::is_interrupted_exception(t.value());
  }
  // The thread is joined before the check. Destroying a std::thread that can still be joined calls
  // std::terminate.
  stopper.join();
  EXPECT_TRUE(interrupted);
}

}  // namespace
}  // namespace kelp
