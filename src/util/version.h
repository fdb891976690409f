#pragma once

namespace vorlax {

// Version printed by both programs' "--version".
extern const char* const vorlax_version;

}  // namespace vorlax
