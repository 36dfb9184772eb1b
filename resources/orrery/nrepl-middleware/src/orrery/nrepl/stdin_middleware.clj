(ns orrery.nrepl.stdin-middleware
  "Orrery's stdin middleware: a program's reads in a kelp child ask the window for input.")

(defn stdin
  "The stdin middleware: a function of the next handler, returning it. Kelp's nREPL server answers this
  middleware's ops natively (\"stdin\", and \"need-input\" for a read that waits) when it is started with this
  symbol, so the handler passes every request on unchanged."
  [handler]
  handler)
