;; A stand-in for ClojureScript's cljs.repl: doc and apropos as macros, answered by JVM Clojure's own.
(ns cljs.repl
  (:require [clojure.repl]))

(defmacro doc [sym] (list 'clojure.repl/doc sym))

(defmacro apropos [re] (list 'quote (vec (sort (clojure.repl/apropos re)))))
