// The layout of the mesh file that vorlax_surface writes and vorlax_trim
// reads and writes, declared once for both:
//
//   element vertex N: float x y z, uchar red green blue alpha,
//                     float manhattan_distance density level scale
//   element face M:   list uchar int vertex_indices
#pragma once

#include <cstddef>
#include <cstdint>

#include "ply/ply_writer.h"

namespace vorlax {

// The eleven vertex properties, in file order; 3 to 6 (the colour) are
// uchar, the others float.
extern const char* const kSurfaceMeshVertexProperties[11];

// The bytes of one vertex record (3 float, 4 uchar, 4 float) and of one
// face record (uchar 3, then 3 int) in a binary file.
constexpr std::size_t kSurfaceMeshVertexRecordBytes = 3 * 4 + 4 * 1 + 4 * 4;
constexpr std::size_t kSurfaceMeshFaceRecordBytes = 1 + 3 * 4;

// Declares both elements with their properties on a writer whose header is
// not written yet, or on a header of its own.
void declareSurfaceMeshLayout(PlyWriter& ply, std::uint64_t vertex_count, std::uint64_t face_count);
void declareSurfaceMeshLayout(PlyHeader& header, std::uint64_t vertex_count, std::uint64_t face_count);

}  // namespace vorlax
