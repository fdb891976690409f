// Diagnostic outputs of the dual grid, for inspecting a run.
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "dualgrid/dualgrid.h"
#include "dualgrid/dualgrid_detail.h"
#include "util/errors.h"
#include "ply/ply_writer.h"
#include "util/temporary_file.h"

namespace vorlax {

// Writes a headerless array of 2^level cells per axis, x running fastest, with four floats per
// cell. Cells finer than the tree take the value of the node that covers them. A level beyond the
// limit only logs a warning, whereas a failed write throws IoError.
void dumpOctree(DualGrid const& grid, std::string file, int level) {
  const auto& keys = grid.octree->node_data.keys;
  // Keys are in descending order, so the first belongs to a deepest node; an empty tree gives
  // level 0.
  if (level < 0) level = keys.empty() ? 0 : keyLevel(keys.front());
  // A dense dump of a deep level would not fit any memory: 2^30 cells
  // (16 GiB) is the limit.
  if (level > 10) {
    LOG(WARN) << "dumpOctree: level " << level << " is too deep for a dense dump";
    return;
  }
  const std::int64_t n = std::int64_t(1) << level;
  Vector4fAligned records(std::size_t(n * n * n), Eigen::Vector4f::Zero());
  const dualgrid_internal::NodeLookup lookup(keys);
#pragma omp parallel for schedule(static)
  for (std::int64_t z = 0; z < n; ++z) {
    for (std::int64_t y = 0; y < n; ++y) {
      for (std::int64_t x = 0; x < n; ++x) {
        Octree::Coord c;
        c.x = std::int32_t(x);
        c.y = std::int32_t(y);
        c.z = std::int32_t(z);
        c.level = level;
        // The cell itself or its nearest ancestor in the tree; a tree
        // without a root may cover nothing, the cell then stays zero.
        std::uint64_t key = Octree::computeKey(c);
        std::int64_t node = lookup.find(key);
        // Dropping three bits yields the parent key. The root key 1 becomes 0, for which find
        // returns -1, so the walk ends.
        while (node < 0 && key != 0) {
          key >>= 3;
          node = lookup.find(key);
        }
        if (node >= 0 && std::size_t(node) < grid.values.size())
          records[std::size_t((z * n + y) * n + x)] = grid.values[std::size_t(node)];
      }
    }
  }
  AtomicFile output(file);
  std::ofstream out(output.path(), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(records.data()), std::streamsize(records.size() * sizeof(Eigen::Vector4f)));
  // Closing flushes the buffer, so a late write error still shows in the check below and commit is
  // not reached.
  out.close();
  if (!out) throw IoError("cannot write '" + file + "'");
  output.commit();
}

// Draws a node as a cube when its depth is level or kMaxLevel, or when it has no child in the
// tree. The nodes are collected first because the header states the vertex and face counts ahead
// of the data. A std::runtime_error while writing ends in a warning and does not reach the caller.
void visualizeOctree(DualGrid const& grid, std::string path, int level) {
  const Octree& tree = *grid.octree;
  const auto& keys = tree.node_data.keys;
  const dualgrid_internal::NodeLookup lookup(keys);
  std::vector<std::uint64_t> drawn;
  for (std::uint64_t key : keys) {
    const int d = keyLevel(key);
    // At kMaxLevel the leading bit of a key is bit 63, so a child key would not fit in 64 bits;
    // such nodes skip the child search.
    bool candidate = d == level || d == kMaxLevel;
    if (!candidate) {
      candidate = true;
      for (unsigned c = 0; c < 8 && candidate; ++c)
        if (lookup.find(childKey(key, c)) >= 0) candidate = false;
    }
    if (!candidate) continue;
    // Cut away the upper half of the cube along z to show the inside.
    if (d >= 1 && ((key >> (3 * d - 1)) & 1u)) continue;
    drawn.push_back(key);
  }
  try {
    PlyWriter ply(path);
    ply.addElement("vertex", drawn.size() * 8);
    ply.addProperty("x", PlyType::Float);
    ply.addProperty("y", PlyType::Float);
    ply.addProperty("z", PlyType::Float);
    ply.addElement("face", drawn.size() * 6);
    ply.addListProperty("vertex_indices", PlyType::UChar, PlyType::Int);
    ply.writeHeader();
    // Bit 0 of a corner's index selects x, bit 1 y and bit 2 z; the face table below relies on
    // this numbering.
    static const int corners[8][3] = {{-1, -1, -1}, {1, -1, -1}, {-1, 1, -1}, {1, 1, -1},
                                      {-1, -1, 1},  {1, -1, 1},  {-1, 1, 1},  {1, 1, 1}};
    for (std::uint64_t key : drawn) {
      const Eigen::Vector3f centre = grid.computeFloatPosition(key);
      const float h = 0.5f * tree.voxel_size[keyLevel(key)];
      for (const auto& c : corners) {
        ply.write(centre.x() + h * float(c[0]));
        ply.write(centre.y() + h * float(c[1]));
        ply.write(centre.z() + h * float(c[2]));
      }
    }
    static const std::int32_t faces[6][4] = {{0, 1, 3, 2}, {5, 4, 6, 7}, {1, 5, 7, 3},
                                             {0, 2, 6, 4}, {0, 4, 5, 1}, {2, 3, 7, 6}};
    for (std::size_t i = 0; i < drawn.size(); ++i) {
      for (const auto& f : faces) {
        // Cubes share no vertices: for cube 2 the face 0, 1, 3, 2 becomes 16, 17, 19, 18.
        const std::int32_t idx[4] = {std::int32_t(8 * i) + f[0], std::int32_t(8 * i) + f[1],
                                     std::int32_t(8 * i) + f[2], std::int32_t(8 * i) + f[3]};
        ply.writeList(idx, 4);
      }
    }
    ply.close();
  } catch (const std::runtime_error& e) {
    LOG(WARN) << "visualizeOctree: " << e.what();
  }
}

}  // namespace vorlax
