;; 1 M conj onto a persistent vector, then nth and a reduce over it.
(ns bench.warm.vector-conj)
(defn bench-main []
  (let [v (loop [i 0 v []] (if (< i 1000000) (recur (inc i) (conj v i)) v))]
    [(nth v 500000) (reduce + v)]))
