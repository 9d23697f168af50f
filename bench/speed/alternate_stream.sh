#!/usr/bin/env bash
# Times two builds of bench_stream against each other, alternating them run by run on the same data,
# at d = 16 with 8 x 200 and 8 x 1000 and at d = 64 with 8 x 1000. Prints the medians of the
# insertion throughput by wall time and by the thread's CPU time (which a machine shared with other
# work disturbs far less), and the paired CPU-time ratios.
#
#   bench/speed/alternate_stream.sh OLD/bench/cpp/bench_stream NEW/bench/cpp/bench_stream [n=300000] [rounds=5]
set -euo pipefail
old=$1
new=$2
n=${3:-300000}
rounds=${4:-5}
for cfg in "16 8 200" "16 8 1000" "64 8 1000"; do
    set -- $cfg
    ow=() oc=() nw=() nc=()
    for _ in $(seq "$rounds"); do
        out=$("$old" "$n" "$1" "$2" "$3")
        ow+=("$(awk '/^insert:/ {print $4}' <<<"$out")") oc+=("$(awk '/^insert CPU/ {print $6}' <<<"$out")")
        out=$("$new" "$n" "$1" "$2" "$3")
        nw+=("$(awk '/^insert:/ {print $4}' <<<"$out")") nc+=("$(awk '/^insert CPU/ {print $6}' <<<"$out")")
    done
    python3 - "d=$1 ${2}x$3" "${ow[*]}" "${oc[*]}" "${nw[*]}" "${nc[*]}" <<'PY'
import statistics as st
import sys

name, ow, oc, nw, nc = sys.argv[1], *[list(map(float, a.split())) for a in sys.argv[2:]]
paired = " ".join(f"{n / o:.2f}" for n, o in zip(nc, oc))
print(f"{name}: wall {st.median(ow):.0f} -> {st.median(nw):.0f} points/s ({st.median(nw) / st.median(ow):.2f}x); "
      f"cpu {st.median(oc):.0f} -> {st.median(nc):.0f} points/s ({st.median(nc) / st.median(oc):.2f}x); "
      f"paired cpu ratios {paired}")
PY
done
