#!/usr/bin/env bash
# A repeatable stand-in for time on a noisy machine: runs bench_stream under callgrind with its cache
# and branch simulation and prints, for ClusteredPoints::insertVectors and everything it calls,
# instructions, first-level data misses, last-level data misses, mispredicted branches and the
# estimate Ir + 10 x L1 misses + 100 x LL misses + 15 x mispredictions.
#
#   bench/callgrind_cycles.sh build/release/bench/cpp/bench_stream [n=50000] [d=16] [nBuckets=8] [capacity=1000]
set -euo pipefail
binary=$1
shift
out=$(mktemp)
trap 'rm -f "$out"' EXIT
valgrind --tool=callgrind --cache-sim=yes --branch-sim=yes --callgrind-out-file="$out" "$binary" "$@" >/dev/null 2>&1
callgrind_annotate --inclusive=yes --show=Ir,D1mr,D1mw,DLmr,DLmw,Bcm,Bim "$out" 2>/dev/null | grep -m1 'insertVectors' |
    sed -E 's/\([^)]*\)//g; s/,//g' |
    awk '{ir = $1; l1 = $2 + $3; ll = $4 + $5; bm = $6 + $7;
          printf "Ir %.0f  L1 misses %.0f  LL misses %.0f  mispredicted %.0f  estimate %.0f\n",
                 ir, l1, ll, bm, ir + 10 * l1 + 100 * ll + 15 * bm}'
