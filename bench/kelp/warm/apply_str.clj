;; str of 100 k items, twice.
(ns bench.warm.apply-str)
(defn bench-main []
  [(count (apply str (map str (range 100000))))
   (count (apply str (interpose "," (map #(str "k" %) (range 100000)))))])
