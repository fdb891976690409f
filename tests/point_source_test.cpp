// The builder's point sources: samples in arrays give the octree file that
// the same samples give from a point file, and builds with their own
// options run side by side in one process.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "build/build_octree.h"
#include "build/point_source.h"
#include "ply/ply_writer.h"
#include "octree/octree_base.h"
#include "octree_file/octree_file.h"

using namespace vorlax;

namespace fs = std::filesystem;

namespace {

// Samples held as the arrays of SampleArrays.
struct Samples {
  // Positions and normals hold three floats for each sample. Scales and confidences are either
  // empty or hold one value for each sample, and colors is either empty or holds three bytes for
  // each.
  std::vector<float> positions, normals, scales, confidences;
  std::vector<std::uint8_t> colors;

  std::size_t size() const { return positions.size() / 3; }
  // The view only points into these vectors, so this object must outlive it and the vectors must
  // not grow while it is in use.
  SampleArrays view() const {
    SampleArrays a;
    a.count = size();
    a.positions = positions.data();
    a.normals = normals.data();
    // An optional array that is absent is passed as null explicitly, because data() of an empty
    // vector need not be null.
    a.scales = scales.empty() ? nullptr : scales.data();
    a.confidences = confidences.empty() ? nullptr : confidences.data();
    a.colors = colors.empty() ? nullptr : colors.data();
    return a;
  }
};

// A noisy sphere of radius 1 around (3, -2, 5) with scattered normals, a
// few unusable samples (zero normal, low confidence) and far outliers.
Samples noisySphere(std::size_t n, bool scales, bool confidences, bool colors) {
  Samples s;
  // The fixed seed makes equal arguments give equal samples. Confidences draw from the same
  // generator, so switching them on also changes the positions and normals that follow.
  std::mt19937 rng(5);
  std::normal_distribution<float> gauss;
  std::uniform_real_distribution<float> uniform(0.f, 1.f);
  for (std::size_t i = 0; i < n; ++i) {
    Eigen::Vector3f d(gauss(rng), gauss(rng), gauss(rng));
    d.normalize();
    Eigen::Vector3f p = Eigen::Vector3f(3, -2, 5) + d * (1.f + 0.005f * gauss(rng));
    // Index 0 meets this condition and the ones for the zero normal and the low confidence too.
    // With 8000 samples there are 9 outliers and 8 zero normals.
    if (i % 997 == 0) p += Eigen::Vector3f(40, 0, 0);  // far from the rest
    // The factor leaves the normals about 2 long, so the builds are fed normals that are not of
    // unit length.
    Eigen::Vector3f normal = (d + 0.2f * Eigen::Vector3f(gauss(rng), gauss(rng), gauss(rng))) * 2.f;
    if (i % 1013 == 0) normal.setZero();
    for (int c = 0; c < 3; ++c) {
      s.positions.push_back(p[c]);
      s.normals.push_back(normal[c]);
    }
    if (scales) s.scales.push_back(i % 7 == 0 ? 0.08f : 0.04f);
    if (confidences) s.confidences.push_back(i % 501 == 0 ? 0.0005f : 0.5f + uniform(rng));
    // The channels run at different speeds and wrap at 256: sample 100 gets 100, 200 and 44, the
    // last from 300.
    if (colors)
      for (int c = 0; c < 3; ++c) s.colors.push_back(static_cast<std::uint8_t>((i * (c + 1)) % 256));
  }
  return s;
}

// The samples as a binary point file with the properties they have.
void writePointFile(const std::string& path, const Samples& s) {
  PlyWriter ply(path);
  ply.addElement("vertex", s.size());
  for (const char* name : {"x", "y", "z", "nx", "ny", "nz"}) ply.addProperty(name, PlyType::Float);
  if (!s.scales.empty()) ply.addProperty("value", PlyType::Float);
  if (!s.confidences.empty()) ply.addProperty("confidence", PlyType::Float);
  if (!s.colors.empty())
    for (const char* name : {"red", "green", "blue"}) ply.addProperty(name, PlyType::UChar);
  ply.writeHeader();
  for (std::size_t i = 0; i < s.size(); ++i) {
    for (int k = 0; k < 3; ++k) ply.write(s.positions[3 * i + k]);
    for (int k = 0; k < 3; ++k) ply.write(s.normals[3 * i + k]);
    if (!s.scales.empty()) ply.write(s.scales[i]);
    if (!s.confidences.empty()) ply.write(s.confidences[i]);
    if (!s.colors.empty())
      for (int k = 0; k < 3; ++k) ply.write(s.colors[3 * i + k]);
  }
  // Closed here because the callers build from the file right after this returns.
  ply.close();
}

// A file that cannot be opened gives an empty string, so two missing files would compare equal.
// Callers need a further check to rule that out.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder of its own, removed with everything in it.
class ScopedFolder {
 public:
  // The process id keeps test programs that run at the same time out of each other's folder.
  explicit ScopedFolder(const std::string& name)
      : path_(fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
  }
  ~ScopedFolder() {
    // With an error code, remove_all reports a failed removal there instead of throwing a
    // filesystem error out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Looks at the first key only, so the result is the deepest level as long as the file lists its
// deepest nodes first. An octree without nodes gives -1, which also avoids front() on an empty
// vector.
int deepestLevel(const std::string& octree_file) {
  const auto octree = loadOctree(octree_file);
  return octree->node_data.keys.empty() ? -1 : keyLevel(octree->node_data.keys.front());
}

}  // namespace

TEST(PointArrays, GiveTheOctreeFileOfThePointFile) {
  const ScopedFolder folder("vorlax_point_source");
  struct Case {
    const char* name;
    bool scales, confidences, colors;
    BuildOptions options;
  };
  BuildOptions batches;  // several batches: the store and the support sums
  // With 8000 samples, of which only a few are unusable, this needs at least three batches.
  batches.max_batch_points = 3000;
  BuildOptions shifted;  // a shift, a user's box, the point size and factor
  // The sphere's centre (3, -2, 5) less this shift is (0.5, -1, 1), which lies inside the box set
  // below, while the outliers 40 further along x lie outside it.
  shifted.shift = {2.5, -1.0, 4.0};
  shifted.bb_min = Eigen::Vector3f(-1, -2, -1);
  shifted.bb_max = Eigen::Vector3f(2, 0.5, 2);
  shifted.point_size = 0.05f;
  shifted.point_scale_factor = 1.5f;
  BuildOptions plain;  // distances along the normals, another radius
  plain.curvature_correction = false;
  plain.filter_radius = 2.f;
  plain.density_threshold = 1.f;
  plain.max_depth = 8;
  const Case cases[] = {
      {"scales, confidences, colours", true, true, true, BuildOptions()},
      {"scales estimated from the spacing", false, false, false, BuildOptions()},
      {"several batches, estimated scales", false, true, true, batches},
      {"shift, box, point size and factor", false, true, false, shifted},
      {"plain distances, radius 2, depth 8", true, false, true, plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Samples samples = noisySphere(8000, c.scales, c.confidences, c.colors);
    const std::string points = folder.file("points.ply");
    writePointFile(points, samples);
    buildOctree(PointFiles({points}), c.options, folder.file("from_file.oct"));
    buildOctree(PointArrays(samples.view(), "points"), c.options, folder.file("from_arrays.oct"));
    const std::string from_file = readFile(folder.file("from_file.oct"));
    // Without this, two missing or nearly empty files would pass as equal.
    ASSERT_GT(from_file.size(), 1000u);
    // Compared inside EXPECT_TRUE so that a failure does not print two binary files.
    EXPECT_TRUE(from_file == readFile(folder.file("from_arrays.oct")));
    EXPECT_LE(deepestLevel(folder.file("from_arrays.oct")), c.options.max_depth);
  }
}

TEST(PointArrays, WithoutUsableSamplesFailAsTheFileDoes) {
  const ScopedFolder folder("vorlax_point_source_unusable");
  Samples samples = noisySphere(500, true, false, false);
  // Only the normals are spoiled; positions and scales stay good, so the missing directions alone
  // must make the build fail.
  std::fill(samples.normals.begin(), samples.normals.end(), 0.f);
  writePointFile(folder.file("points.ply"), samples);
  std::string file_error, array_error;
  try {
    buildOctree(PointFiles({folder.file("points.ply")}), BuildOptions(), folder.file("a.oct"));
  } catch (const std::exception& e) {
    file_error = e.what();
  }
  try {
    buildOctree(PointArrays(samples.view(), "points"), BuildOptions(), folder.file("b.oct"));
  } catch (const std::exception& e) {
    array_error = e.what();
  }
  // If both builds succeeded, both texts would be empty and equal, so the comparison below needs
  // this check first.
  EXPECT_FALSE(file_error.empty());
  EXPECT_EQ(array_error, file_error);
  EXPECT_FALSE(fs::exists(folder.file("b.oct")));
}

// Two builds with different options in two threads give what each gives
// alone: no option of one reaches the other.
TEST(BuildOctree, RunsSideBySideWithTheirOwnOptions) {
  const ScopedFolder folder("vorlax_point_source_threads");
  const Samples samples = noisySphere(8000, false, true, false);
  // The view points into samples, which is declared first and so outlives this source. Both
  // threads read the same source.
  const PointArrays source(samples.view(), "points");
  BuildOptions coarse, fine;
  coarse.max_depth = 6;
  coarse.density_threshold = 8.f;
  coarse.point_scale_factor = 2.f;
  coarse.curvature_correction = false;
  fine.max_batch_points = 3000;
  // The reference files are made one after the other, before any thread starts.
  buildOctree(source, coarse, folder.file("coarse_alone.oct"));
  buildOctree(source, fine, folder.file("fine_alone.oct"));
  for (int round = 0; round < 2; ++round) {
    std::thread other([&] { buildOctree(source, coarse, folder.file("coarse.oct")); });
    buildOctree(source, fine, folder.file("fine.oct"));
    // The join must come before coarse.oct is read, as the file may be unfinished until then.
    // Destroying a thread that was not joined would also end the program.
    other.join();
    EXPECT_TRUE(readFile(folder.file("coarse.oct")) == readFile(folder.file("coarse_alone.oct"))) << round;
    EXPECT_TRUE(readFile(folder.file("fine.oct")) == readFile(folder.file("fine_alone.oct"))) << round;
  }
  // Shows that the two sets of options really give different files; otherwise the comparisons
  // above could not reveal options that leak between builds. It also fails if both files are
  // missing.
  EXPECT_FALSE(readFile(folder.file("coarse.oct")) == readFile(folder.file("fine.oct")));
}
