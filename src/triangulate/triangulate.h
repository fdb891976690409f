// Dual contouring of the zero level set of u on a dual grid.
//
// Every sheet of the surface inside a complex (sheets.h) gets one mesh
// vertex, placed by a small least-squares fit of the planes through the
// crossing points of the sheet's edges (normals from v). Every grid edge along
// which u changes sign gets the polygon of the sheet vertices around it,
// split into triangles (polygons.h); the result is a closed, consistently
// oriented 2-manifold wherever the surface stays inside the grid. Vertices
// carry a colour and the octree's Manhattan distance, density, level and
// scale.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "dualgrid/dualgrid.h"

namespace vorlax {

// Extracts the mesh of the grid's current solution and writes it to
// `file_name` as a binary little-endian PLY file. An empty file name asks for
// nothing to be written, so no mesh is built then. Throws IoError when the
// file cannot be written.
void triangulate(DualGrid& grid, const std::string& file_name, bool mass_point_only, bool search_ancestors);

namespace triangulate_internal {

using Vector4uc = Eigen::Matrix<unsigned char, 4, 1>;

// One face of a complex around a crossed grid edge, shared by at most two
// complexes. Every face of an edge holds the edge's two nodes, so the face
// is named by its other nodes: `other` holds them ascending, -1 where the
// face has only three distinct nodes. Both complexes that see the face
// produce the same two numbers.
struct Face {
  std::int32_t other[2] = {-1, -1};
  std::int32_t first = -1;   // complex that recorded the face first
  std::int32_t second = -1;  // the other complex, -1 while unknown
  // The sheet of the edge's crossing in each complex: the vertex of that
  // complex which the edge's polygon takes.
  std::int8_t first_sheet = 0, second_sheet = 0;
  // 2 * cube edge + side under which the first complex saw the face.
  std::int8_t first_slot = 0;
  // Cube edge of the first complex whose crossing the surface joins to this
  // edge's crossing across the face, -1 if none.
  std::int8_t partner = -1;

  bool sameFace(const Face& o) const { return other[0] == o.other[0] && other[1] == o.other[1]; }
};

// A grid edge with a sign change of u, a < b, and the complex faces that
// contain it. Almost every edge has four faces, which are kept in place;
// edges at refinement seams keep the rest in `more`.
struct Edge {
  static constexpr int kInline = 4;
  std::int32_t a = 0, b = 0;
  std::int32_t count = 0;
  Face inline_faces[kInline];
  std::unique_ptr<std::vector<Face>> more;

  Face& face(int i) { return i < kInline ? inline_faces[i] : (*more)[i - kInline]; }
  const Face& face(int i) const { return i < kInline ? inline_faces[i] : (*more)[i - kInline]; }
  // Index of the face that is the same face as `f`, or -1.
  int find(const Face& f) const {
    for (int i = 0; i < count; ++i)
      if (face(i).sameFace(f)) return i;
    return -1;
  }
  void add(const Face& f) {
    if (count < kInline) {
      inline_faces[count] = f;
    } else {
      if (!more) more = std::make_unique<std::vector<Face>>();
      more->push_back(f);
    }
    ++count;
  }
};

// What a mesh vertex takes from one node: its density and colour (from its
// voxel record; only meaningful when the node has data).
struct NodeLook {
  float density = 0.f;
  std::uint8_t colour[3] = {0, 0, 0};
  bool has_data = false;
  // Without data: `colour` is that of the nearest ancestor with data, so
  // the node's look needs no ancestor (a node handed to another process).
  bool inherited = false;
};

// The look of a node with the colour it shows filled in (inherited) from
// its ancestors in `octree`, where it has no data of its own.
NodeLook standAloneLook(const Octree& octree, const std::vector<NodeLook>& looks, std::int32_t node);

// The looks of all nodes of the octree, from its voxel records (one per
// node). The mesh needs nothing else of the records, so a caller may free
// them once this table is built.
std::vector<NodeLook> nodeLooks(const Octree& octree);

// The extracted mesh. All faces are triangles: face f is
// face_indices[3f .. 3f+2].
struct Mesh {
  std::vector<Eigen::Vector3f> positions;
  std::vector<Vector4uc> colors;
  std::vector<float> manhattan_distance;
  std::vector<float> density;
  std::vector<float> level;
  std::vector<float> scale;
  std::vector<std::int32_t> face_indices;

  std::size_t vertexCount() const { return positions.size(); }
  std::size_t faceCount() const { return face_indices.size() / 3; }
  void appendVertex(const Eigen::Vector3f& p, const Vector4uc& c, float md, float d, float l, float s);
  void append(Mesh&& other);
};

// Rounds half away from zero and clamps to a colour byte.
inline unsigned char toByte(double value) {
  const double r = std::round(value);
  if (!(r > 0.0)) return 0;  // NaN as well
  if (r > 255.0) return 255;
  return static_cast<unsigned char>(r);
}

// Slot tables of a complex (slot s = 4*sx + 2*sy + sz).
extern const int kCubeEdges[12][2];
extern const int kCubeFaces[6][4];
extern const int kEdgeFaces[12][2];

// Node list of a face from its four slot nodes: the distinct nodes
// ascending, the remaining entries holding the largest one; returns the
// number of distinct nodes. Depends only on the set of nodes.
int faceNodes(const std::int32_t (&slot_nodes)[4], std::int32_t (&nodes)[4]);

// Removes the complexes none of whose cube edges changes the sign of u: they
// add nothing to the mesh, and near nine in ten complexes lie away from the
// surface. The complexes left keep their order, so the mesh is the same; the
// grid is then fit for triangulation only. Returns how many were removed.
std::size_t dropComplexesAwayFromSurface(DualGrid& grid);

struct PolygonSplit;

// One process's part of a mesh split over the processes of a run
// (mesh_across_processes.h).
struct MeshSplit {
  // In: split.polygons.emits. Out: the polygons' edge keys and the repair's
  // vertex origins (PolygonSplit).
  PolygonSplit& polygons;
  // Out: complex c's sheet vertices are [complex_first_vertex[c],
  // complex_first_vertex[c + 1]); the repair's vertices follow them.
  std::vector<std::int32_t> complex_first_vertex;
};

// Runs the three stages and returns the mesh. The first form reads the
// octree's voxel records; the second takes their looks instead, so that the
// records need not be held. With `split`, only the triangles of the
// polygons split->polygons.emits are made; the vertices are those of all
// complexes of the grid, and the chord offset (chord_offset.h) is left to
// the caller, which sums each vertex's faces over the processes.
Mesh buildMesh(const DualGrid& grid, bool mass_point_only, bool search_ancestors);
Mesh buildMesh(const DualGrid& grid, const std::vector<NodeLook>& looks, bool mass_point_only,
               bool search_ancestors, MeshSplit* split = nullptr);

// Writes the mesh as binary little-endian PLY, whole or not at all; throws
// std::runtime_error when the file cannot be created or written, or when a
// face names a vertex the mesh does not have.
void writeMesh(const Mesh& mesh, const std::string& file_name);

// The vertex of one sheet of a complex: like computePoint, over the cube
// edges whose bits are set in `edge_mask` (bit e for cube edge e), with the
// nodes' looks from `looks`.
void computeSheetPoint(Eigen::Vector3f& position, Vector4uc& colour, float& manhattan_distance, float& density,
                       float& level, float& scale, const Complex& complex, const DualGrid& grid,
                       const std::vector<NodeLook>& looks, bool mass_point_only, bool search_ancestors,
                       unsigned edge_mask);

// The vertex of one complex with its colour and attributes. With
// `search_ancestors` a node without data takes its colour from the nearest
// ancestor with data, otherwise only from its parent. The last flag is not
// used. Builds the looks of all nodes, so it is meant for single vertices.
void computePoint(Eigen::Vector3f& position, Vector4uc& colour, float& manhattan_distance, float& density,
                  float& level, float& scale, const Complex& complex, const DualGrid& grid, bool mass_point_only,
                  bool search_ancestors, bool unused_flag);

// Orders the two complexes of `pair` (which share `face` around `edge`) so
// that the polygon of the edge turns consistently: swaps them when needed.
void fixOrientation(Eigen::Vector2i& pair, const Face& face, const Edge& edge, const DualGrid& grid);

}  // namespace triangulate_internal

}  // namespace vorlax
