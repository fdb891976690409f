// The mesh that vorlax_surface writes, held in memory, with its readers and
// writer.
//
// Layout (binary PLY; declared in surface_mesh_layout.h):
//   element vertex N: float x y z, uchar red green blue alpha,
//                     float manhattan_distance density level scale
//   element face M:   list uchar int vertex_indices
//
// Both readers accept any PLY form a converting tool may leave behind: ascii
// or binary of either byte order, properties in any order and of any scalar
// type (classic names such as "float" and sized ones such as "float32"),
// further elements and properties (skipped), face lists of any count and
// index type, "vertex_index" for "vertex_indices".
//
// readSurfaceMesh reads that layout for the programs that need every
// attribute (vorlax_trim): faces of 3 to 255 corners, and a file without one
// of the eleven vertex properties or without face indices is rejected with
// one line naming all that is missing. readMeshGeometry reads any triangle
// or polygon mesh, from this program or another, for drawing: positions and
// faces (polygons fanned into triangles), colours and normals where the file
// has them. writeSurfaceMesh writes exactly the layout above, binary little
// endian.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace vorlax {

struct SurfaceMesh {
  // Per vertex.
  std::vector<Eigen::Vector3f> positions;
  // red, green, blue, alpha; empty for a mesh read by readMeshGeometry from
  // a file without colour.
  std::vector<std::array<std::uint8_t, 4>> colors;
  // Unit normals: only from readMeshGeometry, and only when the file has
  // nx ny nz; empty otherwise.
  std::vector<Eigen::Vector3f> normals;
  // Empty for a mesh read by readMeshGeometry.
  std::vector<float> manhattan_distance;
  std::vector<float> density;
  std::vector<float> level;
  std::vector<float> scale;
  // Per face: its number of corners; the corners of all faces follow one
  // another in face_indices, in each face's own (orientation) order.
  std::vector<std::uint8_t> face_sizes;
  std::vector<std::int32_t> face_indices;

  std::size_t vertexCount() const { return positions.size(); }
  std::size_t faceCount() const { return face_sizes.size(); }
};

// Calls visit(face number, its first corner, its corner count) for every
// face in order.
template <typename Visit>
void forEachFace(const SurfaceMesh& mesh, Visit visit) {
  const std::int32_t* corners = mesh.face_indices.data();
  for (std::size_t f = 0; f < mesh.faceCount(); ++f) {
    const int size = mesh.face_sizes[f];
    visit(f, corners, size);
    corners += size;
  }
}

// What the reader left out: vertex properties beyond the eleven above and
// elements other than vertex and face (names escaped for printing).
struct SurfaceMeshExtras {
  std::vector<std::string> skipped;
};

// Reads the whole mesh. Throws an error naming the file (errors.h): IoError
// when it cannot be opened; InputError when it is not PLY, lacks a required
// property, is shorter or longer than its header declares (binary: by a
// byte; ascii: by anything but whitespace at the end), or a face refers to a
// vertex that does not exist.
SurfaceMesh readSurfaceMesh(const std::string& path, SurfaceMeshExtras* extras = nullptr);

// Reads positions and faces of any PLY mesh, polygons fanned into triangles
// (a face of fewer than three corners is left out: it covers nothing);
// colours from red green blue (uchar 0 to 255, or float / double 0 to 1;
// alpha 255 when absent) and normals from nx ny nz, where present. Throws
// like readSurfaceMesh, naming what is missing when the file lacks x, y, z or
// face indices.
SurfaceMesh readMeshGeometry(const std::string& path);

// Writes the mesh (binary little endian); throws IoError naming the file on
// failure.
void writeSurfaceMesh(const SurfaceMesh& mesh, const std::string& path);

}  // namespace vorlax
