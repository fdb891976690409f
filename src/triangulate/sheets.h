// Surface sheets inside one complex.
//
// The zero set of u can cross a complex several times (two parts of the
// surface close together, a thin wall, a saddle). Each connected piece, a
// sheet, gets a mesh vertex of its own. A sheet is known by the loop it
// draws on the complex's boundary: on each face the crossings of the face's
// edges are joined in pairs, and the crossings joined this way, face after
// face, form the sheet. The pairing on a face depends only on the u values
// of the face's own corners, so the two complexes that share a face always
// agree on it, and the sheets of neighbouring complexes fit together.
#pragma once

#include <cstdint>

#include "dualgrid/dualgrid.h"

namespace vorlax {

namespace triangulate_internal {

struct ComplexSheets {
  int count = 0;                // number of sheets
  std::int8_t edge_sheet[12];   // sheet of each cube edge, -1 without a crossing
  // Per cube edge and side (the faces of kEdgeFaces): the cube edge whose
  // crossing the surface joins to this one across that face, -1 if none.
  std::int8_t partner[12][2];
};

// True when u changes sign strictly between the two values; zero is neither
// sign.
inline bool signChange(float up, float uq) { return (up < 0.f && uq > 0.f) || (up > 0.f && uq < 0.f); }

// Groups the complex's crossed cube edges into sheets. Cube edges joining the
// same two nodes are one grid edge and always in the same sheet. Sheets are
// numbered in the order of their first cube edge.
ComplexSheets findSheets(const Complex& complex, const DualGrid& grid);

// On a face whose four distinct corners alternate in sign, whether the
// positive corners are joined inside the face (the bilinear interpolant's
// saddle is positive): the product of the positive values exceeds that of
// the negative ones. Symmetric in the corners, so both sides of the face
// decide alike.
bool positiveCornersJoined(const float (&u)[4]);

}  // namespace triangulate_internal

}  // namespace vorlax
