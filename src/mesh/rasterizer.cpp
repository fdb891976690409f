/*
 * Turns a mesh into a shaded picture on the CPU. frameOf finds a centre and radius that stray
 * vertices cannot distort, fitProjection makes a rotation and scale from them for one view, and
 * renderView projects and shades every vertex once before it fills the triangles. The triangles of
 * one view share a depth buffer, so their order matters only where depths are equal. Faces lie end
 * to end in face_indices, so each walk over them carries a running offset that grows by the size
 * of the face.
 */
#include "mesh/rasterizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Geometry>

namespace vorlax {

RgbImage::RgbImage(int w, int h, std::array<std::uint8_t, 3> fill)
    : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 3) {
  for (std::size_t k = 0; k < pixels.size(); k += 3) std::copy(fill.begin(), fill.end(), pixels.begin() + k);
}

std::array<std::uint8_t, 3> RgbImage::at(int column, int row) const {
  // Row-major with three bytes per pixel and no bounds check: in a picture 10 wide, column 2 of
  // row 1 starts at byte (10 + 2) * 3 = 36.
  const std::size_t k = (static_cast<std::size_t>(row) * width + column) * 3;
  return {pixels[k], pixels[k + 1], pixels[k + 2]};
}

void RgbImage::set(int column, int row, std::array<std::uint8_t, 3> rgb) {
  const std::size_t k = (static_cast<std::size_t>(row) * width + column) * 3;
  std::copy(rgb.begin(), rgb.end(), pixels.begin() + k);
}

// Clips at the right and bottom edges only, so `column` and `row` must not be negative.
void RgbImage::paste(const RgbImage& tile, int column, int row) {
  for (int r = 0; r < tile.height && row + r < height; ++r)
    for (int c = 0; c < tile.width && column + c < width; ++c) set(column + c, row + r, tile.at(c, r));
}

const std::array<View, 4>& standardViews() {
  static const std::array<View, 4> views = {
      View{Eigen::Vector3f(0, -1, 0), Eigen::Vector3f(0, 0, 1)},
      View{Eigen::Vector3f(1, 0, 0), Eigen::Vector3f(0, 0, 1)},
      View{Eigen::Vector3f(0, 0, 1), Eigen::Vector3f(0, 1, 0)},
      View{Eigen::Vector3f(1, -1, 0.8f).normalized(), Eigen::Vector3f(0, 0, 1)},
  };
  return views;
}

Eigen::Vector3f Projection::toScreen(const Eigen::Vector3f& p) const {
  const Eigen::Vector3f q = rotation * (p - centre);
  // Screen rows grow downward, hence the minus on y. The depth stays in world units, since only
  // its order counts.
  return Eigen::Vector3f(0.5f * size + q.x() * pixels_per_unit, 0.5f * size - q.y() * pixels_per_unit, q.z());
}

MeshFrame frameOf(const SurfaceMesh& mesh) {
  // The box of the vertices but the few most extreme ones on each axis (one
  // in a thousand at each end), so that a stray vertex far away does not
  // shrink the mesh to a dot; distances in double, which far vertices
  // cannot overflow.
  const std::size_t n = mesh.positions.size(), skip = n / 1000;
  // A mesh without vertices keeps this zero box, and so gets centre 0 and radius 0.
  Eigen::Vector3d lo = Eigen::Vector3d::Zero(), hi = Eigen::Vector3d::Zero();
  std::vector<float> values(n);
  for (int axis = 0; axis < 3 && n > 0; ++axis) {
    for (std::size_t v = 0; v < n; ++v) values[v] = mesh.positions[v][axis];
    // nth_element puts the value of that rank in place without a full sort. With 5000 vertices
    // skip is 5, so lo is the 6th smallest and hi the 6th largest; below 1000 vertices they are
    // the plain minimum and maximum.
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(skip), values.end());
    lo[axis] = values[skip];
    std::nth_element(values.begin(), values.end() - 1 - std::ptrdiff_t(skip), values.end());
    hi[axis] = values[n - 1 - skip];
  }
  const Eigen::Vector3d centre = 0.5 * (lo + hi);
  MeshFrame frame;
  frame.centre = centre.cast<float>();
  for (const Eigen::Vector3f& p : mesh.positions) {
    const Eigen::Vector3d q = p.cast<double>();
    // A vertex counts only if it lies in the box on all three axes; one that is extreme on a
    // single axis would still stretch the radius.
    if ((q.array() >= lo.array()).all() && (q.array() <= hi.array()).all())
      frame.radius = std::max(frame.radius, (q - centre).norm());
  }
  return frame;
}

Projection fitProjection(const MeshFrame& frame, const View& view, int size, float fill) {
  Projection projection;
  const Eigen::Vector3f toward = view.from.normalized();
  // For the front view, up (0, 0, 1) cross toward (0, -1, 0) gives right (1, 0, 0). `up` must not
  // be parallel to `from`, or the product has no direction. The second cross product makes the
  // screen's up orthogonal to both.
  const Eigen::Vector3f right = view.up.cross(toward).normalized();
  const Eigen::Vector3f up = toward.cross(right);
  projection.rotation.row(0) = right;
  projection.rotation.row(1) = up;
  projection.rotation.row(2) = toward;
  projection.size = size;
  projection.centre = frame.centre;
  // With size 400, fill 0.9 and radius 2 this is 360 / 4 = 90 pixels per unit, so the sphere spans
  // pixels 20 to 380. A radius of 0 (a single point, say) takes scale 1 to avoid the division by
  // zero.
  projection.pixels_per_unit = frame.radius > 0 ? float(fill * size / (2 * frame.radius)) : 1.f;
  return projection;
}

Projection fitProjection(const SurfaceMesh& mesh, const View& view, int size, float fill) {
  return fitProjection(frameOf(mesh), view, size, fill);
}

namespace {

// The mesh's own normals where it has them, else area-weighted vertex
// normals; faces of more than three corners as fans.
std::vector<Eigen::Vector3f> vertexNormals(const SurfaceMesh& mesh) {
  std::vector<Eigen::Vector3f> normals(mesh.vertexCount(), Eigen::Vector3f::Zero());
  std::size_t first = 0;
  for (const std::uint8_t size : mesh.face_sizes) {
    const std::int32_t* corners = mesh.face_indices.data() + first;
    for (int k = 1; k + 1 < size; ++k) {
      const Eigen::Vector3f& a = mesh.positions[corners[0]];
      // The cross product is twice the triangle's area long, so summing it unnormalised gives the
      // area weighting.
      const Eigen::Vector3f n = (mesh.positions[corners[k]] - a).cross(mesh.positions[corners[k + 1]] - a);
      for (const int corner : {0, k, k + 1}) normals[corners[corner]] += n;
    }
    first += size;
  }
  for (std::size_t v = 0; v < normals.size(); ++v) {
    Eigen::Vector3f& n = normals[v];
    const float length = n.norm();
    // A vertex without faces, or with degenerate ones only, keeps a zero normal and gets just the
    // ambient light.
    if (length > 0) n /= length;
    // A zero normal in the mesh means it has none there, so the computed one stays.
    if (v < mesh.normals.size() && mesh.normals[v] != Eigen::Vector3f::Zero()) n = mesh.normals[v];
  }
  return normals;
}

struct ScreenVertex {
  Eigen::Vector3f position;  // screen x, y, depth
  Eigen::Vector3f colour;    // shaded, 0..255
};

// Twice the signed area of the triangle a, b, (x, y): zero on the line through a and b, with
// opposite signs on its two sides. For a = (0, 0), b = (4, 0) and the point (0, 3) it is 12.
float edgeFunction(const Eigen::Vector3f& a, const Eigen::Vector3f& b, float x, float y) {
  return (b.x() - a.x()) * (y - a.y()) - (b.y() - a.y()) * (x - a.x());
}

void drawTriangle(const ScreenVertex& a, const ScreenVertex& b, const ScreenVertex& c, RgbImage& image,
                  std::vector<float>& depth) {
  const float area = edgeFunction(a.position, b.position, c.position.x(), c.position.y());
  // Skips triangles seen edge-on, which would divide by zero below, and those whose coordinates
  // overflow or are NaN.
  if (area == 0 || !std::isfinite(area)) return;
  const float min_x = std::min({a.position.x(), b.position.x(), c.position.x()});
  const float max_x = std::max({a.position.x(), b.position.x(), c.position.x()});
  const float min_y = std::min({a.position.y(), b.position.y(), c.position.y()});
  const float max_y = std::max({a.position.y(), b.position.y(), c.position.y()});
  // Pixels whose centres (c + 0.5, r + 0.5) can lie in the bounding box,
  // clamped to the image before they become integers (a vertex far off
  // screen has a coordinate no int holds).
  const auto column = [&](float x) { return static_cast<int>(std::clamp(x, -1.f, float(image.width))); };
  const auto row = [&](float y) { return static_cast<int>(std::clamp(y, -1.f, float(image.height))); };
  // For min_x = 2.3 and max_x = 5.7 this gives columns 2 to 5, whose centres run from 2.5 to 5.5.
  // A box wholly off screen gives an empty range.
  const int c0 = std::max(0, column(std::ceil(min_x - 0.5f)));
  const int c1 = std::min(image.width - 1, column(std::floor(max_x - 0.5f)));
  const int r0 = std::max(0, row(std::ceil(min_y - 0.5f)));
  const int r1 = std::min(image.height - 1, row(std::floor(max_y - 0.5f)));
  for (int r = r0; r <= r1; ++r) {
    const float y = r + 0.5f;
    for (int col = c0; col <= c1; ++col) {
      const float x = col + 0.5f;
      // Barycentric weights; the sign of the area makes both windings work.
      // The small tolerance keeps pixels on an edge shared by two
      // triangles from falling through the rounding of both.
      const float wa = edgeFunction(b.position, c.position, x, y) / area;
      const float wb = edgeFunction(c.position, a.position, x, y) / area;
      // Taken as the remainder, so that the three weights add up to 1 and depth and colour are
      // true blends of the corners.
      const float wc = 1.f - wa - wb;
      constexpr float kOnEdge = -1e-6f;
      if (wa < kOnEdge || wb < kOnEdge || wc < kOnEdge) continue;
      const float z = wa * a.position.z() + wb * b.position.z() + wc * c.position.z();
      float& nearest = depth[static_cast<std::size_t>(r) * image.width + col];
      // Depth grows toward the camera, so the larger value wins; at equal depth the triangle drawn
      // first stays.
      if (z <= nearest) continue;
      nearest = z;
      const Eigen::Vector3f rgb = wa * a.colour + wb * b.colour + wc * c.colour;
      image.set(col, r,
                {static_cast<std::uint8_t>(std::clamp(rgb.x(), 0.f, 255.f)),
                 static_cast<std::uint8_t>(std::clamp(rgb.y(), 0.f, 255.f)),
                 static_cast<std::uint8_t>(std::clamp(rgb.z(), 0.f, 255.f))});
    }
  }
}

}  // namespace

RgbImage renderView(const SurfaceMesh& mesh, const Projection& projection,
                    std::array<std::uint8_t, 3> background) {
  RgbImage image(projection.size, projection.size, background);
  // Minus infinity lets the first triangle at a pixel win at any finite depth.
  std::vector<float> depth(static_cast<std::size_t>(projection.size) * projection.size,
                           -std::numeric_limits<float>::infinity());
  // The light comes from the viewer's upper left, in screen coordinates.
  const Eigen::Vector3f light = Eigen::Vector3f(-0.4f, 0.5f, 1.f).normalized();
  constexpr float kAmbient = 0.25f;
  const std::vector<Eigen::Vector3f> normals = vertexNormals(mesh);
  static constexpr std::array<std::uint8_t, 4> kUncoloured{255, 255, 255, 255};
  std::vector<ScreenVertex> screen(mesh.vertexCount());
  for (std::size_t v = 0; v < mesh.vertexCount(); ++v) {
    screen[v].position = projection.toScreen(mesh.positions[v]);
    // abs lights both sides of a surface alike. A lambert of 0.4 gives a shade of 0.25 + 0.75 *
    // 0.4 = 0.55, which turns a channel of 200 into 110.
    const float lambert = std::abs(light.dot(projection.rotation * normals[v]));
    const float shade = kAmbient + (1.f - kAmbient) * lambert;
    const auto& c = v < mesh.colors.size() ? mesh.colors[v] : kUncoloured;
    screen[v].colour = shade * Eigen::Vector3f(c[0], c[1], c[2]);
  }
  std::size_t first = 0;
  for (const std::uint8_t size : mesh.face_sizes) {
    const std::int32_t* corners = mesh.face_indices.data() + first;
    // Cuts the face into a fan around its first corner; a face of fewer than three corners draws
    // nothing.
    for (int k = 1; k + 1 < size; ++k)
      drawTriangle(screen[corners[0]], screen[corners[k]], screen[corners[k + 1]], image, depth);
    first += size;
  }
  return image;
}

}  // namespace vorlax
