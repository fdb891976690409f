// vorlax_surface: octree file -> watertight triangle mesh (binary PLY).
//
// Started by mpirun it is one process of a run: each process reads its
// share of the octree, the solve and the mesh are split over the processes,
// and all write the one mesh file together. A failure on any process ends
// them all, with no output.

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "util/command_line.h"
#include "util/temporary_file.h"
#include "distributed/process_failure.h"
#include "distributed/process_start.h"
#include "util/errors.h"
#include "util/memory_release.h"
#include "util/progress.h"
#include "surface/surface_options.h"
#include "util/errors.h"
#include "util/memory_release.h"
#include "util/progress.h"
#include "surface/compute_surface.h"
#include "surface/surface_options.h"

using namespace vorlax;

namespace po = boost::program_options;

int main(int argc, char** argv) {
  releaseFreedMemory(MemoryRelease::kEager);
  std::unique_ptr<distributed::Communicator> processes;
  try {
    processes = distributed::startCommunicator(argc, argv, "vorlax_surface");
  } catch (const std::exception& e) {
    return command_line::reject("vorlax_surface", e.what());
  }
  // The first process speaks for all.
  if (processes->rank() > 0) progress::mute();
  const unsigned line_length = po::options_description::m_default_line_length;
  po::options_description options("Options", line_length, line_length / 2);
  po::options_description advanced("Advanced Options", line_length, line_length / 2);

  std::string output, input;
  SurfaceOptions surface_options;
  int minloglevel = 2;
  options.add_options()("output,o", po::value<std::string>(&output)->required(), "output ply file at full resolution");
  advanced.add_options()("input", po::value<std::string>(&input), "Input octree file");
  addSurfaceOptions(options, advanced, surface_options);
  options.add_options()("help", "Print this help");
  // clang-format off
  advanced.add_options()
    ("minloglevel", po::value<int>(&minloglevel)->default_value(2), "minimum log level, INFO=0, WARN=1, FATAL=2")
    ("version", "Prints the version")
    ("helpa", "Print advanced help");
  // clang-format on

  po::variables_map vm;
  const int parsed = command_line::parse(argc, argv, "vorlax_surface", "vorlax_surface [OPTIONS] input_octree ",
                                         options, advanced, -1, vm);
  if (parsed >= 0) return parsed;
  std::string rejected = command_line::checkInputs(vm.count("input") ? std::vector<std::string>{input}
                                                                     : std::vector<std::string>{});
  if (rejected.empty()) rejected = command_line::checkDistinctFiles({input}, {{"output", output}});
  if (!rejected.empty()) return command_line::reject("vorlax_surface", rejected);

  rejected = applySurfaceOptions(vm, surface_options);
  if (!rejected.empty()) return command_line::reject("vorlax_surface", rejected);

  command_line::startLogging("vorlax_surface", minloglevel, argc, argv);
  return distributed::runReportingErrorsOnEveryProcess(*processes, "vorlax_surface", "",
                                                       [&] {
    AtomicFile::checkWritable(output);
    computeSurface(surface_options, input, output, processes.get());
  });
}
