// Every process of a run must read the same input: a file of one name can
// differ between machines (a stale copy on one of them), and processes
// that read different trees make one mesh of both.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "distributed/communicator.h"

namespace vorlax {

namespace distributed {

// Collective. Compares each process's `identity` of the file `filename`
// (octreeFileIdentity, say) with process 0's and throws std::runtime_error
// on every process when one differs, naming the lowest such process and how
// many more there are.
void requireSameInput(Communicator& processes, const std::string& filename, std::uint64_t identity);

// The same, with the identity read by `identity` only in a run of several
// processes (a run of one has nothing to compare).
void requireSameInput(Communicator& processes, const std::string& filename,
                      const std::function<std::uint64_t()>& identity);

}  // namespace distributed

}  // namespace vorlax
