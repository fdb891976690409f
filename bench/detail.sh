#!/usr/bin/env bash
# Detail and closeness to the data, before and after in one run: both
# programs at their defaults on real captures and on generated scenes, once
# with the programs of build-dir and once with those of baseline-build-dir
# (if given), on the same point files.
#   bench/detail.sh [build-dir] [baseline-build-dir]
# Scenes:
#   tum_desk, kitti_street: the real captures in $REAL_DATA (default
#     ../shared/data/real beside the project; skipped with a note where
#     missing): no scale property, no true surface;
#   critter, quadruped: scanned shapes with thin parts (200,000 points,
#     position noise 5 % of the sample spacing, normal noise 0.035 per
#     component, about 2 degrees, no scale property), measured against
#     1,000,000 points of their true surface (vorlax_sample --truth);
#   noisy multiscale: as bench/accuracy_curved.sh makes it (position noise
#     0.0037 R, normal noise 0.17, 2 % outliers); the true surface is the
#     unit sphere;
#   clean sphere: 200,000 points, no noise.
# The scenes are made by $SAMPLE_TOOL (default: this checkout's
# build/vorlax_sample, else build-dir's; an older build's may not know the
# scanned scenes). Prints per scene and build (bench/closeness.py): the mean
# distance from the input points to the mesh, as such and as a fraction of
# the points' bounding-box diagonal, and its median (on the multiscale scene
# also the mean over the points within 5 noise deviations of the sphere,
# which leaves out the outliers); the Chamfer distance to the true surface
# where there is one; vertices, components and the wall times of both
# programs; with a baseline, the ratios after / before. (Times of a single
# run drift by tens of percent on a shared or virtual machine:
# bench/speed_compare.sh measures speed.) OCTREE_ARGS and SURFACE_ARGS are
# passed to build-dir's programs only (for trying options the baseline does
# not have).
# Needs python3-numpy and python3-scipy (scripts/install_deps.sh). About
# 6 minutes with a baseline on 2 cores.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
bench_setup "$@"
real="${REAL_DATA:-$root/../shared/data/real}"
sample="${SAMPLE_TOOL:-$root/build/vorlax_sample}"
[ -x "$sample" ] || sample="$build/vorlax_sample"

# name, points file, closeness.py arguments: reconstructs with each build
# and prints one line per build, then the ratios.
measure() {
  local name="$1" points="$2" args="$3"
  echo "== $name =="
  local builds
  bench_builds
  for entry in "${builds[@]}"; do
    local tag="${entry%%:*}" dir="${entry#*:}"
    reconstruct "$tag" "$dir" "$points" || continue
    # shellcheck disable=SC2086
    "$py" "$root/bench/closeness.py" "$work/mesh.ply" "$points" $args |
      awk -v tag="$tag" -v to="$t_oct" -v ts="$t_surf" 'NF < 4 { print tag, $0; next } {
        for (i = 1; i < NF; i += 2) v[$i] = $(i + 1)
        line = sprintf("%-6s input mean %s (%s of diag) median %s", tag, v["input_mean"], v["input_rel"], v["input_median"])
        if ("input_inlier_mean" in v) line = line sprintf(" inliers %s", v["input_inlier_mean"])
        if ("chamfer" in v) line = line sprintf("  chamfer %s (mesh->truth %s, truth->mesh %s)", v["chamfer"], v["mesh_truth"], v["truth_mesh"])
        if ("seen_mesh" in v) line = line sprintf(" seen->mesh %s", v["seen_mesh"])
        printf "%s  vertices %s  components %s  builder %s s  surface %s s\n", line, v["vertices"], v["components"], to, ts
        printf "%s %s %s %s %s %s %s\n", tag, v["input_mean"], ("chamfer" in v) ? v["chamfer"] : 0, v["vertices"], \
          v["components"], to, ts > "/dev/stderr" }' 2>>"$work/lines" || echo "$tag: measuring failed"
  done
  if [ -n "$baseline" ]; then
    awk '$1 == "before" { split($0, b) }
         $1 == "after" && b[2] > 0 {
           line = sprintf("ratio  input mean %.3f", $2 / b[2])
           if (b[3] > 0) line = line sprintf("  chamfer %.3f", $3 / b[3])
           printf "%s  vertices %.3f  components %d -> %d  builder %.2f  surface %.2f\n", line, $4 / b[4], b[5], $5,
                  $6 / b[6], $7 / b[7] }' "$work/lines"
  fi
  rm -f "$work/lines" "$work/mesh.ply" "$work/o.oct"
}

for capture in tum_desk kitti_street; do
  if [ -f "$real/$capture.ply" ]; then
    measure "real capture $capture" "$real/$capture.ply" ""
  else
    echo "== real capture $capture: skipped, no $real/$capture.ply (set REAL_DATA) =="
  fi
done
for shape in critter quadruped; do
  "$sample" --scene "$shape" --points 200000 --position-noise-spacing 0.05 --normal-noise 0.035 \
    --no-scale --seed 7 --truth "$work/truth.ply" -o "$work/p.ply" 2>/dev/null
  measure "scanned $shape, 200000 points, noise 5 % of the spacing and 2 degrees, no scale" "$work/p.ply" \
    "--truth $work/truth.ply"
done
"$sample" --scene multiscale --points 200000 --position-noise 0.0037 --normal-noise 0.17 --outliers 0.02 \
  --seed 7 -o "$work/p.ply" 2>/dev/null
measure "noisy multiscale with 2 % outliers, 200000 points" "$work/p.ply" "--scene sphere --inlier-band 0.0185"
"$sample" --scene sphere --points 200000 --seed 7 -o "$work/p.ply" 2>/dev/null
measure "clean sphere, 200000 points" "$work/p.ply" "--scene sphere"
