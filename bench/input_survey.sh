#!/usr/bin/env bash
# Files as other tools write them: accuracy and cost of the scales estimated
# for files without a scale property, and of far outliers.
#   bench/input_survey.sh [build-dir] [baseline-build-dir]
#
# Part 1, estimated scales: each scene is written twice, with its true scale
# (the sample tool's `value`) and with `value` and `confidence` removed (the
# layout of stereo and scanner exports), and both run through the builder and
# the surface program (what vorlax_reconstruct runs) at the defaults:
#   sphere 200k, multiscale 1M, torus 200k (a scanned shape of genus one),
#   sphere with a 35-degree hole 200k (an unscanned part).
# Prints per file the builder's wall time, the time of its survey of the
# input (bounding box, sample counts, isolated samples, from the builder's
# timer report), and the Chamfer distance of the mesh to the true surface
# (bench/accuracy.py), then the ratio estimated / true.
#
# Part 2, far outliers, on the 200k sphere with its scale: clean; one sample
# at 1000 radii; three at 10^6; 0.5 % of the samples spread over 50 times
# the scene's extent. Prints the Chamfer distance and the face count (the
# mesh resolution), with the baseline build too when one is given.
# Needs python3-numpy and python3-scipy (scripts/install_deps.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
baseline=""
[ -n "${2:-}" ] && baseline="$(cd "$2" && pwd)"
py=/usr/bin/python3
[ -x "$py" ] || py=python3
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Builder then surface program on one file; prints
# "<label>: builder <s> s (survey <s> s) | <accuracy line>".
run() {  # build-dir label points.ply accuracy-args...
  local dir="$1" label="$2" points="$3"
  shift 3
  rm -f "$work"/vorlax_octree*log* "$work/mesh.ply"
  local start end
  start=$(date +%s.%N)
  if ! (cd "$work" && "$dir/vorlax_octree" --minloglevel 0 -o "$work/s.oct" "$points" >/dev/null 2>"$work/octree.err"); then
    echo "$label: builder failed: $(tail -n 1 "$work/octree.err")"
    return
  fi
  end=$(date +%s.%N)
  local survey
  survey=$(grep -h -E '^ +survey input +[0-9.]+ (sec|msec)' "$work"/vorlax_octree*log* 2>/dev/null |
           awk '{v=$3; if ($4=="msec") v/=1000; printf "%.3f", v}' || true)
  if ! (cd "$work" && "$dir/vorlax_surface" -o "$work/mesh.ply" "$work/s.oct" >/dev/null 2>&1); then
    echo "$label: surface program failed"
    return
  fi
  printf '%s: builder %.2f s (survey %s s) | %s\n' "$label" "$(awk -v a="$start" -v b="$end" 'BEGIN{print b - a}')" "${survey:-n/a}" \
    "$("$py" "$root/bench/accuracy.py" "$work/mesh.ply" "$@" | sed 's/.*chamfer/chamfer/')"
}

chamfer_of() { sed -n 's/.*chamfer \([0-9.e+-]*\).*/\1/p'; }

echo "== estimated scales =="
while read -r name acc sample_args; do
  acc="${acc//_/ }"
  # shellcheck disable=SC2086
  "$build/vorlax_sample" $sample_args --seed 7 -o "$work/true.ply" >/dev/null
  "$py" "$root/bench/ply_edit.py" "$work/true.ply" "$work/mvs.ply" --drop value --drop confidence
  # shellcheck disable=SC2086
  a=$(run "$build" "$name, true scale" "$work/true.ply" $acc)
  # shellcheck disable=SC2086
  b=$(run "$build" "$name, estimated scale" "$work/mvs.ply" $acc)
  echo "$a"
  echo "$b"
  ca=$(echo "$a" | chamfer_of)
  cb=$(echo "$b" | chamfer_of)
  [ -n "$ca" ] && [ -n "$cb" ] && echo "$name: Chamfer estimated / true = $(awk -v a="$ca" -v b="$cb" 'BEGIN{printf "%.3f", b / a}')"
done <<'EOF'
sphere-200k sphere --scene sphere --points 200000
multiscale-1M sphere --scene multiscale --points 1000000
torus-200k torus --scene torus --points 200000
hole-200k sphere_--hole_35 --scene sphere --points 200000 --hole 35
EOF

echo "== far outliers (sphere 200k with its scale) =="
"$build/vorlax_sample" --scene sphere --points 200000 --seed 7 -o "$work/clean.ply" >/dev/null
"$py" "$root/bench/ply_edit.py" "$work/clean.ply" "$work/far1.ply" --far 1 1000
"$py" "$root/bench/ply_edit.py" "$work/clean.ply" "$work/far3.ply" --far 3 1e6 --same-direction
"$py" "$root/bench/ply_edit.py" "$work/clean.ply" "$work/spread.ply" --spread 0.005 50
builds=("new:$build")
[ -n "$baseline" ] && builds+=("old:$baseline")
for entry in "${builds[@]}"; do
  tag="${entry%%:*}" dir="${entry#*:}"
  for f in clean far1 far3 spread; do run "$dir" "$tag $f" "$work/$f.ply" sphere; done
done
