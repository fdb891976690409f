// The layout of the mesh file that vorlax_surface writes and vorlax_trim
// reads and writes, declared once for both:
//
//   element vertex N: float x y z, uchar red green blue alpha,
//                     float manhattan_distance density level scale
//   element face M:   list uchar int vertex_indices
#pragma once

#include <cstdint>

#include "io/ply_writer.h"

// The eleven vertex properties, in file order; 3 to 6 (the colour) are
// uchar, the others float.
extern const char* const kSurfaceMeshVertexProperties[11];

// Declares both elements with their properties on a writer whose header is
// not written yet.
void declareSurfaceMeshLayout(PlyWriter& ply, std::uint64_t vertex_count, std::uint64_t face_count);
