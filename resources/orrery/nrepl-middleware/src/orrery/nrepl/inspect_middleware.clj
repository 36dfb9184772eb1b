(ns orrery.nrepl.inspect-middleware
  "Orrery's inspector middleware: the inspector, the Frames panel, trace, processes, worlds, line counts and kept
  results of a kelp child.")

(defn inspect
  "The inspector middleware: a function of the next handler, returning it. Kelp's nREPL server answers this
  middleware's ops natively (the \"inspect-\" ops, \"orrery-frames\", \"orrery-debug-mode\" and the other
  \"orrery-\" tool ops) when it is started with this symbol, so the handler passes every request on unchanged."
  [handler]
  handler)
