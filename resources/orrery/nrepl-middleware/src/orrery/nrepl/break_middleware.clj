(ns orrery.nrepl.break-middleware
  "Orrery's break middleware: Break on error, breakpoints and stepping in a kelp child.")

(defn break
  "The break middleware: a function of the next handler, returning it. Kelp's nREPL server answers this
  middleware's ops natively (\"orrery-break-check\", \"orrery-breakpoints\", \"orrery-break-eval\",
  \"orrery-break-continue\", \"orrery-break-step\") when it is started with this symbol, so the handler passes
  every request on unchanged."
  [handler]
  handler)
