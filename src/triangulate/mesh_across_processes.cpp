#include "triangulate/mesh_across_processes.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "util/errors.h"
#include "util/logging.h"
#include "octree/octree_base.h"
#include "distributed/owner_exchange.h"
#include "util/logging.h"
#include "octree/octree_base.h"
#include "triangulate/chord_offset.h"
#include "triangulate/polygons.h"

namespace vorlax {

namespace triangulate_internal {

namespace mesh_split_internal {

void processesNear(const std::uint64_t (&keys)[8], const std::vector<MortonInterval>& intervals, int self,
                   std::vector<int>& out) {
  out.clear();
  // The corners' cells in units of the finest level, grown by one unit so
  // that cells which only touch them overlap the box.
  constexpr std::int64_t kSide = std::int64_t(1) << kMaxLevel;
  std::int64_t lo[3] = {kSide, kSide, kSide}, hi[3] = {0, 0, 0};
  std::int64_t largest = 1;
  for (std::uint64_t key : keys) {
    const Octree::Coord c = Octree::computeCoord(key);
    const std::int64_t size = std::int64_t(1) << (kMaxLevel - c.level);
    largest = std::max(largest, size);
    const std::int64_t at[3] = {c.x * size, c.y * size, c.z * size};
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], at[a]);
      hi[a] = std::max(hi[a], at[a] + size);
    }
  }
  std::int64_t width = 0;
  for (int a = 0; a < 3; ++a) {
    lo[a] = std::max<std::int64_t>(lo[a] - 1, 0);
    hi[a] = std::min(hi[a] + 1, kSide);
    width = std::max(width, hi[a] - lo[a]);
  }
  // Coarse cells at least as wide as the box and eight times the largest
  // corner: a cell that touches a corner (at most twice its size in a
  // balanced tree) lies inside one of them, and the box overlaps at most two
  // per axis.
  int level = kMaxLevel;
  while (level > 0 &&
         ((std::int64_t(1) << (kMaxLevel - level)) < width || (std::int64_t(1) << (kMaxLevel - level)) < 8 * largest))
    --level;
  const std::int64_t coarse = std::int64_t(1) << (kMaxLevel - level);
  const std::uint64_t span = std::uint64_t(coarse) * std::uint64_t(coarse) * std::uint64_t(coarse);
  for (std::int64_t x = lo[0] / coarse; x <= (hi[0] - 1) / coarse; ++x)
    for (std::int64_t y = lo[1] / coarse; y <= (hi[1] - 1) / coarse; ++y)
      for (std::int64_t z = lo[2] / coarse; z <= (hi[2] - 1) / coarse; ++z) {
        Octree::Coord c;
        c.x = std::int32_t(x);
        c.y = std::int32_t(y);
        c.z = std::int32_t(z);
        c.level = level;
        const std::uint64_t begin = mortonStart(Octree::computeKey(c)), end = begin + span;
        // Intervals are contiguous, in rank order.
        auto it = std::upper_bound(intervals.begin(), intervals.end(), begin,
                                   [](std::uint64_t s, const MortonInterval& i) { return s < i.begin; });
        std::size_t p = it == intervals.begin() ? 0 : std::size_t(it - intervals.begin()) - 1;
        for (; p < intervals.size() && intervals[p].begin < end; ++p)
          if (intervals[p].end > begin && intervals[p].begin < intervals[p].end && int(p) != self)
            out.push_back(int(p));
      }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace mesh_split_internal

namespace {

using distributed::RecordLists;

// One corner of a complex handed to another process.
struct CornerRecord {
  std::uint64_t key;
  float values[4];
  float scale, manhattan_distance, density;
  std::uint8_t colour[3];
  std::uint8_t flags;  // bit 0: has data, bit 1: inherited colour
};
static_assert(sizeof(CornerRecord) == 40, "corner records travel as they are");

// A complex handed to another process: its number among the sender's
// complexes and its corners.
struct ComplexRecord {
  std::uint32_t index;
  std::uint32_t unused;
  CornerRecord corners[8];
};

CornerRecord cornerRecord(const DualGrid& grid, const std::vector<NodeLook>& looks, std::int32_t node) {
  const Octree& octree = *grid.octree;
  CornerRecord r;
  r.key = octree.node_data.keys[std::size_t(node)];
  for (int i = 0; i < 4; ++i) r.values[i] = grid.values[std::size_t(node)][i];
  r.scale = octree.node_data.scale[std::size_t(node)];
  r.manhattan_distance = octree.node_data.manhattan_distance[std::size_t(node)];
  const NodeLook look = standAloneLook(octree, looks, node);
  r.density = look.density;
  std::copy(look.colour, look.colour + 3, r.colour);
  r.flags = std::uint8_t((look.has_data ? 1 : 0) | (look.inherited ? 2 : 0));
  return r;
}

// What made a vertex of the whole mesh, in numbers every process shares
// (global vertex numbers are rank << 40 | number in the rank's block).
struct VertexName {
  std::uint64_t a, b, kind_k;
  bool operator==(const VertexName& o) const { return a == o.a && b == o.b && kind_k == o.kind_k; }
};
struct VertexNameHash {
  std::size_t operator()(const VertexName& n) const {
    std::uint64_t h = n.a * 0x9E3779B97F4A7C15ull;
    h ^= (n.b + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    h ^= (n.kind_k + 0x165667B19E3779F9ull) * 0x27D4EB2F165667C5ull;
    return std::size_t(h ^ (h >> 29));
  }
};

constexpr int kRankShift = 40;
inline int rankOf(std::uint64_t global) { return int(global >> kRankShift); }
inline std::uint64_t numberOf(std::uint64_t global) { return global & ((std::uint64_t(1) << kRankShift) - 1); }

// The grid the mesh is built on: this process's complexes, then the
// received ones, over the nodes of their corners.
struct MeshGrid {
  std::unique_ptr<DualGrid> grid;
  std::vector<NodeLook> looks;
  std::vector<int> owner;                  // per complex: rank of the process that owns it
  std::vector<std::uint32_t> owner_index;  // per complex: its number among its owner's complexes
};

// The grid's own complexes and the received ones over one table of their
// corner nodes (keys descending, as in every octree). Where a node is both
// this process's and received, this process's record is kept.
MeshGrid meshGrid(const DualGrid& grid, const std::vector<NodeLook>& looks, int self,
                  const RecordLists<ComplexRecord>& received) {
  const Octree& octree = *grid.octree;
  const auto& share_keys = octree.node_data.keys;
  const std::size_t own = grid.complexes.size();
  // Nodes by key with where their record is: a node of this process's tree
  // or a record in the received lists.
  struct Source {
    std::uint64_t key;
    const CornerRecord* record;  // null: node `node` of this process's tree
    std::int32_t node;
  };
  std::vector<Source> sources;
  {
    std::vector<std::uint32_t> corner(share_keys.size() / 32 + 1, 0);
    auto mark = [&](std::int32_t node) { corner[std::size_t(node) >> 5] |= 1u << (node & 31); };
    for (const Complex& c : grid.complexes)
      for (int s = 0; s < 8; ++s) mark(c.vertex[s]);
    // The coarsest node sets the box the mesh is clipped to.
    mark(std::int32_t(share_keys.size() - 1));
    for (std::size_t i = 0; i < share_keys.size(); ++i)
      if (corner[i >> 5] >> (i & 31) & 1u) sources.push_back({share_keys[i], nullptr, std::int32_t(i)});
  }
  for (const auto& list : received)
    for (const ComplexRecord& r : list)
      for (const CornerRecord& corner : r.corners) sources.push_back({corner.key, &corner, -1});
  std::stable_sort(sources.begin(), sources.end(), [](const Source& x, const Source& y) { return x.key > y.key; });
  sources.erase(std::unique(sources.begin(), sources.end(),
                            [](const Source& x, const Source& y) { return x.key == y.key; }),
                sources.end());

  MeshGrid out;
  auto tree = std::make_shared<Octree>();
  tree->bbox_min = octree.bbox_min;
  tree->bbox_max = octree.bbox_max;
  std::copy(octree.coord_offset, octree.coord_offset + 3, tree->coord_offset);
  auto& nd = tree->node_data;
  out.grid = std::make_unique<DualGrid>();
  DualGrid& mesh_grid = *out.grid;
  const std::size_t n = sources.size();
  nd.keys.resize(n);
  nd.scale.resize(n);
  nd.manhattan_distance.resize(n);
  mesh_grid.values.resize(n);
  out.looks.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Source& source = sources[i];
    const CornerRecord r = source.record ? *source.record : cornerRecord(grid, looks, source.node);
    nd.keys[i] = r.key;
    nd.scale[i] = r.scale;
    nd.manhattan_distance[i] = r.manhattan_distance;
    mesh_grid.values[i] = Eigen::Vector4f(r.values[0], r.values[1], r.values[2], r.values[3]);
    NodeLook& look = out.looks[i];
    look.density = r.density;
    std::copy(r.colour, r.colour + 3, look.colour);
    look.has_data = r.flags & 1;
    look.inherited = r.flags & 2;
  }
  std::vector<Source>().swap(sources);
  mesh_grid.cell_size = grid.cell_size;
  mesh_grid.u_fitted = grid.u_fitted;
  std::copy(grid.offset, grid.offset + 3, mesh_grid.offset);

  auto index = [&](std::uint64_t key) { return std::int32_t(tree->findNodeIndex(key)); };
  std::size_t total = own;
  for (const auto& list : received) total += list.size();
  mesh_grid.complexes.resize(total);
  out.owner.resize(total);
  out.owner_index.resize(total);
  for (std::size_t c = 0; c < own; ++c) {
    for (int s = 0; s < 8; ++s)
      mesh_grid.complexes[c].vertex[s] = index(share_keys[std::size_t(grid.complexes[c].vertex[s])]);
    out.owner[c] = self;
    out.owner_index[c] = std::uint32_t(c);
  }
  std::size_t c = own;
  for (int q = 0; q < int(received.size()); ++q)
    for (const ComplexRecord& r : received[std::size_t(q)]) {
      for (int s = 0; s < 8; ++s) mesh_grid.complexes[c].vertex[s] = index(r.corners[s].key);
      out.owner[c] = q;
      out.owner_index[c] = r.index;
      ++c;
    }
  mesh_grid.octree = std::move(tree);
  return out;
}

// The global numbers of the mesh's sheet vertices: the owners' numbers of
// the first vertex of each complex (sent back by the owners for the
// received complexes), checked against the local count.
std::vector<std::uint64_t> sheetVertexNames(const MeshGrid& mg, const MeshSplit& split,
                                            const std::vector<std::vector<std::uint32_t>>& sent, std::size_t own,
                                            distributed::Communicator& processes, std::uint64_t& bytes_sent) {
  const auto& first = split.complex_first_vertex;
  const int size = processes.size(), self = processes.rank();
  // The numbers of the first sheet vertex of each complex sent, and how many
  // sheet vertices it has.
  struct Sheets {
    std::uint32_t first, count;
  };
  RecordLists<Sheets> numbered(static_cast<std::size_t>(size));
  for (int q = 0; q < size; ++q)
    for (std::uint32_t c : sent[std::size_t(q)])
      numbered[std::size_t(q)].push_back({std::uint32_t(first[c]), std::uint32_t(first[c + 1] - first[c])});
  const RecordLists<Sheets> back = distributed::exchangeRecords(processes, numbered, "mesh across processes", &bytes_sent);
  std::vector<std::uint64_t> names(std::size_t(first.back()));
  std::vector<std::size_t> at(static_cast<std::size_t>(size), 0);
  for (std::size_t c = 0; c < mg.owner.size(); ++c) {
    const int q = mg.owner[c];
    std::uint64_t owner_first = std::uint64_t(first[c]);
    if (c >= own) {
      std::size_t& k = at[std::size_t(q)];
      if (k >= back[std::size_t(q)].size())
        throw FatalError("mesh across processes: process " + std::to_string(q) +
                         " numbered fewer complexes than it sent");
      const Sheets sheets = back[std::size_t(q)][k++];
      owner_first = sheets.first;
      if (sheets.count != std::uint32_t(first[c + 1] - first[c]))
        throw FatalError("mesh across processes: process " + std::to_string(q) + " and process " +
                         std::to_string(self) + " find different surface sheets in a complex");
    }
    for (std::int32_t v = first[c]; v < first[c + 1]; ++v)
      names[std::size_t(v)] = (std::uint64_t(q) << kRankShift) | (owner_first + std::uint64_t(v - first[c]));
  }
  return names;
}

// The numbers of a process's local mesh in the whole mesh.
struct NumberedMesh {
  std::uint64_t total = 0;          // vertices of the whole mesh
  std::vector<std::uint64_t> bases;  // per rank: the number of its block's first vertex
  std::vector<std::int64_t> block;  // per local vertex: its place in this process's block, -1: another's
  // Per local vertex: its number in the whole mesh (~0 for another
  // process's repaired vertex that no face here uses).
  std::vector<std::uint64_t> global;
};

// Numbers the vertices of the local mesh: this process's block (its own
// complexes' sheet vertices, the repaired vertices it owns, the centres of
// its polygons), and asks the owners for the numbers of the others'
// repaired vertices that its faces use. Collective.
NumberedMesh numberVertices(const Mesh& mesh, const std::vector<std::uint64_t>& sheet_names, std::size_t own_sheet,
                            const std::vector<VertexOrigin>& origins, distributed::Communicator& processes,
                            std::uint64_t& bytes_sent) {
  const int size = processes.size(), self = processes.rank();
  const std::size_t n_sheet = sheet_names.size();
  if (n_sheet + origins.size() != mesh.vertexCount())
    throw std::logic_error("mesh across processes: vertices without an origin");
  // What made each repaired vertex, and its owner.
  auto sheetName = [&](std::int32_t v) {
    if (v < 0 || std::size_t(v) >= n_sheet)
      throw std::logic_error("mesh across processes: a repaired vertex made from another repaired vertex");
    return sheet_names[std::size_t(v)];
  };
  std::vector<VertexName> names(origins.size());
  std::vector<int> owners(origins.size(), self);
  for (std::size_t i = 0; i < origins.size(); ++i) {
    const VertexOrigin& o = origins[i];
    if (o.kind == VertexOrigin::kArc) {
      const std::uint64_t x = sheetName(o.a), y = sheetName(o.b);
      names[i] = {std::min(x, y), std::max(x, y), std::uint64_t(o.k)};
      owners[i] = rankOf(std::min(x, y));
    } else if (o.kind == VertexOrigin::kFanCopy) {
      names[i] = {sheetName(o.a), ~std::uint64_t(0), (std::uint64_t(1) << 32) | std::uint64_t(o.k)};
      owners[i] = rankOf(names[i].a);
    }
  }

  // This process's block: origins list the repaired vertices before the
  // centres, so local order is block order.
  NumberedMesh out;
  out.block.assign(mesh.vertexCount(), -1);
  std::int64_t next = 0;
  for (std::size_t v = 0; v < own_sheet; ++v) out.block[v] = next++;
  std::unordered_map<VertexName, std::uint64_t, VertexNameHash> named;
  for (std::size_t i = 0; i < origins.size(); ++i) {
    if (owners[i] != self) continue;
    out.block[n_sheet + i] = next;
    if (origins[i].kind != VertexOrigin::kCentre) named.emplace(names[i], std::uint64_t(next));
    ++next;
  }
  std::vector<std::uint64_t> bases(static_cast<std::size_t>(size), 0);
  bases[std::size_t(self)] = std::uint64_t(next);
  processes.sumInPlace(bases.data(), bases.size());
  for (std::uint64_t& b : bases) {
    const std::uint64_t count = b;
    b = out.total;
    out.total += count;
  }
  out.bases = bases;

  out.global.assign(mesh.vertexCount(), ~std::uint64_t(0));
  for (std::size_t v = 0; v < n_sheet; ++v)
    out.global[v] = bases[std::size_t(rankOf(sheet_names[v]))] + numberOf(sheet_names[v]);
  for (std::size_t v = 0; v < mesh.vertexCount(); ++v)
    if (out.block[v] >= 0) out.global[v] = bases[std::size_t(self)] + std::uint64_t(out.block[v]);

  // The others' repaired vertices that faces here use, asked by name.
  std::vector<std::vector<std::size_t>> questions(static_cast<std::size_t>(size));
  std::vector<std::uint8_t> asked(origins.size(), 0);
  for (std::int32_t v : mesh.face_indices) {
    const std::size_t i = std::size_t(v) - n_sheet;
    if (std::size_t(v) < n_sheet || owners[i] == self || asked[i]) continue;
    asked[i] = 1;
    questions[std::size_t(owners[i])].push_back(i);
  }
  RecordLists<VertexName> asked_names(static_cast<std::size_t>(size));
  for (int q = 0; q < size; ++q)
    for (std::size_t i : questions[std::size_t(q)]) asked_names[std::size_t(q)].push_back(names[i]);
  const RecordLists<std::uint64_t> answers = distributed::askOwners<std::uint64_t>(
      processes, asked_names,
      [&](int q, const VertexName& name) {
        const auto it = named.find(name);
        if (it == named.end())
          throw FatalError("mesh across processes: process " + std::to_string(q) +
                           " uses a repaired vertex that process " + std::to_string(self) + " did not make");
        return it->second;
      },
      "mesh across processes", &bytes_sent);
  for (int q = 0; q < size; ++q) {
    const auto& list = questions[std::size_t(q)];
    for (std::size_t k = 0; k < list.size(); ++k)
      out.global[n_sheet + list[k]] = bases[std::size_t(q)] + answers[std::size_t(q)][k];
  }
  return out;
}

// The rank whose block holds the vertex `global` of the whole mesh.
int ownerOfVertex(const NumberedMesh& numbered, std::uint64_t global) {
  // The last block that starts at or before it (empty blocks before it
  // start there too).
  return int(std::upper_bound(numbered.bases.begin(), numbered.bases.end(), global) - numbered.bases.begin()) - 1;
}

// offsetForChords (chord_offset.h) over the whole mesh: every process sums
// the terms of its faces for each of their corners, the sums of corners in
// other blocks go to their owners, and each process moves the vertices of
// its block. A vertex's own process adds its faces' terms first, then those
// of the others in rank order; on one process this is offsetForChords.
// Collective.
void offsetForChordsAcross(Mesh& mesh, const NumberedMesh& numbered, distributed::Communicator& processes,
                           std::uint64_t& bytes_sent) {
  const std::size_t n = mesh.positions.size();
  const std::vector<std::int32_t>& f = mesh.face_indices;
  std::vector<ChordTerms> terms(n);
  for (std::size_t t = 0; t + 2 < f.size(); t += 3)
    addChordTerms(mesh, f[t], f[t + 1], f[t + 2], terms);
  const int size = processes.size(), self = processes.rank();
  struct Record {
    std::uint64_t global;
    double neighbours[3], normal[3];
    std::uint64_t count;
  };
  std::vector<Record> records;
  for (std::size_t v = 0; v < n; ++v) {
    if (numbered.block[v] >= 0 || terms[v].count == 0) continue;
    const ChordTerms& t = terms[v];
    records.push_back(Record{numbered.global[v],
                             {t.neighbours.x(), t.neighbours.y(), t.neighbours.z()},
                             {t.normal.x(), t.normal.y(), t.normal.z()},
                             t.count});
  }
  const RecordLists<Record> received = distributed::sendToOwners(
      processes, records, [&](const Record& r) { return ownerOfVertex(numbered, r.global); }, "mesh across processes",
      &bytes_sent);
  std::vector<Record>().swap(records);
  // Local vertex of each place in this process's block.
  std::vector<std::size_t> local(n);
  std::size_t in_block = 0;
  for (std::size_t v = 0; v < n; ++v)
    if (numbered.block[v] >= 0) local[std::size_t(numbered.block[v])] = v, ++in_block;
  const std::uint64_t base = numbered.bases[std::size_t(self)];
  for (int q = 0; q < size; ++q) {
    for (const Record& r : received[std::size_t(q)]) {
      if (r.global < base || r.global - base >= in_block)
        throw FatalError("mesh across processes: process " + std::to_string(q) +
                         " sends the faces of a vertex that process " + std::to_string(self) +
                         " does not have");
      ChordTerms& t = terms[local[std::size_t(r.global - base)]];
      t.neighbours += Eigen::Vector3d(r.neighbours[0], r.neighbours[1], r.neighbours[2]);
      t.normal += Eigen::Vector3d(r.normal[0], r.normal[1], r.normal[2]);
      t.count += std::uint32_t(r.count);
    }
  }
  moveForChords(mesh, terms);
}

}  // namespace

Mesh buildMeshAcrossProcesses(std::unique_ptr<DualGrid> grid, std::vector<NodeLook> looks,
                              const fem::ProcessShare& share, SplitMeshCounts* counts) {
  distributed::Communicator& processes = *share.processes;
  const int size = processes.size(), self = processes.rank();
  SplitMeshCounts local_counts;
  SplitMeshCounts& n = counts ? *counts : local_counts;
  if (size == 1) {
    // The whole mesh is this process's: nothing to exchange, and no copy of
    // the corners' nodes for the complexes of others.
    Mesh mesh = buildMesh(*grid, looks, false, true);
    n.faces = mesh.faceCount();
    n.vertices = mesh.vertexCount();
    return mesh;
  }
  const auto& keys = grid->octree->node_data.keys;
  const std::size_t own = grid->complexes.size();

  // ---- Complexes near the surface to the processes whose cells they touch.
  std::vector<std::vector<std::uint32_t>> sent(static_cast<std::size_t>(size));
  MeshGrid mg;
  {
    RecordLists<ComplexRecord> near_lists(static_cast<std::size_t>(size));
    std::vector<int> near;
    for (std::size_t c = 0; c < own; ++c) {
      const Complex& cx = grid->complexes[c];
      std::uint64_t corner_keys[8];
      for (int s = 0; s < 8; ++s) corner_keys[s] = keys[std::size_t(cx.vertex[s])];
      mesh_split_internal::processesNear(corner_keys, share.intervals, self, near);
      if (near.empty()) continue;
      ComplexRecord r;
      r.index = std::uint32_t(c);
      r.unused = 0;
      for (int s = 0; s < 8; ++s) r.corners[s] = cornerRecord(*grid, looks, cx.vertex[s]);
      for (int q : near) {
        near_lists[std::size_t(q)].push_back(r);
        sent[std::size_t(q)].push_back(std::uint32_t(c));
      }
    }
    const RecordLists<ComplexRecord> received =
        distributed::exchangeRecords(processes, near_lists, "mesh across processes", &n.bytes_sent);
    RecordLists<ComplexRecord>().swap(near_lists);
    for (const auto& list : received) n.complexes_received += list.size();
    mg = meshGrid(*grid, looks, self, received);
  }
  // The mesh needs nothing of the share any more.
  grid.reset();
  std::vector<NodeLook>().swap(looks);

  // ---- The local mesh: triangles of this process's polygons only.
  const auto& mesh_keys = mg.grid->octree->node_data.keys;
  PolygonSplit polygon_split;
  polygon_split.emits = [&](std::uint64_t edge_key) {
    // The end with the smaller node index has the larger key.
    return share.ownerOf(mesh_keys[std::size_t(edge_key >> 32)]) == self;
  };
  MeshSplit split{polygon_split, {}};
  Mesh mesh = buildMesh(*mg.grid, mg.looks, false, true, &split);
  const std::vector<std::uint64_t> sheet_names = sheetVertexNames(mg, split, sent, own, processes, n.bytes_sent);
  const std::size_t own_sheet = std::size_t(split.complex_first_vertex[own]);
  const NumberedMesh numbered = numberVertices(mesh, sheet_names, own_sheet, polygon_split.origins, processes,
                                               n.bytes_sent);
  n.vertices = numbered.total;
  // Once the vertices sit on the samples' surface, the triangles are moved
  // to straddle it (as on one process: buildMesh).
  if (mg.grid->u_fitted) offsetForChordsAcross(mesh, numbered, processes, n.bytes_sent);

  // ---- This process's part: its block and its triangles.
  Mesh part;
  for (std::size_t v = 0; v < mesh.vertexCount(); ++v)
    if (numbered.block[v] >= 0)
      part.appendVertex(mesh.positions[v], mesh.colors[v], mesh.manhattan_distance[v], mesh.density[v], mesh.level[v],
                        mesh.scale[v]);
  part.face_indices.resize(mesh.face_indices.size());
  for (std::size_t k = 0; k < mesh.face_indices.size(); ++k) {
    const std::uint64_t g = numbered.global[std::size_t(mesh.face_indices[k])];
    if (g >= numbered.total) throw std::logic_error("mesh across processes: a face's vertex has no number");
    if (g > std::uint64_t(INT32_MAX))
      throw InputError("mesh across processes: the mesh has too many vertices for its file");
    part.face_indices[k] = std::int32_t(g);
  }
  n.faces = processes.sum(std::uint64_t(part.faceCount()));
  n.caps_not_written = processes.sum(std::uint64_t(polygon_split.caps_not_written));
  return part;
}

}  // namespace triangulate_internal

}  // namespace vorlax
