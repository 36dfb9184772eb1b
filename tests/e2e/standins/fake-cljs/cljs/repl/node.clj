;; A stand-in for ClojureScript's node REPL environment, as the launcher uses it: repl-env, create-socket, and a
;; setup that starts real node on the node REPL script (its PORT pasted in, as ClojureScript does) and tries
;; create-socket every 50 ms until node answers "ready".
(ns cljs.repl.node
  (:require [clojure.java.io :as io]
            [clojure.string :as str]))

(defn create-socket [^String host port]
  (let [socket (java.net.Socket. host (int port))]
    {:socket socket :in (io/reader socket) :out (io/writer socket)}))

(defn repl-env* [options] (assoc options ::node true))

(defn repl-env [& {:as options}] (repl-env* options))

(defn setup [{:keys [host port]}]
  (let [script (str/replace (slurp (io/resource "cljs/repl/node_repl.js")) "var PORT = 5001;"
                            (str "var PORT = " port ";"))
        file (doto (java.io.File/createTempFile "node_repl" ".js") (.deleteOnExit))]
    (spit file script)
    (-> (ProcessBuilder. ^java.util.List ["node" (.getPath file)])
        (.redirectOutput java.lang.ProcessBuilder$Redirect/DISCARD)
        (.redirectError java.lang.ProcessBuilder$Redirect/DISCARD)
        (.start))
    (loop [tries 0]
      (Thread/sleep 50)
      (let [s (try (create-socket host port) (catch java.io.IOException _ nil))]
        (cond
          s (let [answer (.readLine ^java.io.BufferedReader (:in s))]
              (when-not (= answer "ready") (throw (ex-info (str "node said " (pr-str answer)) {})))
              s)
          (< tries 200) (recur (inc tries))
          :else (throw (ex-info "node never answered" {})))))))
