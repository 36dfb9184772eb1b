;; The best of 7 in-process timings of the 10 M loop/recur and of fib 27 (debug mode off): start-up left out, for a
;; shared machine where whole-process medians are noisy.
(defn run-loop [] (let [t0 (System/nanoTime)] (loop [i 0 s 0] (if (< i 10000000) (recur (inc i) (+ s i)) s)) (/ (- (System/nanoTime) t0) 1e6)))
(defn fib [n] (if (< n 2) n (+ (fib (- n 1)) (fib (- n 2)))))
(defn run-fib [] (let [t0 (System/nanoTime)] (fib 27) (/ (- (System/nanoTime) t0) 1e6)))
(println (format "loop/recur 10M %.1f ms, fib 27 %.1f ms" (apply min (repeatedly 7 run-loop)) (apply min (repeatedly 7 run-fib))))
