;; clojure.main has clojure.edn, clojure.walk and clojure.java.io loaded before a program runs: no require needed.
(prn (clojure.walk/keywordize-keys {"a" {"b" 1}}) (clojure.walk/postwalk #(if (number? %) (inc %) %) [1 [2]]))
(prn (clojure.edn/read-string "{:a #{1}}") (some? (find-ns 'clojure.edn)) (resolve 'clojure.walk/walk))
(prn (with-open [r (clojure.java.io/reader (java.io.StringReader. "x\ny"))] (vec (line-seq r))))
(defn later [] (clojure.walk/stringify-keys {:k 1}))
(prn (later))
