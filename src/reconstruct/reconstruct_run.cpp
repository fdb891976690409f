/*
 * Turns the parsed options of a reconstruction into a plan and carries that plan out.
 * ReconstructOptions binds the options that carry a value to its members; once parsing has filled
 * them, planReconstruct checks them and writes a ReconstructPlan, which runReconstruct works
 * through. The stages hand their results on as files: the octree file feeds the surface stage, the
 * surface mesh feeds the trimming if there is any, and the finished output feeds the preview.
 */
#include "reconstruct/reconstruct_run.h"

#include <utility>

#include <boost/filesystem.hpp>

#include "build/build_octree.h"
#include "build/point_reader.h"
#include "util/command_line.h"
#include "util/memory_release.h"
#include "mesh/preview.h"
#include "util/progress.h"
#include "util/temporary_file.h"
#include "mesh/surface_mesh.h"
#include "mesh/trim_command.h"
#include "build/build_octree.h"
#include "build/point_reader.h"
#include "util/command_line.h"
#include "surface/compute_surface.h"
#include "util/memory_release.h"
#include "mesh/preview.h"
#include "util/temporary_file.h"
#include "mesh/surface_mesh.h"
#include "mesh/trim_command.h"

namespace vorlax {

namespace po = boost::program_options;
namespace fs = boost::filesystem;

namespace {

// An option with a default value is in the map even when the user did not type it, so count()
// alone would be true on such runs too; defaulted() tells the two cases apart.
bool givenExplicitly(const po::variables_map& vm, const char* name) {
  return vm.count(name) && !vm[name].defaulted();
}

}  // namespace

// The descriptions keep the addresses of this object's members, and boost writes the parsed values
// through them when the variables map is notified. The object has to stay in place until then.
ReconstructOptions::ReconstructOptions() {
  const unsigned line_length = po::options_description::m_default_line_length;
  po::options_description options("Options", line_length, line_length / 2);
  po::options_description octree_group("Octree Options", line_length, line_length / 2);
  po::options_description surface_group("Surface Options", line_length, line_length / 2);
  po::options_description trim_group("Trimming Options (any of them turns trimming on)", line_length,
                                     line_length / 2);
  po::options_description advanced_group("Advanced Options", line_length, line_length / 2);
  // clang-format off
  options.add_options()
    ("output,o", po::value<std::string>(&output)->required(), "output mesh (ply)")
    ("octree", po::value<std::string>(&octree_file),
     "keep the octree file under this name (without it, the octree goes to a temporary file next to the output "
     "that is removed at the end)")
    ("trim", "cut away the surface that no sample supports (see Trimming Options)")
    ("untrimmed", po::value<std::string>(&untrimmed_file), "with trimming, keep the untrimmed mesh under this name")
    ("preview", po::value<std::string>(&preview_file),
     "also write a picture of the mesh (png) from four directions, as vorlax_preview does")
    ("help", "Print this help");
  advanced_group.add_options()
    ("input", po::value<std::vector<std::string>>(&input_files), "Input ply file");
  // clang-format on
  addOctreeOptions(octree_group, advanced_group, octree_options);
  addSurfaceOptions(surface_group, advanced_group, surface_options);
  addTrimOptions(trim_group, trim_limits);
  // clang-format off
  advanced_group.add_options()
    ("minloglevel", po::value<int>(&minloglevel)->default_value(2), "minimum log level, INFO=0, WARN=1, FATAL=2")
    ("version", "Prints the version")
    ("helpa", "Print advanced help");
  // clang-format on
  visible.add(options).add(octree_group).add(surface_group).add(trim_group);
  // add() copies a group as it stands, so these calls come after the last option has been added;
  // the local groups can then go out of scope.
  advanced.add(advanced_group);
}

// The checks run in a fixed order and the first message wins. The plan is filled along the way, so
// after a non-empty return it may be half written and must not be run.
std::string planReconstruct(const po::variables_map& vm, const ReconstructOptions& options,
                            ReconstructPlan& plan, bool samples_in_memory) {
  std::string rejected;
  if (!samples_in_memory)
    rejected = command_line::checkInputs(options.input_files);
  else if (!options.input_files.empty())
    rejected = "input files are not taken with samples in memory\n";
  if (!rejected.empty()) return rejected;
  // --trim carries no value, so its presence is enough. The limits count only when typed:
  // --min-density given alone turns trimming on, a limit left at its default does not.
  plan.trim = vm.count("trim") || givenExplicitly(vm, "max-manhattan-distance") ||
              givenExplicitly(vm, "min-density") || givenExplicitly(vm, "min-component-area") ||
              givenExplicitly(vm, "min-hole-radius");
  if (vm.count("untrimmed") && !plan.trim) return "--untrimmed needs trimming (--trim)\n";

  std::vector<std::pair<std::string, std::string>> outputs = {{"output", options.output}};
  if (vm.count("octree")) outputs.emplace_back("octree file", options.octree_file);
  if (vm.count("untrimmed")) outputs.emplace_back("untrimmed mesh", options.untrimmed_file);
  if (vm.count("preview")) outputs.emplace_back("preview", options.preview_file);
  rejected = command_line::checkDistinctFiles(options.input_files, outputs);
  if (rejected.empty())
    rejected = applyOctreeOptions(vm, options.octree_options, plan.build_options);
  // The options are const, so applySurfaceOptions gets the plan's own copy to work on, which has
  // to be made first.
  plan.surface_options = options.surface_options;
  if (rejected.empty()) rejected = applySurfaceOptions(vm, plan.surface_options);
  if (rejected.empty()) rejected = checkTrimLimits(options.trim_limits);
  if (!rejected.empty()) return rejected;

  plan.input_files = options.input_files;
  plan.output = options.output;
  plan.octree_file = vm.count("octree") ? options.octree_file : std::string();
  plan.untrimmed_file = vm.count("untrimmed") ? options.untrimmed_file : std::string();
  plan.preview_file = vm.count("preview") ? options.preview_file : std::string();
  plan.trim_limits = options.trim_limits;
  return std::string();
}

void runReconstruct(ReconstructPlan plan) {
  // An input that is no point file ends the run before anything is created.
  checkPointFiles(plan.input_files);
  // Made while the plan still holds the names: the next line moves them away.
  const PointFiles files(plan.input_files);
  runReconstruct(std::move(plan), files);
}

void runReconstruct(ReconstructPlan plan, const PointSource& source) {
  // Octree and surface run every time; trimming and the preview add one each, so a run with both
  // has 2 + 1 + 1 = 4 stages.
  const int stages = (plan.trim ? 3 : 2) + (plan.preview_file.empty() ? 0 : 1);
  // An output that cannot be written ends the run before anything is
  // created.
  for (const std::string& output : {plan.output, plan.octree_file, plan.untrimmed_file, plan.preview_file})
    if (!output.empty()) AtomicFile::checkWritable(output);
  // Temporary files go next to the output: the user chose that place for
  // large files, and an unwritable output directory shows before the work.
  const std::string output_dir = fs::path(plan.output).parent_path().string();
  // Held at function scope so that the files last through the stages that read them and are still
  // removed when a stage throws.
  std::unique_ptr<TemporaryFile> temporary_octree, temporary_mesh;
  if (plan.octree_file.empty()) {
    temporary_octree = std::make_unique<TemporaryFile>(output_dir, "vorlax_reconstruct", ".oct");
    plan.octree_file = temporary_octree->path();
  }
  std::string mesh_file = plan.output;
  if (plan.trim) {
    if (plan.untrimmed_file.empty()) {
      temporary_mesh = std::make_unique<TemporaryFile>(output_dir, "vorlax_reconstruct", ".ply");
      plan.untrimmed_file = temporary_mesh->path();
    }
    mesh_file = plan.untrimmed_file;
  }

  progress::out() << "=== stage 1 / " << stages << ": octree -> " << plan.octree_file << " ===\n";
  buildOctree(source, plan.build_options, plan.octree_file);

  progress::out() << "=== stage 2 / " << stages << ": surface -> " << mesh_file << " ===\n";
  // The surface stage frees and rebuilds its structures level by level:
  // its peak is lowest with freed blocks going back at once.
  releaseFreedMemory(MemoryRelease::kEager);
  computeSurface(plan.surface_options, plan.octree_file, mesh_file);
  // The surface stage was the last reader of the octree, so a temporary one goes before the
  // trimming writes its mesh. With --octree the pointer is null and the user's file stays.
  temporary_octree.reset();

  // Two stages are done; counting up from here numbers the preview 3 without trimming and 4 with
  // it.
  int stage = 2;
  if (plan.trim) {
    progress::out() << "=== stage " << ++stage << " / " << stages << ": trimming -> " << plan.output << " ===\n";
    trimMeshFile(mesh_file, plan.output, plan.trim_limits, progress::out());
  }
  temporary_mesh.reset();
  if (!plan.preview_file.empty()) {
    progress::out() << "=== stage " << ++stage << " / " << stages << ": preview -> " << plan.preview_file << " ===\n";
    // The mesh is read back from the output, so with trimming the picture shows the trimmed
    // surface.
    writePreview(readMeshGeometry(plan.output), plan.preview_file, PreviewOptions());
  }
}

}  // namespace vorlax
