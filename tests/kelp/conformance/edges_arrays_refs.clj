;; Edges of array access, numbers, agents, refs, vars, protocols and namespaces given odd arguments: each form answers
;; its value, or the class of what it throws.
(require '[conf.table :refer [table table-eval]])

;; Values held in vars, so that no form's answer depends on what the compiler knows of a literal.
(def N nil) (def K :a) (def S "a") (def BIG 3000000000) (def HUGE 1e10) (def INF ##Inf)
(def grid (into-array [(int-array 2) (int-array 2)]))
(defprotocol P (pm [x]))

;; aget and aset cast the index as (int i) does before they look at the array; the last of several indices goes
;; through java.lang.reflect.Array, which takes no character.
(table
 (aget (int-array 2) K) (aget (int-array 2) N) (aget (int-array 2) BIG) (aget (int-array 2) HUGE) (aget (int-array 2) INF)
 (aget (int-array 2) \a) (aget (int-array 2) 1.5) (aget (int-array 2) 1/2) (aget K 0) (aget N 0) (aget [1] 0) (aget K K)
 (aget grid 1 \a) (aget grid \a 0) (aget grid 0 K) (aget K 0 0) (aget grid 1 1) (aget (int-array 2) 0 0) (aget (int-array 2) -1))

(table
 (aset (int-array 2) 0 K) (aset (int-array 2) 0 N) (aset (int-array 2) 0 1.5) (aset (int-array 2) 0 BIG) (aset (int-array 2) 0 7)
 (aset (long-array 2) 0 \a) (aset (double-array 2) 0 1) (aset (double-array 2) 0 1.5) (aset (boolean-array 2) 0 N)
 (aset (char-array 2) 0 \b) (aset (int-array 2) 5 K) (aset (int-array 2) 5 1) (aset K K 1) (aset N 0 1) (aset (object-array 2) \a 1)
 (aset (into-array String ["a"]) 0 1) (aset (into-array String ["a"]) 0 "b") (aset (float-array 2) 0 1e300)
 (aset grid 0 0 N) (aset grid 0 \a 1) (aset grid 0 9 1) (aset grid \a 0 1) (aset grid 0 0 \a) (aset (to-array-2d [[1 2]]) 0 1 :x))

;; aset-int and its kin: the index as a function value takes it, then the value cast, then the array and its bounds.
(table
 (aset-int K K K) (aset-int (int-array 2) 9 K) (aset-int K 9 1) (aset-int N 0 1) (aset-int (int-array 2) \a 1)
 (aset-int (object-array 2) 9 1) (aset-int (short-array 2) 9 1) (aset-int (double-array 2) 0 1) (aset-int (int-array 2) 0 BIG)
 (aset-byte (byte-array 2) 0 200) (aset-char (int-array 2) 0 \a) (aset-boolean (int-array 2) 0 true)
 (aset-boolean (boolean-array 2) 0 N) (aset-long (long-array 2) 0 N) (aset-double (double-array 2) 0 \a) (aset-float (float-array 2) 0 1e300)
 (vec (doto (double-array 1) (aset-float 0 1.1))) (aset-int grid \a 0 5) (aset-int grid 0 \a 5) (aset-short K K 1 2) (aset-int 2 {:a 1} inc [1] true))

;; make-array and the typed array constructors.
(table
 (make-array K 1) (make-array N 1) (make-array Long/TYPE K) (make-array Long/TYPE -1) (make-array Long/TYPE BIG)
 (mapv vec (make-array Long/TYPE 2 3)) (class (make-array String 2 3)) (class (make-array Object 1 1 1))
 (class (make-array (class (int-array 0)) 1 2)) (make-array K 1 2) (make-array Long/TYPE 1 K) (make-array Long/TYPE 2 -1)
 (mapv vec (make-array Integer/TYPE 2 0)) (alength (make-array Long/TYPE \a 2)) (make-array Long/TYPE N 2)
 (long-array ##NaN (delay 1)) (long-array 2 (delay 1)) (long-array \a 1) (long-array 2 "ab") (vec (long-array 2 {1 2}))
 (vec (char-array 2 "ab")) (long-array BIG [1]) (long-array HUGE [1]) (byte-array 2 1000) (byte-array 1.5M {:a 1})
 (vec (float-array [1e300 1.5])) (vec (float-array 2 1e300)))

;; Arithmetic looks at both operands' classes before casting either; division looks at the divisor first; bit
;; operations take their operands left to right; the int forms cast as (int x) does.
(table
 (* N K) (* K N) (* K 1) (+ N K) (- K N) (< N K) (> K N) (>= S N) (* N) (+ N) (* K) (/ N) (/ K)
 (/ S 0) (/ S N) (/ N S) (/ N 0) (rem K N) (rem N K) (quot N K) (quot K N) (mod K N) (mod N K) (== K N) (== N K)
 (bit-and N K) (bit-and K N) (bit-or K N) (bit-xor N K) (bit-and-not K N) (bit-and 1 2 N) (bit-and N 1.5) (bit-and 1.5 N)
 (unsigned-bit-shift-right N K) (unsigned-bit-shift-right K N) (bit-shift-left K N) (bit-set N K) (bit-test K N)
 (unchecked-inc-int BIG) (unchecked-inc-int INF) (unchecked-dec-int Long/MIN_VALUE) (unchecked-inc-int 1.5)
 (unchecked-inc-int \a) (unchecked-subtract-int INF K) (unchecked-add-int 1 BIG) (unchecked-divide-int BIG 1)
 (unchecked-add-int 2147483647 1) (rationalize N) (rationalize K) (rationalize 1.5M))

(table-eval
 (with-precision -9223372036854775808 (/ 1M 3)) (with-precision nil (/ 1M 3)) (with-precision 3000000000 1)
 (with-precision -1 1) (with-precision 2 (/ 1M 3)))

;; Hashes of collections take an Iterable; the int helpers cast as (int x) does.
(table
 (hash-ordered-coll K) (hash-ordered-coll N) (hash-ordered-coll "ab") (hash-ordered-coll (object-array 1))
 (hash-ordered-coll (java.util.HashMap. {1 2})) (hash-ordered-coll {1 2}) (hash-unordered-coll #{1 2})
 (hash-ordered-coll (java.util.ArrayList. [1 2])) (hash-unordered-coll N) (hash-combine INF 1) (hash-combine 1.5M "abc")
 (hash-combine BIG 1) (hash-combine N 1) (hash-combine 1 N) (hash-combine K 1) (hash-combine \a 1) (hash-combine 1 K)
 (mix-collection-hash INF {1 2}) (mix-collection-hash 1 1.5) (mix-collection-hash 1 K) (mix-collection-hash BIG 1)
 (mix-collection-hash N 1) (mix-collection-hash \a 0))

;; Agents, promises, volatiles, atoms, watches and vars: nil passes the JVM's cast and fails at its first use.
(def v1 1)
(table
 (agent-error N) (agent-error K) (error-handler N) (error-mode N) (restart-agent N 1) (restart-agent K 1)
 (restart-agent [1] 2 3) (restart-agent (agent 1) 2 :a) (restart-agent (agent 1) 2) (send N inc) (send-off N inc)
 (send-off K inc) (clear-agent-errors K) (clear-agent-errors N) (clear-agent-errors (atom 1))
 (await-for INF) (await-for 1e30) (await-for 1.5) (await-for 1 N) (await-for 1 K)
 (deliver (first {:a 1}) 1) (deliver (sorted-map) even?) (deliver identity 1) (deliver N 1) (deliver K 1) (deliver [1] 1)
 (vswap! (identity N) inc) (vswap! (identity K) inc) (vreset! (identity N) 1) (deref N) (deref N 10 :x) (deref N () 2)
 (swap! N inc) (swap! N INF) (transient N) (transient K)
 (class (add-watch (atom 1) "a" N)) (add-watch (atom 1) "a" (java.util.ArrayList. [1 2])) (add-watch (atom 1) "a" 1)
 (class (add-watch (atom 1) "a" :k)) (add-watch N :a inc) (remove-watch N :a) (remove-watch K :a)
 (bound?) (thread-bound?) (bound? N) (bound? K) (bound? #'v1 N) (thread-bound? N) (var-get N) (var-get K) (var-set N 1)
 (with-bindings []) (with-bindings [] 1) (with-bindings {N N} 1) (with-bindings {K 1} 1) (with-bindings* [] (constantly 1))
 (with-redefs-fn [N] (constantly 1)) (with-redefs-fn {N 1} (constantly 1)) (with-redefs-fn {K 1} (constantly 1)))

(table-eval
 (with-redefs (sorted-map 1 :a 2 :b)) (with-redefs [v1 2] v1) (var 1) (var :a))

;; Protocols are maps to the JVM: a value given as one answers what a lookup in it would.
(table
 (extenders K) (extenders N) (extenders {}) (extenders {:impls 1}) (extenders P) (extends? K K) (extends? P K) (extends? P N)
 (extends? K String) (extends? N String) (extends? {} String) (extends? P String) (extends? (lazy-seq nil) false)
 (satisfies? K 1) (satisfies? N 1) (satisfies? {} 1) (satisfies? P 1) (satisfies? {:on-interface 1} 1)
 (satisfies? {:on-interface String} "s") (satisfies? (repeat :x) 1)
 (extend K) (extend "" 10N) (extend String K) (extend String K 1) (extend String P) (extend String P {})
 (extend 1 P {:pm identity}) (extend String {} {}) (extend String (sorted-set 3 1 2) {}) (extend N P {:pm (fn [_] :nil)})
 (pm nil))

(table-eval
 (extend-type String P (pm [1] 1)) (extend-type String P (pm [nil] 1)) (extend-type String P (pm [] 1))
 (extend-type String P (pm nil)) (extend-type String P (pm 1)) (extend-type String P (1 [x] 1))
 (extend-type (seq [1 2]) \a (java.util.HashMap. {:a 1})) (extend-type 3 [[1 2] [3 4]] (int-array [1 2]))
 (extend-protocol (sorted-set 3 1 2) (volatile! 0)) (extend-protocol 'ns/b (object-array [:a nil]) (java.util.ArrayList. [1 2]))
 (extend-type String P (pm [x] (str x "!"))) (pm "a"))

;; Namespaces and resolution.
(table
 (ns-imports N) (ns-interns N) (ns-publics N) (ns-name N) (ns-unmap N 'a) (ns-imports K) (ns-resolve N 'a)
 (ns-resolve 'user N) (ns-resolve 'user 1.5) (ns-resolve 'user {} 'v1) (ns-resolve 'user '{v1 1} 'v1) (ns-resolve 'user 1 'a)
 (ns-resolve [1 2 3] "abc" 1.5) (resolve N) (resolve K) (resolve {} N) (resolve 1 'a) (resolve (char-array "ab") 1.5)
 (resolve 'v1) (instance? N 1) (instance? K 1) (refer N) (refer K))

;; The iterator, enumeration and file helpers take those classes only; slurp reads char and byte arrays and spit
;; opens files only.
(table
 (vec (iterator-seq K)) (vec (iterator-seq N)) (vec (iterator-seq [1])) (vec (iterator-seq (.iterator [1 2])))
 (vec (enumeration-seq K)) (vec (enumeration-seq N)) (vec (file-seq K)) (vec (file-seq N)) (vec (file-seq "x"))
 (slurp (char-array "ab")) (slurp (byte-array [65 66])) (slurp (char-array "ab") :encoding "UTF-8") (slurp N) (slurp K)
 (slurp [1]) (slurp "tests-no-such-file") (slurp "x" :encoding) (spit (transient {:a 1}) 1) (spit (object-array 1) 1)
 (spit (char-array "ab") 1) (spit N 1) (spit "tests-no-such-dir/x" 1 :append))
