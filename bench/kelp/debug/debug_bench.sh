#!/usr/bin/env bash
# What the debugging facilities cost. Whole-process medians of 5 runs, interleaved:
#   - fib 27 and the 10 M loop/recur (bench/kelp/programs) on a kelp built before them (BASELINE) against this one,
#     with debug mode off, and fib 30, a million try entries and 100k throws: the ratios should be 1.00 within noise;
#   - the same two in-process, best of 7 (inprocess.clj), three times each, alternating;
#   - fib 27 compiled in debug mode against plain, on this kelp;
#   - the cost of a throw 20 frames deep, plain and in debug mode (throw_capture.clj).
#
# Usage: bench/kelp/debug/debug_bench.sh BASELINE_KELP [KELP]   (KELP defaults to build/dev/kelp)
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
cd "$repo"
base="${1:?give the path of a kelp built before the debugging facilities}"
kelp="${2:-build/dev/kelp}"
runs="${RUNS:-5}"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
seconds() {  # wall seconds of one run of "$@"
  local t0 t1
  t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
compare() {  # label, program args for A, program args for B (as two strings)
  local label="$1" a="$2" b="$3" ta=() tb=()
  for ((r = 0; r < runs; r++)); do
    ta+=("$(seconds $a)"); tb+=("$(seconds $b)")
  done
  local ma mb
  ma=$(printf '%s\n' "${ta[@]}" | median); mb=$(printf '%s\n' "${tb[@]}" | median)
  printf '%-34s %8.3f s %8.3f s   ratio %.3f\n' "$label" "$ma" "$mb" "$(echo "$mb / $ma" | bc -l)"
}

echo "                                   before     after"
compare "fib 27 (debug mode off)" "$base bench/kelp/programs/fib.clj" "$kelp bench/kelp/programs/fib.clj"
compare "loop/recur 10M (debug mode off)" "$base bench/kelp/programs/loop_sum.clj" "$kelp bench/kelp/programs/loop_sum.clj"
compare "fib 30 (debug mode off)" "$base bench/kelp/debug/fib30.clj" "$kelp bench/kelp/debug/fib30.clj"
compare "1M try/catch entries" "$base bench/kelp/debug/try_loop.clj" "$kelp bench/kelp/debug/try_loop.clj"
compare "100k throws 5 deep (debug mode off)" "$base bench/kelp/debug/throw_plain.clj" "$kelp bench/kelp/debug/throw_plain.clj"
for r in 1 2 3; do
  echo "in-process, before: $("$base" bench/kelp/debug/inprocess.clj)"
  echo "in-process, after:  $("$kelp" bench/kelp/debug/inprocess.clj)"
done
echo "                                   plain      debug"
compare "fib 27, plain vs debug-compiled" "$kelp bench/kelp/programs/fib.clj" "$kelp bench/kelp/debug/fib_debug.clj"
"$kelp" bench/kelp/debug/throw_capture.clj
