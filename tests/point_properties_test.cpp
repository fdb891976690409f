// The vertex property names the point reader accepts, the preference among
// names of one field, and the header errors of point files, which both
// programs that read points report in one line before any work.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/error_of.h"
#include "build/point_reader.h"
#include "util/errors.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"

using namespace vorlax;

namespace fs = std::filesystem;

using test_support::errorOf;

namespace {

// An ascii point file: the header lines between the format line and
// end_header, then the records.
void writePly(const fs::path& path, const std::string& header, const std::string& records) {
  // The stream is a temporary, so the file is flushed and closed when this statement ends and can
  // be read at once. Opening it truncates an older file, which lets the tests reuse one path for
  // case after case. Each header line must bring its own newline, since end_header follows
  // directly.
  std::ofstream(path, std::ios::binary) << "ply\nformat ascii 1.0\n" << header << "end_header\n" << records;
}


// Collects the points of one file by calling readAsync until it returns nothing more, appending
// each batch before the next call reuses the vector. Nothing is caught here, so an error in the
// header reaches the caller, which the header error test relies on.
std::vector<Point> readAll(const std::string& path, float point_size = 0.f) {
  ReadPoints reader({path}, 100);
  // Set before the first readAsync, so that it already applies to the first batch.
  reader.point_size = point_size;
  std::vector<Point> all, batch;
  while (reader.readAsync(batch) > 0) all.insert(all.end(), batch.begin(), batch.end());
  return all;
}

// Builds one property line for each name, in the given order. The numbers of a record must
// therefore stand in that same order.
std::string properties(const std::vector<std::string>& names) {
  std::string text;
  // Only the exact names red and r become uchar; green, blue, g, b and the diffuse_ names are
  // float. A colour such as 10 20 30 is thus read from one uchar and two floats.
  for (const std::string& n : names) text += (n == "red" || n == "r" ? "property uchar " : "property float ") + n + "\n";
  return text;
}

}  // namespace

// Writes a file with one vertex for each case, reads it back and compares five fields. Exact
// comparison works because the fractions are powers of two or sums of them, such as 0.125 and
// 0.75, and the normals lie along an axis: 0 0 2 must come back as (0, 0, 1), at unit length.
TEST(PointProperties, AcceptedNamesFillTheirFields) {
  using Colour = Eigen::Matrix<unsigned char, 3, 1>;
  // Expected whenever a file has no complete colour. With r and g but no b, the values 7 and 8 are
  // dropped and this colour remains.
  const Colour kDefaultColour(0, 0, 255);
  // The number at position i of the record belongs to the name at position i of the properties.
  // The other fields are the expected values; a case without a confidence property expects 1.
  struct Case {
    std::string name;
    std::vector<std::string> properties;
    std::string record;
    Eigen::Vector3f normal;
    float confidence, scale;
    Colour colour;
  };
  // Every record is at (1, 2, 3); the point size (0.5) is the scale of a
  // file without a scale property.
  const std::vector<Case> cases = {
      {"classic names", {"x", "y", "z", "nx", "ny", "nz", "confidence", "psz", "red", "green", "blue"},
       "1 2 3 0 0 2 0.5 0.25 10 20 30", {0, 0, 1}, 0.5f, 0.25f, Colour(10, 20, 30)},
      {"long normal names and an unknown property",
       {"x", "y", "z", "normal_x", "normal_y", "normal_z", "curvature"}, "1 2 3 0 3 0 0.7", {0, 1, 0}, 1, 0.5f,
       kDefaultColour},
      {"short normal names win over long ones",
       {"normal_x", "normal_y", "normal_z", "x", "y", "z", "nx", "ny", "nz"}, "1 0 0 1 2 3 0 0 1", {0, 0, 1}, 1,
       0.5f, kDefaultColour},
      {"single-letter colour", {"x", "y", "z", "nx", "ny", "nz", "r", "g", "b"}, "1 2 3 1 0 0 7 8 9", {1, 0, 0}, 1,
       0.5f, Colour(7, 8, 9)},
      {"single letters count only as a set", {"x", "y", "z", "nx", "ny", "nz", "r", "g"}, "1 2 3 1 0 0 7 8",
       {1, 0, 0}, 1, 0.5f, kDefaultColour},
      {"red wins over diffuse_red",
       {"x", "y", "z", "nx", "ny", "nz", "diffuse_red", "red", "diffuse_green", "diffuse_blue"},
       "1 2 3 1 0 0 99 5 6 7", {1, 0, 0}, 1, 0.5f, Colour(5, 6, 7)},
      {"quality is a confidence", {"x", "y", "z", "nx", "ny", "nz", "quality"}, "1 2 3 1 0 0 0.25", {1, 0, 0},
       0.25f, 0.5f, kDefaultColour},
      {"confidence wins over quality", {"x", "y", "z", "nx", "ny", "nz", "quality", "confidence"},
       "1 2 3 1 0 0 0.25 0.75", {1, 0, 0}, 0.75f, 0.5f, kDefaultColour},
      {"scalar_ names in any letter case", {"x", "y", "z", "nx", "ny", "nz", "scalar_Confidence", "scalar_SCALE"},
       "1 2 3 1 0 0 0.25 0.125", {1, 0, 0}, 0.25f, 0.125f, kDefaultColour},
      {"value is a scale", {"x", "y", "z", "nx", "ny", "nz", "value"}, "1 2 3 1 0 0 0.125", {1, 0, 0}, 1, 0.125f,
       kDefaultColour},
      {"psz wins over value and scalar_scale", {"x", "y", "z", "nx", "ny", "nz", "scalar_scale", "value", "psz"},
       "1 2 3 1 0 0 4 2 0.125", {1, 0, 0}, 1, 0.125f, kDefaultColour},
      {"other scalar_ names are unknown", {"x", "y", "z", "nx", "ny", "nz", "scalar_intensity", "scalar_"},
       "1 2 3 1 0 0 4 2", {1, 0, 0}, 1, 0.5f, kDefaultColour},
  };
  const test_support::ScratchDir scratch("point_properties");
  const fs::path& dir = scratch.path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / "names.ply").string();
    // The comment and obj_info lines come before the element, so each case also checks that they
    // do not disturb the reading.
    writePly(path, "comment made by hand\nobj_info scanner 7\nelement vertex 1\n" + properties(c.properties),
             c.record + "\n");
    const std::vector<Point> points = readAll(path, 0.5f);
    // An ASSERT, because the lines below index points[0], which an empty vector does not have.
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].position, Eigen::Vector3f(1, 2, 3));
    EXPECT_EQ(points[0].normal, c.normal);
    EXPECT_EQ(points[0].confidence, c.confidence);
    EXPECT_EQ(points[0].scale, c.scale);
    EXPECT_EQ(points[0].color, c.colour);
  }
}

// Each bad header goes through checkPointFiles, the reader and both programs, and all must give
// the same text.
TEST(PointProperties, HeaderErrorsEndBothProgramsInOneLineBeforeAnyWork) {
  const std::string pose = "property float x\nproperty float y\nproperty float z\n";
  const std::string normals = "property float nx\nproperty float ny\nproperty float nz\n";
  // A missing coordinate is reported even for a file with zero vertices. Normals that are absent
  // altogether give the general message, while a set that has been started names the absent
  // member: normal_x and normal_y alone report normal_z. A property called just normal does not
  // start a set.
  const struct Case {
    std::string header, message;
  } cases[] = {
      {"element vertex 1\nproperty float y\nproperty float z\n" + normals,
       "'scan.ply': vertex element has no property 'x'"},
      {"element vertex 1\nproperty float x\nproperty float z\n" + normals,
       "'scan.ply': vertex element has no property 'y'"},
      {"element vertex 1\nproperty float x\nproperty float y\n" + normals,
       "'scan.ply': vertex element has no property 'z'"},
      {"element vertex 0\n", "'scan.ply': vertex element has no property 'x'"},
      {"element vertex 1\n" + pose + normals + "property float x\n",
       "'scan.ply': property 'x' of element 'vertex' is declared twice"},
      {"element vertex 1\n" + pose + "property float nx\nproperty float ny\nproperty uchar ny\nproperty float nz\n",
       "'scan.ply': property 'ny' of element 'vertex' is declared twice"},
      {"element vertex 1\n" + pose, "'scan.ply' has no normals (nx ny nz or normal_x normal_y normal_z)"},
      {"element vertex 1\n" + pose + "property float value\nproperty float normal\n",
       "'scan.ply' has no normals (nx ny nz or normal_x normal_y normal_z)"},
      {"element vertex 1\n" + pose + "property float normal_x\nproperty float normal_y\n",
       "'scan.ply': vertex element has no property 'normal_z'"},
      {"element vertex 1\n" + pose + "property float ny\nproperty float nz\n",
       "'scan.ply': vertex element has no property 'nx'"},
  };
  const test_support::ScratchDir scratch("point_properties");
  const fs::path& dir = scratch.path();
  // A good file before the bad one: the bad header still ends the run before
  // the points are counted, let alone read.
  writePly(dir / "good.ply", "element vertex 1\n" + pose + normals, "0 0 0 0 0 1\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // The record stays the same although the headers declare different numbers of properties. It
    // does not matter, since the header is refused first.
    writePly(dir / "scan.ply", c.header, "1 2 3 0 0 1 0 0 0\n");
    // The reader names the file as it was given.
    const std::string full_path = (dir / "scan.ply").string();
    std::string with_full_path = c.message;
    // Skips the opening quote and replaces the eight characters of scan.ply, so each message in
    // the table must begin with that quoted name.
    with_full_path.replace(1, 8, full_path);
    EXPECT_EQ(errorOf([&] { checkPointFiles({(dir / "good.ply").string(), full_path}); }), with_full_path);
    EXPECT_EQ(errorOf([&] { readAll(full_path); }), with_full_path);
    // The comparisons above look at the text only; this one fixes the type of the exception.
    EXPECT_THROW(checkPointFiles({full_path}), InputError);
    // Running inside the folder lets the programs receive bare file names, so their messages match
    // the table unchanged, and puts their relative output paths where the checks below look.
    const std::string in_dir = "cd " + dir.string() + " && ";
    for (const std::string program : {"vorlax_octree -o out.oct", "vorlax_reconstruct -o out.ply"}) {
      const auto run = test_support::runCommand(in_dir + test_support::binary("") + program + " good.ply scan.ply");
      EXPECT_EQ(run.status, 1);
      // The program's name is the text up to the first space, so "vorlax_octree -o out.oct" gives
      // the prefix "vorlax_octree". Comparing the whole output also rules out any further line.
      EXPECT_EQ(run.output, program.substr(0, program.find(' ')) + ": " + c.message + "\n");
    }
    EXPECT_FALSE(fs::exists(dir / "out.oct"));
    EXPECT_FALSE(fs::exists(dir / "out.ply"));
  }
}
