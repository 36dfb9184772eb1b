;; clojure.lang.PersistentQueue: first in, first out, sequential and equal to lists and vectors with the same items.
;; Its printed form shows an identity hash, so programs here print what does not: str, hashes and contents.
(require 'clojure.pprint)
(def E clojure.lang.PersistentQueue/EMPTY)
(def q (conj E 1 2 3))

(prn :basics (peek q) (seq (pop q)) (count q) (seq E) (peek E) (count (pop E)) (identical? E (pop E)))
(prn :order (seq (-> E (conj 1) (conj 2) pop (conj 3) (conj 4) pop)) (vec (into E (range 5)))
     (loop [q (into E [:a :b :c]) out []] (if-let [x (peek q)] (recur (pop q) (conj out x)) out)))
(prn :equality (= q [1 2 3]) (= q '(1 2 3)) (= [1 2 3] q) (= q (into E [1 2 3])) (= q [1 2]) (= E []) (= E {}))
(prn :hash (hash q) (= (hash q) (hash [1 2 3])) (.hashCode q) (hash E))
(prn :str (str q) (str E) (str (conj E "a" \b)) (with-out-str (print (str (pop q)))))
(prn :seqs (map inc q) (reduce + q) (first q) (rest q) (next (pop (pop q))) (nth q 2) (nth q 5 :none) (into [] q))
(prn :preds (coll? q) (seq? q) (sequential? q) (counted? q) (list? q) (vector? q) (seqable? q)
     (instance? clojure.lang.PersistentQueue q) (class q) (instance? clojure.lang.IPersistentStack q))
(prn :meta (meta (with-meta q {:a 1})) (meta (conj (with-meta q {:a 1}) 4)) (meta (pop (with-meta q {:a 1})))
     (meta (empty (with-meta q {:a 1}))) (identical? E (empty q)))
(prn :get (get q 1) (try (contains? q 1) (catch IllegalArgumentException _ :iae)))
(clojure.pprint/pprint [q (with-meta E {:m 1}) (into E (range 30))])
