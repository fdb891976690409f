// Version string of both programs.
#include "util/version.h"

namespace vorlax {

const char* const vorlax_version = "0.2.0";

}  // namespace vorlax
