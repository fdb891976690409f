#!/usr/bin/env bash
# The builder at growing sample counts of the multiscale scene: octree
# nodes, peak resident memory, bytes per node, wall time and the time of
# each phase (the builder's timer report from its log file), and the time
# and peak memory of writing the samples.
#   bench/builder_scale.sh [count ...]            (default: 2000000 8000000)
# Environment: BUILD (build directory, default build), THREADS (default 2),
# WORK (directory for the point and octree files, default a temporary one;
# 10^8 samples take 3.5 GB of PLY and about 4 GB of octree), REFERENCE (an
# older vorlax_octree, run on the same file right after this build's for
# a before/after comparison), BATCH (passed as --batch-size).
# One summary line per run, for scripts:
#   builder <count> samples: nodes <n>, peak RSS <MiB> MiB, <b> bytes/node, wall <s> s
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${BUILD:-$root/build}" && pwd)"
threads="${THREADS:-2}"
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(2000000 8000000)
if [ -n "${WORK:-}" ]; then
  work="$(mktemp -d "$WORK/builder_scale.XXXXXX")"
else
  work="$(mktemp -d)"
fi
trap 'rm -rf "$work"' EXIT
binaries=("$build/vorlax_octree")
[ -z "${REFERENCE:-}" ] || binaries+=("$(realpath "$REFERENCE")")
extra=()
[ -z "${BATCH:-}" ] || extra=(--batch-size "$BATCH")

echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo), $threads threads"
for n in "${counts[@]}"; do
  echo "== multiscale scene, $n samples =="
  /usr/bin/time -f "%e %M" -o "$work/time" \
    "$build/vorlax_sample" --scene multiscale --points "$n" --seed 7 -o "$work/p.ply" >/dev/null 2>&1
  read -r wall kib <"$work/time"
  echo "vorlax_sample $n samples: wall $wall s, peak RSS $(awk -v k="$kib" 'BEGIN {printf "%.1f", k / 1024}') MiB," \
       "$(du -m "$work/p.ply" | cut -f1) MB of PLY"
  for binary in "${binaries[@]}"; do
    label=builder
    [ "$binary" = "$build/vorlax_octree" ] || label="reference builder"
    rm -f "$work"/vorlax_octree.*.log.*
    (cd "$work" && /usr/bin/time -f "%e %M" -o "$work/time" env OMP_NUM_THREADS="$threads" \
       "$binary" --minloglevel 0 "${extra[@]}" -o "$work/s.oct" "$work/p.ply" >/dev/null 2>&1)
    read -r wall kib <"$work/time"
    log=$(ls "$work"/vorlax_octree.*.log.* | head -n 1)
    nodes=$(grep -oE 'number of nodes after balancing :[0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+$')
    awk -v l="$label" -v n="$n" -v nodes="$nodes" -v k="$kib" -v w="$wall" 'BEGIN {
      printf "%s %s samples: nodes %d, peak RSS %.1f MiB, %.1f bytes/node, wall %s s\n",
             l, n, nodes, k / 1024, k * 1024 / nodes, w }'
    grep -E 'points batch size|batches:' "$log" | sed -E 's/^.*\(I\) /  /'
    echo "  phases:"
    grep -E '^ +[A-Za-z].* (msec|sec|min|h)$' "$log" | sed -E 's/^ +/    /' || true
    rm -f "$work/s.oct"
  done
  rm -f "$work/p.ply"
done
