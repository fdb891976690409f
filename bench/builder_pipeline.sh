#!/usr/bin/env bash
# The whole builder on the multiscale scene at 1 million points, with 1 and
# 2 threads: wall time, CPU time and peak resident size, median of several
# runs.
#   bench/builder_pipeline.sh [build-dir] [reference-binary] [runs]
# With a reference binary (for example a copy of an earlier vorlax_octree),
# it runs interleaved with this build's, so that both see the same load,
# and the ratios new/reference are printed; the octree files of both are
# compared record by record. Ends with the phase times of one more 2-thread
# run of this build (the builder's timer report from its log file).
# OCTREE_ARGS is passed to both binaries (for example "--batch-size 1048576"
# with POINTS=1500000, so that the input comes in two batches).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
reference="${2:-}"
runs="${3:-3}"
points="${POINTS:-1000000}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$build/vorlax_sample" --scene multiscale --points "$points" --seed 7 -o "$work/p.ply" >/dev/null
binaries=(new)
declare -A path=([new]="$build/vorlax_octree")
if [ -n "$reference" ]; then binaries=(reference new); path[reference]="$(realpath "$reference")"; fi

for ((r = 0; r < runs; ++r)); do
  for threads in 1 2; do
    for b in "${binaries[@]}"; do
      # shellcheck disable=SC2086
      /usr/bin/time -f "%e %U %S %M" -o "$work/time" env OMP_NUM_THREADS=$threads \
        "${path[$b]}" ${OCTREE_ARGS:-} -o "$work/$b.oct" "$work/p.ply" >/dev/null 2>&1
      echo "$b $threads $(cat "$work/time")" >>"$work/results"
    done
  done
done

python3 - "$work/results" "$points" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
table = {}
for b, t, wall, user, sys_, rss in rows:
    table.setdefault((b, int(t)), []).append((float(wall), float(user) + float(sys_), int(rss) / 1024.0))
print(f"vorlax_octree, multiscale scene, {sys.argv[2]} points, median of {len(next(iter(table.values())))} runs")
med = {}
for (b, t), v in sorted(table.items()):
    m = tuple(statistics.median(x[i] for x in v) for i in range(3))
    med[(b, t)] = m
    print(f"  {b:9s} {t} thread{'s' if t > 1 else ' '}: wall {m[0]:7.2f} s  cpu {m[1]:7.2f} s  peak RSS {m[2]:7.1f} MiB")
for b in sorted({b for b, _ in med}):
    if (b, 1) in med and (b, 2) in med:
        print(f"  {b:9s} two-thread speed-up (wall): {med[(b, 1)][0] / med[(b, 2)][0]:.2f}x")
if ("reference", 1) in med:
    for t in (1, 2):
        n, o = med[("new", t)], med[("reference", t)]
        print(f"  new/reference {t} thread{'s' if t > 1 else ' '}: wall {n[0] / o[0]:.2f}  cpu {n[1] / o[1]:.2f}  peak RSS {n[2] / o[2]:.2f}")
PY
if [ -n "$reference" ] && [ -x "$build/bench/octree_compare" ]; then
  echo "last files, reference against new:"
  "$build/bench/octree_compare" "$work/reference.oct" "$work/new.oct" 2>/dev/null || true
fi

echo "phase times of this build, 2 threads:"
mkdir -p "$work/log"
# shellcheck disable=SC2086
(cd "$work/log" && OMP_NUM_THREADS=2 "$build/vorlax_octree" ${OCTREE_ARGS:-} --minloglevel 0 -o "$work/phases.oct" \
  "$work/p.ply" >/dev/null 2>&1)
grep -hE ' sec$' "$work"/log/vorlax_octree.*.log.* || true
