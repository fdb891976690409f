#!/usr/bin/env bash
# The main job on built-in sample data: installs dependencies, builds the two
# programs it runs (the tests and benchmarks are built by scripts/build.sh
# and scripts/test.sh), generates a multiscale point cloud and reconstructs
# its mesh in one command, with a picture of it.
#   scripts/run_sample.sh [points]     (default 400000 points)
# Output goes to out/: sample.ply (points), sample.oct (octree), mesh.ply and
# mesh.png (the mesh from the front, the side, the top and at a slant).
set -euo pipefail
cd "$(dirname "$0")/.."
points="${1:-400000}"
bash scripts/install_deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target vorlax_sample vorlax_reconstruct
mkdir -p out
./build/vorlax_sample --scene multiscale --points "$points" --seed 1 -o out/sample.ply
./build/vorlax_reconstruct --octree out/sample.oct --preview out/mesh.png -o out/mesh.ply out/sample.ply
echo "mesh written to $(pwd)/out/mesh.ply, its picture to $(pwd)/out/mesh.png"
