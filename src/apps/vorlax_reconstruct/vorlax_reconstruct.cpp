// vorlax_reconstruct: PLY point files -> mesh in one run. Runs the builder's
// pipeline into an octree file, the surface program's level driver on it
// and, when asked, the trimming and a picture of the mesh, with the options
// of every stage (reconstruct_run.h). The octree (and, with trimming, the
// untrimmed mesh) goes through a temporary file next to the output unless
// the user names a file to keep it in.

#include <string>

#include <boost/program_options.hpp>

#include "util/command_line.h"
#include "distributed/process_start.h"
#include "util/memory_release.h"
#include "util/progress.h"
#include "reconstruct/reconstruct_run.h"

using namespace vorlax;

int main(int argc, char** argv) {
  releaseFreedMemory(MemoryRelease::kLargeBlocks);
  ReconstructOptions options;
  boost::program_options::variables_map vm;
  const int parsed = command_line::parse(argc, argv, "vorlax_reconstruct",
                                         "vorlax_reconstruct [OPTIONS] -o mesh.ply points.ply [more.ply ...]",
                                         options.visible, options.advanced, -1, vm);
  if (parsed >= 0) return parsed;
  const int several = distributed::refuseSeveralProcesses(
      "vorlax_reconstruct", "run vorlax_octree once, then mpirun -np K vorlax_surface on its octree file");
  if (several >= 0) return several;

  ReconstructPlan plan;
  const std::string rejected = planReconstruct(vm, options, plan);
  if (!rejected.empty()) return command_line::reject("vorlax_reconstruct", rejected);

  command_line::startLogging("vorlax_reconstruct", options.minloglevel, argc, argv);
  const int status = command_line::runReportingErrors("vorlax_reconstruct", "; try a smaller --batch-size",
                                                      [&] { runReconstruct(plan); });
  if (status != 0) return status;
  progress::out() << "mesh written to " << plan.output << "\n";
  if (!plan.preview_file.empty()) progress::out() << "picture written to " << plan.preview_file << "\n";
  return 0;
}
