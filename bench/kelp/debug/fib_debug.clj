;; fib 27 compiled in debug mode: what keeping every local costs a call.
(kelp.profile/instrument! :debug)
(defn fib [n] (if (< n 2) n (+ (fib (- n 1)) (fib (- n 2)))))
(println (fib 27))
