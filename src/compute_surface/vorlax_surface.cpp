// vorlax_surface: octree file -> watertight triangle mesh (binary PLY).

#include <cmath>
#include <exception>
#include <iostream>
#include <new>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>

#include "compute_surface/compute_surface.h"
#include "logging.h"
#include "settings.h"
#include "version.h"

namespace po = boost::program_options;

namespace {

void printUsage(const po::options_description& options, const po::options_description& advanced, bool with_advanced) {
  std::cerr << "Usage: vorlax_surface [OPTIONS] input_octree \n";
  std::cerr << options << "\n";
  if (with_advanced) std::cerr << advanced << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned line_length = po::options_description::m_default_line_length;
  po::options_description options("Options", line_length, line_length / 2);
  po::options_description advanced("Advanced Options", line_length, line_length / 2);

  // clang-format off
  options.add_options()
    ("output,o", po::value<std::string>()->required(), "output ply file at full resolution")
    ("ply-prefix", po::value<std::string>()->default_value(""), "output prefix for additional ply files. E.g. 'mesh_'")
    ("lambda1", po::value<double>()->default_value(1), "weight for the signed distance data term")
    ("lambda2", po::value<double>()->default_value(1), "weight for the normal data term")
    ("alpha1", po::value<double>()->default_value(1), "weight for the coupling term")
    ("alpha2", po::value<double>()->default_value(1), "weight for the smoothness term")
    ("start-level", po::value<int>()->default_value(5), "octree level for starting the optimization (>=5)")
    ("min-iterations", po::value<int>()->default_value(10), "minimum number of iterations per octree level")
    ("max-iterations", po::value<int>()->default_value(100), "maximum number of iterations per octree level")
    ("change-threshold", po::value<float>()->default_value(1.f / 1024.f, "0.0009765625"),
     "a level stops once, in a sweep, u moved by less than this many node edges at every vertex that places the "
     "surface (corners of tetrahedra cut by the zero level set)")
    ("max-time", po::value<int>()->default_value(60), "time budget per octree level in minutes")
    ("help", "Print this help");

  advanced.add_options()
    ("input", po::value<std::string>(), "Input octree file")
    ("zero_v", "Forces the vector field v to be zero")
    ("nonsquared_coupling", "Use a non-squared coupling term: ||grad(u)-v||")
    ("minloglevel", po::value<int>()->default_value(2), "minimum log level, INFO=0, WARN=1, FATAL=2")
    ("version", "Prints the version")
    ("helpa", "Print advanced help");
  // clang-format on

  po::options_description all;
  all.add(options).add(advanced);
  po::positional_options_description positional;
  positional.add("input", -1);

  po::variables_map vm;
  try {
    po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(), vm);
    if (vm.count("help") || vm.count("helpa") || argc < 2) {
      printUsage(options, advanced, vm.count("helpa") > 0);
      return 0;
    }
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }

  if (vm.count("version")) {
    std::cerr << "vorlax_surface " << vorlax_version << "\n";
    return 0;
  }
  if (!vm.count("input")) {
    std::cerr << "No input files given\n";
    return 1;
  }
  const std::string input = vm["input"].as<std::string>();
  {
    boost::system::error_code ec;
    const auto type = boost::filesystem::status(input, ec).type();
    if (type == boost::filesystem::status_error || type == boost::filesystem::file_not_found) {
      std::cerr << "File '" << input << "' does not exist!\n";
      return 1;
    }
  }

  settings::hostname = readHostname();
  settings::zero_v = vm.count("zero_v") > 0;
  settings::quadratic_coupling = vm.count("nonsquared_coupling") == 0;

  // The weights are read as double and used as float: a value beyond the
  // float range becomes infinite and, like NaN, is rejected with the rest.
  auto weight = [&vm](const char* name) { return static_cast<float>(vm[name].as<double>()); };
  const float alpha1 = weight("alpha1");
  if (!(alpha1 > 0) || !std::isfinite(alpha1)) {
    std::cerr << "Invalid value for 'alpha1'\n";
    return 1;
  }
  settings::alpha1 = alpha1;
  // alpha2 weighs the smoothness term of v. With zero_v the field v is held
  // at zero, the term vanishes and the solver never reads alpha2, so its
  // value is not checked then.
  const float alpha2 = weight("alpha2");
  if (!settings::zero_v && (!(alpha2 > 0) || !std::isfinite(alpha2))) {
    std::cerr << "Invalid value for 'alpha2'\n";
    return 1;
  }
  settings::alpha2 = alpha2;
  const float lambda1 = weight("lambda1");
  if (!(lambda1 > 0) || !std::isfinite(lambda1)) {
    std::cerr << "Invalid value for 'lambda1'\n";
    return 1;
  }
  settings::lambda1 = lambda1;
  const float lambda2 = weight("lambda2");
  if (!(lambda2 >= 0) || !std::isfinite(lambda2)) {
    std::cerr << "Invalid value for 'lambda2'\n";
    return 1;
  }
  settings::lambda2 = lambda2;

  const int start_level = vm["start-level"].as<int>();
  if (start_level < 5) {
    std::cerr << "Invalid value for 'start-level'\n";
    return 1;
  }
  const int min_iterations = vm["min-iterations"].as<int>();
  const int max_iterations = vm["max-iterations"].as<int>();
  if (min_iterations < 1) {
    std::cerr << "min-iterations must be >= 1\n";
    return 1;
  }
  if (min_iterations > max_iterations) {
    std::cerr << "min-iterations is greater than max-iterations\n";
    return 1;
  }
  const float change_threshold = vm["change-threshold"].as<float>();
  if (!(change_threshold > 0) || !std::isfinite(change_threshold)) {
    std::cerr << "change-threshold must be >0\n";
    return 1;
  }
  const int max_time = vm["max-time"].as<int>();

  init_logging("vorlax_surface", vm["minloglevel"].as<int>());
  {
    std::ostringstream command_line;
    for (int i = 0; i < argc; ++i) command_line << argv[i] << " ";
    LOG(INFO) << "\ncommand line:\n\n" << command_line.str() << "\n\n";
  }

  try {
    compute_surface(vm["output"].as<std::string>(), vm["ply-prefix"].as<std::string>(), input, start_level, max_time,
                    min_iterations, max_iterations, change_threshold);
  } catch (const std::bad_alloc&) {
    std::cerr << "vorlax_surface: out of memory\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "vorlax_surface: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
