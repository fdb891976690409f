// Run settings shared by both programs.
//
// Plain global variables with compiled-in defaults. Each program's main()
// writes them from the command line before any work starts; afterwards they
// are read-only, so no locking is needed.
#pragma once

#include <cstdint>
#include <string>

namespace settings {

extern int max_depth;                  // deepest level a sample may be inserted at
extern float density_threshold;        // minimum density of a kept node
extern float ramp_length;              // filter radius h (in cells)
extern bool curvature_correction;      // histogram distances along the bisector of sample and mean normal
extern float point_scale_factor;       // multiplies every sample's scale
extern float point_size;               // scale of samples from files without one
extern bool use_point_size;
extern std::uint64_t max_points_batch_size;
extern std::string hostname;
extern std::string output_dir;         // where diagnostic dumps go
extern std::string mesh_prefix;
extern float lambda1;
extern float lambda2;
extern float alpha1;
extern float alpha2;
extern float alpha3;
extern float curvature_shift;  // lowers the data term's distances by this times the tangential curvature of v
// Rings of neighbours over which the surface's fit to the samples' distances
// is averaged once the finest level is solved (fem/data_fit.h); -1: no fit.
extern int fit_smoothing;
extern bool quadratic_coupling;
extern bool zero_v;
extern bool korimo_output;
extern bool prepend_hostname_for_korimo;

}  // namespace settings

// Name of this host as the system reports it, "localhost" when it cannot be
// read. Both programs store it in settings::hostname; the log file name
// carries it too.
std::string readHostname();
