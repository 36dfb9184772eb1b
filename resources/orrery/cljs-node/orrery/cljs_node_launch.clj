(ns orrery.cljs-node-launch
  "Serves a ClojureScript prepl (line-based EDN) on a loopback port, for Orrery. It runs inside the JVM that the
  Clojure CLI starts, never inside Orrery. ClojureScript is looked up when -main runs, so a missing or differently
  shaped ClojureScript ends the launch with one line and exit status 2 rather than a stack trace.

  Arguments: none for node. Ready line on standard output:
    orrery-cljs-prepl <port> stdin:<the input pipe's path, or none>
  The launcher ends when its standard input ends: Orrery holds that pipe for the child's whole life."
  (:require [clojure.core.server :as server]
            [clojure.java.io :as io]
            [clojure.string :as str])
  (:import [java.io File RandomAccessFile]
           [java.lang ProcessHandle]
           [java.nio.file Files]
           [java.nio.file.attribute FileAttribute PosixFilePermissions]))

(def node-script "cljs/repl/node_repl.js")
(def listen-text ".listen(PORT);")

(defn- say-err [& parts]
  (binding [*out* *err*]
    (println (apply str parts))
    (flush)))

(defn- exit! [status & parts]
  (apply say-err parts)
  (shutdown-agents)
  (System/exit status))

(defn unsupported! [what]
  (exit! 2 "orrery: " what "; this ClojureScript version isn't supported"))

;; A private folder for the patched node script, node's port files and the input pipe: never the working folder,
;; which is the person's project.
(defonce ^:private work-dir-made
  (delay (.toFile (Files/createTempDirectory "orrery-cljs-launch-"
                                      (into-array FileAttribute
                                                  [(PosixFilePermissions/asFileAttribute
                                                    (PosixFilePermissions/fromString "rwx------"))])))))

(defn work-dir ^File [] @work-dir-made)

(defn- remove-work-dir! []
  (when (realized? work-dir-made)
    (doseq [^File f (reverse (file-seq (work-dir)))]
      (.delete f))))

(defn js-string
  "s as a JavaScript string literal."
  [^String s]
  (str "'"
       (apply str (map (fn [c]
                         (let [n (int c)]
                           (cond (= c \\) "\\\\"
                                 (= c \') "\\'"
                                 (or (< n 32) (> n 126)) (format "\\u%04x" n)
                                 :else (str c))))
                       s))
       "'"))

(defn patch-node-script
  "The node REPL script, listening on 127.0.0.1 on a port the system picks and writing that port to
  <dir>/port-<token> through a rename (so a reader never sees half a number). PORT is the token ClojureScript
  pasted in. Nothing when the script doesn't have the text this patch replaces."
  [^String script ^String dir]
  (when (str/includes? script listen-text)
    (str/replace script listen-text
                 (str ".listen(0, '127.0.0.1', function () {"
                      " var fs = require('fs');"
                      " var f = " (js-string dir) " + '/port-' + PORT;"
                      " fs.writeFileSync(f + '.tmp', String(this.address().port));"
                      " fs.renameSync(f + '.tmp', f);"
                      " });"))))

(defn- patched-loader
  "A class loader that answers the node REPL script's name with the patched copy and everything else as parent does.
  Child-first for that one name: a plain loader would find the jar's script first."
  ^ClassLoader [^ClassLoader parent ^File patched]
  (let [url (.toURL (.toURI patched))]
    (proxy [ClassLoader] [parent]
      (getResource [name]
        (if (= name node-script) url (.getResource parent name)))
      (getResourceAsStream [name]
        (if (= name node-script) (io/input-stream patched) (.getResourceAsStream parent name))))))

(defn- find-fn
  "The function var sym names, with an arity of n arguments when n is given; else the launch ends."
  [sym n]
  (let [v (try (requiring-resolve sym)
               (catch Throwable e
                 (unsupported! (str "couldn't load " (namespace sym) " (" (.getMessage e) ")"))))]
    (when-not (and (var? v) (fn? @v))
      (unsupported! (str sym " isn't there")))
    (when (and n (not (some (fn [args] (or (= n (count args)) (some #{'&} args))) (:arglists (meta v)))))
      (unsupported! (str sym " takes " (pr-str (:arglists (meta v))) " instead of " n " arguments")))
    v))

(defn port-file ^File [token] (io/file (work-dir) (str "port-" token)))

(defn- connect-by-token
  "ClojureScript's create-socket, given a token: node wrote the port it listens on into the token's file. A missing
  file throws as a refused connect does, so the setup tries again."
  [create-socket]
  (fn [host token]
    (let [f (port-file token)]
      (if-not (.exists f)
        (throw (java.net.ConnectException. "node isn't listening yet"))
        (let [socket (create-socket host (Long/parseLong (str/trim (slurp f))))]
          (.delete f)
          socket)))))

;; The input pipe that read-line in node reads: written by the stdin watcher, one line at a time.
(defonce ^:private fifo (atom nil))

(defn- make-fifo!
  "The input pipe's path, or nothing (having said why on standard error)."
  []
  (let [f (io/file (work-dir) "input")
        why (try
              (let [p (.start (doto (ProcessBuilder. ^java.util.List ["mkfifo" "-m" "600" (.getPath f)])
                                (.redirectErrorStream true)))
                    out (slurp (.getInputStream p))]
                (if (zero? (.waitFor p))
                  (do (reset! fifo (RandomAccessFile. f "rw")) ; a read-write open never blocks on a pipe
                      nil)
                  (str "mkfifo failed: " (str/trim out))))
              (catch Throwable e (str "couldn't make the input pipe: " (.getMessage e))))]
    (if why
      (do (say-err "orrery: " why "; read-line won't be available") nil)
      (.getAbsolutePath f))))

(defn- relay-line! [^String line]
  (when-let [^RandomAccessFile raf @fifo]
    (locking raf
      (.write raf (.getBytes (str line "\n") "UTF-8")))))

(defn- watch-stdin!
  "Relays each line of standard input into the input pipe, and ends the launcher when standard input ends (Orrery
  is gone)."
  []
  (doto (Thread. ^Runnable
                 (fn []
                   (try
                     (let [r (io/reader System/in)]
                       (loop []
                         (when-let [line (.readLine ^java.io.BufferedReader r)]
                           (relay-line! line)
                           (recur))))
                     (catch Throwable _ nil))
                   (System/exit 0))
                 "orrery-stdin")
    (.setDaemon true)
    (.start)))

(defn- on-shutdown! []
  (.addShutdownHook (Runtime/getRuntime)
                    (Thread. ^Runnable
                             (fn []
                               (doseq [^ProcessHandle p (iterator-seq (.iterator (.descendants (ProcessHandle/current))))]
                                 (.destroy p))
                               (when-let [^RandomAccessFile raf @fifo]
                                 (try (.close raf) (catch Throwable _ nil)))
                               (remove-work-dir!)))))

(def ^:private node-env (atom nil))

(defn accept-node
  "One prepl connection: ClojureScript's io-prepl on a node environment of its own, with the patched script."
  []
  (let [{:keys [io-prepl repl-env patched tokens]} @node-env
        thread (Thread/currentThread)]
    (.setContextClassLoader thread (patched-loader (.getContextClassLoader thread) patched))
    (io-prepl :repl-env (repl-env :host "127.0.0.1" :port (swap! tokens inc)))))

(defn- start-node! []
  (let [io-prepl (find-fn 'cljs.core.server/io-prepl nil)
        repl-env (find-fn 'cljs.repl.node/repl-env nil)
        create-socket (find-fn 'cljs.repl.node/create-socket 2)
        script (some-> (io/resource node-script) slurp)
        _ (when-not script (unsupported! (str node-script " isn't on the classpath")))
        patched-text (patch-node-script script (.getAbsolutePath (work-dir)))
        _ (when-not patched-text (unsupported! (str node-script " doesn't contain " listen-text)))
        patched (io/file (work-dir) "node_repl.js")]
    (spit patched patched-text)
    (alter-var-root create-socket connect-by-token)
    (reset! node-env {:io-prepl @io-prepl :repl-env @repl-env :patched patched :tokens (atom 0)})
    (let [stdin (make-fifo!)
          _ (watch-stdin!)
          s (server/start-server {:name "orrery-cljs" :address "127.0.0.1" :port 0
                                  :accept `accept-node})]
      (println (str "orrery-cljs-prepl " (.getLocalPort ^java.net.ServerSocket s) " stdin:" (or stdin "none")))
      (flush))))

(defn -main [& args]
  (on-shutdown!)
  (cond
    (empty? args) (start-node!)
    (= "browser" (first args)) (exit! 2 "orrery: the browser target isn't built into this launcher yet")
    :else (exit! 2 "usage: orrery.cljs-node-launch [browser <http-port> [no-console] [token:<uuid>]]"))
  @(promise))
