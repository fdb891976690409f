/*
 * Builds the vertex and face declaration in one template to which both public overloads forward,
 * so a writer and a header of its own get the same names, types and order.
 */
#include "mesh/surface_mesh_layout.h"

namespace vorlax {

const char* const kSurfaceMeshVertexProperties[11] = {
    "x", "y", "z", "red", "green", "blue", "alpha", "manhattan_distance", "density", "level", "scale"};

namespace {

// PlyWriter and PlyHeader take the same declarations.
template <class Declarations>
void declareLayout(Declarations& ply, std::uint64_t vertex_count, std::uint64_t face_count) {
  ply.addElement("vertex", vertex_count);
  // Indices 3 to 6, red to alpha, become uchar, so moving a name in the table can change its type.
  for (int k = 0; k < 11; ++k)
    ply.addProperty(kSurfaceMeshVertexProperties[k], k >= 3 && k < 7 ? PlyType::UChar : PlyType::Float);
  ply.addElement("face", face_count);
  ply.addListProperty("vertex_indices", PlyType::UChar, PlyType::Int);
}

}  // namespace

void declareSurfaceMeshLayout(PlyWriter& ply, std::uint64_t vertex_count, std::uint64_t face_count) {
  declareLayout(ply, vertex_count, face_count);
}

void declareSurfaceMeshLayout(PlyHeader& header, std::uint64_t vertex_count, std::uint64_t face_count) {
  declareLayout(header, vertex_count, face_count);
}

}  // namespace vorlax
