// The surface program does not depend on the unit of its input: the same
// scene at very different scales gives the same mesh up to that scale. Also
// the exact half-precision decoding the per-tetrahedron data relies on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>

#include "dualgrid/dualgrid.h"
#include "util/half.h"
#include "support/mesh_check.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"

using namespace vorlax;

namespace fs = std::filesystem;
using namespace test_support;

namespace {

// Reference decoding of a binary16 value.
float referenceHalf(std::uint16_t bits) {
  const int exponent = (bits >> 10) & 0x1f;
  const int mantissa = bits & 0x3ff;
  const float sign = (bits & 0x8000) ? -1.f : 1.f;
  if (exponent == 0x1f) return mantissa ? std::nanf("") : sign * INFINITY;
  if (exponent == 0) return sign * std::ldexp(float(mantissa), -24);
  return sign * std::ldexp(float(mantissa | 0x400), exponent - 25);
}

TEST(Units, HalfDecodingIsExactForEveryValue) {
  for (std::uint32_t bits = 0; bits <= 0xffff; ++bits) {
    const float expected = referenceHalf(std::uint16_t(bits));
    const float got = halfToFloat(Half{std::uint16_t(bits)});
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got)) << bits;
    } else {
      EXPECT_EQ(got, expected) << bits;
      EXPECT_EQ(std::signbit(got), std::signbit(expected)) << bits;
    }
  }
}

// Runs sample -> octree -> surface for a sphere of the given radius (sample
// scale proportional to it) on one thread and returns the mesh.
Mesh sphereMesh(double radius, const fs::path& dir) {
  fs::create_directories(dir);
  const std::string points = (dir / "points.ply").string();
  const std::string octree = (dir / "scene.oct").string();
  const std::string mesh = (dir / "mesh.ply").string();
  const std::string env = "cd " + dir.string() + " && OMP_NUM_THREADS=1 ";
  std::ostringstream r, s;
  r.precision(17);
  s.precision(17);
  r << radius;
  s << 0.05 * radius;
  auto result = runCommand(env + binary("vorlax_sample") + " --scene sphere --points 20000 --seed 5 --radius " +
                           r.str() + " --scale " + s.str() + " -o " + points);
  EXPECT_EQ(result.status, 0) << result.output;
  result = runCommand(env + binary("vorlax_octree") + " -o " + octree + " " + points);
  EXPECT_EQ(result.status, 0) << result.output;
  result = runCommand(env + binary("vorlax_surface") + " --min-iterations 10 --max-iterations 10 -o " + mesh + " " +
                      octree);
  EXPECT_EQ(result.status, 0) << result.output;
  return fs::exists(mesh) ? readMesh(mesh) : Mesh();
}

TEST(Units, SceneScaledBy1e5Or1eMinus5GivesTheSameMeshUpToScale) {
  const test_support::ScratchDir scratch_base("units");
  const fs::path& base = scratch_base.path();
  const Mesh unit = sphereMesh(1.0, base / "unit");
  ASSERT_GT(unit.vertices.size(), 1000u);
  for (double factor : {1e-5, 1e5}) {
    SCOPED_TRACE(factor);
    const Mesh scaled = sphereMesh(factor, base / std::to_string(factor));
    ASSERT_EQ(scaled.vertices.size(), unit.vertices.size());
    ASSERT_EQ(scaled.faces.size(), unit.faces.size());
    // A quad is split along its shorter diagonal; where the two are equal to
    // float rounding, the split may differ between scales. Anything more than
    // a few such flips is a real difference.
    std::size_t differing = 0;
    for (std::size_t f = 0; f < unit.faces.size(); ++f) differing += scaled.faces[f] != unit.faces[f];
    EXPECT_LE(differing, unit.faces.size() / 1000) << "faces that differ";
    double worst = 0;
    for (std::size_t i = 0; i < unit.vertices.size(); ++i)
      worst = std::max(worst, double((scaled.vertices[i] / float(factor) - unit.vertices[i]).norm()));
    // Float rounding of positions around 1 and of the scaled inputs.
    EXPECT_LT(worst, 1e-4);
  }
}

}  // namespace
