/*
 * Gives a lone process its own outgoing buffers back as the incoming ones, and on abort ends it
 * without running destructors.
 */
#include "distributed/single_process_communicator.h"

#include <cstdlib>
#include <stdexcept>

namespace vorlax {

namespace distributed {

ProcessBuffers SingleProcessCommunicator::exchange(const ProcessBuffers& outgoing) {
  if (outgoing.processes() != 1) throw std::logic_error("exchange: buffers for a different number of processes");
  return outgoing;
}

void SingleProcessCommunicator::abort(int status) { std::_Exit(status); }

}  // namespace distributed

}  // namespace vorlax
