#!/usr/bin/env bash
# Installs dependencies, builds (Release + OpenMP) and runs the whole test suite.
#   scripts/test.sh         Release build in build/
#   scripts/test.sh asan    the same tests under address + undefined sanitizers
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-release}"
bash scripts/install_deps.sh
bash scripts/build.sh "$mode"
dir=build
[ "$mode" = asan ] && dir=build-asan
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-2}"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc 2>/dev/null || echo 2)"
