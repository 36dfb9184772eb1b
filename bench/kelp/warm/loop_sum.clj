;; A 10 M step loop/recur sum.
(ns bench.warm.loop-sum)
(defn bench-main [] (loop [i 0 acc 0] (if (< i 10000000) (recur (inc i) (+ acc i)) acc)))
