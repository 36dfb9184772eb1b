;; Edges of the seq and collection functions and of clojure.set, clojure.string and clojure.walk: each form answers
;; its value (realised inside the try, so a lazy failure counts), or the class of what it throws.
(defmacro answer [form]
  `(try (let [v# ~form] (pr-str v#) v#)
        (catch Throwable t# (symbol (.getName (class (or (ex-cause t#) t#)))))))

(defmacro table [& forms]
  `(do ~@(map (fn [f] `(prn '~f (answer ~f))) forms)))

(require '[clojure.set :as set] '[clojure.string :as str] '[clojure.walk :as walk])

;; Calling what is no function, or with the wrong number of arguments: the JVM casts the head before it evaluates
;; or spreads the arguments.
(table
 (:a 1 2 3) ('a 1 2 3) (apply :a [1 2 3]) (apply "a" 3) (apply '(1) :b) (apply + 1 2)
 (let [f 1] (f (throw (Exception.)))) (let [f nil] (f (throw (Exception.)))) (repeatedly :a) (trampoline 'a)
 (update {} :a :b 1 2 3) (zipmap :a 1) (sequence 5 [1]) (sequence 5 1.5) (sequence nil 5) (sequence (map inc) 5))

;; The coll is asked for its seq before a count or step is read, and counts are read as take reads them.
(table
 (drop {} 1) (drop :a [1]) (drop :a nil) (drop 1.5 [1 2 3]) (drop-last "a" even?) (drop-last :a []) (drop-last 1.5 [1 2 3])
 (take-last 0 -0.0) (take-last nil [1]) (take-last :a []) (take-last 1.5 [1 2 3]) (doall :a []) (doall :a [1])
 (dorun nil (volatile! 0)) (doall 1 (map inc [1 2 3])) (partition-all {} (transient [])) (partition-all :a "")
 (partition-all ##Inf {:a 1}) (partition-all 2 1.5 [1 2 3 4 5]) (partition-all -1 3 [1 2 3 4 5])
 (take 3 (partition-all 0 [1 2])) (partition 2.0 [1 2 3 4]) (partition 2N [1 2 3 4]) (partition 2 :a [1])
 (partition Long/MIN_VALUE {} {nil nil} #{:a :b}) (partition 3 3 5 [1]) (partition 3 3 [:p] [1 2 3 4])
 (partition 1.5M (java.util.HashMap. {:a 1}) "a,b c") (take 3 (partition 0 [1 2])))

;; distinct destructures its coll with nth; map with up to three colls seqs them all; mapcat applies concat.
(table
 (distinct 5) (distinct #{1}) (distinct {}) (distinct (java.util.ArrayList. [1 1])) (distinct "aab") (distinct nil)
 (map 1 (sorted-map) [nil] -3/4) (map vector [] 5) (map vector [] [] [] 5) (mapcat vector "" 5))

;; Counts cast to a long or an int as the JVM's methods take them.
(table
 (repeat ##Inf \a) (repeat 1.5 :a) (repeat 5/2 :a) (repeat 1e19 :a) (repeat \a :a) (repeat nil :a)
 (repeatedly 1/2 5) (repeatedly 1.5 (constantly 1)) (repeatedly nil (constantly 1))
 (subs "" -3/4) (subs "abc" 5/2) (subs "abc" 1.7) (subs "abc" \a) (subs "abc" 1e10) (subs 5 1) (subs nil 1)
 (subs nil (char-array "ab") identity) (subvec identity 1) (subvec 2 (java.util.ArrayList. [1 2])) (subvec [1 2 3] 1/2 2.5)
 (subvec nil 0) (subvec nil 1) (subvec '(1 2) 0) (subvec [1 2 3] 4294967297))

;; reduce-kv reduces any seqable over its items as map entries; update-keys, update-vals and map-invert go through it.
(table
 (reduce-kv vector 0 #{}) (reduce-kv vector 0 #{1}) (reduce-kv vector 0 (seq {:a 1})) (reduce-kv vector 0 5)
 (reduce-kv vector 0 '(nil)) (reduce-kv vector 0 (first {:a 1})) (reduce-kv vector 0 (java.util.HashMap. {:a 1}))
 (update-keys (range 3) str) (update-keys (long-array 0) even?) (update-keys [1 2] inc) (update-vals [1 2] inc)
 (update-vals #{} inc) (update-vals (sorted-map 2 1 1 2) inc) (update-vals () inc)
 (set/map-invert (int-array [1 2])) (set/map-invert (lazy-seq nil)) (set/map-invert (seq {:a 1})))

;; Comparators are cast before anything is compared; a comparator's answer is read as Number.intValue.
(table
 (sort (delay 1) (java.util.HashMap. {:a 1})) (sort :a [1]) (sort 3 []) (sort nil [3 1]) (sort (constantly nil) [1 2])
 (sort (fn [a b] 0.5) [2 1]) (sort-by identity :a [1]) (sorted-map-by 1 1) (sorted-map-by (transient {}))
 (sorted-map-by compare 1) (sorted-set-by (java.util.ArrayList.) 1) (sorted-set-by nil 1) (sorted-set-by nil 1 2)
 (sorted-set-by (constantly nil) 1 2) (subseq (sorted-map 1 :a 2 :b) = 1) (subseq (sorted-map 1 :a 2 :b) :a 1)
 (subseq (sorted-set 3 1 2) = 1 < 3) (subseq (sorted-set 3 1 2) > 1 = 3) (rsubseq (sorted-set 3 1 2) vector 1)
 (subseq (sorted-set 1) inc 1) (subseq nil > 1))

;; assoc puts in each pair before it finds a lone key; vec converts only what becomes an array; seqable? knows
;; java.util collections; arithmetic on nil is a NullPointerException whichever side it is on.
(table
 (assoc 5 1 2 3) (assoc [1] :a 2 3) (assoc {} 1 2 3) (assoc (map inc [1 2]) 1 2) (assoc [1] Long/MAX_VALUE 2)
 (assoc [1] 4294967296 2) (assoc (first {1 2}) 0 5) (vec inc) (vec 1.5) (vec (transient [])) (vec (first {1 2}))
 (meta (vec (with-meta [1] {:a 1}))) (seqable? (java.util.ArrayList.)) (seqable? (java.util.HashMap.))
 (+ '(:x) nil) (* nil :a) (update 1 :a + :x))

;; An eduction holds its transform and coll unlooked-at, and applies the transform afresh each time it is walked.
(def e (eduction (map inc) (filter odd?) [1 2 3 4]))
(table
 (class e) (seq e) (into [] e) (reduce + e) (reduce + 100 e) (count e) (sequential? e) (coll? e) (seqable? e)
 (nth e 1) (pr-str e) (str/starts-with? (print-str e) "#object[clojure.core.Eduction") (seq (eduction))
 (class (eduction 1.5)) (class (eduction inc #{:a})) (seq (eduction 1.5)) (seq (eduction 5 1.5)) (seq (eduction inc [1]))
 (reduce + (eduction (map inc) 5)) (reduce + (eduction (map inc) [1])) (reduce (fn [] 7) (eduction (map inc) []))
 (seq (eduction (take 2) (range))) (reduce-kv + 0 (eduction)) (distinct (eduction (map inc) [1 1 2]))
 (let [n (atom 0) e (eduction (map (fn [x] (swap! n inc) x)) [1 2])] [(vec e) (vec e) @n])
 (str/starts-with? (.getName (class (iteration identity))) "clojure.core$iteration$reify")
 (seq (iteration (fn [k] (when (< k 3) k)) :initk 0 :kf inc)))

;; clojure.set walks and returns the sets the JVM picks.
(table
 (set/union {1 2} (java.util.ArrayList. [1 2]) #{3} (repeat 2 :x)) (set/union "a" () "a" {:a 1})
 (set/union (sorted-map 1 :a) (seq [1 2]) \a 0) (set/union #{1} [2]) (set/union [2] #{1}) (set/intersection {:a 1} #{1})
 (set/intersection [] (transient []) 1/2 (sorted-map 1 :a)) (set/intersection #{1 2} #{2 3} #{2}) (set/difference #{1 2} [1])
 (set/difference [1] #{1 2}) (set/select :a #{{:a 1} {:b 2}}) (set/join "a,b c" "a,b c" "a,b c"))

;; clojure.string converts its arguments in the JVM's order; clojure.walk's replacers call smap.
(table
 (str/blank? false) (str/blank? 5) (str/index-of {nil nil} 10N ##-Inf) (str/index-of #{} str nil)
 (str/index-of nil (constantly nil) \space) (str/index-of "abc" "b" 1.5) (str/last-index-of "abcb" "b" 2.5)
 (str/split nil 1/2) (str/split #{} nil) (str/join (iterate inc 0) (atom 1)) (str/join ", " [1 2 3]) (str/join [1 2])
 (walk/walk [nil] 1/2 '(1 2 3)) (walk/walk [nil] (transient []) Long/MAX_VALUE) (walk/prewalk-replace (char-array "ab") -3/4)
 (walk/postwalk-replace (int-array [1 2]) '(1)) (walk/postwalk-replace {1 :one} [1 [1 2]])
 (walk/postwalk-replace (java.util.HashMap. {:a 1}) (first {:a 1})))
