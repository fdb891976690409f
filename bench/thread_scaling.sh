#!/usr/bin/env bash
# Two-thread speed-up of both programs: each runs at 1 and at 2 threads on
# the same files, and the wall times, peak memory and their ratio are printed.
#   bench/thread_scaling.sh [build-dir]
# Scenes (POINTS overrides the point count): multiscale, 1,000,000 points,
# without noise and with noise 0.005 R, normal noise 0.17 and 2 % outliers.
# Each program runs RUNS times (default 3) per thread count and the best wall
# time counts: on a shared virtual machine single runs of the same binary
# vary by up to a third. Run on an otherwise idle machine with at least two
# cores.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
points="${POINTS:-1000000}"
runs="${RUNS:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

wall() {  # label, command...: runs the command RUNS times, prints each line, echoes the best wall time
  local label="$1"
  shift
  local line best=""
  for _ in $(seq "$runs"); do
    line=$(cd "$work" && python3 "$root/bench/measure.py" "$label" -- "$@" 2>/dev/null | grep -F "$label: wall")
    echo "$line" >&2
    best=$(echo "$line" | sed -E 's/.*wall ([0-9.]+) s.*/\1/' | python3 -c "import sys; b='$best'; t=float(sys.stdin.read()); print(t if not b else min(t, float(b)))")
  done
  echo "$best"
}

scene() {  # name, sample arguments...
  local name="$1"
  shift
  echo "== $name ==" >&2
  "$build/vorlax_sample" "$@" -o "$work/p.ply" >/dev/null
  local o1 o2 s1 s2
  o1=$(OMP_NUM_THREADS=1 wall "vorlax_octree, 1 thread" "$build/vorlax_octree" -o "$work/1.oct" "$work/p.ply")
  o2=$(OMP_NUM_THREADS=2 wall "vorlax_octree, 2 threads" "$build/vorlax_octree" -o "$work/2.oct" "$work/p.ply")
  cmp -s "$work/1.oct" "$work/2.oct" || echo "octree files differ between 1 and 2 threads" >&2
  s1=$(OMP_NUM_THREADS=1 wall "vorlax_surface, 1 thread" "$build/vorlax_surface" -o "$work/1.ply" "$work/2.oct")
  s2=$(OMP_NUM_THREADS=2 wall "vorlax_surface, 2 threads" "$build/vorlax_surface" -o "$work/2.ply" "$work/2.oct")
  python3 -c "import sys; o1,o2,s1,s2=map(float,sys.argv[1:]); print(f'speed-up at 2 threads: vorlax_octree {o1/o2:.2f}x, vorlax_surface {s1/s2:.2f}x')" \
    "$o1" "$o2" "$s1" "$s2" >&2
  rm -f "$work"/*.ply "$work"/*.oct
}

scene "multiscale, $points points" --scene multiscale --points "$points" --seed 7
scene "noisy multiscale, $points points" --scene multiscale --points "$points" --position-noise 0.005 \
  --normal-noise 0.17 --outliers 0.02 --seed 7
