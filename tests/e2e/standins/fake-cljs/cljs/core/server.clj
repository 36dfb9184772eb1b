;; A stand-in for ClojureScript's prepl: the node environment is set up for real (node started, its port found
;; through the launcher), then forms are evaluated by JVM Clojure's own io-prepl, starting in cljs.user as
;; ClojureScript's does, with a cljs.core namespace to define things in.
(ns cljs.core.server
  (:require [clojure.core.server :as server]
            [cljs.repl.node :as node]))

(defn- cljs-ns [sym]
  (binding [*ns* (create-ns sym)]
    (refer 'clojure.core :exclude '[read-line])
    *ns*))

(defn io-prepl [& {:keys [repl-env]}]
  (when-not (:cljs.repl.node/node repl-env) (throw (ex-info "not a node environment" {})))
  (node/setup repl-env)
  (cljs-ns 'cljs.core)
  (binding [*ns* (cljs-ns 'cljs.user)]
    (server/io-prepl)))
