// vorlax_preview: a picture of a mesh written by the programs or by any other
// tool (a PLY file with faces; trim/surface_mesh.h, readMeshGeometry),
// rendered without a display into a PNG:
// front, side, top and an oblique view side by side, shaded, in the
// vertices' colour.

#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "util/command_line.h"
#include "util/progress.h"
#include "util/temporary_file.h"
#include "mesh/preview.h"
#include "mesh/surface_mesh.h"

using namespace vorlax;

namespace po = boost::program_options;

int main(int argc, char** argv) {
  std::string output;
  std::vector<std::string> input_files;
  PreviewOptions options;
  const unsigned line_length = po::options_description::m_default_line_length;
  po::options_description visible("Options", line_length, line_length / 2);
  po::options_description advanced("Advanced Options", line_length, line_length / 2);
  // clang-format off
  visible.add_options()
    ("output,o", po::value<std::string>(&output)->required(), "output picture (png)")
    ("size", po::value<int>(&options.tile_size)->default_value(options.tile_size),
     "width and height of each of the four views, in pixels (16 to 4096)")
    ("help", "Print this help");
  advanced.add_options()
    ("input", po::value<std::vector<std::string>>(&input_files), "Input mesh (ply)")
    ("version", "Prints the version")
    ("helpa", "Print advanced help");
  // clang-format on
  po::variables_map vm;
  const int parsed =
      command_line::parse(argc, argv, "vorlax_preview", "vorlax_preview [OPTIONS] -o view.png mesh.ply", visible,
                          advanced, 1, vm);
  if (parsed >= 0) return parsed;
  std::string rejected = command_line::checkInputs(input_files);
  if (rejected.empty() && (options.tile_size < PreviewOptions::kMinTileSize || options.tile_size > PreviewOptions::kMaxTileSize))
    rejected = "Invalid value for 'size' (" + std::to_string(PreviewOptions::kMinTileSize) + " to " +
               std::to_string(PreviewOptions::kMaxTileSize) + ")\n";
  if (rejected.empty()) rejected = command_line::checkDistinctFiles(input_files, {{"output", output}});
  if (!rejected.empty()) return command_line::reject("vorlax_preview", rejected);
  const int status = command_line::runReportingErrors("vorlax_preview", "; try a smaller --size", [&] {
    AtomicFile::checkWritable(output);
    writePreview(readMeshGeometry(input_files.front()), output, options);
  });
  if (status == 0) progress::out() << "picture written to " << output << "\n";
  return status;
}
