// The builder's command line, run through the real program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/run_command.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using test_support::binary;
using test_support::runCommand;

namespace {

// A small ascii PLY of samples on the unit sphere, dense enough to keep
// nodes with a low density threshold.
fs::path writeSpherePly(const fs::path& dir) {
  const fs::path file = dir / "sphere.ply";
  std::ofstream out(file);
  const int n = 3000;
  out << "ply\nformat ascii 1.0\nelement vertex " << n
      << "\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\nproperty float ny\n"
         "property float nz\nproperty float value\nend_header\n";
  // The golden angle, about 2.4 radians. Each sample turns by it around the z axis while z falls
  // in equal steps, and equal steps in z cut a sphere into bands of equal area, so the samples
  // spread evenly without clumps or seams.
  const double golden = M_PI * (3.0 - std::sqrt(5.0));
  for (int i = 0; i < n; ++i) {
    // The half step keeps samples off the poles: z runs from 0.99967 at i = 0 to -0.99967 at i =
    // 2999, so r stays above zero.
    const double z = 1.0 - 2.0 * (i + 0.5) / n;
    const double r = std::sqrt(1.0 - z * z);
    const double x = r * std::cos(golden * i), y = r * std::sin(golden * i);
    // On a unit sphere around the origin a position is also its outward normal, hence the repeated
    // coordinates.
    out << x << " " << y << " " << z << " " << x << " " << y << " " << z << " 0.1\n";
  }
  return file;
}

struct CliCase {
  // Appended unquoted to a shell command, so the shell splits it into words.
  std::string args;
  int status;
  std::string expected;  // must appear in the output
  std::string absent;    // must not appear in the output (empty: no check)
};

}  // namespace

// Runs the cases one after another in a single scratch directory. The checks are non-fatal, so one
// failing case does not hide the rest, and the trace names the arguments that failed.
TEST(BuilderCommandLine, EdgeCases) {
  const test_support::ScratchDir scratch_dir("builder_cli");
  const fs::path& dir = scratch_dir.path();
  const std::string ply = writeSpherePly(dir).string();
  const std::string out = (dir / "out.oct").string();
  // A complete, valid command line. Cases put the option under test in front of it, so a rejection
  // can be blamed on that option alone.
  const std::string run = "-o " + out + " --density-threshold 0.001 " + ply;

  // The first rows fix precedence: help wins over an invalid value, while --version still needs
  // --output. Numeric limits are mostly pinned from both sides: max-depth rejects 4 and 22 but
  // takes 5 and 21, filter-radius takes 4 but not 4.01, and batch-size turns at 1048576. Bounding
  // boxes must be finite and have some extent on the x axis, as the row with 1 at both ends shows;
  // the last row expects the trailing letter in 1.5x to be tolerated.
  const std::vector<CliCase> cases = {
      {"", 0, "Usage: vorlax_octree [OPTIONS] input.ply ... \n", "Advanced Options"},
      {"--help --max-depth 99", 0, "Usage: vorlax_octree", "Invalid value"},
      {"--helpa", 0, "Advanced Options", ""},
      {"--helpa", 0, "--curvature-correction", ""},
      {"--curvature-correction " + run, 0, "", "Invalid value"},
      {"--version", 1, "the option '--output' is required but missing", ""},
      {"-o x --version", 0, "vorlax_octree 0.2.0\n", ""},
      {"-o x", 1, "No input files given\n", ""},
      {"-o x /nonexistent/a.ply", 1, "File '/nonexistent/a.ply' does not exist!\n", ""},
      {"--no-such-option 1 " + run, 1, "unrecognised option '--no-such-option'", ""},
      {"--max-depth abc " + run, 1, "max-depth", ""},
      {"--point-scale-factor 0 " + run, 1, "Invalid value for 'point-scale-factor'\n", ""},
      {"--filter-radius 0 " + run, 1, "Invalid value for 'filter-radius'\n", ""},
      {"--filter-radius 4.01 " + run, 1, "Invalid value for 'filter-radius'\n", ""},
      {"--filter-radius 4 " + run, 0, "", "Invalid value"},
      {"--density-threshold 0 -o x " + ply, 1, "Invalid value for 'density-threshold'\n", ""},
      {"--max-depth 4 " + run, 1, "Invalid value for 'max-depth'\n", ""},
      {"--max-depth 22 " + run, 1, "Invalid value for 'max-depth'\n", ""},
      {"--max-depth 5 " + run, 0, "", "Invalid value"},
      {"--max-depth 21 " + run, 0, "", "Invalid value"},
      {"--point-size -1 " + run, 1, "Invalid value for 'point-size'\n", ""},
      {"--point-size 0 " + run, 0, "", "Invalid value"},
      {"--batch-size 1048575 " + run, 1, "vorlax_octree: Invalid value for 'batch-size' (at least 1048576 points)\n", ""},
      {"--batch-size -5 " + run, 1, "Invalid value for 'batch-size' (at least 1048576 points)\n", ""},
      {"--batch-size 1048576 " + run, 0, "", "Invalid value"},
      {"--bounding-box 0,0,0,1,1,1,1 " + run, 1, "cannot parse bounding box: not enough values\n", ""},
      {"--bounding-box 0,0,0,1,1 " + run, 1, "cannot parse bounding box: not enough values\n", ""},
      {"--bounding-box abc,0,0,1,1,1 " + run, 1, "cannot parse bounding box: 'abc' is not a float\n", ""},
      {"--bounding-box 1,0,0,1,1,1 " + run, 1, "invalid bounding box\n", ""},
      {"--bounding-box 0,0,0,inf,1,1 " + run, 1, "invalid bounding box\n", ""},
      {"--bounding-box 0,nan,0,1,1,1 " + run, 1, "invalid bounding box\n", ""},
      {"--bounding-box -1.5,-1.5,-1.5,1.5x,1.5,1.5 " + run, 0, "", "bounding box"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Running inside the scratch directory makes the relative output "x" land there, along with
    // any log file written to the working directory, which the loop after the cases looks for.
    const auto result = runCommand("cd " + dir.string() + " && " + binary("vorlax_octree") + " " + c.args);
    EXPECT_EQ(result.status, c.status) << result.output;
    if (!c.expected.empty()) EXPECT_NE(result.output.find(c.expected), std::string::npos) << result.output;
    // The guard is needed because find() locates an empty string at position 0, so an unset field
    // would fail this check every time.
    if (!c.absent.empty()) EXPECT_EQ(result.output.find(c.absent), std::string::npos) << result.output;
  }
  // A run with the default log level and no fatal record leaves no log file.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".log."), std::string::npos) << e.path();
}

TEST(BuilderCommandLine, ErrorsOfThePipelineEndWithStatusOne) {
  const test_support::ScratchDir scratch_dir("builder_err");
  const fs::path& dir = scratch_dir.path();
  const std::string ply = writeSpherePly(dir).string();
  // Not a PLY file.
  std::ofstream(dir / "bad.ply") << "hello\n";
  // The stream that wrote bad.ply was a temporary, closed at the end of its statement, so the file
  // is complete before the program opens it.
  auto r = runCommand(binary("vorlax_octree") + " -o " + (dir / "o.oct").string() + " " + (dir / "bad.ply").string());
  EXPECT_EQ(r.status, 1) << r.output;
  // Matching from the file name onwards keeps the check independent of the scratch directory's
  // path.
  EXPECT_NE(r.output.find("bad.ply' is not a PLY file"), std::string::npos) << r.output;
  // Unwritable output.
  r = runCommand(binary("vorlax_octree") + " --density-threshold 0.001 -o /nonexistent/dir/o.oct " + ply);
  // The input is the valid sphere here, which leaves the missing output folder as the cause of the
  // failure.
  EXPECT_EQ(r.status, 1) << r.output;
  // The message has to name the output path, so a failure for some other reason does not pass.
  EXPECT_NE(r.output.find("/nonexistent/dir/o.oct"), std::string::npos) << r.output;
}
