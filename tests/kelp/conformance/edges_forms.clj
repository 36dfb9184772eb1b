;; Edges of calls, macros and namespace forms: each form answers its value, or the class of what it throws.
(require '[conf.table :refer [table table-eval]])

;; A value that cannot be called fails before its arguments are evaluated; nil fails at the call, after them.
(def said (atom []))
(table-eval
 ("a" (swap! said conj :string)) (1 (first 1 2)) ((java.util.HashMap.) (swap! said conj :hash-map))
 (nil 1) (let [f nil] (f (swap! said conj :nil)))
 (do (declare not-yet) (not-yet (swap! said conj :unbound))))
(prn @said)

;; Metadata, and equality that stops at the first difference.
(table
 (with-meta nil {}) (vary-meta nil assoc :a 1) (with-meta 1 {}) (vary-meta (transient []) assoc 1 2)
 (meta (with-meta (seq [1 2]) {:a 1})) (meta (vary-meta (seq {1 2}) assoc :a 1)) (meta (with-meta (seq #{1}) {:b 2}))
 (meta (with-meta (rseq [1 2]) {:c 3})) (meta (with-meta (seq (int-array 2)) {:d 4}))
 (class (with-meta (seq [1 2]) {})) (= [1 2] (with-meta (seq [1 2]) {:a 1}))
 (= (range) [1 2]) (= [1 2] (range)) (= (iterate inc 5) (range 3)) (= (range 3) (list 0 1 2))
 (find-keyword inc nil) (find-keyword nil 1) (find-keyword "a" nil) (find-keyword nil "not-a-keyword-yet")
 (ns-publics nil) (the-ns nil) (ns-name nil)
 (get-in {:a {:b 1}} [:a :b]) (get-in {:a 1} [:b :c] 5) (get-in {:a nil} [:a] 5) (get-in nil (repeat 3 1)))

;; Macros check their forms in the order the JVM does.
(table-eval
 (declare (sorted-map) 1) (declare nil) (declare "a")
 (memfn (range 3)) ((memfn toUpperCase) "abc") ((memfn substring a b) "abcdef" 1 3)
 (if-some [a 1] 2 3 4) (if-some 1/2 {} (range 3) (object-array [])) (if-some [a 1 b] 2 3 4)
 (with-open [[a] 1] 2) (with-open [a] 2) (with-open 1 2)
 (destructure -3/4) (destructure 1) (destructure nil) (destructure '[a]) (destructure '[a 1 [b]]) (destructure "ab")
 (macroexpand '(->> x () (f 1))) (macroexpand '(-> x () (f 1)))
 (defmulti ##NaN first '(1 2 3)) (defmulti [] first first ##Inf) (defmulti [[1 2] [3 4]] #"a+" ())
 (defmulti mm first :default) (defmulti mm first :x 1) (defmulti nil first)
 (defmulti mm2 identity) (defmulti mm2 "doc" identity)
 (defmethod 2 (range 3) (transient {:a 1})) (defmethod nil 2 [x] x) (defmethod "a,b c" {:a 1} [nil])
 (defprotocol (atom 1) [1 2 3]) (defprotocol [nil] {1 2} [[1 2] [3 4]]) (defprotocol P (f []))
 (defprotocol P (a [x]) (a [x y])) (defprotocol 1.5M 'a) (defprotocol false "a") (defprotocol P (1 [x])))

;; Libspecs: within a prefix list anything but a symbol is a libspec (lib option value ...).
(table
 (require (map inc [1 2])) (require (sorted-set 3 1 2)) (require [nil] {:a 1}) (require '[clojure.string :as])
 (use "abc") (use '(1 2 3)) (require '(clojure (string))) (require '(clojure [string :as s2]))
 (require '(clojure (java (io)))) (require '(clojure 3)) (require '(clojure "s")) (require '(clojure {:a 1}))
 (require '(3 string)) (require '("clojure" set)) (require '(clojure string.x)) (require nil) (require :verbose))
(table
 (refer-clojure :exclude '[map]) (refer-clojure :exclude '(filter)) (refer-clojure :only '[map filter let fn prn])
 (refer-clojure :rename '{map mapp}) (refer-clojure :exclude '#{map}) (refer-clojure :exclude 'map))

;; Literals, calls of keywords and symbols, and the order arguments are checked in.
(table-eval
 (eval (sorted-map 2 1 1 2)) (class (eval (sorted-map 2 1 1 2))) (eval (sorted-set 3 1)) (eval (sorted-map 'a 1))
 (:a 1 2 3) ('a 1 2 3) ({} 1 2 3) (var [1 2]) (var 1) (.. () 'a nil -1) (.. (seq [1 2]) \space 'a)
 (dotimes [:a 1]) (dotimes [[a] 1]) (destructure (range))
 (reify identity) (deftype T [] identity) (defmulti mm3 {nil nil} "") (defmulti m2 identity :hierarchy 1))
(table
 (with-meta nil 10N) (symbol 1 nil) (re-matcher nil +) (re-find nil #{1}) (re-matches nil {nil nil}) (re-seq nil 1)
 (read-string 2 "") (read-string {} 2) (numerator nil) (rseq nil) (pop! nil) (commute nil inc) (alter-var-root nil inc)
 (cast nil 1) (Throwable->map nil) (special-symbol? (map (fn [_] (throw (ex-info "realised" {}))) [1]))
 (distinct? (range) "abc") (distinct? 1 2 1) (int (char 1.5M)) (float ##Inf)
 (= :a (map (fn [_] (throw (ex-info "realised" {}))) [1])) (= nil (map (fn [_] (throw (ex-info "realised" {}))) [1]))
 (java.util.HashMap. {:a 1} nil) (java.util.HashMap. 1 nil) (java.util.HashMap. 4 0))

;; Counts from doubles, quotients that are no number, and what is asked of colls only when needed.
(table-eval
 (take-nth ##Inf [1 2 3]) (drop ##Inf [1 2]) (quot ##NaN 1) (rem ##Inf 2) (quot 7.5 2) (rem -7.5 2) (mod ##Inf 2)
 (vec (interleave nil 1.5)) (vec (interleave [1] [2] [] 3)) (sort-by 2 #{1}) (sort-by - [1 3 2]) (reset-meta! nil [:a 1])
 (ns-unalias (delay 1) nil) (sorted-map '(1 2 3) 1 :a 2 :b) (sorted-map 1 2 3) (sorted-map-by < 1 2 :a 3 4)
 (fn [] (int 1 2)) (-> "abc" (int 3) true) (if false (inc 1 2) 3) (let [inc (fn [& a] a)] (inc 1 2)))
(table
 (split-at 1/2 [1 2 3]) (split-at -1 [1 2 3]) (max ##NaN 0 "a") (apply min ["a" ##NaN]) (max "a" 1)
 (set-error-mode! 'a :a) (alias nil (volatile! 0)) (commute nil 1 2) (alter (ref 1) 1))
(table
 (reduce #"a+" [1]) (reduce nil [1]) (reduce-kv true (sorted-map) []) (counted? (repeat 2 :x)) (count (repeat 3 :x))
 (bounded-count #{:a :b} (repeat 2 :x)) (with-bindings nil) (transient (first {:a 1})) (ns-unmap nil first)
 (ns-unalias 'no-such-ns -9223372036854775808) (alter-var-root nil (volatile! 0)))
(table
 (meta (read-string "(1 2)")) (meta (first (read-string "[(1 2)]"))) (meta (read (java.io.PushbackReader. (java.io.StringReader. "(1 2)"))))
 (meta (read (clojure.lang.LineNumberingPushbackReader. (java.io.StringReader. "(1 2)")))) (into (first {:a 1}) false)
 (into (first {:a 1}) [3]) (deref (atom 1 (range 5) 2)) (do (try (eval '(deftype first [] ##-Inf)) (catch Throwable _)) (first [1 2])))
