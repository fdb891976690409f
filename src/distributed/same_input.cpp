/*
 * Compares a file's identity across the run through reductions, so that all processes reach the
 * same verdict and throw together, and none is left waiting in a later collective.
 */
#include "distributed/same_input.h"

#include <limits>
#include <stdexcept>

#include "util/errors.h"

namespace vorlax {

namespace distributed {

void requireSameInput(Communicator& processes, const std::string& filename, std::uint64_t identity) {
  if (processes.size() == 1) return;
  const bool first = processes.rank() == 0;
  // Process 0's identity, on every process (the others add nothing).
  const std::uint64_t reference = processes.max(first ? identity : 0);
  const bool differs = identity != reference;
  const std::uint64_t others = processes.sum(std::uint64_t(differs));
  if (others == 0) return;
  // Matching processes offer the largest value, so they cannot win the minimum. If ranks 2 and 5
  // differ, lowest is 2 and others is 2, and the message says "process 2 and 1 more".
  const std::uint64_t lowest =
      processes.min(differs ? std::uint64_t(processes.rank()) : std::numeric_limits<std::uint64_t>::max());
  throw InputError("the processes of the run do not read the same file '" + filename + "': process " +
                   std::to_string(lowest) +
                   (others > 1 ? " and " + std::to_string(others - 1) + " more" : std::string()) +
                   " read other contents than process 0 (a stale copy on one of the machines?)");
}

void requireSameInput(Communicator& processes, const std::string& filename,
                      const std::function<std::uint64_t()>& identity) {
  if (processes.size() > 1) requireSameInput(processes, filename, identity());
}

}  // namespace distributed

}  // namespace vorlax
