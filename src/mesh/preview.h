// A picture of a mesh for a person: the standard views (rasterizer.h) side
// by side in one PNG, each a square tile of `tile_size` pixels. Vertices
// keep their colour; a mesh without colours, or whose vertices all share one
// colour (samples without colour), is drawn in a neutral clay tone, so that
// the shading shows.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "mesh/rasterizer.h"
#include "mesh/surface_mesh.h"

namespace vorlax {

struct PreviewOptions {
  int tile_size = 400;
  static constexpr int kMinTileSize = 16, kMaxTileSize = 4096;
  std::array<std::uint8_t, 3> background{255, 255, 255};
};

// The four views, left to right: front, side, top, oblique.
RgbImage renderPreview(const SurfaceMesh& mesh, const PreviewOptions& options);

// renderPreview written to `path` (png_file.h). Throws InputError when the
// mesh has no face, IoError when the file cannot be written.
void writePreview(const SurfaceMesh& mesh, const std::string& path, const PreviewOptions& options);

}  // namespace vorlax
