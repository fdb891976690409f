// vorlax_trim and its parts: the trimming rule on hand-made meshes (face by
// face, and on regions of a grid), the mesh reader on the PLY forms other
// tools write, and the program on holed spheres (a clean scan and a noisy
// one without scales) and on bad input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "util/errors.h"
#include "ply/ply_writer.h"
#include "mesh/surface_mesh_layout.h"
#include "../tools/sample_scenes.h"
#include "support/holed_scene.h"
#include "support/mesh_check.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"
#include "mesh/surface_mesh.h"
#include "mesh/trim.h"

using namespace vorlax;

namespace fs = std::filesystem;
using test_support::binary;
using test_support::runCommand;

namespace {

// Appends one entry to each of the six per-vertex arrays, which must stay equally long because a
// vertex is just an index into them. Only position, distance and density vary; colour, level and
// scale are fixed values that let the tests see whether attributes survive.
void addVertex(SurfaceMesh& mesh, float x, float y, float z, float md, float density) {
  mesh.positions.emplace_back(x, y, z);
  mesh.colors.push_back({10, 20, 30, 255});
  mesh.manhattan_distance.push_back(md);
  mesh.density.push_back(density);
  mesh.level.push_back(6);
  mesh.scale.push_back(0.5f);
}

// Faces are stored as a corner count each plus one flat index list, with no table of starts. The
// start of a face is the sum of the sizes before it, so both arrays must grow together.
void addFace(SurfaceMesh& mesh, std::int32_t a, std::int32_t b, std::int32_t c) {
  mesh.face_sizes.push_back(3);
  mesh.face_indices.insert(mesh.face_indices.end(), {a, b, c});
}

// A unit square of two triangles around an unsupported corner, a small
// separate triangle and a vertex no face uses:
//   0 (0,0)   1 (1,0)   2 (1,1)   3 (0,1)   4 (0.5,0.5) far and sparse
//   5, 6, 7: a triangle of area 0.005;   8: unused
SurfaceMesh squareAndSpeck() {
  SurfaceMesh mesh;
  addVertex(mesh, 0, 0, 0, 0, 1);
  addVertex(mesh, 1, 0, 0, 9, 1);    // far but dense: supported
  addVertex(mesh, 1, 1, 0, 2, 0);    // sparse but near: supported
  addVertex(mesh, 0, 1, 0, 0, 1);
  // The one vertex that fails both limits: distance 9 exceeds the default 5 and density 0.1 is
  // below 0.5. Vertices 1 and 2 each fail one limit and are kept by the other.
  addVertex(mesh, 0.5f, 0.5f, 0, 9, 0.1f);
  addVertex(mesh, 5, 5, 0, 0, 1);
  addVertex(mesh, 5.1f, 5, 0, 0, 1);
  addVertex(mesh, 5, 5.1f, 0, 0, 1);
  addVertex(mesh, 7, 7, 7, 0, 1);
  addFace(mesh, 0, 1, 2);
  addFace(mesh, 0, 2, 3);
  addFace(mesh, 0, 1, 4);  // touches the unsupported corner
  addFace(mesh, 5, 6, 7);
  return mesh;
}

// The limits judged face by face: no cut is restored as too narrow.
TrimLimits faceByFace() {
  TrimLimits limits;
  limits.min_hole_radius = 0;
  return limits;
}

test_support::Mesh checkedMesh(const SurfaceMesh& mesh) {
  test_support::Mesh out;
  out.vertices = mesh.positions;
  std::size_t first = 0;
  for (std::uint8_t size : mesh.face_sizes) {
    out.faces.emplace_back(mesh.face_indices.begin() + first, mesh.face_indices.begin() + first + size);
    first += size;
  }
  return out;
}

}  // namespace

TEST(TrimMesh, CutsUnsupportedFacesSmallPiecesAndUnusedVertices) {
  {
    SurfaceMesh mesh = squareAndSpeck();
    const TrimReport report = trimMesh(mesh, faceByFace());
    EXPECT_EQ(report.faces_removed_by_limits, 1u);
    EXPECT_EQ(report.components_before, 2u);
    EXPECT_EQ(report.components_removed, 0u);
    EXPECT_EQ(report.faces_removed, 1u);
    EXPECT_EQ(report.vertices_removed, 2u);  // the unsupported corner and the unused vertex
    // Renumbered in the old order, corner order kept.
    EXPECT_EQ(mesh.face_indices, (std::vector<std::int32_t>{0, 1, 2, 0, 2, 3, 4, 5, 6}));
    ASSERT_EQ(mesh.vertexCount(), 7u);
    EXPECT_EQ(mesh.positions[4], Eigen::Vector3f(5, 5, 0));
    EXPECT_EQ(mesh.manhattan_distance[1], 9.f);
    EXPECT_EQ(mesh.density[2], 0.f);
    EXPECT_EQ(mesh.colors[6], (std::array<std::uint8_t, 4>{10, 20, 30, 255}));
  }
  {
    // The speck holds 0.5 % of the kept area.
    SurfaceMesh mesh = squareAndSpeck();
    TrimLimits limits = faceByFace();
    limits.min_component_area = 0.01;
    const TrimReport report = trimMesh(mesh, limits);
    EXPECT_EQ(report.components_removed, 1u);
    EXPECT_EQ(report.faces_removed, 2u);
    EXPECT_EQ(mesh.vertexCount(), 4u);
    EXPECT_NEAR(report.area_after, 1.0, 1e-6);
    EXPECT_NEAR(report.area_before, 1.005, 1e-6);
  }
  {
    // Density alone, distance alone, NaN attributes.
    SurfaceMesh mesh = squareAndSpeck();
    TrimLimits limits = faceByFace();
    limits.max_manhattan_distance = 0;
    trimMesh(mesh, limits);
    EXPECT_EQ(mesh.faceCount(), 1u);  // vertices 2 and 4 (density below 0.5) fall
    mesh = squareAndSpeck();
    limits = faceByFace();
    limits.min_density = std::numeric_limits<float>::infinity();
    trimMesh(mesh, limits);
    EXPECT_EQ(mesh.faceCount(), 2u);  // vertices 1 and 4 are farther than 5 cells
    mesh = squareAndSpeck();
    mesh.manhattan_distance[5] = std::nanf("");
    mesh.density[5] = std::nanf("");
    trimMesh(mesh, faceByFace());
    EXPECT_EQ(mesh.faceCount(), 2u);
  }
}

// A flat grid of unit squares, two triangles each, whose vertices (i, j) for
// which unsupported(i, j) holds are far from the data and sparse; the rest
// is densely sampled. Trimmed face by face and on regions, each unsupported
// pattern must give the holes it should, and never a vertex where two
// borders meet.
TEST(TrimMesh, DecidesOnRegionsAndKeepsVerticesManifold) {
  constexpr int n = 24;
  auto grid = [](const std::function<bool(int, int)>& unsupported) {
    SurfaceMesh mesh;
    for (int j = 0; j <= n; ++j)
      for (int i = 0; i <= n; ++i) {
        const bool far = unsupported(i, j);
        addVertex(mesh, float(i), float(j), 0, far ? 50.f : 0.f, far ? 0.f : 10.f);
      }
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const std::int32_t a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
        addFace(mesh, a, b, d);
        addFace(mesh, a, d, c);
      }
    return mesh;
  };
  const auto disk = [](int i, int j) { return (i - 12) * (i - 12) + (j - 12) * (j - 12) <= 36; };
  struct Case {
    std::string name;
    std::function<bool(int, int)> unsupported;
    float radius;
    std::uint64_t removed, restored_narrow, pinched;
    std::size_t loops;  // boundary loops, the grid's own border included
  };
  const std::vector<Case> cases = {
      {"a scattered vertex, face by face", [](int i, int j) { return i == 12 && j == 12; }, 0, 6, 0, 0, 2},
      {"a scattered vertex", [](int i, int j) { return i == 12 && j == 12; }, 2, 0, 6, 0, 1},
      {"a crack", [](int i, int j) { return j == 12 && i >= 4 && i <= 20; }, 2, 0, 70, 0, 1},
      {"a wide hole, face by face", disk, 0, 270, 0, 0, 2},
      {"a wide hole", disk, 2, 270, 0, 0, 2},
      {"a wide hole, radius 6", disk, 6, 0, 270, 0, 1},
      // Two square holes whose cuts meet at the kept vertex (8, 8).
      {"holes meeting at a vertex",
       [](int i, int j) { return (i >= 2 && i <= 7 && j >= 2 && j <= 7) || (i >= 9 && i <= 14 && j >= 9 && j <= 14); },
       2, 190, 0, 1, 3},
      // A speck of two faces kept in a cut as wide as the grid: the cut's
      // only border is the speck's outline, yet the speck is what is small.
      // Its rim of 4 edges is closed by restoring the 4 faces across it.
      {"a speck in a wide cut", [](int i, int j) { return i < 12 || i > 13 || j < 12 || j > 13; }, 2, 1146, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SurfaceMesh mesh = grid(c.unsupported);
    TrimLimits limits;
    limits.min_hole_radius = c.radius;
    const TrimReport report = trimMesh(mesh, limits);
    EXPECT_EQ(report.faces_removed, c.removed);
    EXPECT_EQ(report.faces_restored_narrow, c.restored_narrow);
    EXPECT_EQ(report.pinched_vertices, c.pinched);
    const test_support::Mesh checked = checkedMesh(mesh);
    const test_support::ManifoldReport manifold = test_support::checkManifold(checked);
    EXPECT_EQ(manifold.non_manifold_vertices, 0u) << manifold;
    EXPECT_EQ(manifold.non_manifold_edges, 0u) << manifold;
    const auto loops = test_support::boundaryLoops(checked);
    EXPECT_EQ(loops.size(), c.loops);
    if (c.radius > 0)
      for (std::size_t edges : loops) EXPECT_GT(edges, 6u) << "a pinhole's rim is left";
  }
}

TEST(SurfaceMeshFile, ReadsWhatOtherToolsWrite) {
  const test_support::ScratchDir scratch("trim_reader");
  const fs::path& dir = scratch.path();
  SurfaceMesh mesh = squareAndSpeck();
  // A quad among the triangles.
  mesh.face_sizes.push_back(4);
  mesh.face_indices.insert(mesh.face_indices.end(), {0, 1, 2, 3});
  const std::string native = (dir / "native.ply").string();
  writeSurfaceMesh(mesh, native);

  // Big endian, properties reordered, an extra property and element.
  const std::string big = (dir / "big.ply").string();
  {
    PlyWriter ply(big, PlyFormat::binary_big_endian);
    ply.addElement("vertex", mesh.vertexCount());
    for (const char* name : {"density", "z", "y", "x", "nx", "manhattan_distance", "level", "scale"})
      ply.addProperty(name, PlyType::Double);
    for (const char* name : {"alpha", "blue", "green", "red"}) ply.addProperty(name, PlyType::UShort);
    ply.addElement("face", mesh.faceCount());
    ply.addListProperty("vertex_index", PlyType::UChar, PlyType::UInt);
    ply.addElement("camera", 1);
    ply.addProperty("fov", PlyType::Float);
    ply.writeHeader();
    for (std::size_t v = 0; v < mesh.vertexCount(); ++v) {
      const Eigen::Vector3f& p = mesh.positions[v];
      for (double value : {double(mesh.density[v]), double(p.z()), double(p.y()), double(p.x()), 0.5,
                           double(mesh.manhattan_distance[v]), double(mesh.level[v]), double(mesh.scale[v])})
        ply.writeValue(value);
      for (int k = 3; k >= 0; --k) ply.writeValue(mesh.colors[v][k]);
    }
    std::size_t first = 0;
    for (std::uint8_t size : mesh.face_sizes) {
      ply.writeList(mesh.face_indices.data() + first, size);
      first += size;
    }
    ply.writeValue(1.0);
    ply.close();
  }
  // Ascii with sized type names, as written by hand.
  const std::string ascii = (dir / "ascii.ply").string();
  {
    std::ofstream out(ascii);
    out << "ply\nformat ascii 1.0\ncomment hand made\nelement vertex " << mesh.vertexCount() << "\n";
    for (const char* name : {"x", "y", "z"}) out << "property float32 " << name << "\n";
    for (const char* name : {"red", "green", "blue", "alpha"}) out << "property uint8 " << name << "\n";
    for (const char* name : {"manhattan_distance", "density", "level", "scale"})
      out << "property float32 " << name << "\n";
    out << "element face " << mesh.faceCount() << "\nproperty list uint8 int32 vertex_indices\nend_header\n";
    for (std::size_t v = 0; v < mesh.vertexCount(); ++v) {
      const Eigen::Vector3f& p = mesh.positions[v];
      out << p.x() << " " << p.y() << " " << p.z();
      for (int k = 0; k < 4; ++k) out << " " << int(mesh.colors[v][k]);
      out << " " << mesh.manhattan_distance[v] << " " << mesh.density[v] << " " << mesh.level[v] << " "
          << mesh.scale[v] << "\n";
    }
    std::size_t first = 0;
    for (std::uint8_t size : mesh.face_sizes) {
      out << int(size);
      for (int k = 0; k < size; ++k) out << " " << mesh.face_indices[first + k];
      out << "\n";
      first += size;
    }
  }

  for (const std::string& path : {native, big, ascii}) {
    SCOPED_TRACE(path);
    SurfaceMeshExtras extras;
    const SurfaceMesh read = readSurfaceMesh(path, &extras);
    EXPECT_EQ(read.positions, mesh.positions);
    EXPECT_EQ(read.colors, mesh.colors);
    EXPECT_EQ(read.manhattan_distance, mesh.manhattan_distance);
    EXPECT_EQ(read.density, mesh.density);
    EXPECT_EQ(read.level, mesh.level);
    EXPECT_EQ(read.scale, mesh.scale);
    EXPECT_EQ(read.face_sizes, mesh.face_sizes);
    EXPECT_EQ(read.face_indices, mesh.face_indices);
    EXPECT_EQ(extras.skipped.size(), path == big ? 2u : 0u);
  }
}

TEST(SurfaceMeshFile, FileLengthMustMatchTheHeader) {
  const test_support::ScratchDir scratch("trim_length");
  const fs::path& dir = scratch.path();
  const SurfaceMesh mesh = squareAndSpeck();
  auto bytesOf = [&](PlyFormat format) {
    const std::string path = (dir / "mesh.ply").string();
    {
      PlyWriter ply(path, format);
      declareSurfaceMeshLayout(ply, mesh.vertexCount(), mesh.faceCount());
      ply.writeHeader();
      for (std::size_t v = 0; v < mesh.vertexCount(); ++v) {
        for (int k = 0; k < 3; ++k) ply.write(mesh.positions[v][k]);
        for (int k = 0; k < 4; ++k) ply.write(mesh.colors[v][k]);
        for (float value : {mesh.manhattan_distance[v], mesh.density[v], mesh.level[v], mesh.scale[v]}) ply.write(value);
      }
      for (std::size_t f = 0; f < mesh.faceCount(); ++f) ply.writeList(mesh.face_indices.data() + 3 * f, 3);
      ply.close();
    }
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string little = bytesOf(PlyFormat::binary_little_endian);
  const std::string big = bytesOf(PlyFormat::binary_big_endian);
  const std::string ascii = bytesOf(PlyFormat::ascii);
  const std::string path = (dir / "case.ply").string();
  const std::string longer = "'" + path + "' is longer than its header declares: ";
  const std::string short_face = "'" + path + "', element 'face', record " + std::to_string(mesh.faceCount() - 1) +
                                 ": unexpected end of data";
  const struct {
    std::string name, bytes, error;  // error empty: the mesh reads
  } cases[] = {
      {"binary, exact", little, ""},
      {"binary, one byte more", little + '\0', longer + "1 byte follows the last element"},
      {"big endian, a float more", big + std::string(4, '\0'), longer + "4 bytes follow the last element"},
      {"binary, one byte less", little.substr(0, little.size() - 1), short_face},
      {"ascii, exact", ascii, ""},
      {"ascii, trailing whitespace", ascii + "\n \t\r\n\n", ""},
      {"ascii, a value more", ascii + "7\n", longer + "'7' follows the last element"},
      {"ascii, a corner more", ascii.substr(0, ascii.size() - 1) + " 8\n", longer + "'8' follows the last element"},
      {"ascii, a corner less", ascii.substr(0, ascii.rfind(' ')) + "\n", short_face},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary) << c.bytes;
    std::string error;
    try {
      EXPECT_EQ(readSurfaceMesh(path).face_indices, mesh.face_indices);
    } catch (const InputError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
}

// Scans without a scale property (stereo and range scans) make the builder
// estimate scales, and noise then lets the density dip below its limit at
// scattered vertices of well-sampled surface. Trimmed on regions, the noisy
// sphere keeps all its sampled surface, loses the lid over its 30 degree
// hole, and stays manifold without pinholes; face by face it had pinholes
// and vertices between two borders.
TEST(TrimProgram, NoisyScanWithoutScalesStaysManifoldWithoutPinholes) {
  const test_support::ScratchDir scratch("trim_noisy");
  const fs::path& dir = scratch.path();
  sample_scenes::SceneOptions options;
  options.points = 8000;
  options.hole = 30;
  options.position_noise = 0.006;
  options.normal_noise = 0.2;
  options.seed = 3;
  {
    sample_scenes::SceneSampler sampler(options);
    PlyWriter ply((dir / "points.ply").string(), PlyFormat::binary_little_endian);
    ply.addElement("vertex", sampler.size());
    for (const char* name : {"x", "y", "z", "nx", "ny", "nz"}) ply.addProperty(name, PlyType::Float);
    ply.writeHeader();
    sample_scenes::Sample sample;
    for (std::uint64_t i = 0; i < sampler.size(); ++i) {
      sampler.sample(i, sample);
      for (float v : sample.position) ply.write(v);
      for (float v : sample.normal) ply.write(v);
    }
    ply.close();
  }
  const auto r = runCommand("cd " + dir.string() + " && " + binary("vorlax_reconstruct") +
                            " --trim --untrimmed untrimmed.ply -o trimmed.ply points.ply");
  ASSERT_EQ(r.status, 0) << r.output;
  const SurfaceMesh trimmed = readSurfaceMesh((dir / "trimmed.ply").string());
  // The samples' scale is about 0.07 (8 degrees of the unit sphere).
  test_support::expectTrimmedHole(readSurfaceMesh((dir / "untrimmed.ply").string()), trimmed, 30, 8, 0.1);
  const test_support::Mesh checked = checkedMesh(trimmed);
  const test_support::ManifoldReport manifold = test_support::checkManifold(checked);
  EXPECT_EQ(manifold.non_manifold_vertices, 0u) << manifold;
  EXPECT_EQ(manifold.non_manifold_edges, 0u) << manifold;
  EXPECT_EQ(manifold.misoriented_edges, 0u) << manifold;
  const std::vector<std::size_t> loops = test_support::boundaryLoops(checked);
  EXPECT_FALSE(loops.empty());
  EXPECT_EQ(std::count_if(loops.begin(), loops.end(), [](std::size_t edges) { return edges <= 6; }), 0)
      << "pinholes of 6 edges or fewer";
}

// The program on a sphere with a 45 degree hole: the defaults cut the lid and
// keep the sampled surface; then the command line's bad cases.
TEST(TrimProgram, HoledSphereAndBadInput) {
  const test_support::ScratchDir scratch("trim_program");
  const fs::path& dir = scratch.path();
  const std::string points = (dir / "points.ply").string();
  const std::string octree = (dir / "scene.oct").string();
  const std::string mesh = (dir / "mesh.ply").string();
  const std::string trimmed = (dir / "trimmed.ply").string();
  const std::string in_dir = "cd " + dir.string() + " && ";
  auto r = runCommand(in_dir + binary("vorlax_sample") + " --scene sphere --points 8000 --hole 45 --seed 3 -o " +
                      points);
  ASSERT_EQ(r.status, 0) << r.output;
  r = runCommand(in_dir + binary("vorlax_octree") + " -o " + octree + " " + points);
  ASSERT_EQ(r.status, 0) << r.output;
  r = runCommand(in_dir + binary("vorlax_surface") + " -o " + mesh + " " + octree);
  ASSERT_EQ(r.status, 0) << r.output;

  r = runCommand(in_dir + binary("vorlax_trim") + " -o " + trimmed + " " + mesh);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(" removed "), std::string::npos) << r.output;
  // One cell is about 4 degrees of the unit sphere here; the samples' scale
  // is 0.073.
  test_support::expectTrimmedHole(readSurfaceMesh(mesh), readSurfaceMesh(trimmed), 45, 12, 0.1);

  // Bad input.
  std::ofstream(dir / "garbage.ply") << "not a mesh at all\n";
  {
    // A mesh cut short inside its faces.
    std::ifstream in(mesh, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(dir / "short.ply", std::ios::binary) << bytes.substr(0, bytes.size() - 7);
  }
  std::ofstream(dir / "bad_index.ply")
      << "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
         "property uchar red\nproperty uchar green\nproperty uchar blue\nproperty uchar alpha\n"
         "property float manhattan_distance\nproperty float density\nproperty float level\nproperty float scale\n"
         "element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0 1 2 3 255 0 1 5 0.1\n3 0 0 1\n";
  struct Case {
    std::string args;
    int status;
    std::string expected;
  };
  const std::string d = dir.string();
  const std::vector<Case> cases = {
      {"", 0, "Usage: vorlax_trim [OPTIONS] -o trimmed.ply mesh.ply\n"},
      {"--help", 0, "--max-manhattan-distance arg (=5)"},
      {"--helpa", 0, "Advanced Options"},
      {"-o x --version", 0, "vorlax_trim 0.2.0\n"},
      {"-o x", 1, "No input files given\n"},
      {mesh, 1, "the option '--output' is required but missing"},
      {"-o x " + d + "/missing.ply", 1, "File '" + d + "/missing.ply' does not exist!\n"},
      {"--max-manhattan-distance -1 -o x " + mesh, 1, "Invalid value for 'max-manhattan-distance'\n"},
      {"--min-density nan -o x " + mesh, 1, "Invalid value for 'min-density'\n"},
      {"--min-component-area 1.5 -o x " + mesh, 1, "Invalid value for 'min-component-area'\n"},
      {"--min-hole-radius 101 -o x " + mesh, 1, "Invalid value for 'min-hole-radius'\n"},
      {"--min-density abc -o x " + mesh, 1, "the argument ('abc') for option '--min-density' is invalid"},
      {"-o x " + points, 1,
       "vorlax_trim: '" + points +
           "' has no vertex property 'alpha', 'manhattan_distance', 'density', 'level' or 'scale' and no element "
           "'face': vorlax_trim needs the per-vertex attributes vorlax_surface writes\n"},
      {"-o x " + d + "/garbage.ply", 1,
       "vorlax_trim: '" + d + "/garbage.ply' is not a PLY file: it does not start with \"ply\"\n"},
      {"-o x " + d + "/short.ply", 1, "vorlax_trim: '" + d + "/short.ply', element 'face', record "},
      {"-o x " + d + "/bad_index.ply", 1,
       "vorlax_trim: '" + d + "/bad_index.ply', element 'face', record 0: corner 2 refers to vertex 1 but the mesh has 1 "
       "vertices\n"},
      {"-o " + d + "/no/such/dir/out.ply " + mesh, 1, "vorlax_trim: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    r = runCommand(in_dir + binary("vorlax_trim") + " " + c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
  }
}
