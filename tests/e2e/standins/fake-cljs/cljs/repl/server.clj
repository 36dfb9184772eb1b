;; A stand-in for ClojureScript's browser REPL server, in the shape the launcher relies on: handlers registered per
;; method with a predicate, POST bodies read as EDN, send-and-close, server-loop and start.
(ns cljs.repl.server
  (:require [clojure.java.io :as io]
            [clojure.string :as str]))

(def ^:dynamic state nil)

(defonce handlers (atom {}))

(defn dispatch-on [method pred handler]
  (swap! handlers update method (fnil conj []) {:pred pred :handler handler}))

(defn send-and-close [^java.net.Socket conn status form content-type]
  (let [body (.getBytes (str form) "UTF-8")]
    (with-open [out (.getOutputStream conn)]
      (.write out (.getBytes (str "HTTP/1.1 " status " OK\r\nContent-Type: " content-type "\r\nContent-Length: "
                                  (count body) "\r\nConnection: close\r\n\r\n") "UTF-8"))
      (.write out body))))

(defn- read-request [^java.io.BufferedReader in]
  (let [[method path] (str/split (or (.readLine in) "") #" ")
        headers (loop [h {}]
                  (let [l (.readLine in)]
                    (if (str/blank? l) h (let [[k v] (str/split l #":\s*" 2)] (recur (assoc h (str/lower-case k) v))))))]
    (if (= method "POST")
      (let [n (Long/parseLong (get headers "content-length" "0"))
            buf (char-array n)]
        (loop [off 0] (when (< off n) (recur (+ off (.read in buf off (- n off))))))
        {:method :post :path path :content (String. buf)})
      {:method :get :path path})))

(defn- dispatch-request [request conn opts]
  (if-let [h (some (fn [{:keys [pred handler]}] (when (pred request conn opts) handler)) (get @handlers (:method request)))]
    (if (= :post (:method request))
      (h (read-string (:content request)) conn opts)
      (h request conn opts))
    (send-and-close conn 404 "Not found" "text/plain")))

(defn server-loop [opts ^java.net.ServerSocket ss]
  (when-let [conn (try (.accept ss) (catch Throwable _ nil))]
    (future (dispatch-request (read-request (io/reader conn)) conn opts))
    (recur opts ss)))

(defn start [opts]
  (let [ss (java.net.ServerSocket. (int (:port opts)))]
    (future (server-loop opts ss))
    ss))

;; The connections pages hold open for evaluations: queued, or handed to an evaluation that promised to wait.
(def connq (java.util.concurrent.LinkedBlockingQueue.))
(def promised-conn (atom nil))

(defn connection []
  (let [p (promise)
        conn (.poll connq)]
    (if (and conn (not (.isClosed ^java.net.Socket conn)))
      (deliver p conn)
      (reset! promised-conn p))
    p))

(defn set-connection [conn]
  (if-let [p @promised-conn]
    (do (reset! promised-conn nil) (deliver p conn))
    (.offer connq conn)))
