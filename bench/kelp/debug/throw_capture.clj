;; The cost of a throw 20 frames deep, caught at the top: plain code, then the same code compiled in debug mode (whose
;; throw captures the frames and their locals). Prints microseconds per throw for each, and the difference.
(defn plain-deep [n acc] (if (zero? n) (throw (ex-info "bottom" {:acc acc})) (plain-deep (dec n) (conj acc n))))

(kelp.profile/instrument! :debug)
(defn debug-deep [n acc] (let [m (* 2 n)] (if (zero? n) (throw (ex-info "bottom" {:acc acc})) (debug-deep (dec n) (conj acc m)))))
(kelp.profile/instrument! false)

(defn per-throw-us [f rounds]
  (let [t0 (System/nanoTime)]
    (dotimes [_ rounds] (try (f 19 []) (catch Exception _ nil)))
    (/ (- (System/nanoTime) t0) 1000.0 rounds)))

(let [caught (try (debug-deep 19 []) (catch Exception e e))]
  (assert (= 20 (count (kelp.debug/frames caught)))))

(dotimes [_ 2] (per-throw-us plain-deep 2000) (per-throw-us debug-deep 2000))
(let [plain (per-throw-us plain-deep 20000)
      debug (per-throw-us debug-deep 20000)]
  (println (format "throw 20 deep: plain %.2f us, debug %.2f us, capture costs %.2f us" plain debug (- debug plain))))
