#!/usr/bin/env bash
# Configures and builds the project.
#   scripts/build.sh          Release build with OpenMP in build/
#   scripts/build.sh asan     address + undefined sanitizers in build-asan/
#                             (without the Python module: the interpreter
#                             does not load the sanitizers' run-time)
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-release}"
jobs="$(nproc 2>/dev/null || echo 2)"
case "$mode" in
  release) dir=build; flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan)    dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLAX_SANITIZE=ON -DVORLAX_BUILD_BENCHMARKS=OFF
                 -DVORLAX_BUILD_PYTHON=OFF) ;;
  *) echo "usage: $0 [release|asan]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" "${flags[@]}"
cmake --build "$dir" -j "$jobs"
