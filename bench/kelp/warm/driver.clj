;; Warm timing, the same in JVM Clojure and in kelp: each program file is loaded once, its bench-main called 5 times
;; untimed, then 7 times timed. Prints one line per program: its name, the median in ms, and the result.
(require '[clojure.string :as str])

(defn median [xs] (nth (sort xs) (quot (count xs) 2)))

(doseq [f *command-line-args*]
  (let [name (-> f (str/split #"/") last (str/replace #"\.clj$" ""))
        ns-sym (symbol (str "bench.warm." (str/replace name "_" "-")))]
    (load-file f)
    (let [main (ns-resolve ns-sym 'bench-main)
          result (main)]
      (dotimes [_ 4] (main))
      (let [times (vec (for [_ (range 7)]
                         (let [t (System/nanoTime)]
                           (main)
                           (/ (double (- (System/nanoTime) t)) 1e6))))]
        (println name (format "%.1f" (median times)) (pr-str result))
        (flush)))))
