;; Naive recursion: function calls and arithmetic.
(ns bench.warm.fib)
(defn fib [n] (if (< n 2) n (+ (fib (- n 1)) (fib (- n 2)))))
(defn bench-main [] (fib 27))
