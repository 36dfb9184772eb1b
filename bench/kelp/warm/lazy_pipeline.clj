;; A lazy map/filter/reduce over 1 M numbers.
(ns bench.warm.lazy-pipeline)
(defn bench-main [] (reduce + (filter even? (map (fn [x] (* 3 x)) (range 1000000)))))
