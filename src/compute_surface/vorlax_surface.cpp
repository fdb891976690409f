// vorlax_surface: octree file -> watertight triangle mesh (binary PLY).

#include <exception>
#include <iostream>
#include <new>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>

#include "compute_surface/surface_options.h"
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
  // The second number is the least width kept for descriptions: half the line, 40 of Boost's
  // default 80 columns.
  po::options_description options("Options", line_length, line_length / 2);
  po::options_description advanced("Advanced Options", line_length, line_length / 2);

  std::string output, input;
  SurfaceOptions surface_options;
  int minloglevel = 2;
  options.add_options()("output,o", po::value<std::string>(&output)->required(), "output ply file at full resolution");
  // Listed among the advanced options, so plain --help does not show it; users normally give the
  // file as a positional argument.
  advanced.add_options()("input", po::value<std::string>(&input), "Input octree file");
  addSurfaceOptions(options, advanced, surface_options);
  options.add_options()("help", "Print this help");
  // clang-format off
  advanced.add_options()
    ("minloglevel", po::value<int>(&minloglevel)->default_value(2), "minimum log level, INFO=0, WARN=1, FATAL=2")
    ("version", "Prints the version")
    ("helpa", "Print advanced help");
  // clang-format on

  po::options_description all;
  all.add(options).add(advanced);
  po::positional_options_description positional;
  // -1 maps every positional argument to "input". As that option holds a single string, a second
  // file name makes store() throw, and the run ends with status 1.
  positional.add("input", -1);

  po::variables_map vm;
  try {
    po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(), vm);
    // Must precede notify(): "output" is required, and notify() would throw on a command line that
    // only asks for help.
    if (vm.count("help") || vm.count("helpa") || argc < 2) {
      printUsage(options, advanced, vm.count("helpa") > 0);
      return 0;
    }
    // Only here do the parsed values reach the bound variables such as output, input and
    // minloglevel; code that reads them belongs below.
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
  {
    // This check sits outside any try block, so it uses the error_code overload, which reports a
    // failure through the type instead of throwing.
    boost::system::error_code ec;
    const auto type = boost::filesystem::status(input, ec).type();
    if (type == boost::filesystem::status_error || type == boost::filesystem::file_not_found) {
      std::cerr << "File '" << input << "' does not exist!\n";
      return 1;
    }
  }

  settings::hostname = readHostname();
  const std::string rejected = applySurfaceOptions(vm, surface_options);
  if (!rejected.empty()) {
    // Printed as it is: the message has to bring its own line end.
    std::cerr << rejected;
    return 1;
  }

  // Needs the parsed minloglevel and must come before the first LOG; the errors above go to stderr
  // directly.
  init_logging("vorlax_surface", minloglevel);
  {
    std::ostringstream command_line;
    for (int i = 0; i < argc; ++i) command_line << argv[i] << " ";
    LOG(INFO) << "\ncommand line:\n\n" << command_line.str() << "\n\n";
  }

  // bad_alloc is also a std::exception, so it is caught first to get its plain message.
  try {
    computeSurface(surface_options, input, output);
  } catch (const std::bad_alloc&) {
    std::cerr << "vorlax_surface: out of memory\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "vorlax_surface: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
