// libFuzzer target for the mesh readers (readSurfaceMesh of vorlax_trim,
// readMeshGeometry of vorlax_preview), which read through the shared PLY
// header parser and record reader.
//
// The input is written to a private temporary file (the readers work on
// file names) and read by both; a mesh that reads is checked for what its
// reader promises: per-vertex arrays of one length (colours and normals of
// the geometry reader: that length or none), faces of 3 to 255 corners (the
// geometry reader: triangles) whose indices address existing vertices. Any
// outcome but such a mesh or a std::runtime_error is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "mesh/surface_mesh.h"

using namespace vorlax;

namespace {

std::string path;

void check(const SurfaceMesh& mesh) {
  const std::size_t n = mesh.vertexCount();
  if (mesh.colors.size() != n || mesh.manhattan_distance.size() != n || mesh.density.size() != n ||
      mesh.level.size() != n || mesh.scale.size() != n)
    std::abort();
  std::size_t corners = 0;
  for (std::uint8_t size : mesh.face_sizes) {
    if (size < 3) std::abort();
    corners += size;
  }
  if (corners != mesh.face_indices.size()) std::abort();
  for (std::int32_t index : mesh.face_indices)
    if (index < 0 || static_cast<std::size_t>(index) >= n) std::abort();
}

void checkGeometry(const SurfaceMesh& mesh) {
  const std::size_t n = mesh.vertexCount();
  if ((!mesh.colors.empty() && mesh.colors.size() != n) || (!mesh.normals.empty() && mesh.normals.size() != n))
    std::abort();
  for (std::uint8_t size : mesh.face_sizes)
    if (size != 3) std::abort();
  if (3 * mesh.faceCount() != mesh.face_indices.size()) std::abort();
  for (std::int32_t index : mesh.face_indices)
    if (index < 0 || static_cast<std::size_t>(index) >= n) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  path = "/tmp/vorlax_fuzz_mesh_" + std::to_string(::getpid()) + ".ply";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  try {
    SurfaceMeshExtras extras;
    check(readSurfaceMesh(path, &extras));
  } catch (const std::runtime_error&) {
  }
  try {
    checkGeometry(readMeshGeometry(path));
  } catch (const std::runtime_error&) {
  }
  return 0;
}
