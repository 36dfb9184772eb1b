#!/usr/bin/env bash
# Warm timing of the programs in bench/kelp/warm/ in kelp and in JVM Clojure, in one run: each runtime loads every
# program once, calls its bench-main 5 times untimed, then 7 times timed, and the table gives the medians, their
# ratio, and whether the two results agree.
#
# Usage: scripts/bench_kelp_warm.sh [KELP_BINARY]
#   default binary: build/release/kelp, else build/dev/kelp, else build/conf/kelp
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

source "$repo/scripts/bench_kelp_binary.sh"
jar="${CLOJURE_JAR:-/usr/share/java/clojure.jar}"

programs=(bench/kelp/warm/fib.clj bench/kelp/warm/loop_sum.clj bench/kelp/warm/vector_conj.clj
          bench/kelp/warm/lazy_pipeline.clj bench/kelp/warm/apply_str.clj bench/kelp/warm/hash_map.clj
          bench/kelp/warm/sort_lcg.clj)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$kelp" bench/kelp/warm/driver.clj "${programs[@]}" > "$tmp/kelp"
if command -v java >/dev/null && [ -f "$jar" ]; then
  java -cp "$jar" clojure.main bench/kelp/warm/driver.clj "${programs[@]}" > "$tmp/jvm"
else
  echo "note: JVM Clojure not found ($jar); its column is empty" >&2
  : > "$tmp/jvm"
fi

printf '%-16s %12s %12s %10s  %s\n' program jvm_warm_ms kelp_warm_ms kelp/jvm results
while read -r name ms result; do
  jline=$(grep "^$name " "$tmp/jvm" || true)
  jms=$(echo "$jline" | awk '{print $2}')
  jresult=$(echo "$jline" | cut -d' ' -f3-)
  ratio="-"
  if [ -n "$jms" ]; then ratio=$(awk -v a="$ms" -v b="$jms" 'BEGIN { printf "%.1fx", a / b }'); fi
  agree="agree"
  if [ -n "$jline" ] && [ "$result" != "$jresult" ]; then agree="DIFFER: kelp $result / jvm $jresult"; fi
  printf '%-16s %12s %12s %10s  %s\n' "$name" "${jms:--}" "$ms" "$ratio" "$agree"
done < "$tmp/kelp"
