(ns conf.table
  "Tables of forms for the edge-case areas: each form prints beside its value, or the class of what it throws (the
  cause's class when there is one, so a compile error shows what went wrong inside it).")

(defmacro answer [form]
  `(try ~form (catch Throwable t# (symbol (.getName (class (or (ex-cause t#) t#)))))))

(defmacro table [& forms]
  `(do ~@(map (fn [f] `(prn '~f (answer ~f))) forms)))

;; For forms that fail as they are compiled.
(defmacro table-eval [& forms]
  `(do ~@(map (fn [f] `(prn '~f (answer (eval '~f)))) forms)))
