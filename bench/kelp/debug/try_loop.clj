;; A million entries into a try with a catch, none of which throws.
(defn step [i] (try (inc i) (catch Exception _ 0)))
(println (loop [i 0] (if (< i 1000000) (recur (step i)) i)))
