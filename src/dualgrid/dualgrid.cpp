// Construction of the dual grid of one octree level.
#include <sys/mman.h>

#include <cmath>
#include <iostream>
#include <new>
#include <stdexcept>

#include <omp.h>

#include "dualgrid/dualgrid.h"
#include "dualgrid/dualgrid_detail.h"
#include "util/errors.h"
#include "util/huge_pages.h"
#include "util/progress.h"

namespace vorlax {

namespace dualgrid_internal {

// Row c lists, in slot order 4*sx + 2*sy + sz, the neighbourhood entries around corner c, whose
// bits have the same meaning: bit 2 is the upper x side, bit 1 upper y, bit 0 upper z. Corner 1
// takes dz = 0 and 1, hence 1, 2, 4, 5 and so on. The voxel itself, entry 13, stands in slot 7 - c
// of row c.
const int kCornerEntries[8][8] = {
    {0, 1, 3, 4, 9, 10, 12, 13},     {1, 2, 4, 5, 10, 11, 13, 14},   {3, 4, 6, 7, 12, 13, 15, 16},
    {4, 5, 7, 8, 13, 14, 16, 17},    {9, 10, 12, 13, 18, 19, 21, 22}, {10, 11, 13, 14, 19, 20, 22, 23},
    {12, 13, 15, 16, 21, 22, 24, 25}, {13, 14, 16, 17, 22, 23, 25, 26},
};

// Entries start as missing and are filled only where a vertex of the grid of `level` covers the
// position. Index 0 is also a real node, so the index alone does not tell a missing neighbour from
// node 0.
void voxelNeighbourhood(std::uint32_t* indices, std::uint64_t* keys, std::uint64_t key,
                        const Octree::Coord& coord, const Octree& octree, const NodeLookup& lookup,
                        ParentCache& cache, int level) {
  // A position is looked up at the voxel's depth b and, failing that, at
  // b - 1 (never at depth 0 or two levels up: the tree is balanced). Both
  // lookups go through the position's parent cell, whose children are
  // consecutive node indices.
  const int b = coord.level;
  const std::int64_t n = std::int64_t(1) << b;
  const auto& is_leaf = octree.node_data.is_leaf;
  for (int j = 0; j < 27; ++j) {
    indices[j] = 0;
    keys[j] = 0;
  }
  // The root has no parent cell to look through (its depth would be -1), so all 27 entries stay
  // missing, its own included.
  if (b == 0) return;
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dz = -1; dz <= 1; ++dz) {
        const int j = 9 * (dx + 1) + 3 * (dy + 1) + (dz + 1);
        const std::int64_t x = coord.x + dx, y = coord.y + dy, z = coord.z + dz;
        // This has to come before the halving below: a coordinate of -1 shifted right stays -1 and
        // would go into a parent key.
        if (x < 0 || y < 0 || z < 0 || x >= n || y >= n || z >= n) continue;
        Octree::Coord pc;
        pc.level = b - 1;
        pc.x = std::int32_t(x >> 1);
        pc.y = std::int32_t(y >> 1);
        pc.z = std::int32_t(z >> 1);
        const std::uint64_t parent_key = Octree::computeKey(pc);
        // Three successive coordinates fall into two parents per axis, so the 27 positions share
        // at most eight parent cells and most lookups can be served by the cache.
        const ParentCache::Entry& parent = cache.get(parent_key, lookup, is_leaf);
        if (parent.index < 0) continue;
        // Child number with x in the lowest bit, the reverse of the slot order, where x is the
        // highest. Position (5, 2, 3) has parent (2, 1, 1) and child number 1 + 0 + 4 = 5.
        const unsigned c = unsigned((x & 1) | ((y & 1) << 1) | ((z & 1) << 2));
        std::int64_t found = -1;
        std::uint64_t found_key = 0;
        if (!is_leaf[std::size_t(parent.index)]) {
          const std::int64_t child = lookup.findChild(parent.child0, parent_key, c);
          // At depth `level` inner nodes and leaves alike are vertices; above it only leaves are.
          // An inner child shallower than `level` is passed over, because finer voxels stand in
          // its place.
          if (child >= 0 && (b == level || is_leaf[std::size_t(child)])) {
            found = child;
            found_key = childKey(parent_key, c);
          }
        }
        // A leaf parent covers the whole position, so several entries may name the same node. An
        // inner parent counts only when it lies at `level` itself. With b = 1 the parent would be
        // the root, which is never entered.
        if (found < 0 && b >= 2 && (is_leaf[std::size_t(parent.index)] || b - 1 == level)) {
          found = parent.index;
          found_key = parent_key;
        }
        if (found < 0 || (found_key == key && j != 13)) continue;
        indices[j] = std::uint32_t(found);
        keys[j] = found_key;
      }
    }
  }
}

// Builds its lookup and an empty cache for a single voxel, so nothing carries over between calls.
// The loops over many nodes below share one lookup and keep one cache per thread instead.
void getVoxelNeighbourhood(std::uint32_t* indices, std::uint64_t* keys, std::uint64_t const& key,
                           Octree::Coord const& coord, Octree const& octree, int level) {
  const NodeLookup lookup(octree.node_data.keys);
  ParentCache cache;
  voxelNeighbourhood(indices, keys, key, coord, octree, lookup, cache, level);
}


namespace {

// Scratch array of complexes in pages of its own: its memory is reserved
// for an upper bound of its size (untouched pages cost nothing) and returned
// to the system as soon as it is released, however small the array.
class MappedComplexes {
 public:
  MappedComplexes() = default;
  // The destructor unmaps the pages, so a copy would unmap them twice. There is no move either: a
  // vector of these must be created at its final size, as `parts` is in appendComplexes.
  MappedComplexes(const MappedComplexes&) = delete;
  MappedComplexes& operator=(const MappedComplexes&) = delete;
  ~MappedComplexes() { release(); }

  // Unlike std::vector::reserve this drops the present contents, and the capacity is final:
  // push_back and append throw rather than grow.
  void reserve(std::size_t capacity) {
    release();
    // mmap refuses a length of zero. The array then stays null with begin() == end(), which the
    // copying loops accept.
    if (capacity == 0) return;
    void* p = mmap(nullptr, capacity * sizeof(Complex), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<Complex*>(p);
    capacity_ = capacity;
    adviseHugePages(data_, capacity * sizeof(Complex));
  }
  void push_back(const Complex& c) {
    if (size_ == capacity_) throw std::logic_error("MappedComplexes: capacity exceeded");
    data_[size_++] = c;
  }
  void append(const Complex* first, std::size_t n) {
    // Written as a subtraction because size_ never exceeds capacity_, so it cannot wrap, whereas
    // size_ + n could.
    if (n > capacity_ - size_) throw std::logic_error("MappedComplexes: capacity exceeded");
    std::copy(first, first + n, data_ + size_);
    size_ += n;
  }
  void release() {
    // munmap needs the length that was mapped, which is why capacity_ is cleared only afterwards.
    if (data_) munmap(data_, capacity_ * sizeof(Complex));
    data_ = nullptr;
    size_ = capacity_ = 0;
  }
  const Complex* begin() const { return data_; }
  const Complex* end() const { return data_ + size_; }
  std::size_t size() const { return size_; }

 private:
  Complex* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

}  // namespace

// Appends the complexes owned by the nodes set in `node_bits`, behind those already in the grid.
// Threads take chunks in any order, but the results are joined by chunk number, so the order of
// the complexes does not depend on the scheduling.
void appendComplexes(DualGrid& grid, const std::vector<std::uint32_t>& node_bits, int level,
                     std::size_t chunk_words) {
  const Octree& octree = *grid.octree;
  const NodeLookup lookup(octree.node_data.keys);
  const std::size_t words = node_bits.size();
  // Rounded up so that a short last chunk is kept: 2500 words in chunks of 1024 give 3 chunks, the
  // last of 452 words. `chunk_words` must not be zero.
  const std::int64_t chunks = std::int64_t((words + chunk_words - 1) / chunk_words);
  const std::size_t num_nodes = octree.node_data.keys.size();
  const float cell_size = grid.cell_size;
  const auto& scale = octree.node_data.scale;
  // The complexes already in the grid wait in scratch pages of their exact
  // size, and each chunk's new complexes in scratch pages of their own, until
  // all are known: the grid's arrays are then allocated once, at their exact
  // new size, and filled while the scratch pages are returned. At no time
  // are both the old and the new array held.
  MappedComplexes kept;
  kept.reserve(grid.complexes.size());
  kept.append(grid.complexes.data(), grid.complexes.size());
  // Swapping with an empty vector gives the memory back at once; clear() would keep the capacity.
  std::vector<Complex>().swap(grid.complexes);
  // A node owns at most eight complexes.
  std::vector<MappedComplexes> parts(static_cast<std::size_t>(chunks));
  RegionErrors errors;
#pragma omp parallel
  {
    std::vector<Tetra> tetras;
    tetras.reserve(6);
    ParentCache cache;
#pragma omp for schedule(dynamic, 1)
    for (std::int64_t chunk = 0; chunk < chunks; ++chunk) {
      MappedComplexes& part = parts[std::size_t(chunk)];
      const std::size_t w_end = std::min(words, std::size_t(chunk + 1) * chunk_words);
      std::size_t nodes = 0;
      for (std::size_t w = std::size_t(chunk) * chunk_words; w < w_end; ++w) nodes += __builtin_popcount(node_bits[w]);
      // Address space for the worst case: a full chunk of 1024 words has 32768 nodes, so 262144
      // complexes of 36 bytes, about 9.4 MB, of which only the written pages take memory.
      part.reserve(8 * nodes);
      for (std::size_t w = std::size_t(chunk) * chunk_words; w < w_end; ++w) {
        std::uint32_t bits = node_bits[w];
        while (bits) {
          const int b = __builtin_ctz(bits);
          bits &= bits - 1;
          const std::size_t node = w * 32 + std::size_t(b);
          // Bits come out in ascending order, so once one lies past the last node the rest of the
          // word does too.
          if (node >= num_nodes) break;
          forEachOwnedComplex(node, octree, lookup, cache, level, [&](const std::int32_t* vertex, const std::uint64_t* keys) {
            Complex cx;
            std::copy(vertex, vertex + 8, cx.vertex);
            // createTetrasForComplex appends, so the thread's reused list must be emptied for each
            // complex.
            tetras.clear();
            // An exception must not leave an OpenMP region: it is held in `errors` and thrown
            // again after the threads have joined.
            errors.capture([&] { DualGrid::createTetrasForComplex(tetras, vertex, keys, scale, cell_size); });
            cx.packTetras(tetras);
            part.push_back(cx);
          });
        }
      }
    }
  }
  errors.rethrow();
  std::size_t total = kept.size();
  for (const auto& part : parts) total += part.size();
  // With the full size reserved, the inserts below never reallocate, which would hold two copies
  // of the array.
  reserveHuge(grid.complexes, total);
  grid.complexes.insert(grid.complexes.end(), kept.begin(), kept.end());
  kept.release();
  for (auto& part : parts) {
    grid.complexes.insert(grid.complexes.end(), part.begin(), part.end());
    part.release();
  }
}

// Needs `active` to be up to date. The keys are in descending order, so the nodes of one depth are
// consecutive; their range is trimmed from both ends to the active ones. If a depth occupies [100,
// 200) and its active nodes lie within 120 to 149, the entry is [120, 150).
void createDualGridIndexStructures(DualGrid& grid) {
  grid.level_ranges.clear();
  const auto& keys = grid.octree->node_data.keys;
  const NodeLookup lookup(keys);
  for (int d = kMaxLevel; d >= 0; --d) {
    std::int64_t first = lookup.levelBegin(d), end = lookup.levelEnd(d);
    if (first >= end) continue;
    while (first < end && !grid.isActive(std::size_t(first))) ++first;
    while (end > first && !grid.isActive(std::size_t(end - 1))) --end;
    // A depth whose nodes are all inactive gets no entry, so an entry's position in level_ranges
    // does not tell its depth.
    if (first >= end) continue;
    grid.level_ranges.emplace_back(std::uint64_t(first), std::uint64_t(end));
  }
}

namespace {

// Marks the nodes active at `level` (one whole word per thread and block)
// and returns their number.
std::int32_t markActive(std::vector<std::uint32_t>& active, const Octree& octree, int level) {
  const std::size_t n = octree.node_data.keys.size();
  // One word per 32 nodes, rounded up: 70 nodes take 3 words. The bits past the last node stay
  // zero.
  active.assign((n + 31) / 32, 0u);
  std::int64_t total = 0;
#pragma omp parallel
  {
    std::int64_t count = 0;
#pragma omp for schedule(static)
    // Sharing out whole words means no two threads write the same one, so the bits need no atomic
    // updates.
    for (std::int64_t w = 0; w < std::int64_t(active.size()); ++w) {
      std::uint32_t bits = 0;
      const std::size_t first = std::size_t(w) * 32;
      for (std::size_t b = 0; b < 32 && first + b < n; ++b)
        if (isActiveAt(octree, first + b, level)) bits |= 1u << b;
      active[std::size_t(w)] = bits;
      count += __builtin_popcount(bits);
    }
#pragma omp critical(active_voxels_count)
    total += count;
  }
  // The count fits because createDualGrid turns away trees of 2^31 nodes or more before calling
  // this.
  return std::int32_t(total);
}

// Gives every active node with a voxel record its starting value: u is the weighted mean of the
// distance histogram, v the normalized weighted sum of the cluster normals. `values` must already
// be sized and zeroed, since the other nodes are not written.
void initialValues(DualGrid& grid) {
  const Octree& octree = *grid.octree;
  const std::size_t n = octree.node_data.keys.size();
  bool failed = false;
#pragma omp parallel for schedule(static) reduction(|| : failed)
  for (std::int64_t w = 0; w < std::int64_t(grid.active.size()); ++w)
    grid.forEachActiveInWord(std::size_t(w), n, [&](std::size_t k) {
      const VoxelRecord vox = octree.voxelRecord(k);
      if (!vox) return;
      const float scale = octree.node_data.scale[k];
      float wsum = 0.f, usum = 0.f;
      for (int i = 0; i < 8; ++i) {
        const float wi = halfToFloat(vox->distance_hist[i]);
        wsum += wi;
        // Bin centres are in units of the node's scale. Weights 2 and 6 in two bins with centres a
        // and b give u = (2a + 6b) / 8 * scale.
        usum += wi * (Voxel::distance_hist_bin_center[i] * scale);
      }
      // Without the threshold an empty histogram would divide zero by zero.
      const float u = wsum > 0.001f ? usum / wsum : 0.f;
      Eigen::Vector3f nrm = Eigen::Vector3f::Zero();
      for (int c = 0; c < vox.clusterCount(); ++c) {
        const PackedOrientation& o = vox.cluster(c);
        const float wo = halfToFloat(o.weight);
        nrm += wo * Eigen::Vector3f(FatOrientation::sin_theta[o.theta] * FatOrientation::cos_phi[o.phi],
                                    FatOrientation::sin_theta[o.theta] * FatOrientation::sin_phi[o.phi],
                                    FatOrientation::cos_theta[o.theta]);
      }
      const float len2 = nrm.squaredNorm();
      // Normals that nearly cancel, with a sum shorter than about 0.032, have no usable direction
      // and give v = 0 instead of magnified rounding noise.
      const Eigen::Vector3f v = len2 > 0.001f ? Eigen::Vector3f(nrm / std::sqrt(len2)) : Eigen::Vector3f::Zero();
      // An infinite weight, for one, ends as infinity over infinity, which is not a number. The
      // flag is only collected here, so that the failure is reported once, after the loop.
      if (!std::isfinite(v.x()) || !std::isfinite(v.y()) || !std::isfinite(v.z()) || !std::isfinite(u)) failed = true;
      grid.values[k] = Eigen::Vector4f(v.x(), v.y(), v.z(), u);
    });
  if (failed) LOG(FATAL) << "variable initialization failed";
}

// Counts the complexes (and, when asked, their tetrahedra) of `level`.
void countComplexes(std::size_t& complexes, std::size_t* tetras, const Octree& octree, int level) {
  const NodeLookup lookup(octree.node_data.keys);
  const std::int64_t n = std::int64_t(octree.node_data.keys.size());
  std::size_t total_complexes = 0, total_tetras = 0;
#pragma omp parallel
  {
    std::size_t nc = 0, nt = 0;
    // One cache per thread, since lookups change it; the NodeLookup is only read and is shared.
    ParentCache cache;
#pragma omp for schedule(dynamic, 32768)
    for (std::int64_t k = 0; k < n; ++k) {
      if (!isActiveAt(octree, std::size_t(k), level)) continue;
      forEachOwnedComplex(std::size_t(k), octree, lookup, cache, level,
                          [&](const std::int32_t* vertex, const std::uint64_t* keys) {
                            ++nc;
                            if (tetras) nt += std::size_t(DualGrid::countTetrasForComplex(vertex, keys));
                          });
    }
#pragma omp critical(tetra_count)
    {
      total_complexes += nc;
      total_tetras += nt;
    }
  }
  complexes = total_complexes;
  // Added to, not set, unlike `complexes`: the caller's starting value counts.
  if (tetras) *tetras += total_tetras;
}

// The figure printed as vertices is the size of `values`, which has one record per octree node,
// active or not.
void logSummary(const DualGrid& grid, bool with_tetras) {
  if (with_tetras) {
    LOG(INFO) << "dual grid:"
              << "\nvertices      " << grid.values.size() << "\ncomplexes     " << grid.complexes.size()
              << "\ntetras        " << grid.tetraCount();
  } else {
    LOG(INFO) << "dual grid:"
              << "\nvertices      " << grid.values.size() << "\ncomplexes     " << grid.complexes.size();
  }
}

}  // namespace

void logDualGridSummary(const DualGrid& grid, bool with_tetras) { logSummary(grid, with_tetras); }

// Removes the ghosts from a set of nodes, so that a share makes complexes only for its own nodes.
// An empty `owned` means all nodes, and the bits pass through unchanged.
std::vector<std::uint32_t> ownedOnly(const DualGrid& grid, std::vector<std::uint32_t> bits) {
  if (grid.owned.empty()) return bits;
  if (grid.owned.size() != bits.size()) throw std::logic_error("dual grid: owned nodes of another octree");
  for (std::size_t w = 0; w < bits.size(); ++w) bits[w] &= grid.owned[w];
  return bits;
}

// Writes the bits only. When they belong to a grid, indexActiveNodes and
// createDualGridIndexStructures must follow, or vertex numbers and level ranges describe the old
// set.
std::int32_t markActiveNodes(std::vector<std::uint32_t>& active, const Octree& octree, int level) {
  return markActive(active, octree, level);
}

}  // namespace dualgrid_internal

// Without owned nodes this is the depth of the deepest active node, which may be less than the
// level asked for: a tree whose deepest leaves have depth 7, built for level 10, reports 7.
int DualGrid::currentLevel() const {
  if (!octree) return -1;
  if (!owned.empty()) return owned_level;
  for (std::size_t w = 0; w < active.size(); ++w) {
    if (active[w]) {
      // The first active node is the deepest one: node indices grow towards
      // the root.
      const std::size_t node = w * 32 + std::size_t(__builtin_ctz(active[w]));
      return keyLevel(octree->node_data.keys[node]);
    }
  }
  return -1;
}

void DualGrid::countDualGridComplexesAndTetras(std::size_t& complexes, std::size_t& tetras, const Octree& octree,
                                               int level) {
  complexes = 0;
  dualgrid_internal::countComplexes(complexes, &tetras, octree, level);
}

// The steps depend on each other: the active bits come first, then the vertex numbers, the values
// and the complexes that are made from them. The octree is shared, not copied, so packing its
// records changes the caller's tree too.
std::unique_ptr<DualGrid> DualGrid::createDualGrid(std::shared_ptr<Octree> octree, int level,
                                                   std::vector<std::uint32_t> owned) {
  using namespace dualgrid_internal;
  if (!octree) throw FatalError("createDualGrid: no octree");
  if (!octree->hasVoxelRecordLayout()) octree->packVoxelRecords();
  const Octree& tree = *octree;
  const auto& nd = tree.node_data;
  const std::size_t n = nd.keys.size();
  if (nd.is_leaf.size() != n || nd.scale.size() != n)
    throw FatalError("createDualGrid: octree node data is incomplete");
  // Complex::vertex and the vertex numbers are signed 32-bit integers.
  if (n >= std::size_t(1) << 31) throw InputError("createDualGrid: too many octree nodes for 32-bit indices");

  auto grid = std::make_unique<DualGrid>();
  grid->cell_size = tree.voxel_size[kMaxLevel];
  for (int i = 0; i < 3; ++i) grid->offset[i] = tree.coord_offset[i];
  grid->octree = octree;
  if (!owned.empty() && owned.size() != (n + 31) / 32)
    throw FatalError("createDualGrid: the owned nodes are not those of the octree");
  grid->owned = std::move(owned);
  if (!grid->owned.empty()) grid->owned_level = level;

  grid->active_voxels_count = markActive(grid->active, tree, level);
  LOG(INFO) << "active_voxels_count = " << grid->active_voxels_count;
  progress::out() << "(create) active_voxels_count = " << grid->active_voxels_count << "\n";

  grid->indexActiveNodes();

  reserveHuge(grid->values, n);
  // Filling is needed because this vector's resize() leaves new elements unwritten, and inactive
  // nodes or nodes without a record keep this zero.
  grid->values.assign(n, Eigen::Vector4f::Zero());
  initialValues(*grid);

  LOG(INFO) << "creating tetras";
  appendComplexes(*grid, ownedOnly(*grid, grid->active), level, 1024);

  createDualGridIndexStructures(*grid);
  logSummary(*grid, true);
  return grid;
}

Eigen::Vector3f DualGrid::computeFloatPosition(std::uint64_t key) const {
  const dualgrid_internal::Vector3i64 p = dualgrid_internal::halfCellPosition(key, offset);
  const float h = 0.5f * cell_size;
  return Eigen::Vector3f(float(p.x()) * h, float(p.y()) * h, float(p.z()) * h);
}

// Running sum over the words: with 3, 0 and 5 active nodes the entries are 0, 3, 3, 8. The extra
// last entry is the total. In that case the second active node of word 2 has vertex number 3 + 1 =
// 4.
void DualGrid::indexActiveNodes() {
  active_before.assign(active.size() + 1, 0);
  for (std::size_t w = 0; w < active.size(); ++w)
    active_before[w + 1] = active_before[w] + __builtin_popcount(active[w]);
}

}  // namespace vorlax
