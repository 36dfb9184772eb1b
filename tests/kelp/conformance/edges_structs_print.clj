;; Edges of struct maps, vectors of primitives, seque, readers, printers and refs' history bounds: each form answers
;; its value, or the class of what it throws.
(require '[conf.table :refer [table table-eval]])

;; The class of the exception itself, for the readers that wrap what went wrong in their own exceptions.
(defmacro table-outer [& forms]
  `(do ~@(map (fn [f] `(prn '~f (try ~f (catch Throwable t# (symbol (.getName (class t#))))))) forms)))

(defn lnr [s] (clojure.lang.LineNumberingPushbackReader. (java.io.StringReader. s)))

;; Struct maps: the definition's keys first and in order, the others in a hash map after them.
(def s (create-struct :a :b))
(defstruct point :x :y)
(table
 (struct s 1 2) (struct s 1) (struct s) (struct s 1 2 3) (struct-map s :b 2 :z 26 :c 3) (struct-map s :b)
 (struct point 3 4) (keys (assoc (struct s nil nil) :z 1 :y 2 :x 3)) (class (struct s)) (map? (struct s))
 (record? (struct s)) (instance? clojure.lang.PersistentStructMap (struct s))
 (struct (create-struct nil "x" 1) 1 2 3) (create-struct) (create-struct :a :a) (struct 1) (struct nil) (struct-map 1)
 (dissoc (struct s 1 2) :a) (dissoc (assoc (struct s 1 2) :c 3) :c) (let [m (struct s 1 2)] (identical? m (dissoc m :zz)))
 (assoc (struct s 1 2) :c 3 :a 9) (conj (struct s 1 2) [:c 3]) (into (struct s 1 2) {:c 3 :a 0})
 (merge (struct s 1 2) {:c 1}) (update (struct s 1 2) :a inc) (class (update (struct s 1 2) :a inc))
 (empty (assoc (struct s 1 2) :c 3)) (meta (empty (with-meta (struct s 1 2) {:m 1})))
 (meta (with-meta (struct s 1 2) {:m 1})) (transient (struct s))
 (= (struct s 1 2) {:a 1 :b 2}) (= {:a 1 :b 2} (struct s 1 2)) (= (hash (struct s 1 2)) (hash {:a 1 :b 2}))
 (= (struct s 1 2) (struct (create-struct :b :a) 2 1)) ((struct s 1 2) :a) ((struct s 1 2) :c 5) (:b (struct s 1 2))
 (seq (struct s 1 2)) (vals (struct s 1 2)) (find (struct s) :a) (contains? (struct s) :b) (str (struct s 1 "a"))
 (pr-str (struct s 1 "a")) (print-str (struct s 1 "a")))
(table
 ((accessor s :b) (struct s 1 2)) ((accessor s :b) (struct-map s :b 5 :c 1)) (accessor s :c) (accessor nil :a)
 (accessor 1 :a) ((accessor s :a) {:a 1}) ((accessor s :a) nil) ((accessor s :a) (struct (create-struct :a :b) 1 2))
 ((accessor s :a) (struct s 1 2) 3))
(table-eval (defstruct) (defstruct inc :a))

;; Vectors of primitives convert what goes in as the JVM's Vec does, and are vectors to everything else.
(table
 (vector-of :int 1.7 -1.7 \a 1/2 1.5M 10N) (vector-of :int 3000000000) (vector-of :int 1e10) (vector-of :int "a")
 (vector-of :int true) (vector-of :int nil) (vector-of :int ##NaN) (vector-of :long 1.5 \a) (vector-of :long 1e30)
 (vector-of :long 9223372036854775808N) (vector-of :long nil) (vector-of :byte -128 127 1.9) (vector-of :byte 128)
 (vector-of :byte 1000.0) (vector-of :short 40000) (vector-of :char 97 \b 65.7) (vector-of :char -1)
 (vector-of :char 65536) (vector-of :char "a") (vector-of :boolean 1 nil false "a") (vector-of :float 1.5 2)
 (vector-of :float ##Inf) (vector-of :float -1e40) (vector-of :float \a) (vector-of :double 1 1/2 3N)
 (vector-of :double \a) (vector-of :double nil) (vector-of :foo) (vector-of nil) (vector-of "int")
 (class (vector-of :int)) (vector? (vector-of :int)) (vector-of :int) (seq (vector-of :long))
 (conj (vector-of :int) 1.5 2.5) (conj (vector-of :int) "x") (assoc (vector-of :int 1) 0 2.5)
 (assoc (vector-of :int 1) 1 2.5) (assoc (vector-of :int 1) 2 2.5) (assoc (vector-of :int 1) :a 2.5)
 (assoc (vector-of :int 1 2) 0 nil) (update (vector-of :int 1) 0 + 0.5) (assoc-in (vector-of :int 1) [0] 2.5)
 (pop (vector-of :int 1 2)) (class (pop (vector-of :int 1))) (pop (vector-of :int)) (peek (vector-of :int 1 2))
 (conj (empty (vector-of :byte 1 2)) 300) (class (with-meta (vector-of :int) {:a 1}))
 (conj (with-meta (vector-of :int 1 2) {:a 1}) 4.4) (into (vector-of :int) [1.5 2.5]) (into (vector-of :int) ["a"])
 (into (vector-of :long) (range 40)) (transient (vector-of :int)) (= [1 2] (vector-of :int 1 2))
 (= (vector-of :int 1 2) '(1 2)) (= (hash (vector-of :int 1 2)) (hash [1 2])) ((vector-of :int 1 2) 1)
 ((vector-of :int 1 2) 5) (nth (vector-of :int 1 2) 5 :x) (rseq (vector-of :int 1 2)) (subvec (vector-of :int 1 2 3) 1)
 (conj (subvec (vector-of :int 1 2 3) 1) 1.5) (str (vector-of :int 1 2)) (pr-str (vector-of :char \a)))

;; seque: the same items, produced ahead by an agent; a failure in the seq ends it.
(table
 (seque [1 2 nil 4]) (seque 2 (range 10)) (seque (int 3) '(1 2)) (seque 2.5 [1]) (seque 1/2 [1]) (seque 0 [1])
 (seque "a" []) (seque nil [1]) (seque 1 'a) (seque "") (seque {nil nil})
 (seque (java.util.concurrent.LinkedBlockingQueue.) [1 2]) (seque 1 (lazy-seq [1 (/ 1 0)])))

;; read+string answers the form and its text; read and clojure.edn/read report failures in their readers'
;; exceptions, read-string and clojure.edn/read-string do not.
(table
 (read+string (lnr "(+ 1 2) x")) (read+string (lnr "")) (read+string (lnr "  ") false :eof)
 (let [r (lnr "a  b  ")] [(read+string r) (read+string r) (read+string r false :e)])
 (read+string (lnr "a") 1 2) (read+string (lnr "a") 1) (read+string {} 0 1.5) (read+string 1) (read+string "abc")
 (read+string nil) (read+string (lnr "a") false :eof true) (clojure.edn/read-string false) (clojure.edn/read-string nil)
 (clojure.edn/read-string ##Inf "a,b c") (clojure.edn/read-string ##Inf nil) (clojure.edn/read-string nil "a")
 (clojure.edn/read-string {} "a,b c") (clojure.edn/read-string 1) (clojure.edn/read-string {:eof 1} "")
 (clojure.edn/read nil) (clojure.edn/read {} nil) (clojure.edn/read 1) (clojure.edn/read 1 (lnr "a"))
 (clojure.edn/read {:eof 2} (lnr "")))
(table-outer
 (read) (read (lnr "(1")) (read (lnr ")")) (read (lnr "1N/")) (read+string) (read+string (lnr "(1") false :eof)
 (read-string ")") (read-string "(1") (clojure.edn/read) (clojure.edn/read (lnr "(1")) (clojure.edn/read-string "(1")
 (with-in-str "(1" (read)) (read (java.io.PushbackReader. (java.io.StringReader. "(1")))
 (clojure.edn/read (java.io.PushbackReader. (java.io.StringReader. "(1")))
 (read+string (java.io.PushbackReader. (java.io.StringReader. "1"))))

;; A ref's history bounds are kept and read back.
(def r (ref 1 :min-history 3 :max-history 7))
(table
 [(ref-min-history r) (ref-max-history r) (ref-history-count r)] [(ref-min-history (ref 1)) (ref-max-history (ref 1))]
 (identical? r (ref-min-history r 5)) (ref-min-history r) (identical? r (ref-max-history r 2N)) (ref-max-history r)
 (ref-min-history r "a") (ref-min-history r nil) (ref-max-history r 10000000000) (ref 1 :min-history "a")
 (ref-history-count nil) (ref-min-history nil) (ref-min-history nil '(1)) (ref-max-history 1/2 (transient #{1}))
 (ref-max-history [1 2 3]) (ref-max-history r 1 2))

;; The print functions take a writer and nothing else; print-dup writes what reads back as the same value.
(defn dup [x] (with-out-str (print-dup x *out*)))
(table
 (print-method 1 5) (print-method 1 nil) (print-simple 1 "w") (print-ctor 1 (fn [o w]) 5) (print-dup 1 5)
 (print-dup (transient []) {:a 1}) (print-dup (object-array []) 1) (print-dup (atom 1) *out*)
 (dup [1 'a "s" {:a 1.5M} \c nil 1/2 2N :k]) (dup (sorted-set 1 2)) (dup (sorted-map 1 2)) (dup (first {:a 1}))
 (dup #'inc) (dup String) (dup (java.util.Date. 0)) (dup (java.util.ArrayList. [1 2]))
 (with-out-str (print-simple "a" *out*)) (with-out-str (print-method "a" *out*)))

;; PrintWriter-on hands each flush's text to its function and calls the other on close.
(defn show-flush [s] (print (str "<" s ">")))
(defn show-close [] (print "closed"))
(table
 (class (PrintWriter-on identity nil)) (PrintWriter-on 1)
 (with-out-str (let [w (PrintWriter-on show-flush show-close)]
                 (.write w "hi") (.flush w) (.flush w) (.write w "x") (.close w)))
 (let [w (PrintWriter-on 1 2)] (.write w "a") (.flush w)) (let [w (PrintWriter-on 1 2)] (.flush w) :nothing-written)
 (let [w (PrintWriter-on identity 2)] (.close w)))

;; Inst and the default data readers.
(table
 (sort (map str (keys default-data-readers))) (map (comp symbol str) (vals (into (sorted-map) default-data-readers)))
 ((get default-data-readers 'inst) "2020-01-02T03:04:05Z") ((get default-data-readers 'inst) 5)
 ((get default-data-readers 'uuid) "c3bc89e4-5c1a-4541-be66-aa968041da52") ((get default-data-readers 'inst) "2020-13")
 (sort (keys Inst)) (:on Inst) (:sigs Inst) (:method-map Inst) (= #'inst-ms* (key (first (:method-builders Inst))))
 (sort (map str (keys (:impls Inst)))) (class? (:on-interface Inst)))
(table-eval (inst-ms*) (inst-ms* 1 2) (inst-ms* (java.util.Date. 7)))
