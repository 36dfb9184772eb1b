(in-ns 'clojure.core)

;; Parts of clojure.core that few programs use, loaded the first time one of them is (see -autoload in
;; clojure.core): transducers that stop early or sample, transactions, and BigDecimal precision.

(defn halt-when
  "Returns a transducer that ends transduction when pred returns true for an input. When retf is supplied it must
  be a fn of 2 arguments - it will be passed the (completed) result so far and the input that triggered the
  predicate, and its return value (if it does not throw an exception) will be the return value of the transducer.
  If retf is not supplied, the input that triggered the predicate will be returned. If the predicate never returns
  true the transduction is unaffected."
  ([pred] (halt-when pred nil))
  ([pred retf]
   (fn [rf]
     ;; The halting value travels in a volatile of this reduction, so no result of rf can be mistaken for it.
     (let [halted (volatile! nil)]
       (fn
         ([] (rf))
         ([result] (if-let [h @halted] (first h) (rf result)))
         ([result input]
          (if (pred input)
            (do (vreset! halted [(if retf (retf (rf result) input) input)])
                (reduced result))
            (rf result input))))))))

(defn random-sample
  "Returns items from coll with random probability of prob (0.0 - 1.0). Returns a transducer when no collection is
  provided."
  ([prob] (filter (fn [_] (< (rand) prob))))
  ([prob coll] (filter (fn [_] (< (rand) prob)) coll)))

(defmacro dosync
  "Runs the exprs (in an implicit do) in a transaction that encompasses exprs and any nested calls. Starts a
  transaction if none is already running on this thread. Any uncaught exception will abort the transaction and flow
  out of dosync."
  [& exprs]
  `(sync* (fn* [] ~@exprs)))

(defmacro sync
  "transaction-flags => TBD, pass nil for now. Runs the exprs (in an implicit do) in a transaction."
  [flags-ignored-for-now & body]
  `(sync* (fn* [] ~@body)))

(defmacro with-precision
  "Sets the precision and rounding mode to be used for BigDecimal operations. Usage: (with-precision 10 (/ 1M 3))
  or: (with-precision 10 :rounding HALF_DOWN (/ 1M 3)). The rounding mode is one of CEILING, FLOOR, HALF_UP,
  HALF_DOWN, HALF_EVEN, UP, DOWN and UNNECESSARY; it defaults to HALF_UP."
  [precision & exprs]
  (let [rounding? (= :rounding (first exprs))
        mode (if rounding? (second exprs) 'HALF_UP)
        body (if rounding? (nnext exprs) exprs)]
    `(binding [*math-context* (math-context* ~precision '~mode)] ~@body)))

(defmacro ^:private reify-in
  "reify, its class named as the JVM names a reify in the clojure.core function fn-name: clojure.core$fn$reify__N."
  [fn-name & specs]
  (let [[op _ methods] (macroexpand-1 (cons 'reify specs))]
    (list op (str "clojure.core$" fn-name "$" (gensym "reify__")) methods)))

(defn iteration
  "Creates a seqable/reducible via repeated calls to step,
  a function of some (continuation token) 'k'. The first call to step
  will be passed initk, returning 'ret'. Iff (somef ret) is true,
  (vf ret) will be included in the iteration, else iteration will
  terminate and vf/kf will not be called. If (kf ret) is non-nil it
  will be passed to the next step call, else iteration will terminate.

  This can be used e.g. to consume APIs that return paginated or batched data.

   step - (possibly impure) fn of 'k' -> 'ret'

   :somef - fn of 'ret' -> logical true/false, default 'some?'
   :vf - fn of 'ret' -> 'v', a value produced by the iteration, default 'identity'
   :kf - fn of 'ret' -> 'next-k' or nil (signaling 'do not continue'), default 'identity'
   :initk - the first value passed to step, default 'nil'

  It is presumed that step with non-initk is unreproducible/non-idempotent.
  If step with initk is unreproducible it is on the consumer to not consume twice."
  [step & {:keys [somef vf kf initk] :or {vf identity kf identity somef some? initk nil}}]
  ;; Not a collection but something to seq or reduce: each seq steps lazily from initk again, and a reduction steps
  ;; only as far as it reads.
  (reify-in iteration
    clojure.lang.Seqable
    (seq [_]
      (letfn [(from [ret]
                (when (somef ret)
                  (cons (vf ret) (when-some [k (kf ret)] (lazy-seq (from (step k)))))))]
        (seq (lazy-seq (from (step initk))))))
    clojure.lang.IReduceInit
    (reduce [_ rf init]
      (loop [acc init ret (step initk)]
        (if (somef ret)
          (let [acc (rf acc (vf ret))]
            (if (reduced? acc)
              @acc
              (if-some [k (kf ret)] (recur acc (step k)) acc)))
          acc)))))

(defn requiring-resolve
  "Resolves namespace-qualified sym per 'resolve'. If initial resolve
fails, attempts to require sym's namespace and retries."
  [sym]
  (if (qualified-symbol? sym)
    (or (resolve sym)
        (do (require (symbol (namespace sym)))
            (resolve sym)))
    (throw (IllegalArgumentException. (str "Not a qualified symbol: " sym)))))

(defn bounded-count
  "If coll is counted? returns its count, else will count at most the first n
  elements of coll using its seq"
  [n coll]
  (if (counted? coll)
    (count coll)
    (loop [i 0 s (seq coll)]
      (if (and s (< i n))
        (recur (inc i) (next s))
        i))))

(defn replicate
  "DEPRECATED: Use 'repeat' instead.
   Returns a lazy seq of n xs."
  [n x] (take n (repeat x)))

(defn test
  "test [v] finds fn at key :test in var metadata and calls it,
  presuming failure will throw exception"
  [v]
  (let [f (:test (meta v))]
    (if f
      (do (f) :ok)
      :no-test)))

(defn indexed?
  "Return true if coll implements Indexed, indicating efficient lookup by index"
  [coll] (instance? clojure.lang.Indexed coll))

(defn xml-seq
  "A tree seq on the xml elements as per xml/parse"
  [root]
  (tree-seq (complement string?) (comp seq :content) root))

;; Where a function takes an instance of a Java class: nil is a NullPointerException, a value of another class a
;; ClassCastException naming the class wanted.
(defn- class-arg [x ok? class-name]
  (cond (nil? x) (throw (NullPointerException. (str "Cannot use nil as a " class-name ".")))
        (ok? x) x
        :else (throw (ClassCastException. (str "class " (.getName (class x)) " cannot be cast to class " class-name)))))

;; kelp's own iterators, or a type the program made (a reify or deftype may implement java.util.Iterator or
;; java.util.Enumeration).
(defn- iterator-like? [x]
  (or (= "clojure.lang.SeqIterator" (.getName (class x))) (instance? clojure.lang.IType x)
      (.contains (.getName (class x)) "reify__")))

(defn iterator-seq
  "Returns a seq on a java.util.Iterator. Note that most collections
  providing iterators implement Iterable and thus support seq directly.
  Seqs cache values, thus iterator-seq should not be used on any
  iterator that repeatedly returns the same mutable object."
  [iter]
  (class-arg iter iterator-like? "java.util.Iterator")
  ;; The first item is taken at once, so an empty iterator answers nil; the rest follow as the seq is read.
  (when (.hasNext iter)
    (cons (.next iter) (lazy-seq (iterator-seq iter)))))

(defn enumeration-seq
  "Returns a seq on a java.util.Enumeration"
  [e]
  (class-arg e iterator-like? "java.util.Enumeration")
  (when (.hasMoreElements e)
    (cons (.nextElement e) (lazy-seq (enumeration-seq e)))))

(defn file-seq
  "A tree seq on java.io.Files"
  [dir]
  (tree-seq (fn [f] (.isDirectory (class-arg f #(instance? java.io.File %) "java.io.File")))
            (fn [d] (seq (.listFiles d))) dir))

(defn clojure-version
  "Returns clojure version as a printable string."
  []
  (let [{:keys [major minor incremental qualifier]} *clojure-version*]
    (str major "." minor (when incremental (str "." incremental)) (when qualifier (str "-" qualifier)))))

(defn await1 [a] (await a) a)

(defn clear-agent-errors
  "DEPRECATED: Use 'restart-agent' instead.
  Clears any exceptions thrown during asynchronous actions of the
  agent, allowing subsequent actions to occur."
  [a] (restart-agent (class-arg a #(instance? clojure.lang.Agent %) "clojure.lang.Agent") (.deref a)))

(defn load-reader
  "Sequentially read and evaluate the set of forms contained in the
  stream/file"
  [rdr]
  (when-not (instance? java.io.Reader rdr)
    (throw (ClassCastException. (str "class " (.getName (class rdr)) " cannot be cast to class java.io.Reader"))))
  (load-string (slurp rdr)))

(def ^:private munge-chars
  {\- "_" \: "_COLON_" \+ "_PLUS_" \> "_GT_" \< "_LT_" \= "_EQ_" \~ "_TILDE_" \! "_BANG_" \@ "_CIRCA_"
   \# "_SHARP_" \' "_SINGLEQUOTE_" \" "_DOUBLEQUOTE_" \% "_PERCENT_" \^ "_CARET_" \& "_AMPERSAND_" \* "_STAR_"
   \| "_BAR_" \{ "_LBRACE_" \} "_RBRACE_" \[ "_LBRACK_" \] "_RBRACK_" \/ "_SLASH_" \\ "_BSLASH_" \? "_QMARK_"})

(defn munge [s]
  ((if (symbol? s) symbol str) (apply str (map (fn [c] (munge-chars c c)) (str s)))))

(defn namespace-munge
  "Convert a Clojure namespace name to a legal Java package name."
  [ns] (.replace (str ns) \- \_))

(defmacro io!
  "If an io! block occurs in a transaction, throws an
  IllegalStateException, else runs body in an implicit do. If the
  first expression in body is a literal string, will use that as the
  exception message."
  [& body]
  (let [message (when (string? (first body)) (first body))
        body (if message (next body) body)]
    `(if (-in-transaction?)
       (throw (new IllegalStateException ~(or message "I/O in transaction")))
       (do ~@body))))

(defmacro definline
  "Experimental - like defmacro, except defines a named function whose
  body is the expansion, calls to which may be expanded inline as if
  it were a macro. Cannot be used with variadic (&) args."
  [name & decl]
  (let [[pre-args [args expr]] (split-with (comp not vector?) decl)]
    `(do
       (defn ~name ~@pre-args ~args ~(apply (eval (list `fn args expr)) args))
       (alter-meta! (var ~name) assoc :inline (fn ~name ~args ~expr))
       (var ~name))))

(defmacro amap
  "Maps an expression across an array a, using an index named idx, and return value named ret, initialized to a
  clone of a, then setting each element of ret to the evaluation of expr, returning the new array ret."
  [a idx ret expr]
  `(let [a# ~a
         l# (alength a#)
         ~ret (aclone a#)]
     (loop [~idx 0]
       (if (< ~idx l#)
         (do (aset ~ret ~idx ~expr)
             (recur (unchecked-inc ~idx)))
         ~ret))))

(defmacro areduce
  "Reduces an expression across an array a, using an index named idx, and return value named ret, initialized to
  init, setting ret to the evaluation of expr at each step, returning ret."
  [a idx ret init expr]
  `(let [a# ~a
         l# (alength a#)]
     (loop [~idx 0 ~ret ~init]
       (if (< ~idx l#)
         (recur (unchecked-inc ~idx) ~expr)
         ~ret))))

(defn print-simple
  "Writes o's string form (its toString) to the writer w."
  [o w]
  (.write (-writer w) (str o)))

(defn print-ctor
  "Writes o as a constructor call that reads back with *read-eval*: #=(ClassName. args), the args written by
  (print-args o w)."
  [o print-args w]
  (.write (-writer w) "#=(")
  (.write w (.getName (class o)))
  (.write w ". ")
  (print-args o w)
  (.write w ")"))

(defmacro defstruct "Same as (def name (create-struct keys...))" [name & keys]
  `(def ~name (create-struct ~@keys)))

;; print-dup: values printed so that reading them back with *read-eval* makes equal values of the same types.
;; Values with no such form (mutable references, arrays, transients, host objects) have no method.
(defmulti print-dup (fn [x writer] (class x)))

(defn- dup-form
  "x's print-dup text, or nil when x has none."
  [x]
  (cond
    (var? x) (str "#=(var " (symbol x) ")")
    (instance? clojure.lang.Namespace x) (str "#=(find-ns " (ns-name x) ")")
    (class? x) (str "#=" (.getName ^Class x))
    (map-entry? x) (str "#=(clojure.lang.MapEntry/create " (pr-str (vec x)) ")")
    (and (set? x) (sorted? x)) (str "#=(clojure.lang.PersistentTreeSet/create " (pr-str (vec x)) ")")
    (and (map? x) (sorted? x)) (str "#=(clojure.lang.PersistentTreeMap/create " (pr-str (into {} x)) ")")
    (or (nil? x) (boolean? x) (number? x) (string? x) (char? x) (keyword? x) (symbol? x) (coll? x) (seq? x)
        (fn? x) (uuid? x) (instance? java.util.Date x) (instance? java.util.regex.Pattern x))
    (pr-str x)
    ;; A host collection is rebuilt by its constructor from the Clojure collection it prints as.
    (or (instance? java.util.Collection x) (instance? java.util.Map x) (instance? java.util.ArrayList x)
        (instance? java.util.HashMap x))
    (str "#=(" (.getName (class x)) ". " (pr-str x) ")")))

(defmethod print-dup :default [x w]
  (let [text (dup-form x)]
    (when-not text
      (throw (IllegalArgumentException. (str "No method in multimethod 'print-dup' for dispatch value: " (class x)))))
    (.write (-writer w) text)))

(defn seque
  "Creates a queued seq on another (presumably lazy) seq s. The queued seq will produce a concrete seq in the
  background, and can get up to n items ahead of the consumer. n-or-q can be an integer n buffer size, or an
  instance of java.util.concurrent BlockingQueue. Note that reading from a seque can block if the reader gets
  ahead of the producer."
  ([s] (seque 100 s))
  ([n-or-q s]
   ;; An agent holds what is left of s and offers items to the queue until it is full; each item the consumer
   ;; takes sends it back to offer more. The queue itself marks the end, and a private object stands for nil,
   ;; which a queue cannot hold. A failure in s ends the seq where it happened.
   (let [q (if (instance? java.util.concurrent.LinkedBlockingQueue n-or-q)
             n-or-q
             (java.util.concurrent.LinkedBlockingQueue. (int n-or-q)))
         nil-item (Object.)
         producer (agent (lazy-seq s))
         end-or-keep (fn [e] (if (.offer q q) (throw e) e))
         fill (fn [s]
                (when s
                  (if (instance? Exception s)
                    (end-or-keep s)
                    (try
                      (loop [s (seq s)]
                        (if s
                          (if (.offer q (if (nil? (first s)) nil-item (first s)))
                            (recur (next s))
                            s)
                          (when-not (.offer q q) ())))
                      (catch Exception e (end-or-keep e))))))
         drain (fn drain []
                 (lazy-seq
                   (let [x (.take q)]
                     (if (identical? x q)
                       (do @producer nil)
                       (do (send-off producer fill)
                           (release-pending-sends)
                           (cons (if (identical? x nil-item) nil x) (drain)))))))]
     (send-off producer fill)
     (drain))))
