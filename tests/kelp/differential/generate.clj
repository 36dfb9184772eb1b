;; Writes the differential checker's cases: for every public var of the namespaces below, calls with argument shapes
;; drawn from a fixed table by a seeded generator, at the arities the var's arglists name and one past each end.
;; Usage (under JVM Clojure, the reference): generate.clj FINDINGS SEED PER-VAR OUT
;; A var that FINDINGS marks "not called" is only resolved; a var that is not a function is only evaluated.
(ns differential.generate
  (:require [clojure.string :as str]
            [clojure.set]
            [clojure.walk]
            [clojure.edn]))

(def namespaces '[clojure.core clojure.string clojure.set clojure.walk clojure.edn])

;; Each shape is source text that evaluates to a fresh argument; `inf` is the driver's bounded endless seq.
(def shapes
  ["nil" "true" "false"
   "0" "1" "-1" "2" "9223372036854775807" "-9223372036854775808" "1.5" "-0.0" "##NaN" "##Inf" "##-Inf"
   "1/2" "-3/4" "10N" "1.5M" "(int 3)"
   "\"\"" "\"a\"" "\"abc\"" "\"a,b c\"" "\\a" "\\space"
   ":a" ":ns/b" "'a" "'ns/b"
   "[]" "[1]" "[1 2 3]" "[nil]" "[[1 2] [3 4]]" "[:a 1]"
   "()" "'(1)" "'(1 2 3)"
   "{}" "{:a 1}" "{:a 1 :b 2}" "{1 2}" "{nil nil}"
   "#{}" "#{1}" "#{:a :b}"
   "(sorted-map)" "(sorted-map 1 :a 2 :b)" "(sorted-set 3 1 2)"
   "(lazy-seq nil)" "(map inc [1 2])" "(range 3)" "(seq [1 2])" "(first {:a 1})" "(inf)" "(repeat 2 :x)"
   "identity" "inc" "+" "str" "vector" "(constantly nil)" "even?" "first"
   "(int-array [1 2])" "(object-array [])" "(object-array [:a nil])" "(char-array \"ab\")" "(long-array 0)"
   "(transient [])" "(transient {:a 1})" "(transient #{1})"
   "(atom 1)" "(volatile! 0)" "(delay 1)"
   "#\"a+\"" "(java.util.ArrayList. [1 2])" "(java.util.HashMap. {:a 1})" "(ex-info \"x\" {})"])

(defn- not-called
  "The vars FINDINGS marks as resolved only, from its table rows \"| `ns/name` | not called | reason |\"."
  [findings]
  (set (for [line (str/split-lines (slurp findings))
             :let [[_ v kind] (re-find #"^\|\s*`([^`]+)`\s*\|\s*([^|]*?)\s*\|" line)]
             :when (= kind "not called")]
         (symbol v))))

(defn- arities
  "The argument counts to try: each arglist's own, two more for a variadic one, and one short of the fewest and one
  past the most when the var is not variadic."
  [arglists]
  (let [lists (or (seq arglists) '([] [a] [a b] [a b c]))
        fixed (map #(count (take-while (fn [p] (not= '& p)) %)) lists)
        variadic? (some #(some #{'&} %) lists)
        lo (apply min fixed) hi (apply max fixed)]
    (vec (distinct (concat fixed
                           (when variadic? [(inc hi) (+ 2 hi)])
                           (when (pos? lo) [(dec lo)])
                           (when-not variadic? [(inc hi)]))))))

(defn- cases-for [sym v seed per-var skip]
  (let [value @v]
    (cond
      (or (skip sym) (not (or (fn? value) (:macro (meta v)) (instance? clojure.lang.MultiFn value))))
      [(str sym)]
      :else
      (let [rnd (java.util.Random. (+ (* 31 seed) (hash (str sym))))
            pick #(nth % (.nextInt rnd (count %)))
            ns (arities (:arglists (meta v)))
            draw #(let [n (pick ns)]
                    (str "(" sym (apply str (repeatedly n (fn [] (str " " (pick shapes))))) ")"))]
        (->> (repeatedly (* 3 per-var) draw) distinct (take per-var) vec)))))

(let [[findings seed per-var out] *command-line-args*
      seed (Long/parseLong seed)
      per-var (Long/parseLong per-var)
      skip (not-called findings)
      lines (for [ns namespaces
                  [name v] (sort-by key (ns-publics ns))
                  :let [sym (symbol (str ns) (str name))]
                  text (cases-for sym v seed per-var skip)]
              [sym text])]
  (spit out (apply str (map-indexed (fn [i [sym text]] (str i "\t" sym "\t" text "\n")) lines))))
