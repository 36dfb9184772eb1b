;; A stand-in for ClojureScript's prepl: the environment is set up for real (node started and found through the
;; launcher; the browser REPL's HTTP server started), then forms are evaluated by JVM Clojure's own io-prepl,
;; starting in cljs.user as ClojureScript's does, with a cljs.core namespace to define things in.
(ns cljs.core.server
  (:require [clojure.core.server :as server]
            [cljs.repl.browser :as browser]
            [cljs.repl.node :as node]))

(defn- cljs-ns [sym]
  (binding [*ns* (create-ns sym)]
    (refer 'clojure.core :exclude '[read-line])
    *ns*))

(defn io-prepl [& {:keys [repl-env]}]
  (cond
    (:cljs.repl.node/node repl-env) (node/setup repl-env)
    (instance? cljs.repl.browser.BrowserEnv repl-env) (browser/setup repl-env)
    :else (throw (ex-info "not a ClojureScript environment" {})))
  (cljs-ns 'cljs.core)
  (binding [*ns* (cljs-ns 'cljs.user)]
    (server/io-prepl)))
