(ns orrery.nrepl.info-middleware
  "Orrery's info middleware: a definition lookup with file and line in a kelp child.")

(defn orrery-info
  "The info middleware: a function of the next handler, returning it. Kelp's nREPL server answers this
  middleware's op (\"orrery-info\") natively when it is started with this symbol, so the handler passes every
  request on unchanged."
  [handler]
  handler)
