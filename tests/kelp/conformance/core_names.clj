;; Smaller clojure.core names and the interfaces they answer to, as JVM Clojure has them.
(defmacro answers [& forms]
  `(do ~@(for [f forms]
           `(prn '~f (try ~f (catch Throwable e# (symbol (.getName (class e#)))))))))

(answers
 (map boolean? [true false nil "true" 0 (Boolean. false)])
 (find-keyword "doc") (find-keyword 'doc) (find-keyword :doc) (find-keyword nil) (find-keyword "no-keyword-has-this-name-zq")
 (find-keyword "clojure.core" "no-such-kw-zq")
 char-name-string char-escape-string (map char-name-string [\newline \a \space]) (map char-escape-string [\" \\ \a \tab]))

(answers
 (vec (iteration (fn [k] (when (< k 3) {:v k :k (inc k)})) :initk 0 :vf :v :kf :k))
 (vec (iteration (fn [k] (if (< k 3) {:v k :k (inc k)} {:done true})) :initk 0 :vf :v :kf :k :somef :v))
 (vec (iteration (fn [k] [k (inc k)]) :initk 0 :vf first :kf second :somef (fn [r] (< (first r) 4))))
 (vec (iteration (fn [k] k)))
 (seq (iteration (fn [k] (if k (inc k) 0)) :kf (fn [k] (when (< k 3) k))))
 (let [calls (atom 0) it (iteration (fn [k] (swap! calls inc) (when (< k 100) (inc k))) :initk 0)]
   [@calls (first it) @calls (take 3 it) @calls]))

(import '[clojure.lang IReduceInit IReduce])

(answers
 (let [m (re-matcher #"(a)(b)" "ab")] (re-find m) [(nth m 0) (nth m 1) (nth m 2) (nth m 3 :nf)])
 (let [m (re-matcher #"(a)(b)" "ab")] (re-find m) (nth m 5))
 (let [m (re-matcher #"(a)(b)" "ab")] (nth m 0))
 (let [m (re-matcher #"(a)?b" "b")] (re-find m) (nth m 1)))

(answers
 (for [x [(range 3) (range) (repeat 1) (repeat 3 1) [1] '(1) () {:a 1} #{1} (seq [1]) "ab" nil]] (instance? clojure.lang.IReduceInit x))
 (for [x [(range 3) [1] '(1) (map inc [1])]] (instance? clojure.lang.IReduce x))
 [IReduceInit IReduce]
 (let [r (reify clojure.lang.IReduceInit (reduce [_ f init] (f (f init 1) 2)))]
   [(instance? clojure.lang.IReduceInit r) (reduce + 10 r) (transduce (map inc) + r) (into [] r)]))

(answers
 (let [a (atom 1 :meta {:a 1})] [(reset-meta! a {:b 2}) (meta a)])
 (let [a (atom 1 :meta {:a 1})] [(alter-meta! a assoc :c 3) (meta a)])
 (let [r (ref 1)] [(alter-meta! r assoc :c 3) (reset-meta! r {:z 1}) (meta r)])
 (let [g (agent 1)] [(alter-meta! g assoc :c 3) (meta g)])
 (let [ns (create-ns 'meta-target)] [(alter-meta! ns assoc :c 3) (reset-meta! ns {:d 4}) (meta ns)])
 (alter-meta! (volatile! 1) assoc :c 3) (alter-meta! [1] assoc :c 3) (reset-meta! (atom 1) 5)
 (for [x [(atom 1) (ref 1) (agent 1) #'answers *ns* (volatile! 1) (delay 1)]] (instance? clojure.lang.IReference x)))

(answers
 (for [x [[1 2] '(1 2) "ab" :a 'a/b {:a 1} #{1 2} 1.5 7 10000000000 true \a (range 3)]] (.hashCode x)))

(answers
 (requiring-resolve 'clojure.set/union) (requiring-resolve 'clojure.set/nope) (requiring-resolve 'union)
 (requiring-resolve 'no.such.lib/x)
 [(bounded-count 5 [1 2 3 4 5 6 7]) (bounded-count 5 (map inc (range 10))) (bounded-count 0 nil)]
 (replicate 3 :x) [(test #'clojure.core/map) (test (with-meta (fn []) {:test (fn [] 1)}))]
 (for [x [[1] '(1) {:a 1} nil (subvec [1 2] 1)]] (indexed? x))
 (xml-seq {:tag :a :content [{:tag :b :content ["x"]} "y"]})
 [(iterator-seq (.iterator [1 2 3])) (iterator-seq (.iterator []))]
 (clojure-version) [(munge "a-b?*") (munge 'x/y!) (namespace-munge 'a-b.c-d)]
 (try (dosync (io! (println "x"))) (catch IllegalStateException e (.getMessage e)))
 (try (dosync (io! "custom" 1)) (catch IllegalStateException e (.getMessage e))) (io! 1 2)
 (unquote 1) (resolve 'unquote)
 [(hash-ordered-coll (list 1 2)) (hash-unordered-coll [1 2]) (mix-collection-hash 1 0) (hash-combine 5 "a")]
 (load-reader (java.io.StringReader. "(+ 1 2) (* 3 3)")))

(definline twice [x] `(* 2 ~x))
(prn :definline (twice 4) (map twice [1 2]) (some? (:inline (meta #'twice))))

(answers
 (let [t (tagged-literal 'foo [1 "a"])]
   [t (str t) (:tag t) (:form t) (:x t) (get t :x 5) (= t (tagged-literal 'foo [1 "a"])) (= t (tagged-literal 'bar [1 "a"]))
    (hash t) (tagged-literal? t) (tagged-literal? 1) (class t) (print-str t)])
 (binding [*default-data-reader-fn* tagged-literal] (read-string "#bar/baz {:a 1}"))
 (tagged-literal 1 2))
