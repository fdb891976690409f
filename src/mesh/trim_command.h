// The trimming stage as the programs run it: its command-line options and
// the run from one mesh file to another. Shared by vorlax_trim and
// vorlax_reconstruct.
#pragma once

#include <ostream>
#include <string>

#include <boost/program_options/options_description.hpp>

#include "mesh/trim.h"

namespace vorlax {

// Adds --max-manhattan-distance, --min-density and --min-component-area,
// bound to `limits`, with their defaults.
void addTrimOptions(boost::program_options::options_description& options, TrimLimits& limits);

// The fixed message for the first rejected limit ("Invalid value for
// '<option>'\n"), empty when all are valid.
std::string checkTrimLimits(const TrimLimits& limits);

// Reads the mesh `input`, trims it, writes `output` and prints what was
// removed; progress and the summary go to `progress`. Throws (errors.h)
// IoError naming the file when it cannot be read or written, InputError when
// its content is not a mesh of vorlax_surface or no face is left (nothing is
// written then).
TrimReport trimMeshFile(const std::string& input, const std::string& output, const TrimLimits& limits,
                        std::ostream& progress);

}  // namespace vorlax
