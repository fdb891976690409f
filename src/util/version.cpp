// Version string of both programs.
#include "util/version.h"

const char* const vorlax_version = "0.2.0";
