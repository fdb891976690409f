/*
 * Ties the command line to the trimming of one mesh file. addTrimOptions lets the parser write
 * into a TrimLimits, checkTrimLimits then judges the parsed values, and trimMeshFile reads the
 * mesh, trims it in place and writes the result. The order matters because neither of the other
 * two functions checks ranges. Errors thrown while reading, trimming or writing pass straight
 * through to the caller.
 */
#include "mesh/trim_command.h"

#include <cmath>
#include <sstream>

#include <boost/program_options.hpp>

#include "util/errors.h"

namespace vorlax {

namespace po = boost::program_options;

namespace {

// Gives the text that the help shows for a default; the value stored is the separate first
// argument of default_value. Streaming keeps at most six significant digits, so 0.5f appears as
// 0.5 and 5.f as 5.
std::string formatDefault(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

// The options keep pointers to the fields of limits, which must therefore outlive the parsing.
// Boost fills the fields when the parsed values are notified, not here, and an option left out
// then gets its default, overwriting whatever the field held before.
void addTrimOptions(po::options_description& options, TrimLimits& limits) {
  // clang-format off
  options.add_options()
    ("max-manhattan-distance",
     po::value<float>(&limits.max_manhattan_distance)->default_value(
         TrimLimits::kDefaultMaxManhattanDistance, formatDefault(TrimLimits::kDefaultMaxManhattanDistance)),
     "a vertex is unsupported when it lies farther than this many cells from octree nodes whose sample density "
     "reaches the builder's --density-threshold and has a density below --min-density; the faces with an "
     "unsupported corner are cut, decided on regions (see --min-hole-radius); the defaults remove the surface "
     "over unscanned holes and keep the sampled surface of single-scale scans, noisy ones included")
    ("min-density",
     po::value<float>(&limits.min_density)->default_value(
         TrimLimits::kDefaultMinDensity, formatDefault(TrimLimits::kDefaultMinDensity)),
     "see --max-manhattan-distance; --max-manhattan-distance 0 judges by the density alone; 'inf' judges by the "
     "distance alone, which is large on much well-sampled surface (on many scans few nodes reach the builder's "
     "threshold): with the default distance limit it cuts away the surface near 40 to 60 % of the samples of "
     "real scans, and a limit high enough to keep them (20 to 40 cells) keeps the lids of holes up to about "
     "twice that many cells across")
    ("min-hole-radius",
     po::value<float>(&limits.min_hole_radius)->default_value(
         TrimLimits::kDefaultMinHoleRadius, formatDefault(TrimLimits::kDefaultMinHoleRadius)),
     "the limits cut regions, not single faces: a cut that reaches no farther than this from the kept surface, "
     "in edge lengths of the kept mesh around it (about one sample spacing each), is restored, and so is a cut "
     "whose border is shorter than 4 * (this + 1) edges; every hole cut is thus at least about 2 * (this + 1) "
     "edges across; 0 to 100, 0 cuts face by face; cut faces that would leave a vertex between two borders are "
     "restored at any value, so the result stays manifold")
    ("min-component-area",
     po::value<double>(&limits.min_component_area)->default_value(
         TrimLimits::kDefaultMinComponentArea, formatDefault(TrimLimits::kDefaultMinComponentArea)),
     "then drop connected pieces smaller than this fraction of the kept area, 0 to 1 (0 keeps every piece)");
  // clang-format on
}

// The checks run in a fixed order and the first failure decides the message, so a bad distance
// hides a bad radius.
std::string checkTrimLimits(const TrimLimits& limits) {
  // Written as a negated comparison so that NaN is rejected too; `< 0` would let it through.
  // Infinity passes and makes every vertex with a non-NaN distance supported.
  if (!(limits.max_manhattan_distance >= 0)) return "Invalid value for 'max-manhattan-distance'\n";
  // Only NaN is refused. Infinity has to pass because the help offers 'inf' to judge by the
  // distance alone: no finite density reaches it. A negative limit is accepted as well, and a
  // density of 0 then counts as supported.
  if (std::isnan(limits.min_density)) return "Invalid value for 'min-density'\n";
  if (!(limits.min_component_area >= 0 && limits.min_component_area <= 1))
    return "Invalid value for 'min-component-area'\n";
  if (!(limits.min_hole_radius >= 0 && limits.min_hole_radius <= TrimLimits::kMaxMinHoleRadius))
    return "Invalid value for 'min-hole-radius'\n";
  return std::string();
}

TrimReport trimMeshFile(const std::string& input, const std::string& output, const TrimLimits& limits,
                        std::ostream& progress) {
  // std::endl flushes, so this line is visible while a large file is still being read.
  progress << " reading mesh " << input << std::endl;
  SurfaceMeshExtras extras;
  SurfaceMesh mesh = readSurfaceMesh(input, &extras);
  progress << " read " << mesh.vertexCount() << " vertices, " << mesh.faceCount() << " faces\n";
  // The output holds just the fixed layout, so further properties and elements of the input are
  // lost; they are named here because the written file gives no hint of them.
  if (!extras.skipped.empty()) {
    progress << " not carried over:";
    for (const std::string& what : extras.skipped) progress << " " << what << ";";
    progress << "\n";
  }

  progress << " trimming (max-manhattan-distance " << limits.max_manhattan_distance << ", min-density "
           << limits.min_density << ", min-component-area " << limits.min_component_area << ", min-hole-radius "
           << limits.min_hole_radius << ")\n";
  // Trimming changes mesh itself, so from here on its counts are those of the kept surface, and
  // the original ones survive only in report.
  const TrimReport report = trimMesh(mesh, limits);
  // No run ends in success without a mesh.
  if (mesh.faceCount() == 0)
    throw InputError("no surface left: " +
                     (report.faces_before == 0 ? std::string("the mesh '" + input + "' has no face")
                                               : "the limits remove all " + std::to_string(report.faces_before) +
                                                     " faces of '" + input + "'") +
                     "; no mesh is written to " + output);

  // Reached only with at least one face left. The output is not touched before this point, so a
  // run that removes everything leaves an existing file there as it was.
  progress << " writing mesh " << output << "\n";
  writeSurfaceMesh(mesh, output);

  // faces_removed covers both stages, so the difference is what the area limit dropped: 120
  // removed with 100 by the limits leaves 20 in small components. The vertex count also includes
  // vertices that no face used in the input.
  progress << " removed " << report.faces_removed << " of " << report.faces_before << " faces ("
           << report.faces_removed_by_limits << " by the limits on manhattan_distance and density, "
           << report.faces_removed - report.faces_removed_by_limits << " in " << report.components_removed << " of "
           << report.components_before << " components below the area limit), " << report.vertices_removed << " of "
           << report.vertices_before << " vertices\n";
  // Restored faces were put back before the removed ones were counted, so these numbers are not
  // part of the removed total above. The loop figures stay 0 when min_hole_radius is 0.
  progress << " restored " << report.faces_restored_narrow + report.faces_restored_pinched + report.faces_restored_loops
           << " faces the limits cut: " << report.faces_restored_narrow << " in cuts too narrow for a hole, "
           << report.faces_restored_pinched << " around " << report.pinched_vertices
           << " vertices two borders would pinch, " << report.faces_restored_loops << " across "
           << report.short_loops << " border loops of at most " << TrimLimits::kMaxShortLoopEdges << " edges\n";
  // components_before is counted after the cut by the limits, so a cut that splits one surface
  // raises it; 4 pieces with 1 dropped gives 3.
  progress << " kept " << mesh.faceCount() << " faces, " << mesh.vertexCount() << " vertices in "
           << report.components_before - report.components_removed << " components\n";
  return report;
}

}  // namespace vorlax
