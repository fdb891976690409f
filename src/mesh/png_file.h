// PNG files of RGB pictures, through libpng.
#pragma once

#include <string>

#include "mesh/rasterizer.h"

namespace vorlax {

// Writes `image` as an 8-bit RGB PNG; the file appears whole or not at all
// (AtomicFile). Throws IoError naming the file on failure.
void writePng(const RgbImage& image, const std::string& path);

// Reads an 8-bit PNG as RGB. Throws IoError naming the file when it cannot
// be read, InputError when it is no PNG.
RgbImage readPng(const std::string& path);

}  // namespace vorlax
