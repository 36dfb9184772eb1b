;; A stand-in for ClojureScript's browser REPL environment, in the shape the launcher relies on: repl-env*, the
;; default page, the POST multimethod, and a setup that starts the HTTP server once.
(ns cljs.repl.browser
  (:require [cljs.repl.server :as server]))

(defn default-index [output-to]
  (str "<html><head><title>ClojureScript REPL</title></head><body><script src=\"" output-to "\"></script></body></html>"))

(defmulti handle-post (fn [m _ _] (:type m)))

(server/dispatch-on :post (constantly true) handle-post)
(server/dispatch-on :get (fn [{:keys [path]} _ _] (= path "/"))
                    (fn [_ conn _] (server/send-and-close conn 200 (default-index "out/main.js") "text/html")))

(defrecord BrowserEnv [])

(defn repl-env* [options]
  (merge (BrowserEnv.) {:browser-state (atom {:return-value-fn nil}) :server-state (atom {})} options))

(defonce ^:private started (atom false))

(defn setup [env]
  (when (compare-and-set! started false true)
    (binding [server/state (:server-state env)]
      (server/start env))))
