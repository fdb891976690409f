// vorlax_octree: streams oriented point samples from PLY files into a sparse,
// balanced multiscale octree with per-node sample summaries and writes it as
// one compressed octree file for vorlax_surface.
//
// main() parses and validates the command line (errors go to standard error
// with status 1, before logging starts), fills the build options, starts
// logging and runs buildOctree() on the files (build_octree.h).

#include <iostream>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "build/build_octree.h"
#include "build/octree_options.h"
#include "util/command_line.h"
#include "distributed/process_start.h"
#include "util/temporary_file.h"
#include "util/memory_release.h"

using namespace vorlax;

namespace po = boost::program_options;

int main(int argc, char** argv) {
  releaseFreedMemory(MemoryRelease::kLargeBlocks);
  const unsigned line_length = po::options_description::m_default_line_length;
  po::options_description options("Options", line_length, line_length / 2);
  po::options_description advanced("Advanced Options", line_length, line_length / 2);
  po::variables_map vm;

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
  const int parsed = command_line::parse(argc, argv, "vorlax_octree", "vorlax_octree [OPTIONS] input.ply ... ", options,
                                         advanced, -1, vm);
  if (parsed >= 0) return parsed;
  const int several = distributed::refuseSeveralProcesses(
      "vorlax_octree", "run it without mpirun (the surface program runs across processes)");
  if (several >= 0) return several;
  std::string rejected = command_line::checkInputs(input_files);
  if (rejected.empty()) rejected = command_line::checkDistinctFiles(input_files, {{"output", output_file}});
  if (!rejected.empty()) return command_line::reject("vorlax_octree", rejected);

  BuildOptions build_options;
  rejected = applyOctreeOptions(vm, octree_options, build_options);
  if (!rejected.empty()) return command_line::reject("vorlax_octree", rejected);

  command_line::startLogging("vorlax_octree", minloglevel, argc, argv);
  // Errors of the pipeline (unreadable or malformed input, unwritable output,
  // exhausted memory) end the run with one clear line and status 1.
  return command_line::runReportingErrors("vorlax_octree", "; try a smaller --batch-size",
                                          [&] {
    AtomicFile::checkWritable(output_file);
    buildOctree(PointFiles(input_files), build_options, output_file);
  });
}
