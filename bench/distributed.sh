#!/usr/bin/env bash
# The surface program across MPI processes on the multiscale scene at 2 and 8
# million samples: one process with one thread (the reference), one process
# with two threads (what two cores give without MPI), and 2 and 4 processes
# of one thread each under mpirun. Per run: wall time and its ratio to one
# process x two threads, peak resident memory of the largest process and of
# all together and the largest over the one-process peak, sweeps per level
# and bytes sent per sweep, the mesh (vertices, faces, complexes near seams
# received and bytes sent for them), and the mesh's accuracy from
# build/bench/mesh_compare: mean distance of its vertices to the true surface
# (and over the one-process mesh's), the distance between it and the
# one-process mesh both ways (mean, 99th percentile) and the manifold check.
#   bench/distributed.sh [build-dir]
#   SIZES="200000" bench/distributed.sh        other sample counts (default 2000000 8000000)
#   PROCESSES="2 4 8" bench/distributed.sh     process counts under mpirun (default 1 2 4;
#                                              the one-process runs are always made)
#   WORK_DIR=/data/vorlax bench/distributed.sh keeps the scenes (pN.ply, pN.oct) there and
#                                              reuses them in later runs
# Open MPI runs with the settings the tests use (more processes than cores,
# shared memory only, no binding, yielding while waiting). Any run that fails
# (status not 0, or no mesh) stops the script with the end of its log.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
sizes=(${SIZES:-2000000 8000000})
processes=(${PROCESSES:-1 2 4})
mpirun="${MPIRUN:-$(command -v mpirun || true)}"
compare="$build/bench/mesh_compare"
for program in "$build/vorlax_sample" "$build/vorlax_octree" "$build/vorlax_surface" "$compare"; do
  [ -x "$program" ] || { echo "distributed.sh: $program is missing (build it first)" >&2; exit 1; }
done
[ -n "$mpirun" ] || { echo "distributed.sh: mpirun not found" >&2; exit 1; }

if [ -n "${WORK_DIR:-}" ]; then
  mkdir -p "$WORK_DIR"
  scenes="$(cd "$WORK_DIR" && pwd)"
  tmp="$(mktemp -d "$scenes/vorlax-distributed.XXXXXX")"
else
  tmp="$(mktemp -d "${TMPDIR:-/tmp}/vorlax-distributed.XXXXXX")"
  scenes="$tmp"
fi
trap 'rm -rf "$tmp"' EXIT

export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 OMPI_MCA_rmaps_base_oversubscribe=1 \
  OMPI_MCA_btl=self,vader OMPI_MCA_hwloc_base_binding_policy=none OMPI_MCA_mpi_yield_when_idle=1

fail() {
  echo "distributed.sh: $*" >&2
  exit 1
}

# Makes pN.oct in the scene folder unless it is there.
scene() {
  local n=$1 ply="$scenes/p$1.ply" oct="$scenes/p$1.oct"
  [ -s "$oct" ] && return
  if [ ! -s "$ply" ]; then
    "$build/vorlax_sample" --scene multiscale --points "$n" --seed 7 -o "$tmp/p.ply" >"$tmp/sample.log" 2>&1 ||
      { tail -n 20 "$tmp/sample.log" >&2; fail "vorlax_sample failed for $n points"; }
    mv "$tmp/p.ply" "$ply"
  fi
  "$build/vorlax_octree" -o "$tmp/p.oct" "$ply" >"$tmp/octree.log" 2>&1 ||
    { tail -n 20 "$tmp/octree.log" >&2; fail "vorlax_octree failed on $ply"; }
  mv "$tmp/p.oct" "$oct"
}

# run TAG PROCESSES THREADS OCTREE: the surface program, in $tmp/runs/TAG
# (log, mesh.ply, peak.RANK in KiB, wall in seconds). One process runs
# without mpirun.
run() {
  local tag=$1 np=$2 threads=$3 oct=$4 dir="$tmp/runs/$1" status=0 start end
  rm -rf "$dir"
  mkdir -p "$dir"
  start=$(date +%s.%N)
  if [ "$np" -eq 1 ]; then
    (cd "$dir" && OMP_NUM_THREADS=$threads /usr/bin/time -f %M -o "$dir/peak.0" \
      "$build/vorlax_surface" -o "$dir/mesh.ply" "$oct") >"$dir/log" 2>&1 || status=$?
  else
    # $0 of the inner shell is the run's folder; each rank writes its own peak.
    (cd "$dir" && OMP_NUM_THREADS=$threads "$mpirun" -x OMP_NUM_THREADS -np "$np" \
      sh -c 'exec /usr/bin/time -f %M -o "$0/peak.$OMPI_COMM_WORLD_RANK" "$@"' "$dir" \
      "$build/vorlax_surface" -o "$dir/mesh.ply" "$oct") >"$dir/log" 2>&1 || status=$?
  fi
  end=$(date +%s.%N)
  if [ "$status" -ne 0 ] || [ ! -s "$dir/mesh.ply" ]; then
    tail -n 30 "$dir/log" >&2
    fail "vorlax_surface, $np process(es) x $threads thread(s), failed (status $status$([ -s "$dir/mesh.ply" ] || echo ", no mesh")) on $oct"
  fi
  local peaks
  peaks=$(ls "$dir"/peak.* 2>/dev/null | wc -l)
  [ "$peaks" -eq "$np" ] || fail "vorlax_surface, $np process(es) x $threads thread(s): peak memory of $peaks processes only"
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f\n", b - a }' >"$dir/wall"
}

# Peak resident memory of the run's processes in MiB: "largest sum".
peaks() {
  for f in "$tmp/runs/$1"/peak.*; do tail -n 1 "$f"; done |
    awk '{ if ($1 > max) max = $1; sum += $1 } END { printf "%.1f %.1f\n", max / 1024, sum / 1024 }'
}

# "level: value" pairs of a run's log, first line of each level: sweeps or bytes.
sweeps() {
  sed -nE 's/.*level ([0-9]+): ([0-9]+) sweeps.*/\1 \2/p' "$tmp/runs/$1/log" | awk '!seen[$1]++ { printf "%s%s:%s", sep, $1, $2; sep = " " }'
}
bytes() {
  sed -nE 's/.*level ([0-9]+): .* ([0-9]+) bytes sent per sweep.*/\1 \2/p' "$tmp/runs/$1/log" |
    awk '!seen[$1]++ { printf "%s%s:%s", sep, $1, $2; sep = " " }'
}

# Vertices, faces, complexes received and bytes sent: from the mesh line of a
# run of several processes, else the counts of the mesh file's header.
mesh_counts() {
  local line
  line=$(grep -m 1 -E 'mesh: [0-9]+ vertices' "$tmp/runs/$1/log" || true)
  if [ -n "$line" ]; then
    sed -E 's/.*mesh: ([0-9]+) vertices, ([0-9]+) faces; ([0-9]+) complexes near seams received, ([0-9]+) bytes sent.*/\1 \2 \3 \4/' <<<"$line"
  else
    head -c 4096 "$tmp/runs/$1/mesh.ply" | tr -d '\r' |
      awk '/^element vertex/ { v = $3 } /^element face/ { f = $3 } /^end_header/ { exit } END { print v + 0, f + 0, "-", "-" }'
  fi
}

field() {  # pattern (one group), text: the group, or "-"
  local value
  value=$(sed -nE "s/.*$1.*/\\1/p" <<<"$2")
  echo "${value:--}"
}

echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo);" \
  "$("$mpirun" --version 2>/dev/null | head -n 1)"
for n in "${sizes[@]}"; do
  scene "$n"
  oct="$scenes/p$n.oct"
  runs=("1x1 1 1" "1x2 1 2")
  for k in "${processes[@]}"; do
    [ "$k" -eq 1 ] || runs+=("${k}x1 $k 1")
  done
  for r in "${runs[@]}"; do
    run $r "$oct"
  done

  nodes=$(sed -nE 's/.*octree: ([0-9]+) nodes.*/\1/p' "$tmp/runs/1x1/log" | head -n 1)
  echo
  echo "== multiscale scene, $n samples: ${nodes:-?} octree nodes =="
  read -r peak1 _ < <(peaks 1x1)
  wall2=$(cat "$tmp/runs/1x2/wall")
  printf "%-9s %8s %7s %10s %10s %7s %12s  %s\n" "procs x" "wall s" "/ 1x2" "peak max" "peak sum" "max/1p" \
    "B/sweep" "sweeps per level"
  printf "%-9s %8s %7s %10s %10s %7s %12s  %s\n" "threads" "" "" "MiB" "MiB" "" "finest level" "(level:sweeps)"
  for r in "${runs[@]}"; do
    set -- $r
    read -r pmax psum < <(peaks "$1")
    wall=$(cat "$tmp/runs/$1/wall")
    b=$(bytes "$1")
    last=${b##*:}
    [ -n "$b" ] || last=-
    printf "%-9s %8s %7s %10s %10s %7s %12s  %s\n" "$2 x $3" "$wall" \
      "$(awk -v a="$wall" -v b="$wall2" 'BEGIN { printf "%.2f", a / b }')" "$pmax" "$psum" \
      "$(awk -v a="$pmax" -v b="$peak1" 'BEGIN { printf "%.2f", a / b }')" "$last" "$(sweeps "$1")"
  done
  for r in "${runs[@]}"; do
    set -- $r
    b=$(bytes "$1")
    [ -z "$b" ] || echo "bytes sent per sweep, $2 x $3 (level:bytes): $b"
  done

  echo
  printf "%-9s %9s %9s %9s %11s %10s %7s %21s %21s  %s\n" "procs x" "vertices" "faces" "seam" "seam" \
    "true mean" "/ 1x1" "to 1x1 mesh" "from 1x1 mesh" "manifold"
  printf "%-9s %9s %9s %9s %11s %10s %7s %10s %10s %10s %10s  %s\n" "threads" "" "" "complexes" "B sent" \
    "" "" "mean" "p99" "mean" "p99" "problems, components"
  for r in "${runs[@]}"; do
    set -- $r
    reference=()
    [ "$1" = 1x1 ] || reference=(--reference "$tmp/runs/1x1/mesh.ply")
    line=$("$compare" "$tmp/runs/$1/mesh.ply" --scene multiscale "${reference[@]}") ||
      fail "mesh_compare failed on the mesh of $2 process(es) x $3 thread(s)"
    read -r nv nf nc nb < <(mesh_counts "$1")
    ratio=$(field 'true mean ratio ([0-9.eE+-]+)' "$line")
    [ "$1" = 1x1 ] && ratio=1.0000
    printf "%-9s %9s %9s %9s %11s %10s %7s %10s %10s %10s %10s  %s\n" "$2 x $3" "$nv" "$nf" "$nc" "$nb" \
      "$(field 'true mean ([0-9.eE+-]+) signed' "$line")" "$ratio" \
      "$(field 'to reference mean ([0-9.eE+-]+) ' "$line")" "$(field 'to reference mean [^ ]+ p99 ([0-9.eE+-]+);' "$line")" \
      "$(field 'from reference mean ([0-9.eE+-]+) ' "$line")" "$(field 'from reference mean [^ ]+ p99 ([0-9.eE+-]+);' "$line")" \
      "$(field 'manifold problems ([0-9]+) ' "$line"), $(field 'components ([0-9]+)' "$line")$(field 'components [0-9]+( \(.*\))' "$line" | sed 's/^-$//')"
  done
  rm -rf "$tmp/runs"
done
