// vorlax_trim: cuts away the parts of a vorlax_surface mesh that no sample
// supports (lids over unscanned holes, sheets far from the data) and writes
// the rest in the same PLY layout.

#include <exception>
#include <iostream>
#include <new>
#include <string>

#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>

#include "trim/trim_command.h"
#include "version.h"

namespace po = boost::program_options;

// Runs in stages, each of which may end the program: parsing, checks of the input and the limits,
// then the trimming. Help ends with status 0, a rejected command line or a failed trim with 1.
int main(int argc, char** argv) {
  const unsigned line_length = po::options_description::m_default_line_length;
  po::options_description options("Options", line_length, line_length / 2);
  po::options_description advanced("Advanced Options", line_length, line_length / 2);

  std::string output, input;
  TrimLimits limits;
  options.add_options()("output,o", po::value<std::string>(&output)->required(), "output ply file");
  addTrimOptions(options, limits);
  options.add_options()("help", "Print this help");
  // clang-format off
  advanced.add_options()
    ("input", po::value<std::string>(&input), "Input mesh, as written by vorlax_surface")
    ("version", "Prints the version")
    ("helpa", "Print advanced help");
  // clang-format on
  po::options_description all;
  all.add(options).add(advanced);
  po::positional_options_description positional;
  // One position only: a second positional argument makes the parser throw, which ends the run
  // with status 1.
  positional.add("input", 1);

  po::variables_map vm;
  try {
    po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(), vm);
    // Has to precede notify(), which throws when the required output is missing; this way help
    // needs no -o.
    if (vm.count("help") || vm.count("helpa") || argc < 2) {
      std::cerr << "Usage: vorlax_trim [OPTIONS] -o trimmed.ply mesh.ply\n" << options << "\n";
      if (vm.count("helpa")) std::cerr << advanced << "\n";
      return 0;
    }
    // Fills output and input from the parsed values; until this call both are empty.
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  if (vm.count("version")) {
    std::cerr << "vorlax_trim " << vorlax_version << "\n";
    return 0;
  }
  if (!vm.count("input")) {
    std::cerr << "No input files given\n";
    return 1;
  }
  {
    // With an error code exists() returns false instead of throwing, which matters because no try
    // block covers this check. A path that cannot be examined is thus reported as missing.
    boost::system::error_code ec;
    if (!boost::filesystem::exists(input, ec)) {
      std::cerr << "File '" << input << "' does not exist!\n";
      return 1;
    }
  }
  const std::string rejected = checkTrimLimits(limits);
  if (!rejected.empty()) {
    std::cerr << rejected;
    return 1;
  }

  // bad_alloc is itself a std::exception, so its handler has to come first to be reached.
  try {
    trimMeshFile(input, output, limits, std::cerr);
  } catch (const std::bad_alloc&) {
    std::cerr << "vorlax_trim: out of memory\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "vorlax_trim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
