// Version string of both programs.
#include "version.h"

const char* const vorlax_version = "0.2.0";
