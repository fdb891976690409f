// Writing one mesh file from the parts the processes of a run hold: the file
// is the one writeMesh writes for the whole mesh, however the vertices and
// faces are split; a fault on any process fails every process and leaves
// nothing behind. ctest runs this file as one process and, in builds with
// MPI, under mpirun at 2 and 4 processes, where every process runs every test
// with its own part.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>

#include "util/errors.h"
#include "triangulate/mesh_parts_writer.h"
#include "support/mesh_check.h"
#include "support/test_processes.h"
#include "triangulate/triangulate.h"

using namespace vorlax;

namespace fs = std::filesystem;
using triangulate_internal::Mesh;
using triangulate_internal::Vector4uc;

namespace {

distributed::Communicator& world() { return test_fixture::testProcesses("mesh_parts_writer_test"); }

void addVertex(Mesh& m, float x, float y, float z, int k) {
  m.positions.emplace_back(x, y, z);
  m.colors.push_back(Vector4uc(static_cast<unsigned char>(k * 37), 255, 0, static_cast<unsigned char>(k)));
  m.manhattan_distance.push_back(0.25f * static_cast<float>(k) - 1.0f);
  m.density.push_back(k % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : 1e-3f * static_cast<float>(k));
  m.level.push_back(k % 5 == 0 ? -0.0f : static_cast<float>(k % 9));
  m.scale.push_back(k % 7 == 0 ? std::numeric_limits<float>::infinity() : 1.0f / static_cast<float>(k + 1));
}

// The unit octahedron, faces turning counter-clockwise seen from outside.
Mesh octahedron() {
  Mesh m;
  const float axes[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  for (int k = 0; k < 6; ++k) addVertex(m, axes[k][0], axes[k][1], axes[k][2], k);
  m.face_indices = {0, 2, 4, 2, 1, 4, 1, 3, 4, 3, 0, 4, 2, 0, 5, 1, 2, 5, 3, 1, 5, 0, 3, 5};
  return m;
}

// Enough records that one process encodes and writes them in several blocks;
// faces of valid indices, no shape.
Mesh manyRecords() {
  Mesh m;
  const int vertices = 140000, faces = 330000;
  for (int k = 0; k < vertices; ++k)
    addVertex(m, static_cast<float>(k), static_cast<float>(k % 101), -static_cast<float>(k % 13), k);
  std::uint32_t state = 12345;
  for (int k = 0; k < 3 * faces; ++k) {
    state = state * 1664525u + 1013904223u;
    m.face_indices.push_back(static_cast<std::int32_t>(state % static_cast<std::uint32_t>(vertices)));
  }
  return m;
}

// Vertices [v0, v1) and faces [f0, f1) of `whole`, indices unchanged.
Mesh slice(const Mesh& whole, std::size_t v0, std::size_t v1, std::size_t f0, std::size_t f1) {
  Mesh m;
  m.positions.assign(whole.positions.begin() + v0, whole.positions.begin() + v1);
  m.colors.assign(whole.colors.begin() + v0, whole.colors.begin() + v1);
  m.manhattan_distance.assign(whole.manhattan_distance.begin() + v0, whole.manhattan_distance.begin() + v1);
  m.density.assign(whole.density.begin() + v0, whole.density.begin() + v1);
  m.level.assign(whole.level.begin() + v0, whole.level.begin() + v1);
  m.scale.assign(whole.scale.begin() + v0, whole.scale.begin() + v1);
  m.face_indices.assign(whole.face_indices.begin() + 3 * f0, whole.face_indices.begin() + 3 * f1);
  return m;
}

// Ways of splitting n items over the processes: where process r's start.
struct Split {
  const char* name;
  std::function<std::size_t(std::size_t n, int r, int size)> vertices, faces;
};

std::size_t evenStart(std::size_t n, int r, int size) { return n * std::size_t(r) / std::size_t(size); }
std::size_t lastHoldsAll(std::size_t n, int r, int size) { return r < size ? 0 : n; }
std::size_t firstHoldsAll(std::size_t n, int r, int) { return r == 0 ? 0 : n; }

// This process's part of `whole` under `split`.
Mesh partOf(const Mesh& whole, const Split& split) {
  const int r = world().rank(), size = world().size();
  const std::size_t nv = whole.vertexCount(), nf = whole.faceCount();
  return slice(whole, split.vertices(nv, r, size), split.vertices(nv, r + 1, size), split.faces(nf, r, size),
               split.faces(nf, r + 1, size));
}

std::string bytesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Where the two byte strings first differ; "none" when they are equal.
std::string firstDifference(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return "byte " + std::to_string(i);
  if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  return "none";
}

// A folder all processes see, new for each test and removed after it.
class MeshPartsWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::uint64_t id = world().sum(world().rank() == 0 ? static_cast<std::uint64_t>(getpid()) : 0);
    dir = fs::temp_directory_path() / ("vorlax_mesh_parts_" + std::to_string(id) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    if (world().rank() == 0) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    world().barrier();
  }
  void TearDown() override {
    world().barrier();
    if (world().rank() == 0) fs::remove_all(dir);
  }

  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }

  fs::path dir;
};

TEST_F(MeshPartsWriter, WritesTheFileWriteMeshWritesForTheWholeMesh) {
  const Split splits[] = {
      {"even", evenStart, evenStart},
      {"all on the last process", lastHoldsAll, lastHoldsAll},
      {"vertices on the first, faces on the last", firstHoldsAll, lastHoldsAll},
  };
  Mesh vertices_only = octahedron();
  vertices_only.face_indices.clear();
  const struct {
    const char* name;
    Mesh mesh;
  } meshes[] = {{"octahedron", octahedron()}, {"empty", Mesh()}, {"vertices only", vertices_only},
                {"many records", manyRecords()}};

  const fs::path whole_file = dir / "whole.ply", parts_file = dir / "parts.ply";
  for (const auto& m : meshes) {
    if (world().rank() == 0) triangulate_internal::writeMesh(m.mesh, whole_file.string());
    for (const Split& split : splits) {
      SCOPED_TRACE(std::string(m.name) + ", split " + split.name);
      triangulate_internal::writeMeshParts(world(), partOf(m.mesh, split), parts_file.string());
      if (world().rank() == 0) {
        EXPECT_EQ(firstDifference(bytesOf(parts_file), bytesOf(whole_file)), "none");
        EXPECT_EQ(entries(), (std::set<std::string>{"whole.ply", "parts.ply"}));
      }
      world().barrier();
    }
  }

  // Read back, the file is the octahedron: the vertices in place, closed,
  // enclosing 4/3.
  triangulate_internal::writeMeshParts(world(), partOf(octahedron(), splits[0]), parts_file.string());
  if (world().rank() != 0) return;
  const test_support::Mesh read = test_support::readMesh(parts_file.string());
  const Mesh expected = octahedron();
  ASSERT_EQ(read.vertices.size(), 6u);
  ASSERT_EQ(read.faces.size(), 8u);
  double volume = 0;
  for (std::size_t f = 0; f < 8; ++f) {
    ASSERT_EQ(read.faces[f], std::vector<int>(expected.face_indices.begin() + 3 * f,
                                              expected.face_indices.begin() + 3 * f + 3));
    const Eigen::Vector3d a = read.vertices[read.faces[f][0]].cast<double>();
    const Eigen::Vector3d b = read.vertices[read.faces[f][1]].cast<double>();
    const Eigen::Vector3d c = read.vertices[read.faces[f][2]].cast<double>();
    volume += a.dot(b.cross(c)) / 6.0;
  }
  for (std::size_t v = 0; v < 6; ++v) EXPECT_EQ(read.vertices[v], expected.positions[v]);
  EXPECT_EQ(test_support::measureTopology(read).boundary_edges, 0u);
  EXPECT_NEAR(volume, 4.0 / 3.0, 1e-9);
}

TEST_F(MeshPartsWriter, AFaultInOnePartFailsEveryProcessAndLeavesTheOutputAsItWas) {
  const fs::path output = dir / "out.ply";
  if (world().rank() == 0) std::ofstream(output) << "old";
  const int faulty = world().size() - 1;
  const struct {
    const char* name;
    std::function<void(Mesh&)> spoil;
    const char* cause;
  } faults[] = {
      {"index one past the vertices", [](Mesh& m) { m.face_indices.back() = 6; }, "vertex index 6, outside the 6"},
      {"negative index", [](Mesh& m) { m.face_indices.back() = -1; }, "vertex index -1"},
      {"attribute arrays of unequal length", [](Mesh& m) { m.scale.push_back(0); }, "do not match in number"},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    // The faulty process holds the last face (and, for the attribute
    // fault, a vertex).
    Mesh part = partOf(octahedron(), Split{"", lastHoldsAll, lastHoldsAll});
    if (world().rank() == faulty) fault.spoil(part);
    try {
      triangulate_internal::writeMeshParts(world(), part, output.string());
      ADD_FAILURE() << "no error";
    } catch (const IoError& e) {
      ADD_FAILURE() << "an I/O error for a broken part: " << e.what();
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(output.string()), std::string::npos) << message;
      const std::string named = world().rank() == faulty ? fault.cause : "process " + std::to_string(faulty);
      EXPECT_NE(message.find(named), std::string::npos) << message;
    }
    world().barrier();
    if (world().rank() == 0) {
      EXPECT_EQ(entries(), std::set<std::string>{"out.ply"});
      EXPECT_EQ(bytesOf(output), "old");
    }
    world().barrier();
  }
}

TEST_F(MeshPartsWriter, AnOutputThatCannotBeCreatedFailsEveryProcess) {
  const fs::path output = dir / "missing" / "out.ply";
  try {
    triangulate_internal::writeMeshParts(world(), partOf(octahedron(), Split{"", evenStart, evenStart}),
                                         output.string());
    ADD_FAILURE() << "no error";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find(output.string()), std::string::npos) << e.what();
  }
  world().barrier();
  if (world().rank() == 0) {
    EXPECT_TRUE(entries().empty());
  }
}

// A pipe cannot be written at offsets: the processes append in turns, and
// the reader gets the records in file order.
TEST_F(MeshPartsWriter, APipeReceivesTheFileInOrder) {
  const Mesh whole = manyRecords();
  const fs::path fifo = dir / "pipe", expected_file = dir / "whole.ply";
  std::string received;
  std::thread reader;
  if (world().rank() == 0) {
    triangulate_internal::writeMesh(whole, expected_file.string());
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    reader = std::thread([&] {
      std::ifstream in(fifo, std::ios::binary);
      received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    });
  }
  world().barrier();
  try {
    triangulate_internal::writeMeshParts(world(), partOf(whole, Split{"", evenStart, evenStart}), fifo.string());
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  if (world().rank() != 0) return;
  // Lets the reader end also when nothing was written.
  const int unblock = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (unblock >= 0) ::close(unblock);
  reader.join();
  EXPECT_EQ(firstDifference(received, bytesOf(expected_file)), "none");
  EXPECT_EQ(entries(), (std::set<std::string>{"pipe", "whole.ply"}));
}

}  // namespace
