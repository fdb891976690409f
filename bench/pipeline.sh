#!/usr/bin/env bash
# The whole pipeline on the multiscale scene at 1 and 4 million points:
# per-stage timing of the builder, time per level of the surface program,
# total time and peak resident size of each program.
#   bench/pipeline.sh [build-dir] [point counts...]
# With BUILDER_ONLY=1 only vorlax_octree runs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
shift || true
counts=("$@")
[ "${#counts[@]}" -eq 0 ] && counts=(1000000 4000000)
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for n in "${counts[@]}"; do
  echo "== multiscale scene, $n points =="
  "$build/vorlax_sample" --scene multiscale --points "$n" --seed 7 -o "$work/p.ply" >/dev/null
  rm -f "$work"/vorlax_octree.*.log.*
  (cd "$work" && python3 "$root/bench/measure.py" "vorlax_octree" -- \
      "$build/vorlax_octree" --minloglevel 0 -o "$work/s.oct" "$work/p.ply" 2>/dev/null)
  # The timing report is the builder's last INFO record.
  log=$(ls "$work"/vorlax_octree.*.log.* | head -n 1)
  echo "builder stage timing:"
  grep -E '^ +[A-Za-z].* (msec|sec|min|h)$' "$log" || true
  [ -n "${BUILDER_ONLY:-}" ] || (cd "$work" && python3 "$root/bench/measure.py" --levels "vorlax_surface" -- \
      "$build/vorlax_surface" -o "$work/mesh.ply" "$work/s.oct")
  rm -f "$work"/*.ply "$work"/*.oct
done
