/*
 * Draws a mesh from each standard view into one row of tiles and writes the row as a PNG. The mesh
 * is framed once, so all tiles share one centre and scale and can be compared. writePreview checks
 * the mesh before drawing and the picture after it, so a mesh that would show nothing ends in an
 * error instead of an empty file.
 */
#include "mesh/preview.h"

#include <algorithm>
#include <sstream>
#include <string>

#include "util/errors.h"
#include "mesh/png_file.h"

namespace vorlax {

namespace {

// True for an empty list too, where all_of never reaches front().
bool singleColour(const SurfaceMesh& mesh) {
  return std::all_of(mesh.colors.begin(), mesh.colors.end(),
                     [&](const std::array<std::uint8_t, 4>& c) { return c == mesh.colors.front(); });
}

std::string positionText(const Eigen::Vector3f& p) {
  std::ostringstream text;
  text << p.x() << " " << p.y() << " " << p.z();
  return text.str();
}

bool isBlank(const RgbImage& picture, std::array<std::uint8_t, 3> background) {
  for (std::size_t i = 0; i + 2 < picture.pixels.size(); i += 3)
    if (picture.pixels[i] != background[0] || picture.pixels[i + 1] != background[1] ||
        picture.pixels[i + 2] != background[2])
      return false;
  return true;
}

}  // namespace

RgbImage renderPreview(const SurfaceMesh& mesh, const PreviewOptions& options) {
  const SurfaceMesh* drawn = &mesh;
  SurfaceMesh clay;
  // A colour list of the wrong length counts as no colours. The clay copy takes only what
  // renderView reads; `mesh` itself stays unchanged.
  if (mesh.colors.size() != mesh.vertexCount() || singleColour(mesh)) {
    clay.positions = mesh.positions;
    clay.normals = mesh.normals;
    clay.colors.assign(mesh.vertexCount(), {205, 195, 180, 255});
    clay.face_sizes = mesh.face_sizes;
    clay.face_indices = mesh.face_indices;
    drawn = &clay;
  }
  const auto& views = standardViews();
  RgbImage picture(options.tile_size * static_cast<int>(views.size()), options.tile_size, options.background);
  const MeshFrame frame = frameOf(*drawn);
  for (std::size_t k = 0; k < views.size(); ++k) {
    const Projection projection = fitProjection(frame, views[k], options.tile_size);
    // With tiles of 400 pixels, view 2 starts at column 800.
    picture.paste(renderView(*drawn, projection, options.background), static_cast<int>(k) * options.tile_size, 0);
  }
  return picture;
}

void writePreview(const SurfaceMesh& mesh, const std::string& path, const PreviewOptions& options) {
  if (mesh.faceCount() == 0) throw InputError("the mesh has no face: nothing to draw in '" + path + "'");
  // One NaN or infinite coordinate could spoil the frame shared by all views, so this runs before
  // any drawing.
  for (std::size_t v = 0; v < mesh.vertexCount(); ++v)
    if (!mesh.positions[v].allFinite())
      throw InputError("vertex " + std::to_string(v) + " of the mesh is not at a finite position (" +
                       positionText(mesh.positions[v]) + "): nothing to draw in '" + path + "'");
  const RgbImage picture = renderPreview(mesh, options);
  // Checked before writePng, so a file already at `path` is not replaced by an empty picture.
  if (isBlank(picture, options.background))
    throw InputError("the mesh covers no pixel of the picture (its faces are degenerate, or too small for its "
                     "extent): nothing drawn in '" + path + "'");
  writePng(picture, path);
}

}  // namespace vorlax
