// Creating octree nodes from point samples and giving them densities.
//
// The octree's hashmap is in its Density phase while these run: every value
// is the bit pattern of a float density. Calling order:
//   addPointDensity for every batch, then computeInnerNodesDensity (once),
//   removeLeavesBelowThreshold, initAttributes (ends the Density phase).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "octree/octree.h"
#include "build/point.h"

namespace vorlax {

// What became of the samples of one or more batches.
struct DensityCounts {
  std::uint64_t filed = 0;  // added to a leaf
  // Left out: without a normal (the point reader zeroes the normal of a
  // sample whose normal has no length or is not finite, or whose position
  // is not finite), with a confidence below 0.001, with a scale that is not
  // positive, or outside the octree's cube.
  std::uint64_t no_normal = 0, low_confidence = 0, no_scale = 0, outside = 0;
  // Filed, but at least two levels finer than the deepest level holds: the
  // cube is far too large for them.
  std::uint64_t too_fine = 0;

  DensityCounts& operator+=(const DensityCounts& o);
  std::uint64_t leftOut() const { return no_normal + low_confidence + no_scale + outside; }
  // "<count> samples left out: <n> without a usable normal or position, ..."
  // naming each cause that occurred (the samples outside the cube only with
  // `with_outside`); empty when none was left out.
  std::string leftOutText(bool with_outside) const;
};

// Files every valid point of the batch under the leaf whose cell edge is the
// finest one still at least half the point's scale (limited to
// `max_depth`) and adds the point's weight to that leaf's density.
// Points with confidence below 0.001, a non-positive scale, or a non-finite
// confidence, scale or position are dropped; points outside the root cube
// are dropped; the counts say how many, and why. Besides the batch it takes
// 12 bytes per point (key and weight, sorted by key).
DensityCounts addPointDensity(Octree& octree, const std::vector<Point>& points, int max_depth = kMaxLevel);

// Fewer cells of the deepest level than this, holding samples finer than
// they are, cannot show the samples' shape.
constexpr std::uint64_t kMinDeepestCells = 1000;

// Why the samples filed by addPointDensity (the counts of every batch)
// cannot give a surface, in the user's terms: none was usable (with the
// causes), or most of them are far finer than the deepest cells of the cube
// and fill fewer than kMinDeepestCells of them (a bounding box far larger
// than the data). Empty when they can.
std::string sampleUseProblem(const DensityCounts& counts, Octree& octree);

// Creates every ancestor of the existing nodes and adds one eighth of each
// node's density to its parent, level by level from the deepest one up.
// Must run exactly once, after the last batch.
void computeInnerNodesDensity(Octree& octree);

// Erases leaves whose density is below `threshold`, deepest level first, so
// that nodes whose children have all been erased are tested in turn.
void removeLeavesBelowThreshold(Octree& octree, float threshold);

// Coarsest octree level whose cells can give a surface: where every sample
// lands above it, the surface program finds at most a few vertices and no
// face.
constexpr int kMinSurfaceLevel = 3;
// Below this many samples, a tree that is too coarse is blamed on their
// number rather than on their scale.
constexpr std::uint64_t kFewSamples = 100;

// Why the samples filed into the octree (after removeLeavesBelowThreshold)
// cannot give a surface, in the user's terms: too few samples, or a scale
// too large for the scene, when no sample lands at kMinSurfaceLevel or
// finer. Empty when they can. `samples` is the number of samples read;
// a `max_depth` (the limit of addPointDensity) below that level is the
// caller's choice and no problem.
std::string surfaceSupportProblem(Octree& octree, std::uint64_t samples, int max_depth = kMaxLevel);

// Replaces every density by a NodeAttribute: leaves (level 21 or no child
// present) get leaf = 1 and their own level as original level, inner nodes
// leaf = 0 and original level 255.
void initAttributes(Octree& octree);

namespace build_tree_internal {

// Level at which a point of this scale is inserted (before the
// max_depth limit of addPointDensity): the finest level whose cell edge is at least
// half the scale, 0 when the half scale exceeds the root edge.
int pointLevel(const Octree& octree, float scale);

// True for a point that takes part in density and histogram computations.
bool isValidPoint(const Point& p);

// All keys of the map, collected under the table lock.
std::vector<std::uint64_t> collectKeys(Octree& octree);

}  // namespace build_tree_internal

}  // namespace vorlax
