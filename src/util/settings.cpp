/*
 * Defines the run settings with their compiled-in defaults and looks up the name of the host.
 */
#include "util/settings.h"

#include <unistd.h>

namespace settings {

int max_depth = 21;
float density_threshold = 5.f;
float ramp_length = 1.f;
bool curvature_correction = true;
float point_scale_factor = 1.f;
float point_size = 0.f;
bool use_point_size = false;
std::uint64_t max_points_batch_size = 16777216ull;
std::string hostname = "localhost";
std::string output_dir = "./";
std::string mesh_prefix;
float lambda1 = 1.f;
float lambda2 = 0.1f;
float alpha1 = 1.f;
float alpha2 = 1.f;
float alpha3 = 1.f;
float curvature_shift = 0.f;
int fit_smoothing = 2;
bool quadratic_coupling = true;
bool zero_v = false;
bool korimo_output = false;
bool prepend_hostname_for_korimo = true;

}  // namespace settings

std::string readHostname() {
  char host[2048] = {0};
  // The buffer starts zeroed and its last byte is never offered to gethostname, so even a
  // truncated name stays terminated.
  if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') return "localhost";
  return host;
}
