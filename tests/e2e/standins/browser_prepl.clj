;; The stand-in Clojure CLI's browser-prepl mode: what the launcher and ClojureScript's browser REPL look like from
;; Orrery. The HTTP port is bound first (a taken one prints the port-taken line and exits 3); any request on it is
;; the page connecting. Until a page has connected, a prepl connection says "Waiting for browser to connect to" and
;; holds its forms, as ClojureScript's browser setup does; then JVM Clojure's io-prepl answers them.
(ns orrery.standin.browser-prepl
  (:require [clojure.core.server :as server]
            [clojure.java.io :as io]))

(def http-port (Long/parseLong (first *command-line-args*)))

(def http
  (try (java.net.ServerSocket. (int http-port) 50 (java.net.InetAddress/getByName "127.0.0.1"))
       (catch java.net.BindException _
         (println (str "orrery-cljs-http-port-taken " http-port))
         (flush)
         (System/exit 3))))

(def page (promise))

(future
  (loop []
    (let [s (.accept ^java.net.ServerSocket http)]
      (try
        (.readLine ^java.io.BufferedReader (io/reader s))
        (doto (.getOutputStream s)
          (.write (.getBytes "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\npage\n"))
          (.flush))
        (deliver page true)
        (finally (.close s))))
    (recur)))

(defn accept []
  (when-not (realized? page)
    (prn {:tag :out :val (str "Waiting for browser to connect to http://127.0.0.1:" http-port "/ ...\n")})
    (flush))
  @page
  (server/io-prepl))

(def s (server/start-server {:name "orrery-cljs" :address "127.0.0.1" :port 0 :accept `accept}))
(println (str "orrery-cljs-prepl " (.getLocalPort ^java.net.ServerSocket s) " http://127.0.0.1:" http-port))
(flush)
(loop [] (when (read-line) (recur)))
(System/exit 0)
