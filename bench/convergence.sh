#!/usr/bin/env bash
# Speed and accuracy together: both programs on generated scenes with a known
# surface, at the default settings and in a long run of 400 sweeps on every
# level, optionally against an older build on the same files.
#   bench/convergence.sh [build-dir] [baseline-build-dir]
# Scenes (POINTS overrides the point count of the two multiscale scenes;
# LONG=0 skips the 400-sweep runs):
#   multiscale: 1,000,000 points without noise, a unit sphere with a finely
#     sampled cap; the true surface is the unit sphere;
#   noisy multiscale: 1,000,000 points, position noise 0.005 R, normal noise
#     0.17 (about 10 degrees), 2 % outliers; the true surface is the unit sphere;
#   sphere with a hole: 200,000 points, no samples within 35 degrees of -x.
# Prints per run: the builder's time and peak memory; the surface program's
# time per level with the sweeps run, total time and peak memory; and the
# distance of the mesh to the true surface (bench/accuracy.py: mean and 90th
# percentile both ways, signed mean, and for the hole how far the lid lies
# from the sphere).
# Needs python3-numpy and python3-scipy (scripts/install_deps.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
bench_setup "$@"
points="${POINTS:-1000000}"

run_scene() {  # name, accuracy arguments, sample arguments...
  local name="$1" acc="$2"
  shift 2
  echo "== $name =="
  "$build/vorlax_sample" "$@" -o "$work/p.ply" >/dev/null
  local builds=("new:$build")
  [ -n "$baseline" ] && builds+=("old:$baseline")
  for entry in "${builds[@]}"; do
    local tag="${entry%%:*}" dir="${entry#*:}"
    (cd "$work" && python3 "$root/bench/measure.py" "$tag vorlax_octree" -- \
        "$dir/vorlax_octree" -o "$work/$tag.oct" "$work/p.ply" 2>/dev/null)
    local runs=("default:")
    [ "$tag" = new ] && [ "${LONG:-1}" != 0 ] && runs+=("long:--min-iterations 400 --max-iterations 400")
    for r in "${runs[@]}"; do
      local label="$tag vorlax_surface ${r%%:*}"
      # shellcheck disable=SC2086
      # A failed run prints its status and the benchmark goes on.
      rm -f "$work/mesh.ply"
      (cd "$work" && python3 "$root/bench/measure.py" --levels "$label" -- \
          "$dir/vorlax_surface" ${r#*:} -o "$work/mesh.ply" "$work/$tag.oct") || true
      # shellcheck disable=SC2086
      [ -f "$work/mesh.ply" ] && echo "$label: $("$py" "$root/bench/accuracy.py" "$work/mesh.ply" $acc)"
    done
  done
  rm -f "$work"/*.ply "$work"/*.oct
}

run_scene "multiscale, $points points" "sphere" \
  --scene multiscale --points "$points" --seed 7
run_scene "noisy multiscale, $points points" "sphere" \
  --scene multiscale --points "$points" --position-noise 0.005 --normal-noise 0.17 --outliers 0.02 --seed 7
run_scene "sphere with a 35-degree hole, 200000 points" "sphere --hole 35" \
  --scene sphere --points 200000 --hole 35 --seed 7
