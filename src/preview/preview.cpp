/*
 * Draws the mesh once per standard view, pastes the tiles into one strip and hands that to the PNG
 * writer.
 */
#include "preview/preview.h"

#include <algorithm>

#include "errors.h"
#include "preview/png_file.h"

namespace {

// Compares alpha as well. An empty list also yields true, so the caller tests for that first.
bool singleColour(const SurfaceMesh& mesh) {
  return std::all_of(mesh.colors.begin(), mesh.colors.end(),
                     [&](const std::array<std::uint8_t, 4>& c) { return c == mesh.colors.front(); });
}

}  // namespace

RgbImage renderPreview(const SurfaceMesh& mesh, const PreviewOptions& options) {
  const SurfaceMesh* drawn = &mesh;
  SurfaceMesh clay;
  if (!mesh.colors.empty() && singleColour(mesh)) {
    clay.positions = mesh.positions;
    clay.colors.assign(mesh.vertexCount(), {205, 195, 180, 255});
    clay.face_sizes = mesh.face_sizes;
    clay.face_indices = mesh.face_indices;
    drawn = &clay;
  }
  const auto& views = standardViews();
  RgbImage picture(options.tile_size * static_cast<int>(views.size()), options.tile_size, options.background);
  for (std::size_t k = 0; k < views.size(); ++k) {
    // The scale depends on the vertex positions and not on the view, so all tiles show the mesh
    // equally large. With 400-pixel tiles they start at columns 0, 400, 800 and 1200.
    const Projection projection = fitProjection(*drawn, views[k], options.tile_size);
    picture.paste(renderView(*drawn, projection, options.background), static_cast<int>(k) * options.tile_size, 0);
  }
  return picture;
}

void writePreview(const SurfaceMesh& mesh, const std::string& path, const PreviewOptions& options) {
  // Checked before rendering, so no output file is begun for an empty mesh.
  if (mesh.faceCount() == 0) throw InputError("the mesh has no face: nothing to draw in '" + path + "'");
  writePng(renderPreview(mesh, options), path);
}
