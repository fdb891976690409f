#!/usr/bin/env bash
# The main job on built-in sample data: installs dependencies, builds,
# generates a multiscale point cloud and reconstructs its mesh in one command.
#   scripts/run_sample.sh [points]     (default 400000 points)
# Output goes to out/: sample.ply (points), sample.oct (octree), mesh.ply.
set -euo pipefail
cd "$(dirname "$0")/.."
points="${1:-400000}"
bash scripts/install_deps.sh
bash scripts/build.sh release
mkdir -p out
./build/vorlax_sample --scene multiscale --points "$points" --seed 1 -o out/sample.ply
./build/vorlax_reconstruct --octree out/sample.oct -o out/mesh.ply out/sample.ply
echo "mesh written to $(pwd)/out/mesh.ply"
