;; Evaluates generated cases and prints one answer line per case, in a form both kelp and JVM Clojure print alike.
;; Usage: driver.clj CASES FIRST — CASES holds lines "ID<TAB>VAR<TAB>FORM"; cases before line FIRST are skipped.
;; Each answer is "ID<TAB>ANSWER": the value, shown without identity hashes and to a bounded length and depth, or
;; "throw CLASS" naming the exception's root class; what the case printed follows as " out=\"...\"".
(ns differential.driver
  (:require [clojure.string :as str]
            [clojure.set]
            [clojure.walk]
            [clojure.edn]))

(def ^:private max-items 12)
(def ^:private max-depth 5)

(defn inf
  "An endless seq of the naturals that throws once a caller realises a thousand elements, so that a function which
  walks a whole seq ends with an exception instead of running forever."
  []
  (map (fn [i] (if (< i 1000) i (throw (ex-info "the endless test seq was walked too far" {})))) (range)))

(defn- class-name [x] (.getName (class x)))

(declare show)

(defn- show-items
  ([open close xs depth] (show-items open close xs depth false))
  ([open close xs depth sorted]
   (let [items (take (inc max-items) xs)
         shown (cond-> (mapv #(show % (inc depth)) (take max-items items)) sorted sort)]
     (str open (str/join " " (cond-> (vec shown) (> (count items) max-items) (conj "..."))) close))))

;; A hash map's or set's order follows its elements' hashes, and the identity hash of a function or an array differs
;; from run to run, so their elements are shown sorted; sorted collections keep their own order.
(defn- show-map [m depth]
  (show-items "{" "}" (map (fn [e] (symbol (str (show (key e) (inc depth)) " " (show (val e) (inc depth))))) m)
              depth (not (sorted? m))))

(defn show [x depth]
  (cond
    (> depth max-depth) "#deep"
    (or (nil? x) (instance? Boolean x) (number? x) (string? x) (char? x) (keyword? x) (symbol? x)) (pr-str x)
    (fn? x) "#fn"
    (str/starts-with? (class-name x) "[") (show-items (str "#array" (subs (class-name x) 1) "[") "]" (seq x) depth)
    (map-entry? x) (show-items "#entry[" "]" [(key x) (val x)] depth)
    (record? x) (str "#" (class-name x) (show-map x depth))
    (and (map? x) (sorted? x)) (str "#sorted" (show-map x depth))
    (map? x) (show-map x depth)
    (and (set? x) (sorted? x)) (show-items "#sorted#{" "}" x depth)
    (set? x) (show-items "#{" "}" x depth true)
    (vector? x) (show-items "[" "]" x depth)
    (seq? x) (show-items "(" ")" x depth)
    (coll? x) (show-items (str "#" (class-name x) "(") ")" x depth)
    :else (str "#object[" (class-name x) "]")))

(defn- root-class [t]
  (loop [t t]
    (if (and (= "clojure.lang.Compiler$CompilerException" (class-name t)) (ex-cause t))
      (recur (ex-cause t))
      (class-name t))))

(defn- without-hashes
  "Drops what differs from run to run, or between the runtimes for want of a JVM: identity hashes, the serial
  numbers of generated class and symbol names, and stack frames."
  [s]
  (-> s
      ;; A hash has no fixed length, so any hex digits right after it go too, alike in both runtimes.
      (str/replace #"@[0-9a-fA-F]+" "@HASH")
      (str/replace #"0x[0-9a-f]+" "0xHASH")
      (str/replace #"_CIRCA_[0-9a-f]+" "_CIRCA_HASH")
      (str/replace #"__[0-9]+" "")
      (str/replace #"\$eval[0-9]+" (constantly "$eval"))
      ;; Stack frames are the JVM's own; kelp's exceptions print none. A printed string holds them escaped.
      (str/replace #"(?:\s|\\n)*:at \[[^\]]*\]" "")
      (str/replace #":trace(?:\s|\\n)*\[(?:\[[^\]]*\](?:\s|\\n)*)*\]" ":trace []")))

(defn- answer [form]
  (let [w (java.io.StringWriter.)
        shown (binding [*out* w *err* w]
                (try (show (eval form) 0)
                     (catch Throwable t (str "throw " (root-class t)))))
        printed (without-hashes (str w))]
    (str (without-hashes shown)
         (when (seq printed)
           (str " out=" (pr-str (if (> (count printed) 200) (str (subs printed 0 200) "...") printed)))))))

(def ^:private scratch (create-ns 'differential.scratch))

(def ^:private core-publics (ns-publics 'clojure.core))

(defn- tidy-scratch
  "Gives the cases' namespace back its first mappings: clojure.core and `inf`, and nothing a case defined."
  []
  (binding [*ns* scratch]
    (doseq [s (keys (ns-interns scratch))] (ns-unmap scratch s))
    ;; A type a case defined may have taken a core name (deftype first ...): that name goes back to the core var.
    (doseq [[s v] (ns-map scratch)]
      (when-let [core-var (core-publics s)]
        (when-not (identical? v core-var) (ns-unmap scratch s))))
    (refer-clojure)
    (refer 'differential.driver :only '[inf])))

(def ^:private core-macros (filter #(:macro (meta %)) (vals (ns-publics 'clojure.core))))

(def ^:private root-changers
  "Vars whose cases may set a root: the JVM's Var.bindRoot also drops a macro's flag, which would break every later
  case using that macro."
  '#{clojure.core/with-redefs clojure.core/with-redefs-fn clojure.core/alter-var-root})

(def ^:private mapping-changers
  "Vars whose cases may change the scratch namespace's mappings without interning anything."
  '#{clojure.core/refer-clojure clojure.core/refer clojure.core/use clojure.core/require clojure.core/import
     clojure.core/ns-unmap clojure.core/alias clojure.core/ns-unalias clojure.core/load})

(defn- run-case [line]
  (let [[id var text] (str/split line #"\t" 3)
        result (binding [*ns* scratch]
                 (try (answer (read-string text))
                      (catch Throwable t (str "unreadable " (root-class t)))))]
    (when (root-changers (symbol var))
      (doseq [v core-macros] (when-not (:macro (meta v)) (alter-meta! v assoc :macro true))))
    (when (or (seq (ns-interns scratch)) (mapping-changers (symbol var))) (tidy-scratch))
    (.write *out* (str id "\t" (str/replace result #"[\t\n\r]" " ") "\n"))
    (flush)))

(tidy-scratch)
(let [[path first-line] *command-line-args*
      first-line (Long/parseLong (or first-line "0"))]
  (doseq [[i line] (map-indexed vector (str/split-lines (slurp path)))
          :when (>= i first-line)]
    (run-case line)))
