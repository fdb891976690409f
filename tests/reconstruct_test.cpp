// vorlax_reconstruct: points to trimmed mesh in one run on a noisy holed
// sphere, temporary files, and the command line's bad cases.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/holed_scene.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"
#include "mesh/surface_mesh.h"

using namespace vorlax;

namespace fs = std::filesystem;
using test_support::binary;
using test_support::runCommand;

namespace {

// Files whose names start with a dot: where temporary files would be left.
std::vector<std::string> hiddenFiles(const fs::path& dir) {
  std::vector<std::string> hidden;
  // Looks only at the directory itself, not at folders below it.
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string()[0] == '.') hidden.push_back(entry.path().string());
  return hidden;
}

}  // namespace

// The steps build on each other in one scratch directory: points.ply from vorlax_sample feeds both
// reconstructions, the first leaves the untrimmed mesh that the second is compared with, and
// points.ply is again the valid input of the bad command lines.
TEST(Reconstruct, NoisyHoledSphereInOneRun) {
  const test_support::ScratchDir scratch_dir("reconstruct");
  const fs::path& dir = scratch_dir.path();
  const std::string d = dir.string();
  // Repeated for each command, since a change of directory ends with its shell. It lets the
  // commands use relative names, which the expected messages quote as typed.
  const std::string in_dir = "cd " + d + " && ";
  auto r = runCommand(in_dir + binary("vorlax_sample") +
                      " --scene sphere --points 8000 --hole 45 --seed 3 --position-noise 0.003 --normal-noise 0.1"
                      " --outliers 0.01 -o points.ply");
  ASSERT_EQ(r.status, 0) << r.output;

  // Trimmed, keeping the octree and the untrimmed mesh.
  r = runCommand(in_dir + binary("vorlax_reconstruct") +
                 " --trim --octree kept.oct --untrimmed untrimmed.ply -o mesh.ply points.ply");
  ASSERT_EQ(r.status, 0) << r.output;
  // The level banner is cut before the total, so the number of levels is left open.
  for (const char* banner : {"=== stage 1 / 3: octree -> kept.oct ===", "=== stage 2 / 3: surface -> untrimmed.ply",
                             "=== level 5 / ", "=== stage 3 / 3: trimming -> mesh.ply ===", " removed "})
    EXPECT_NE(r.output.find(banner), std::string::npos) << banner << "\n" << r.output;
  EXPECT_TRUE(fs::exists(dir / "kept.oct"));
  const SurfaceMesh untrimmed = readSurfaceMesh(d + "/untrimmed.ply");
  // 45 is the --hole angle given to vorlax_sample above; change both together.
  test_support::expectTrimmedHole(untrimmed, readSurfaceMesh(d + "/mesh.ply"), 45, 12, 0.1);
  EXPECT_TRUE(hiddenFiles(dir).empty());

  // Untrimmed, octree through a temporary file: the same mesh as above,
  // with its picture.
  r = runCommand(in_dir + binary("vorlax_reconstruct") + " --preview plain.png -o plain.ply points.ply");
  ASSERT_EQ(r.status, 0) << r.output;
  // Without --trim the surface stage writes the output itself, and the preview takes third place.
  EXPECT_NE(r.output.find("=== stage 2 / 3: surface -> plain.ply ==="), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("=== stage 3 / 3: preview -> plain.png ==="), std::string::npos) << r.output;
  EXPECT_GT(fs::file_size(dir / "plain.png"), 1000u);
  // Only the number of faces is compared, not their positions.
  EXPECT_EQ(readSurfaceMesh(d + "/plain.ply").faceCount(), untrimmed.faceCount());
  EXPECT_TRUE(hiddenFiles(dir).empty());

  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // program reads it. The file exists, so its case has to fail on the content.
  std::ofstream(dir / "garbage.ply") << "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nend_header\n1\n";
  struct Case {
    std::string args;
    int status;
    std::string expected;
  };
  // Each expected text may stand anywhere in the output, so a part of a message is enough. An
  // empty command line counts as a request for help and exits with 0. './m.ply' and 'm.ply' are
  // two spellings of one file, a clash that comparing the names as strings would miss.
  const std::vector<Case> cases = {
      {"", 0, "Usage: vorlax_reconstruct [OPTIONS] -o mesh.ply points.ply [more.ply ...]\n"},
      {"--help", 0, "Surface Options"},
      {"--help", 0, "--min-density arg (=0.5)"},
      {"--helpa", 0, "--batch-size"},
      {"-o x --version", 0, "vorlax_reconstruct 0.2.0\n"},
      {"-o x", 1, "No input files given\n"},
      {"-o x missing.ply", 1, "File 'missing.ply' does not exist!\n"},
      {"-o points.ply points.ply", 1, "The output 'points.ply' would overwrite the input file 'points.ply'\n"},
      {"--octree ./m.ply -o m.ply points.ply", 1, "The octree file and the output are the same file './m.ply'\n"},
      {"--filter-radius 5 -o x points.ply", 1, "Invalid value for 'filter-radius'\n"},
      {"--alpha1 0 -o x points.ply", 1, "Invalid value for 'alpha1'\n"},
      {"--min-component-area 2 -o x points.ply", 1, "Invalid value for 'min-component-area'\n"},
      {"--untrimmed u.ply -o x points.ply", 1, "--untrimmed needs trimming (--trim)\n"},
      {"--preview x -o x points.ply", 1, "The preview and the output are the same file 'x'\n"},
      {"-o no/such/dir/m.ply points.ply", 1, "vorlax_reconstruct: cannot write 'no/such/dir/m.ply': No such file or directory"},
      {"--trim -o m.ply garbage.ply", 1, "vorlax_reconstruct: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    r = runCommand(in_dir + binary("vorlax_reconstruct") + " " + c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
  }
  // Failed runs must leave nothing behind either; the garbage case names no file for the octree or
  // the untrimmed mesh.
  EXPECT_TRUE(hiddenFiles(dir).empty());
}
