#!/usr/bin/env bash
# Plugins and the window's start: orrery-bin FILE to the first painted frame with ten small plugins in the settings
# folder, against the same with none, launches alternating; and how long after the launch the ten are loaded (each
# through the whole check: load, validate, soak). The windows keep their settings in a scratch folder.
# Usage: scripts/bench_plugins.sh [BUILD_DIR] [N]   (default build/dev, 20)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build="${1:-build/dev}"
n="${2:-20}"
work="$(mktemp -d)"
trap 'kill "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT

Xvfb :78 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=:78 GSK_RENDERER=cairo GDK_BACKEND=x11 NO_AT_BRIDGE=1
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break || sleep 0.1; done 2>/dev/null || sleep 1

for i in $(seq 100); do printf '(defn f%d [x]\n  (str "value " (* x %d)))\n' "$i" "$i"; done > "$work/demo.clj"
mkdir -p "$work/none/orrery" "$work/ten/orrery/plugins"
for i in $(seq 10); do
  cat > "$work/ten/orrery/plugins/p$i.clj" <<CLJ
(ns orrery.plugins.p$i (:require [orrery.plugin :as p :refer [defplugin wrap-form]]))
(defplugin {:id :p$i :doc "Wraps the form in a call of number $i." :effects #{:console}
  :commands [{:id :p$i/wrap :doc "Wraps the form." :scope :editor :edit (fn [s] (wrap-form s "(f$i " ")"))}
             {:id :p$i/hello :doc "Says hello." :scope :window :run (fn [ctx] (p/print! ctx "hello $i"))}]
  :hooks {:after-save (fn [ctx e] e)}})
CLJ
done

launch_us() {  # CONFIG
  local start end
  start=$(date +%s%N)
  XDG_CONFIG_HOME="$1" ORRERY_QUIT_AFTER_FIRST_FRAME=1 "$build/orrery-bin" "$work/demo.clj" 2>/dev/null
  end=$(date +%s%N)
  echo $(( (end - start) / 1000 ))
}
median_ms() {
  local sorted=($(printf '%s\n' "$@" | sort -n))
  echo "$(( sorted[$# / 2] / 1000 )).$(( sorted[$# / 2] % 1000 / 100 ))"
}
none=() ten=()
for _ in $(seq "$n"); do
  none+=($(launch_us "$work/none"))
  ten+=($(launch_us "$work/ten"))
done
a=$(median_ms "${none[@]}") b=$(median_ms "${ten[@]}")
echo "first frame, $n launches each: no plugins median $a ms, ten plugins median $b ms, ratio $(echo "scale=3; $b / $a" | bc)"

# The ten loaded: the window closes itself once its first load of the plugins has finished.
start=$(date +%s%N)
XDG_CONFIG_HOME="$work/ten" ORRERY_QUIT_AFTER_PLUGINS=1 "$build/orrery-bin" "$work/demo.clj" 2>/dev/null || true
end=$(date +%s%N)
echo "launch to all ten plugins loaded (and the window closed): $(( (end - start) / 1000000 )) ms"
