/*
 * Moves RGB pictures between memory and PNG files through libpng's png_image calls. Both
 * directions use packed rows of three bytes per pixel, and both turn libpng's message into an
 * exception naming the file.
 */
#include "mesh/png_file.h"

#include <png.h>

#include <cstring>

#include "util/errors.h"
#include "util/temporary_file.h"

namespace vorlax {

void writePng(const RgbImage& image, const std::string& path) {
  AtomicFile file(path);
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&png, file.path().c_str(), 0, image.pixels.data(), image.width * 3, nullptr)) {
    // Copied out before the image is freed; the throw then leaves before commit().
    const std::string message = png.message;
    png_image_free(&png);
    throw IoError("cannot write '" + path + "': " + message);
  }
  file.commit();
}

RgbImage readPng(const std::string& path) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) {
    const std::string message = png.message;
    png_image_free(&png);
    throw InputError("cannot read '" + path + "': " + message);
  }
  // Chosen between the two read calls, so that libpng converts grey, palette or alpha pictures to
  // the three bytes per pixel `pixels` has room for.
  png.format = PNG_FORMAT_RGB;
  RgbImage image(static_cast<int>(png.width), static_cast<int>(png.height), {0, 0, 0});
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), image.width * 3, nullptr)) {
    const std::string message = png.message;
    png_image_free(&png);
    throw InputError("cannot read '" + path + "': " + message);
  }
  return image;
}

}  // namespace vorlax
