#!/usr/bin/env bash
# Builds the libFuzzer targets with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for a given time, one after the
# other, at the lowest priority.
#
#   scripts/fuzz.sh [seconds-per-target] [target ...]
#
# Targets: ply_reader (PLY header and records, as the point reader reads
# them), mesh_reader (vorlax_trim's mesh reader), octree_loader (octree
# file). Default: 60 seconds each, all targets. Not part of the build or CI.
#
# Installs what it needs first (scripts/install_deps.sh fuzz: the project's
# packages plus clang and its fuzzer run-time, libclang-rt-dev).
#
# Work lives in fuzz-work/ of the worktree (not committed): the binaries,
# the growing corpus per target (seeded from fuzz/seeds/<target>), crash
# reproducers and one log per run. A finding stops that target's run; the
# script ends with status 1 if any target found something.
#
# FUZZ_TIMEOUT (seconds, default 10) is the time one input may take before
# it counts as a finding; raise it on a busy machine, where the run's low
# priority can stretch a 50 ms input past 10 s.
#
# Reproduce a finding:  fuzz-work/<target>_fuzz fuzz-work/<target>/crash-...
set -euo pipefail

SECONDS_PER_TARGET="${1:-60}"
shift || true
TARGETS=("$@")
if [ "${#TARGETS[@]}" -eq 0 ]; then TARGETS=(ply_reader mesh_reader octree_loader); fi

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WORK="${FUZZ_WORK:-$ROOT/fuzz-work}"
CXX="${FUZZ_CXX:-clang++}"
mkdir -p "$WORK"

bash "$ROOT/scripts/install_deps.sh" fuzz
command -v "$CXX" >/dev/null || { echo "fuzz.sh: $CXX not found" >&2; exit 1; }

FLAGS=(-std=c++17 -g -O1 -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$ROOT/src" -I/usr/include/eigen3 -DBOOST_LOG_DYN_LINK -DVORLAX_VERSION=\"fuzz\")
# Without -fopenmp the parallel loops run on one thread; libgomp provides the
# run-time calls (omp_get_max_threads) that the readers make.
LIBS=(-lboost_program_options -lboost_log -lboost_log_setup -lboost_thread -lboost_filesystem -lboost_iostreams -llz4 -lgomp -lpthread)

# Each target is compiled from whole stage folders (src/<stage>/*.cpp), so
# that files moving between modules of a stage need no change here.
stage() { for s in "$@"; do echo "$ROOT"/src/"$s"/*.cpp; done; }
sources_for() {
  case "$1" in
    ply_reader) echo "$(stage util ply) $ROOT/src/build/point_reader.cpp $ROOT/src/build/point_properties.cpp" ;;
    mesh_reader) echo "$(stage util ply) $ROOT/src/mesh/surface_mesh.cpp $ROOT/src/mesh/surface_mesh_layout.cpp" ;;
    octree_loader) echo "$(stage util octree octree_file)" ;;
    *) echo "fuzz.sh: unknown target '$1'" >&2; exit 1 ;;
  esac
}

status=0
for t in "${TARGETS[@]}"; do
  bin="$WORK/${t}_fuzz"
  echo "== building $t" >&2
  # shellcheck disable=SC2046
  nice -n 19 "$CXX" "${FLAGS[@]}" "$ROOT/fuzz/${t}_fuzz.cpp" $(sources_for "$t") "${LIBS[@]}" -o "$bin"
  mkdir -p "$WORK/$t/corpus"
  log="$WORK/$t/run-$(date +%Y%m%d-%H%M%S).log"
  dict=()
  if [ -f "$ROOT/fuzz/$t.dict" ]; then dict=(-dict="$ROOT/fuzz/$t.dict"); fi
  echo "== running $t for ${SECONDS_PER_TARGET}s (log: $log)" >&2
  if ! (cd "$WORK/$t" && nice -n 19 "$bin" -max_total_time="$SECONDS_PER_TARGET" -timeout="${FUZZ_TIMEOUT:-10}" -rss_limit_mb=2048 \
          -malloc_limit_mb=1024 -max_len=65536 -print_final_stats=1 "${dict[@]}" corpus "$ROOT/fuzz/seeds/$t" >"$log" 2>&1); then
    echo "== $t: finding, see $log" >&2
    status=1
  fi
  grep -E "^stat::number_of_executed_units|^#[0-9]+ +DONE|SUMMARY" "$log" >&2 || true
done
exit $status
