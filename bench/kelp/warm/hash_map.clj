;; 200 k assoc into a hash map, 200 k update, 100 k dissoc, then a sum of the values.
(ns bench.warm.hash-map)
(defn bench-main []
  (let [m (reduce (fn [m i] (assoc m i i)) {} (range 200000))
        m (reduce (fn [m i] (update m i inc)) m (range 200000))
        m (reduce (fn [m i] (dissoc m i)) m (range 100000))]
    (reduce + (vals m))))
