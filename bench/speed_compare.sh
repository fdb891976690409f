#!/usr/bin/env bash
# Wall time and peak resident memory of two builds of the builder and the
# surface program on the same input, run in alternation: on a virtual
# machine whose speed drifts by tens of percent within minutes, only runs
# side by side compare. Each round runs every program of both builds once,
# the order reversed every other round; the summary gives the median of the
# per-round ratios (new / old), which drift moves least.
#   bench/speed_compare.sh OLD_BUILD NEW_BUILD [points...]   (default 2000000)
#   ROUNDS=5 bench/speed_compare.sh ...                      (default 3)
# The old build's programs must read the files their own builder writes:
# each build's surface program reads its own builder's octree.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
old="$(cd "$1" && pwd)"
new="$(cd "$2" && pwd)"
shift 2
counts=("$@")
[ "${#counts[@]}" -eq 0 ] && counts=(2000000)
rounds="${ROUNDS:-3}"
work="$(mktemp -d "${WORK_DIR:-${TMPDIR:-/tmp}}/vorlax-speed.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-$(nproc)}"

# run TAG CMD...: appends "TAG seconds peak_KiB" to $work/times.
run() {
  local tag=$1
  shift
  local line
  line=$(/usr/bin/time -f "%e %M" "$@" 2>&1 >/dev/null | tail -n 1)
  echo "$tag $line" >>"$work/times"
}

echo "machine: $(nproc) cores, $OMP_NUM_THREADS threads; old $old, new $new; $rounds rounds"
for n in "${counts[@]}"; do
  "$new/vorlax_sample" --scene multiscale --points "$n" --seed 7 -o "$work/p.ply" >/dev/null 2>&1
  : >"$work/times"
  for r in $(seq 1 "$rounds"); do
    order=(old new)
    [ $((r % 2)) -eq 0 ] && order=(new old)
    for v in "${order[@]}"; do
      dir=$old
      [ "$v" = new ] && dir=$new
      run "builder.$v" "$dir/vorlax_octree" -o "$work/$v.oct" "$work/p.ply"
    done
    for v in "${order[@]}"; do
      dir=$old
      [ "$v" = new ] && dir=$new
      run "surface.$v" "$dir/vorlax_surface" -o "$work/$v.ply" "$work/$v.oct"
    done
  done
  echo "== multiscale scene, $n samples =="
  python3 - "$work/times" <<'EOF'
import collections, statistics, sys
runs = collections.defaultdict(list)
for line in open(sys.argv[1]):
    tag, seconds, kib = line.split()
    program, version = tag.split('.')
    runs[(program, version)].append((float(seconds), float(kib) / 1024))
for program in ('builder', 'surface'):
    old, new = runs[(program, 'old')], runs[(program, 'new')]
    ratios = [b[0] / a[0] for a, b in zip(old, new)]
    fmt = lambda rs: ' '.join(f'{s:.2f}' for s, _ in rs)
    print(f"{program}: old {fmt(old)} s | new {fmt(new)} s | new/old median {statistics.median(ratios):.3f}"
          f" (per round {' '.join(f'{r:.3f}' for r in ratios)}) | peak old {max(m for _, m in old):.0f} MiB,"
          f" new {max(m for _, m in new):.0f} MiB")
EOF
  rm -f "$work"/*.ply "$work"/*.oct
done
