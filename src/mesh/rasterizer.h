// A small z-buffer rasteriser for looking at meshes without a display.
//
// Orthographic views: a View names the direction the camera looks from and
// the screen's up direction; fitProjection centres the mesh's bounding box
// (without the most extreme thousandth of the vertices on each axis, so that
// a stray far vertex does not shrink the rest to a dot) in a square tile and
// scales the sphere around that centre that holds the vertices of that box
// to `fill` of the tile's width. Pixel (column c, row r) covers the square [c, c+1) x [r, r+1) of
// the screen, rows counted from the top; a triangle colours the pixels whose
// centres lie inside it or on its edges, the one nearest the camera wins.
// Shading is Lambert with a fixed light over the viewer's left shoulder,
// from smooth vertex normals (the mesh's own where it has them), seen from
// both sides (an inside shows too), times the vertex colour (white for a mesh
// without colours). Deterministic: no threads.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "mesh/surface_mesh.h"

namespace vorlax {

// An RGB picture, 8 bits per channel, rows from the top.
struct RgbImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3

  RgbImage() = default;
  RgbImage(int w, int h, std::array<std::uint8_t, 3> fill);
  std::array<std::uint8_t, 3> at(int column, int row) const;
  void set(int column, int row, std::array<std::uint8_t, 3> rgb);
  // Copies `tile` with its top-left corner at (column, row).
  void paste(const RgbImage& tile, int column, int row);
};

struct View {
  Eigen::Vector3f from;  // direction from the object to the camera
  Eigen::Vector3f up;    // screen up (need not be orthogonal to `from`)
};

// Front (from -y), side (from +x), top (from +z) and an oblique view, all
// with +z up except the top view (+y up).
const std::array<View, 4>& standardViews();

// World -> screen for one view: screen x to the right, y down, depth
// growing toward the camera.
struct Projection {
  Eigen::Matrix3f rotation;  // rows: screen right, screen up, toward the camera
  Eigen::Vector3f centre;    // world point at the tile's centre
  float pixels_per_unit = 1.f;
  int size = 0;              // tile width and height in pixels

  Eigen::Vector3f toScreen(const Eigen::Vector3f& p) const;
};

// The centre and radius fitProjection frames (the same for every view).
struct MeshFrame {
  Eigen::Vector3f centre = Eigen::Vector3f::Zero();
  double radius = 0;
};
MeshFrame frameOf(const SurfaceMesh& mesh);

Projection fitProjection(const MeshFrame& frame, const View& view, int size, float fill = 0.9f);
Projection fitProjection(const SurfaceMesh& mesh, const View& view, int size, float fill = 0.9f);

// Draws the mesh (faces of any size, as fans) into a square tile of
// `projection.size` pixels on `background`.
RgbImage renderView(const SurfaceMesh& mesh, const Projection& projection, std::array<std::uint8_t, 3> background);

}  // namespace vorlax
