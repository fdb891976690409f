#!/usr/bin/env bash
# Accuracy on curved surfaces, clean and noisy, before and after in one run:
# both programs at their defaults on generated scenes with a known surface,
# once with the programs of build-dir and once with those of
# baseline-build-dir (if given), on the same point files.
#   bench/accuracy_curved.sh [build-dir] [baseline-build-dir]
# Scenes (200,000 points each, made by build-dir's vorlax_sample):
#   sphere: the unit sphere, no noise;
#   torus: major radius 1, minor radius 0.35, no noise;
#   handle: the unit sphere with a thin torus handle (minor radius 0.1),
#     position noise 0.001 R: thin parts, curvatures of both signs and a
#     crease, lightly noisy like a scan;
#   noisy multiscale: position noise 0.0037 R (half the cap's sample scale),
#     normal noise 0.17 (about 10 degrees), 2 % outliers; the true surface is
#     the unit sphere.
# Prints per scene and build: Chamfer distance (the mean of the mesh->surface
# and surface->mesh means, bench/accuracy.py), the signed mean error
# (positive outside), the number of components, and the times of both
# programs; with a baseline, the ratios after / before. (Times of a single
# run at this size drift by tens of percent on a virtual machine:
# bench/speed_compare.sh measures speed.) OCTREE_ARGS and SURFACE_ARGS are
# passed to build-dir's programs only (for trying options the baseline does
# not have).
# Needs python3-numpy and python3-scipy (scripts/install_deps.sh). About
# 5 minutes with a baseline on 2 cores.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
bench_setup "$@"

run_scene() {  # name, accuracy arguments, sample arguments...
  local name="$1" acc="$2"
  shift 2
  echo "== $name =="
  "$build/vorlax_sample" "$@" -o "$work/p.ply" 2>/dev/null
  local builds
  bench_builds
  for entry in "${builds[@]}"; do
    local tag="${entry%%:*}" dir="${entry#*:}"
    reconstruct "$tag" "$dir" "$work/p.ply" || continue
    "$py" "$root/bench/accuracy.py" "$work/mesh.ply" $acc |
      awk -v tag="$tag" -v to="$t_oct" -v ts="$t_surf" '{
        for (i = 1; i < NF; ++i) {
          if ($i == "chamfer") c = $(i + 1)
          if ($i == "signed") s = $(i + 1)
          if ($i == "components") k = $(i + 1)
        }
        printf "%-7s chamfer %s  signed %s (%+.2f of chamfer)  components %s  builder %s s  surface %s s\n",
               tag, c, s, s / c, k, to, ts }' | tee -a "$work/lines"
  done
  if [ -n "$baseline" ]; then
    # after / before of the Chamfer distance and of the two programs' times
    awk '$1 == "before" { c = $3; b = $(NF - 4); s = $(NF - 1) }
         $1 == "after" && c > 0 {
           printf "ratio   chamfer %.3f  builder %.2f  surface %.2f\n", $3 / c, $(NF - 4) / b, $(NF - 1) / s }' \
      "$work/lines"
  fi
  rm -f "$work/lines"
  rm -f "$work"/*.ply "$work"/*.oct
}

run_scene "clean sphere, 200000 points" "sphere" --scene sphere --points 200000 --seed 7
run_scene "clean torus, 200000 points" "torus" --scene torus --points 200000 --seed 7
run_scene "sphere with a thin handle, light noise, 200000 points" "handle" \
  --scene handle --points 200000 --position-noise 0.001 --seed 7
run_scene "noisy multiscale with 2 % outliers, 200000 points" "sphere" \
  --scene multiscale --points 200000 --position-noise 0.0037 --normal-noise 0.17 --outliers 0.02 --seed 7
