(ns orrery.cljs-node-launch
  "Serves a ClojureScript prepl (line-based EDN) on a loopback port, for Orrery. It runs inside the JVM that the
  Clojure CLI starts, never inside Orrery. ClojureScript is looked up when -main runs, so a missing or differently
  shaped ClojureScript ends the launch with one line and exit status 2 rather than a stack trace.

  Arguments: none for node; browser <http-port> [no-console] [token:<uuid>] for a browser page. Ready line on
  standard output:
    orrery-cljs-prepl <port> stdin:<the input pipe's path, or none>         (node)
    orrery-cljs-prepl <port> http://127.0.0.1:<http-port>                   (browser)
  A taken HTTP port prints orrery-cljs-http-port-taken <port> and ends with status 3.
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
    (when-not (and (var? v) (ifn? @v))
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

;; ---------------------------------------------------------------------------------------------------------------
;; The browser target: ClojureScript's browser REPL on a loopback HTTP port bound before the ready line, with the
;; page protocol that tells Orrery's launcher when a tab went away, keeps an open tab pointed at the live launcher,
;; forwards the page's console, and turns away a tab of an older session.

;; Changes whenever a new launcher owns the port, so an open tab can tell it must reload.
(def server-gen (str "orrery-gen:" (java.util.UUID/randomUUID)))

(defonce ^:private browser (atom nil))   ; {:http-port :token :console? :env}
(defonce ^:private pages (atom 0))       ; pages that connected, from 1
(defonce ^:private page-gone? (atom false))
(defonce ^:private prebound (atom nil))  ; the HTTP socket bound before the ready line, taken once

(def reload-grace-ms 2000)
(def console-flush-ms 100)
(def console-max-chars 100000)

(defn gone-message [{:keys [http-port token]}]
  (str "the page is gone (its tab closed or left the page): reload http://127.0.0.1:" http-port
       (when token (str "/?t=" token)) " and evaluate again"))

(defn query-param
  "The value of query parameter k in a request path, or nothing."
  [^String path k]
  (when-let [q (second (str/split path #"\?" 2))]
    (some (fn [pair]
            (let [[a b] (str/split pair #"=" 2)]
              (when (= a k) (java.net.URLDecoder/decode (or b "") "UTF-8"))))
          (str/split q #"&"))))

(def stale-page
  (str "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Orrery</title></head><body>"
       "<p>This tab belongs to an older Orrery session.</p><p>Close this tab.</p></body></html>"))

(defn console-script
  "console.log, info, warn, error and debug still log, and also print through the page's own print function, gathered
  for a moment and bounded; a console call made while forwarding isn't forwarded again."
  []
  (str "(function () {"
       " if (window.__orreryConsole) return; window.__orreryConsole = true;"
       " var pending = '', timer = null, busy = false, MAX = " console-max-chars ";"
       " function show(x) { if (typeof x === 'string') return x;"
       "   try { return cljs.core.pr_str.call(null, x); } catch (e) { try { return JSON.stringify(x); } catch (e2) { return String(x); } } }"
       " function flush() { timer = null; var text = pending; pending = '';"
       "   if (text.length > MAX) { var more = text.length - MAX;"
       "     text = text.substring(0, MAX) + '\\n; [' + more + ' more characters of console output dropped]\\n'; }"
       "   busy = true; try { cljs.core._STAR_print_fn_STAR_.call(null, text); } catch (e) {} finally { busy = false; } }"
       " ['log', 'info', 'warn', 'error', 'debug'].forEach(function (name) {"
       "   var original = console[name];"
       "   console[name] = function () { original.apply(console, arguments); if (busy) return;"
       "     var parts = []; for (var i = 0; i < arguments.length; i++) parts.push(show(arguments[i]));"
       "     pending += parts.join(' ') + '\\n'; if (!timer) timer = setTimeout(flush, " console-flush-ms "); };"
       " });"
       "})();"))

(defn ping-script
  "Every 5 s while healthy the page asks the launcher for its generation; another one means a new launcher owns the
  port, and the page reloads itself. Failures retry after 1 s for the first 30, then every 5 s, and stop after 750."
  []
  (str "(function () {"
       " if (window.__orreryPing) return; window.__orreryPing = true;"
       " var gen = " (js-string server-gen) ", failures = 0;"
       " function later() { if (failures < 750) setTimeout(ping, failures > 0 && failures <= 30 ? 1000 : 5000); }"
       " function ping() { var x = new XMLHttpRequest();"
       "   x.open('POST', '/', true); x.timeout = 4000;"
       "   x.onload = function () {"
       "     var t = x.responseText || '';"
       "     if (x.status === 200 && t.indexOf('orrery-gen:') === 0) {"
       "       if (t !== gen) { location.reload(); return; } failures = 0; } else { failures++; }"
       "     later(); };"
       "   x.onerror = x.ontimeout = function () { failures++; later(); };"
       "   x.send('{:type :orrery/ping}'); }"
       " later();"
       "})();"))

(defn bye-script
  "On pagehide the page says goodbye, naming this launcher's generation and its own number."
  [n]
  (str "window.addEventListener('pagehide', function () {"
       " try { navigator.sendBeacon('/', " (js-string (pr-str {:type :orrery/bye :srv server-gen :gen n})) "); }"
       " catch (e) {} });"))

(defn page-scripts [console? n]
  (str "<script>" (when console? (console-script)) (ping-script) (bye-script n) "</script>"))

(defn with-scripts
  "The page's HTML with Orrery's scripts before its end."
  [^String html scripts]
  (let [at (.lastIndexOf (str/lower-case html) "</body>")]
    (if (neg? at) (str html scripts) (str (subs html 0 at) scripts (subs html at)))))

(defn- page-html
  "The page ClojureScript's browser REPL serves at /: the project's index.html from the static folders, else its
  default page."
  [default-index {:keys [static-dir output-to]}]
  (or (some (fn [dir]
              (let [f (io/file (str dir) "index.html")]
                (when (.isFile f) (slurp f))))
            (if (sequential? static-dir) static-dir (when static-dir [static-dir])))
      (default-index (or output-to "out/main.js"))))

(defn- page-gone!
  "A goodbye from the current page: it is gone, and an evaluation still waiting for its answer fails at once."
  []
  (reset! page-gone? true)
  (when-let [state (:browser-state (:env @browser))]
    (when-let [f (and (instance? clojure.lang.IDeref state) (:return-value-fn @state))]
      (try (f (pr-str {:status :error :value (gone-message @browser)})) (catch Throwable _ nil)))))

;; The browser REPL hands an evaluation a connection a page holds open for it. A queued one whose page has gone is
;; closed and skipped; with none left and the page known to be gone, the evaluation waits a moment for a page (a Run
;; pressed right after a reload finds it), then fails with the gone message rather than waiting until Stop.

(defn- socket-gone?
  "Whether a held page connection's page has gone: a read on it ends or fails at once instead of waiting."
  [^java.net.Socket s]
  (or (.isClosed s)
      (try
        (.setSoTimeout s 1)
        (neg? (.read (.getInputStream s)))
        (catch java.net.SocketTimeoutException _ false)
        (catch java.io.IOException _ true)
        (finally (try (.setSoTimeout s 0) (catch Throwable _ nil))))))

(defn- null-socket
  "A connection that takes the evaluation's text and goes nowhere."
  ^java.net.Socket []
  (proxy [java.net.Socket] []
    (getOutputStream [] (java.io.OutputStream/nullOutputStream))
    (getInputStream [] (java.io.InputStream/nullInputStream))
    (close [])))

(defn- live-connection
  "ClojureScript's connection hand-out over its queue and its promised connection, skipping gone pages."
  [^java.util.concurrent.BlockingQueue connq promised-conn]
  (fn []
    (let [p (promise)
          usable (fn [^java.net.Socket conn]
                   (if (socket-gone? conn)
                     (do (try (.close conn) (catch Throwable _ nil)) false)
                     (do (deliver p conn) true)))]
      (loop []
        (if-let [conn (.poll connq)]
          (when-not (usable conn) (recur))
          (if @page-gone?
            (if-let [conn (.poll connq reload-grace-ms java.util.concurrent.TimeUnit/MILLISECONDS)]
              (when-not (usable conn) (recur))
              (do (page-gone!) (deliver p (null-socket))))
            (reset! promised-conn p))))
      p)))

(defn- install-live-connection!
  "Only where ClojureScript keeps its connections as this was written against; else its own hand-out stays."
  []
  (let [connection (try (requiring-resolve 'cljs.repl.server/connection) (catch Throwable _ nil))
        connq (some-> (resolve 'cljs.repl.server/connq) deref)
        promised (some-> (resolve 'cljs.repl.server/promised-conn) deref)]
    (when (and connection (instance? java.util.concurrent.BlockingQueue connq)
               (instance? clojure.lang.Atom promised))
      (alter-var-root connection (constantly (live-connection connq promised))))))

(defn- start-browser! [[port-text & more]]
  (let [http-port (try (Long/parseLong (str port-text)) (catch NumberFormatException _ nil))
        _ (when-not (and http-port (< 0 http-port 65536))
            (exit! 2 "usage: orrery.cljs-node-launch browser <http-port> [no-console] [token:<uuid>]"))
        console? (not (some #{"no-console"} more))
        token (some #(when (str/starts-with? % "token:") (subs % 6)) more)
        io-prepl (find-fn 'cljs.core.server/io-prepl nil)
        repl-env (find-fn 'cljs.repl.browser/repl-env* 1)
        default-index (find-fn 'cljs.repl.browser/default-index 1)
        handle-post @(find-fn 'cljs.repl.browser/handle-post nil)
        _ (when-not (instance? clojure.lang.MultiFn handle-post)
            (unsupported! "cljs.repl.browser/handle-post isn't a multimethod"))
        send-and-close @(find-fn 'cljs.repl.server/send-and-close 4)
        server-loop @(find-fn 'cljs.repl.server/server-loop 2)
        start (find-fn 'cljs.repl.server/start 1)
        handlers (some-> (requiring-resolve 'cljs.repl.server/handlers) deref)
        _ (when-not (and (instance? clojure.lang.Atom handlers) (map? @handlers))
            (unsupported! "cljs.repl.server/handlers isn't an atom of handlers"))
        state (requiring-resolve 'cljs.repl.server/state)
        loopback (java.net.InetAddress/getByName "127.0.0.1")
        socket (try (java.net.ServerSocket. (int http-port) 50 loopback)
                    (catch java.net.BindException _
                      (println (str "orrery-cljs-http-port-taken " http-port))
                      (flush)
                      (shutdown-agents)
                      (System/exit 3)))]
    (reset! prebound socket)
    ;; ClojureScript's own server listens on every interface: this one binds 127.0.0.1, taking the socket bound
    ;; above the first time.
    (alter-var-root start
                    (fn [_]
                      (fn [opts]
                        (let [^java.net.ServerSocket ss
                              (or (first (reset-vals! prebound nil))
                                  (java.net.ServerSocket. (int (:port opts)) 50 loopback))]
                          (.start (Thread. ^Runnable (bound-fn [] (server-loop opts ss))))
                          (let [st (some-> state deref)]
                            (when (instance? clojure.lang.Atom st)
                              (swap! st assoc :socket ss :port (:port opts))))
                          ss))))
    ;; The page at / (or /index.html): a tab of another session is turned away; this session's page gets Orrery's
    ;; scripts and a number.
    (swap! handlers update :get
           (fn [hs]
             (into [{:pred (fn [{:keys [path]} _ _]
                             (contains? #{"/" "/index.html"} (first (str/split (str path) #"\?" 2))))
                     :handler (fn [{:keys [path]} conn opts]
                                (let [t (query-param (str path) "t")]
                                  (if (and t token (not= t token))
                                    (send-and-close conn 200 stale-page "text/html")
                                    (let [n (swap! pages inc)]
                                      (reset! page-gone? false)
                                      (send-and-close conn 200
                                                      (with-scripts (page-html @default-index opts)
                                                        (page-scripts console? n))
                                                      "text/html")))))}]
                   hs)))
    (install-live-connection!)
    (.addMethod ^clojure.lang.MultiFn handle-post :orrery/ping
                (fn [_ conn _] (send-and-close conn 200 server-gen "text/plain")))
    (.addMethod ^clojure.lang.MultiFn handle-post :orrery/bye
                (fn [{:keys [srv gen]} conn _]
                  (when (and (= srv server-gen) (= gen @pages)) (page-gone!))
                  (send-and-close conn 200 "ok" "text/plain")))
    (let [env (@repl-env {:host "127.0.0.1" :port http-port :launch-browser false})]
      (reset! browser {:http-port http-port :token token :console? console? :env env :io-prepl @io-prepl})
      (watch-stdin!)
      (let [s (server/start-server {:name "orrery-cljs" :address "127.0.0.1" :port 0 :accept `accept-browser})]
        (println (str "orrery-cljs-prepl " (.getLocalPort ^java.net.ServerSocket s) " http://127.0.0.1:" http-port))
        (flush)))))

(defn accept-browser
  "One prepl connection: ClojureScript's io-prepl on the browser environment."
  []
  (let [{:keys [io-prepl env]} @browser]
    (io-prepl :repl-env env)))

(defn -main [& args]
  (on-shutdown!)
  (cond
    (empty? args) (start-node!)
    (= "browser" (first args)) (start-browser! (rest args))
    :else (exit! 2 "usage: orrery.cljs-node-launch [browser <http-port> [no-console] [token:<uuid>]]"))
  @(promise))
