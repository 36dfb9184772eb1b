;; 100k throws 5 calls deep, each caught at the top, in plain code.
(defn deep [n] (if (zero? n) (throw (ex-info "bottom" {})) (deep (dec n))))
(println (loop [i 0 c 0] (if (< i 100000) (recur (inc i) (+ c (try (deep 4) (catch Exception _ 1)))) c)))
