// Which PLY vertex properties fill which Point field.
//
// Each field has a list of accepted property names, the first in each list
// preferred: a property whose name comes later in its field's list is read
// only when no earlier name is present (so "psz" wins over "value", "nx"
// over "normal_x", "red" over "diffuse_red"), and then ignored like any
// unknown property. Names compare exactly, except that the part after a
// "scalar_" prefix compares without regard to letter case. The single
// letters "r", "g" and "b" count as a colour only when all three are there.
// docs/ply_input.md shows the table.
//
// The header check (mapPointProperties) rejects a vertex element without a
// position or a normal, naming the file and what is missing.
#pragma once

#include <string>
#include <vector>

#include "ply/ply_reader.h"

namespace vorlax {

// Point fields by slot: 0-2 position, 3-5 normal, 6 confidence, 7 scale,
// 8-10 colour (red, green, blue).
constexpr int kPointSlots = 11;
constexpr int kScaleSlot = 7;

// The accepted names of each slot's property, preferred first.
const std::vector<std::string>& pointPropertyNames(int slot);

// The slot of each property of the vertex element, in header order (-1 for
// a property that fills no field). Throws InputError (errors.h)
//   "'<file>': vertex element has no property 'z'" (likewise x, y, and a
//   normal component when another one is there), or
//   "'<file>' has no normals (nx ny nz or normal_x normal_y normal_z)".
std::vector<int> mapPointProperties(const PlyReader::Element& vertex, const std::string& filename);

}  // namespace vorlax
