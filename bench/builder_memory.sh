#!/usr/bin/env bash
# Memory of the builder must not grow with the input: the same surface with
# the same per-point scale (hence the same octree) at 2 and 8 million points,
# streamed in batches of 2^20 points, with the scale property and without it
# (the layout of stereo and scanner exports: the survey then estimates every
# sample's scale from the sample spacing). Prints the peak resident sizes
# and the ratios:
#   - with the scale: 8M / 2M (target: at most 1.3);
#   - without it: against the same samples with their true scale (the
#     sample tool's own, which gives the octree that the estimate should
#     give; target at 8M: at most 1.15);
# then reading and insertion throughput.
#   bench/builder_memory.sh [build-dir]
# Needs python3-numpy (bench/ply_edit.py).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
py=/usr/bin/python3
[ -x "$py" ] || py=python3
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
scale=0.008   # fixed sample scale: the octree does not depend on the count

for n in 2000000 8000000; do
  "$build/vorlax_sample" --scene sphere --points "$n" --scale "$scale" --seed 5 -o "$work/fixed$n.ply" >/dev/null
  "$build/vorlax_sample" --scene sphere --points "$n" --seed 5 -o "$work/true$n.ply" >/dev/null
  # The same samples (the scale changes no position) without a scale.
  "$py" "$root/bench/ply_edit.py" "$work/fixed$n.ply" "$work/none$n.ply" --drop value --drop confidence
done
declare -A peak
for kind in fixed none true; do
  for n in 2000000 8000000; do
    line=$(cd "$work" && python3 "$root/bench/measure.py" "builder $n points, scale: $kind" -- \
             "$build/vorlax_octree" --batch-size 1048576 -o "$work/o.oct" "$work/$kind$n.ply" 2>/dev/null | tail -n 1)
    echo "$line"
    peak[$kind$n]=$(echo "$line" | sed -E 's/.*peak RSS ([0-9.]+) MiB.*/\1/')
  done
done
python3 - "${peak[fixed2000000]}" "${peak[fixed8000000]}" "${peak[none2000000]}" "${peak[none8000000]}" \
  "${peak[true2000000]}" "${peak[true8000000]}" <<'PY'
import sys
f2, f8, n2, n8, t2, t8 = map(float, sys.argv[1:])
print(f"peak RSS ratio 8M/2M, scale {0.008}: {f8 / f2:.2f} (target <= 1.3)")
print(f"peak RSS ratio 8M/2M, no scale property: {n8 / n2:.2f} (the estimated scales give a finer tree at 8M)")
print(f"peak RSS ratio no scale / true scale: 2M {n2 / t2:.2f}, 8M {n8 / t8:.2f} (target at 8M <= 1.15)")
PY
"$build/bench/builder_throughput_bench" 4000000
