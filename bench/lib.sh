# Shared by the benchmark scripts that run both programs with one build and
# an optional baseline build: sourced, not run.
#   bench_setup "$@"   build (first argument, default build/), baseline
#                      (second argument, may be empty), py, a work folder
#                      removed on exit; needs root set by the caller
#   bench_builds       fills the array builds with "before:baseline" (if
#                      any) and "after:build", the order they run in
#   seconds cmd...     runs it quietly, prints its wall time in seconds
#   reconstruct tag dir points
#                      both programs of build dir on the points file, into
#                      $work/o.oct and $work/mesh.ply, their times in t_oct
#                      and t_surf; tag "after" passes OCTREE_ARGS and
#                      SURFACE_ARGS (options the baseline may not have)

bench_setup() {
  build="$(cd "${1:-$root/build}" && pwd)"
  baseline=""
  if [ -n "${2:-}" ]; then baseline="$(cd "$2" && pwd)"; fi
  py=/usr/bin/python3
  [ -x "$py" ] || py=python3
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
}

bench_builds() {
  builds=()
  if [ -n "$baseline" ]; then builds+=("before:$baseline"); fi
  builds+=("after:$build")
}

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>"$work/log" || { echo "failed: $* ($(tail -n 1 "$work/log"))" >&2; return 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }'
}

reconstruct() {
  local tag="$1" dir="$2" points="$3" oargs="" sargs=""
  if [ "$tag" = after ]; then oargs="${OCTREE_ARGS:-}" sargs="${SURFACE_ARGS:-}"; fi
  rm -f "$work/mesh.ply" "$work/o.oct"
  # shellcheck disable=SC2086
  t_oct=$(seconds "$dir/vorlax_octree" $oargs -o "$work/o.oct" "$points") || return 1
  # shellcheck disable=SC2086
  t_surf=$(seconds "$dir/vorlax_surface" $sargs -o "$work/mesh.ply" "$work/o.oct") || return 1
}
