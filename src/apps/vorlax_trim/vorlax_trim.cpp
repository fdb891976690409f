// vorlax_trim: cuts away the parts of a vorlax_surface mesh that no sample
// supports (lids over unscanned holes, sheets far from the data) and writes
// the rest in the same PLY layout.

#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "util/command_line.h"
#include "util/progress.h"
#include "util/temporary_file.h"
#include "mesh/trim_command.h"

using namespace vorlax;

namespace po = boost::program_options;

// Each check runs only while rejected is still empty, so the first complaint is the one reported,
// and the mesh is not trimmed until all checks have passed.
int main(int argc, char** argv) {
  const unsigned line_length = po::options_description::m_default_line_length;
  po::options_description options("Options", line_length, line_length / 2);
  po::options_description advanced("Advanced Options", line_length, line_length / 2);

  std::string output, input;
  TrimLimits limits;
  options.add_options()("output,o", po::value<std::string>(&output)->required(), "output ply file");
  // Binds the limits' options to limits, which has to stay alive until parse has run;
  // checkTrimLimits looks at the values only after that.
  addTrimOptions(options, limits);
  options.add_options()("help", "Print this help");
  // clang-format off
  advanced.add_options()
    ("input", po::value<std::string>(&input), "Input mesh, as written by vorlax_surface")
    ("version", "Prints the version")
    ("helpa", "Print advanced help");
  // clang-format on
  po::variables_map vm;
  const int parsed =
      command_line::parse(argc, argv, "vorlax_trim", "vorlax_trim [OPTIONS] -o trimmed.ply mesh.ply", options, advanced, 1, vm);
  // A negative result means go on; zero or more is the exit status, so zero also ends the run
  // here.
  if (parsed >= 0) return parsed;
  // The input option is not marked required, so a missing mesh reaches checkInputs as an empty
  // list.
  std::string rejected =
      command_line::checkInputs(vm.count("input") ? std::vector<std::string>{input} : std::vector<std::string>{});
  if (rejected.empty()) rejected = command_line::checkDistinctFiles({input}, {{"output", output}});
  if (rejected.empty()) rejected = checkTrimLimits(limits);
  if (!rejected.empty()) return command_line::reject("vorlax_trim", rejected);
  return command_line::runReportingErrors("vorlax_trim", "",
                                          [&] {
    // Comes before the trimming so that an unwritable output ends the run before any work is spent
    // on the mesh.
    AtomicFile::checkWritable(output);
    trimMeshFile(input, output, limits, progress::out());
  });
}
