;; fib 30: long enough that the call path, not start-up, is what the time measures.
(defn fib [n] (if (< n 2) n (+ (fib (- n 1)) (fib (- n 2)))))
(println (fib 30))
