;; Edges of map entries, sorted collections, arrays, type definitions and file arguments: each form answers its
;; value, or the class of what it throws.
(require '[conf.table :refer [table table-eval]])

(table
 (map-entry? [1 2]) (map-entry? (first {:a 1})) (map-entry? (find {:a 1} :a)) (map-entry? (first (sorted-map 1 2)))
 (class (first {:a 1})) (class (conj (first {:a 1}) 3)) (class (assoc (first {:a 1}) 0 2)) (empty (first {:a 1}))
 (with-meta (first {:a 1}) {}) (clojure.lang.MapEntry/create 1 2) (key (clojure.lang.MapEntry. 1 2))
 (= [1 2] (first {1 2})) (= (hash [1 2]) (hash (first {1 2}))))

(require 'clojure.walk)
(table (clojure.walk/postwalk identity {:a [1 {:b 2}]}) (clojure.walk/keywordize-keys {"a" {"b" 1}}))

(table
 (sorted-set inc) (sorted-set inc inc) (conj (sorted-set) {:a 1}) (sorted-map (seq [1 2]) 1) (assoc (sorted-map) #{} 1)
 (sorted-set (atom 1)) (sorted-set [1] [0]) (sorted-set nil 'a) (get (sorted-set 1) nil) (disj (sorted-set 1) {})
 (sorted-map-by 1.5M) (sorted-map-by {} 1 2) (sorted-set-by :a) (sorted-set-by (delay 1) 1) (sorted-set-by > 1 2))

(table
 (vec (int-array [1.9 -1.9 3000000000 1e20 ##NaN 1/2 10N 1.5M])) (vec (byte-array [200 1.5 -129]))
 (vec (short-array [70000])) (vec (long-array [1e30 ##NaN 1/2])) (vec (double-array [1 1/2 2N]))
 (int-array "ab") (int-array [\a]) (int-array [nil]) (int-array 2 \a) (boolean-array [1]) (char-array [1])
 (vec (char-array 2 \a)) (char-array {:a 1}) (into-array [1 2.0]) (vec (into-array [nil 1 2]))
 (into-array (object-array []) #{1}) (to-array 1) (vec (to-array "ab")) (counted? (object-array [])) (counted? [])
 (unchecked-inc-int \a) (unchecked-add-int 1 \a) (unchecked-byte \a) (unchecked-long \a) (unchecked-int \a)
 (unchecked-char \a) (int \a) (long \a))

(table-eval
 (defrecord R (object-array [])) (defrecord R [1]) (deftype T [a 1]) (defrecord R [__meta]) (defrecord 1 [a])
 (deftype (java.util.ArrayList. [1 2]) (object-array [])))

(table
 *compile-path* (spit -1 1) (spit :a 1) (slurp 1) (slurp nil) (with-in-str 1 2) (with-in-str nil 2)
 (with-in-str :a (read-line)) (with-in-str "line" (read-line)))
(prn :arrays-print (re-find #"^#object\[\"\[I\" " (pr-str (int-array 1))) (re-find #"^#object\[\[I " (print-str (int-array 1))))

(def x 1)
(table
 (with-redefs-fn [1 2] (fn [] 1)) (with-redefs-fn [[#'x 2]] (fn [] x)) (with-redefs-fn {#'x 2} (fn [] x))
 (with-redefs-fn {1 2} (fn [] x)) (with-redefs-fn nil (fn [] 3)) (with-redefs-fn {#'x 2} 5)
 (with-redefs-fn {#'x 2} (fn [] (throw (Exception.)))) x
 ;; The roots come back even when the map redefined what a restore might call.
 (with-redefs [seq [1 2] first 3 doseq 4] :body) (seq [1]) (first [1]))

(table
 (methods 1) (get-method :a 1) (prefers nil) (remove-method [] 1) (prefer-method 1 2 3)
 (let [a (int-array 2)] (aset a 0 7) (vec a)) (let [a (object-array [(object-array [1 2]) (object-array [3 4])])] (aset a 1 0 :x) (mapv vec a))
 (aset [1] 0 1) (bigint :a) (bigint "12") (bigint nil) (bigdec :a) (bigdec "1.5") (bigdec nil) (biginteger :a)
 (parse-uuid 1) (parse-uuid nil) (parse-uuid "x")
 (ensure 1) (ensure (ref 1)) (set-error-mode! 1 :fail) (set-error-mode! (agent 1) 1))
(table-eval (reify 1) (reify "a") (reify (foo [])) (reify :a) (reify :a :b))

(table
 (dissoc 1) (disj "a") (disj! :x) (dissoc 1 2) (disj [1] 1) (dissoc nil 1) (disj nil 1)
 (require 1) (require "a") (require nil) (require {}) (require 1.5) (use 1) (use nil) (require '(1))
 (require (sorted-set 1)) (require :reload) (require) (require :a))

(table
 (into [] (take "a") [1 2]) (into [] (take "a") []) (into [] (drop 1.5) [1 2 3]) (into [] (take-nth :a) [1 2])
 (partition-all :a) (into [] (take nil) [1]) (into [] (drop nil) [1]) (fn? (drop "x")) (fn? (take-nth "x"))
 (into [] (take 2) [1 2 3]) (into [] (take-nth 2) [1 2 3]) (sequence (take 2) (range)))

(table
 (vec (ints (int-array 2))) (ints (long-array 2)) (ints nil) (ints [1]) (vec (longs (long-array [1])))
 (bytes? (byte-array 1)) (bytes? nil) (bytes? [1])
 (let [a (int-array 2)] (aset-int a 0 1.5) (vec a)) (let [a (long-array 2)] (aset-int a 0 7) (vec a))
 (let [a (object-array 2)] (aset-int a 0 7) (vec a)) (aset-int [1] 0 1) (let [a (int-array 2)] (aset-long a 0 7) (vec a))
 (let [a (double-array 2)] (aset-double a 1 2) (vec a)) (let [a (char-array 2)] (aset-char a 0 65) (mapv int a))
 (let [a (boolean-array 1)] (aset-boolean a 0 true) (vec a)) (let [a (byte-array 1)] (aset-byte a 0 200) (vec a))
 (let [a (object-array [(int-array 2)])] (aset-int a 0 1 5) (vec (aget a 0)))
 (mapv vec (to-array-2d [[1 2] [3]])) (to-array-2d [1]) (.getName (class (to-array-2d []))) (to-array-2d nil)
 (vec (amap (int-array [1 2]) i r (inc (aget r i))))
 (let [xs (int-array [1 2 3])] (areduce xs i acc 0 (+ acc (aget xs i)))))

(let [it (iteration (fn [k] (when (< k 3) k)) :initk 0 :kf inc)]
  (table (seq it) (into [] it) (reduce + 0 it) (count it) (first it) (vec it) (sequential? it) (seqable? it) (coll? it)
         (reduce (fn [_ x] (reduced x)) 0 it) (seq (iteration (constantly nil)))
         (let [r (reify clojure.lang.Seqable (seq [_] (list 1)))] [(instance? clojure.lang.Seqable r) (seqable? r)])))

(table
 *suppress-read* *reader-resolver* (uri? 1) (uri? "http://x") (inst-ms* #inst "2020") (inst-ms* 1)
 (with-out-str (print-simple [1 2] *out*)) (with-out-str (print-simple "a" *out*))
 (with-out-str (print-ctor (java.util.ArrayList. [1]) (fn [o w] (.write w "1")) *out*)))

(table
 (vec (byte-array ##NaN [1])) (vec (byte-array 10N)) (vec (double-array -3/4)) (vec (double-array 1.5M))
 (vec (long-array 2 nil)) (vec (long-array 1.5M (int 3)))
 (partition (int-array [1 2]) #{:a :b} ()) (partition 2 [1 2 3]) (partition 2 1 [1 2 3]) (partition 2 2 [:p] [1 2 3])
 (doall (partition :a [1])) (take-nth (repeat 2 :x) "") (take-nth (atom 1) #{}) (take-nth 2 [1 2 3]) (take 3 (take-nth 0 [1 2]))
 (doall (take-nth :a [1])) (to-array-2d {:a 1}) (to-array-2d "ab") (mapv vec (to-array-2d #{[1]}))
 (sorted-set-by nil 2 1) (sorted-map-by nil 2 1 1 2) (sorted-set-by nil 1) (sorted-set-by nil)
 (reader-conditional 1 nil) (reader-conditional '(1) 1) (reader-conditional '(1) true))
