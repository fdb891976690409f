#!/usr/bin/env bash
# How far one machine goes: the multiscale scene at 2 and 8 million samples
# (and 10^8 with FULL=1) through the sample tool, the builder and the surface
# program. For each program: octree nodes, peak resident memory, bytes per
# octree node at the peak, wall time (per stage for the builder, per level for
# the surface program), and the mesh's distance to the known sphere.
#   bench/scale.sh [build-dir]
#   COUNTS="500000 2000000" bench/scale.sh     other sample counts
#   FULL=1 bench/scale.sh                       adds 100,000,000 samples
# Targets: surface program at most 150 bytes per node and builder at most
# 120 at 8M. The 10^8 run needs about 9 GB of disk for its files (in
# WORK_DIR, default a temporary folder) and about 21 GiB of memory (the
# surface program peaks at 136 bytes per node of its 162.6 million).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
counts=(${COUNTS:-2000000 8000000})
[ -n "${FULL:-}" ] && counts+=(100000000)
work="$(mktemp -d "${WORK_DIR:-${TMPDIR:-/tmp}}/vorlax-scale.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-$(nproc)}"
py=python3
/usr/bin/python3 -c 'import numpy, scipy' 2>/dev/null && py=/usr/bin/python3

peak_of() { sed -E 's/.*peak RSS ([0-9.]+) MiB.*/\1/' <<<"$1"; }
wall_of() { sed -E 's/.*wall ([0-9.]+) s.*/\1/' <<<"$1"; }
per_node() { awk -v m="$1" -v n="$2" 'BEGIN { printf "%.0f", m * 1048576 / n }'; }

echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo), $OMP_NUM_THREADS threads"
for n in "${counts[@]}"; do
  echo "== multiscale scene, $n samples =="
  line=$(cd "$work" && $py "$root/bench/measure.py" "vorlax_sample" -- \
           "$build/vorlax_sample" --scene multiscale --points "$n" --seed 7 -o "$work/p.ply" 2>/dev/null | tail -n 1)
  echo "$line"
  rm -f "$work"/vorlax_octree.*.log.*
  octree_line=$(cd "$work" && $py "$root/bench/measure.py" "vorlax_octree" -- \
                  "$build/vorlax_octree" --minloglevel 0 -o "$work/s.oct" "$work/p.ply" 2>/dev/null | tail -n 1)
  echo "$octree_line"
  log=$(ls "$work"/vorlax_octree.*.log.* 2>/dev/null | head -n 1 || true)
  if [ -n "$log" ]; then
    echo "builder stage timing:"
    grep -E '^ +[A-Za-z].* (msec|sec|min|h)$' "$log" || true
    rm -f "$log"
  fi
  rm -f "$work/p.ply"
  surface_out=$(cd "$work" && $py "$root/bench/measure.py" --levels "vorlax_surface" -- \
                  "$build/vorlax_surface" -o "$work/mesh.ply" "$work/s.oct")
  echo "$surface_out"
  nodes=$(sed -nE 's/.*octree of ([0-9]+) nodes.*/\1/p' <<<"$surface_out" | head -n 1)
  surface_line=$(tail -n 1 <<<"$surface_out")
  if [ -n "$nodes" ]; then
    echo "nodes $nodes | builder: peak $(peak_of "$octree_line") MiB, $(per_node "$(peak_of "$octree_line")" "$nodes") B/node," \
         "$(wall_of "$octree_line") s | surface: peak $(peak_of "$surface_line") MiB," \
         "$(per_node "$(peak_of "$surface_line")" "$nodes") B/node, $(wall_of "$surface_line") s"
  fi
  if [ -s "$work/mesh.ply" ]; then
    echo "accuracy: $($py "$root/bench/accuracy.py" "$work/mesh.ply" sphere --samples 200000)"
  fi
  rm -f "$work/s.oct" "$work/mesh.ply"
done
