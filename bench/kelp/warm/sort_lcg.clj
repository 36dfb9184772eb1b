;; 200 k numbers of a linear congruential generator, sorted and folded.
(ns bench.warm.sort-lcg)
(defn bench-main []
  (let [v (loop [i 0 x 42 v []]
            (if (< i 200000)
              (let [x (mod (+ (* x 1103515245) 12345) 2147483648)] (recur (inc i) x (conj v x)))
              v))]
    (reduce (fn [acc x] (mod (+ (* acc 31) x) 1000000007)) 0 (sort v))))
