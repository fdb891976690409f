// vorlax_octree: streams oriented point samples from PLY files into a sparse,
// balanced multiscale octree with per-node sample summaries and writes it as
// one compressed octree file for vorlax_surface.
//
// main() parses and validates the command line (errors go to standard error
// with status 1, before logging starts), fills the run settings, starts
// logging and runs build_octree() (build_octree.h).

#include <exception>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>

#include "build_octree/build_octree.h"
#include "build_octree/octree_options.h"
#include "logging.h"
#include "settings.h"
#include "version.h"

namespace po = boost::program_options;

int main(int argc, char** argv) {
  const unsigned line_length = po::options_description::m_default_line_length;
  po::options_description options("Options", line_length, line_length / 2);
  po::options_description advanced("Advanced Options", line_length, line_length / 2);
  po::options_description all;

  std::string output_file;
  std::vector<std::string> input_files;
  OctreeOptions octree_options;
  int minloglevel = 2;

  options.add_options()("output,o", po::value<std::string>(&output_file)->required(), "Output octree file");
  advanced.add_options()("input", po::value<std::vector<std::string>>(&input_files), "Input ply file");
  addOctreeOptions(options, advanced, octree_options);
  options.add_options()("help", "Print this help");
  // clang-format off
  advanced.add_options()
    ("minloglevel", po::value<int>(&minloglevel)->default_value(2), "minimum log level, INFO=0, WARN=1, FATAL=2")
    ("version", "Prints the version")
    ("helpa", "Print advanced help");
  // clang-format on
  all.add(options).add(advanced);
  po::positional_options_description positional;
  positional.add("input", -1);

  po::variables_map vm;
  try {
    po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(), vm);
    if (vm.count("help") || vm.count("helpa") || argc < 2) {
      std::cerr << "Usage: vorlax_octree [OPTIONS] input.ply ... \n" << options << "\n";
      if (vm.count("helpa")) std::cerr << advanced << "\n";
      return 0;
    }
    po::notify(vm);
    if (vm.count("version")) {
      std::cerr << "vorlax_octree " << vorlax_version << "\n";
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }

  if (input_files.empty()) {
    std::cerr << "No input files given\n";
    return 1;
  }
  for (const auto& f : input_files) {
    if (!boost::filesystem::exists(f)) {
      std::cerr << "File '" << f << "' does not exist!\n";
      return 1;
    }
  }

  settings::hostname = readHostname();

  Eigen::Vector3f bb_min, bb_max;
  const std::string rejected = applyOctreeOptions(vm, octree_options, bb_min, bb_max);
  if (!rejected.empty()) {
    std::cerr << rejected;
    return 1;
  }

  init_logging("vorlax_octree", minloglevel);
  {
    std::ostringstream command_line;
    command_line << "\ncommand line:\n\n";
    for (int i = 0; i < argc; ++i) command_line << argv[i] << " ";
    command_line << "\n\n";
    LOG(INFO) << command_line.str();
  }

  // Errors of the pipeline (unreadable or malformed input, unwritable output,
  // exhausted memory) end the run with one clear line and status 1.
  try {
    build_octree(output_file, input_files, bb_min, bb_max);
  } catch (const std::bad_alloc&) {
    std::cerr << "vorlax_octree: out of memory; try a smaller --batch-size\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "vorlax_octree: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
