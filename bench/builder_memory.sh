#!/usr/bin/env bash
# Memory of the builder must not grow with the input: the same surface with
# the same per-point scale (hence the same octree) at 2 and 8 million points,
# streamed in batches of 2^20 points. Prints both peak resident sizes and
# their ratio (target: at most 1.3), plus reading and insertion throughput.
#   bench/builder_memory.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
scale=0.008   # fixed sample scale: the octree does not depend on the count

for n in 2000000 8000000; do
  "$build/vorlax_sample" --scene sphere --points "$n" --scale "$scale" --seed 5 -o "$work/p$n.ply" >/dev/null
done
declare -A peak
for n in 2000000 8000000; do
  line=$(cd "$work" && python3 "$root/bench/measure.py" "builder $n points" -- \
           "$build/vorlax_octree" --batch-size 1048576 -o "$work/o$n.oct" "$work/p$n.ply" 2>/dev/null | tail -n 1)
  echo "$line"
  peak[$n]=$(echo "$line" | sed -E 's/.*peak RSS ([0-9.]+) MiB.*/\1/')
done
python3 - "${peak[2000000]}" "${peak[8000000]}" <<'PY'
import sys
a, b = float(sys.argv[1]), float(sys.argv[2])
print(f"peak RSS ratio 8M/2M: {b / a:.2f} (target <= 1.3)")
PY
"$build/bench/builder_throughput_bench" 4000000
