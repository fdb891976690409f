// vorlax_reconstruct: PLY point files -> mesh in one run. Runs the builder's
// pipeline into an octree file, the surface program's level driver on it
// and, when asked, the trimming, with the options of every stage. The
// octree (and, with trimming, the untrimmed mesh) goes through a temporary
// file next to the output unless the user names a file to keep it in.

#include <array>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>

#include "build_octree/build_octree.h"
#include "build_octree/octree_options.h"
#include "build_octree/point_reader.h"
#include "command_line.h"
#include "compute_surface/surface_options.h"
#include "memory_release.h"
#include "settings.h"
#include "temporary_file.h"
#include "trim/trim_command.h"

namespace po = boost::program_options;
namespace fs = boost::filesystem;

namespace {

// True only for an option the user typed: boost also enters default values into the map, where
// count() is 1 for them too.
bool givenExplicitly(const po::variables_map& vm, const char* name) {
  return vm.count(name) && !vm[name].defaulted();
}

}  // namespace

// Parses and checks the options first, then runs the stages inside one callback whose errors
// become the exit status. A rejected option prints its message and returns 1 before logging starts
// or a temporary file is made.
int main(int argc, char** argv) {
  releaseFreedMemoryEagerly();
  const unsigned line_length = po::options_description::m_default_line_length;
  po::options_description options("Options", line_length, line_length / 2);
  po::options_description octree_group("Octree Options", line_length, line_length / 2);
  po::options_description surface_group("Surface Options", line_length, line_length / 2);
  po::options_description trim_group("Trimming Options (any of them turns trimming on)", line_length,
                                     line_length / 2);
  po::options_description advanced("Advanced Options", line_length, line_length / 2);

  // The descriptions below store pointers to these variables, which parsing fills. They have to
  // outlive the parse call, and the stage callback later reads them too.
  std::string output, octree_file, untrimmed_file;
  std::vector<std::string> input_files;
  OctreeOptions octree_options;
  SurfaceOptions surface_options;
  TrimLimits trim_limits;
  int minloglevel = 2;

  // clang-format off
  options.add_options()
    ("output,o", po::value<std::string>(&output)->required(), "output mesh (ply)")
    ("octree", po::value<std::string>(&octree_file),
     "keep the octree file under this name (without it, the octree goes to a temporary file next to the output "
     "that is removed at the end)")
    ("trim", "cut away the surface that no sample supports (see Trimming Options)")
    ("untrimmed", po::value<std::string>(&untrimmed_file), "with trimming, keep the untrimmed mesh under this name")
    ("help", "Print this help");
  advanced.add_options()
    ("input", po::value<std::vector<std::string>>(&input_files), "Input ply file");
  // clang-format on
  addOctreeOptions(octree_group, advanced, octree_options);
  addSurfaceOptions(surface_group, advanced, surface_options);
  addTrimOptions(trim_group, trim_limits);
  // clang-format off
  advanced.add_options()
    ("minloglevel", po::value<int>(&minloglevel)->default_value(2), "minimum log level, INFO=0, WARN=1, FATAL=2")
    ("version", "Prints the version")
    ("helpa", "Print advanced help");
  // clang-format on
  po::options_description visible;
  visible.add(options).add(octree_group).add(surface_group).add(trim_group);
  po::variables_map vm;
  const int parsed = command_line::parse(argc, argv, "vorlax_reconstruct",
                                         "vorlax_reconstruct [OPTIONS] -o mesh.ply points.ply [more.ply ...]", visible,
                                         advanced, -1, vm);
  // A value of 0 or more is a finished exit status; a negative one means that the run goes on.
  if (parsed >= 0) return parsed;
  std::string rejected = command_line::checkInputs(input_files);
  if (!rejected.empty()) {
    std::cerr << rejected;
    return 1;
  }

  // A limit left at its default must not start trimming, hence the test for typed options;
  // --min-density alone is enough to make this a run of three stages.
  const bool trim = vm.count("trim") || givenExplicitly(vm, "max-manhattan-distance") ||
                    givenExplicitly(vm, "min-density") || givenExplicitly(vm, "min-component-area");
  if (vm.count("untrimmed") && !trim) {
    std::cerr << "--untrimmed needs trimming (--trim)\n";
    return 1;
  }
  // Only names the user gave are listed; temporary files get theirs later, inside the callback.
  std::vector<std::pair<std::string, std::string>> outputs = {{"output", output}};
  if (vm.count("octree")) outputs.emplace_back("octree file", octree_file);
  if (vm.count("untrimmed")) outputs.emplace_back("untrimmed mesh", untrimmed_file);
  // The message is kept and not printed here: each later check is skipped once one is set, and the
  // block after them reports it.
  rejected = command_line::checkDistinctFiles(input_files, outputs);

  settings::hostname = readHostname();
  // These are handed to applyOctreeOptions to be filled, which is skipped after an earlier
  // rejection; the return below then comes before build_octree could read them.
  Eigen::Vector3f bb_min, bb_max;
  std::array<double, 3> shift;
  if (rejected.empty()) rejected = applyOctreeOptions(vm, octree_options, bb_min, bb_max, shift);
  if (rejected.empty()) rejected = applySurfaceOptions(vm, surface_options);
  if (rejected.empty()) rejected = checkTrimLimits(trim_limits);
  if (!rejected.empty()) {
    std::cerr << rejected;
    return 1;
  }

  command_line::startLogging("vorlax_reconstruct", minloglevel, argc, argv);

  const int stages = trim ? 3 : 2;
  // Declared outside the callback, so that they outlive it: after a failed stage the temporary
  // files are removed as main returns.
  std::unique_ptr<TemporaryFile> temporary_octree, temporary_mesh;
  // The callback captures by reference, so the temporary names it stores in octree_file and
  // untrimmed_file change main's own variables.
  const int status = command_line::runReportingErrors("vorlax_reconstruct", "; try a smaller --batch-size", [&] {
    // An input that is no point file ends the run before anything is created.
    checkPointFiles(input_files);
    // Temporary files go next to the output: the user chose that place for
    // large files, and an unwritable output directory shows before the work.
    const std::string output_dir = fs::path(output).parent_path().string();
    if (!vm.count("octree")) {
      temporary_octree = std::make_unique<TemporaryFile>(output_dir, "vorlax_reconstruct", ".oct");
      octree_file = temporary_octree->path();
    }
    // Without trimming the surface stage writes the output itself. With it, this names the mesh in
    // between, and the output is written by the trimming alone.
    std::string mesh_file = output;
    if (trim) {
      if (!vm.count("untrimmed")) {
        temporary_mesh = std::make_unique<TemporaryFile>(output_dir, "vorlax_reconstruct", ".ply");
        untrimmed_file = temporary_mesh->path();
      }
      mesh_file = untrimmed_file;
    }

    std::cerr << "=== stage 1 / " << stages << ": octree -> " << octree_file << " ===\n";
    build_octree(octree_file, input_files, bb_min, bb_max, shift);

    std::cerr << "=== stage 2 / " << stages << ": surface -> " << mesh_file << " ===\n";
    computeSurface(surface_options, octree_file, mesh_file);
    // Nothing after this reads the octree, so a temporary one is given up before the trimming
    // starts; with --octree the pointer is null and the named file stays.
    temporary_octree.reset();

    if (trim) {
      std::cerr << "=== stage 3 / 3: trimming -> " << output << " ===\n";
      trimMeshFile(mesh_file, output, trim_limits, std::cerr);
    }
  });
  // A failed run leaves here with its status, so the closing message appears only after the
  // callback has succeeded.
  if (status != 0) return status;
  std::cerr << "mesh written to " << output << "\n";
  return 0;
}
