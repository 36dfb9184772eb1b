;; The jank stand-in's server: kelp's plain nREPL server, its port in .nrepl-port in the working folder, and an end
;; at the end of standard input.
(def server (kelp.nrepl/start 0))
(spit ".nrepl-port" (str (kelp.nrepl/port server)))
(loop [] (when (read-line) (recur)))
(System/exit 0)
