/*
 * Declares the solver's command-line settings and checks the values they end up with.
 * addSurfaceOptions ties the options to fields of one SurfaceOptions object, which Boost fills
 * when the parsed map is notified. applySurfaceOptions has to run after that, because it reads the
 * fields and ignores the map. It changes nothing and reports a bad value as text, leaving the
 * caller to decide how to stop.
 */
#include "surface/surface_options.h"

#include <cmath>

#include <boost/program_options.hpp>

#include "surface/compute_surface.h"

namespace vorlax {

namespace po = boost::program_options;

// The options keep pointers into `values`, so that object must stay alive and in place until
// po::notify has run. Notifying also writes the defaults listed here, which then replace the
// initial values of the struct.
void addSurfaceOptions(po::options_description& options, po::options_description& advanced, SurfaceOptions& values) {
  // clang-format off
  options.add_options()
    ("ply-prefix", po::value<std::string>(&values.ply_prefix)->default_value(""), "output prefix for additional ply files. E.g. 'mesh_'")
    ("lambda1", po::value<double>(&values.lambda1)->default_value(1), "weight for the signed distance data term")
    ("lambda2", po::value<double>(&values.lambda2)->default_value(1), "weight for the normal data term")
    ("alpha1", po::value<double>(&values.alpha1)->default_value(1), "weight for the coupling term")
    ("alpha2", po::value<double>(&values.alpha2)->default_value(1), "weight for the smoothness term")
    ("curvature-shift", po::value<double>(&values.curvature_shift)->default_value(0),
     "moves the solved surface outwards by this times the squared curvature of the normal field, against the "
     "solve's shrinkage of curved parts, for surfaces left as solved (--no-fit; 0: off)")
    ("fit-smoothing", po::value<int>(&values.fit_smoothing)->default_value(2),
     "once the finest level is solved, the surface is placed on the samples' own distances, averaged over this "
     "many rings of neighbouring grid vertices (0 to 8; more rings smooth noisy scans more and clean ones a little); "
     "where the samples agree on a place that the averaging would leave (steps, thin parts, edges) it keeps theirs")
    ("start-level", po::value<int>(&values.start_level)->default_value(5), "octree level for starting the optimization (>=5)")
    ("min-iterations", po::value<int>(&values.min_iterations)->default_value(10), "minimum number of iterations per octree level")
    ("max-iterations", po::value<int>(&values.max_iterations)->default_value(100), "maximum number of iterations per octree level")
    ("change-threshold", po::value<float>(&values.change_threshold)->default_value(1.f / 1024.f, "0.0009765625"),
     "a level stops once, in a sweep, u moved by less than this many node edges at every vertex that places the "
     "surface (corners of tetrahedra cut by the zero level set), or once that largest move, within three times "
     "this, has not fallen by a tenth over 20 sweeps")
    ("max-time", po::value<int>(&values.max_time)->default_value(60), "time budget per octree level in minutes");
  // A bool_switch defaults to false, so the notifier runs even when --nonsquared_coupling is
  // absent and then sets quadratic_coupling to true; giving the switch sets it to false.
  advanced.add_options()
    ("no-fit", po::bool_switch(&values.no_fit),
     "Leaves the surface where the solve places it instead of fitting it to the samples' distances")
    ("zero_v", po::bool_switch(&values.zero_v), "Forces the vector field v to be zero")
    ("nonsquared_coupling",
     po::bool_switch()->notifier([&values](bool nonsquared) { values.quadratic_coupling = !nonsquared; }),
     "Use a non-squared coupling term: ||grad(u)-v||");
  // clang-format on
}

std::string applySurfaceOptions(const po::variables_map&, const SurfaceOptions& values) {
  // The weights are read as double and used as float: a value beyond the
  // float range becomes infinite and, like NaN, is rejected with the rest.
  const float alpha1 = static_cast<float>(values.alpha1);
  // The negated comparison is what catches NaN, since NaN > 0 is false. Testing the float also
  // rejects a tiny positive input: 1e-50 rounds to 0 and fails.
  if (!(alpha1 > 0) || !std::isfinite(alpha1)) return "Invalid value for 'alpha1'\n";
  // alpha2 weighs the smoothness term of v. With zero_v the field v is held
  // at zero, the term vanishes and the solver never reads alpha2, so its
  // value is not checked then.
  const float alpha2 = static_cast<float>(values.alpha2);
  if (!values.zero_v && (!(alpha2 > 0) || !std::isfinite(alpha2))) return "Invalid value for 'alpha2'\n";
  const float lambda1 = static_cast<float>(values.lambda1);
  if (!(lambda1 > 0) || !std::isfinite(lambda1)) return "Invalid value for 'lambda1'\n";
  const float lambda2 = static_cast<float>(values.lambda2);
  // Zero is accepted here, unlike for lambda1, and gives the normal data term no weight.
  if (!(lambda2 >= 0) || !std::isfinite(lambda2)) return "Invalid value for 'lambda2'\n";
  const float curvature_shift = static_cast<float>(values.curvature_shift);
  if (!(curvature_shift >= 0) || !std::isfinite(curvature_shift)) return "Invalid value for 'curvature-shift'\n";
  // Both ends are allowed, so 8 passes and 9 fails, even when no_fit is set.
  if (values.fit_smoothing < 0 || values.fit_smoothing > 8) return "Invalid value for 'fit-smoothing'\n";

  if (values.start_level < 5) return "Invalid value for 'start-level'\n";
  if (values.min_iterations < 1) return "min-iterations must be >= 1\n";
  // Equal limits pass, for example 10 and 10. As the minimum is already known to be at least 1,
  // passing here means the maximum is too.
  if (values.min_iterations > values.max_iterations) return "min-iterations is greater than max-iterations\n";
  // This field is a float from the start, so it needs no narrowing before the test.
  if (!(values.change_threshold > 0) || !std::isfinite(values.change_threshold)) return "change-threshold must be >0\n";
  return std::string();
}

}  // namespace vorlax
