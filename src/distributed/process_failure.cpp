/*
 * Runs one process's work under a name that tells it apart in messages, and turns its failure into
 * the end of the whole run.
 */
#include "distributed/process_failure.h"

#include "util/command_line.h"

namespace vorlax {

namespace distributed {

int runReportingErrorsOnEveryProcess(Communicator& communicator, const std::string& name,
                                     const std::string& out_of_memory_hint, const std::function<void()>& work) {
  const int processes = communicator.size();
  const std::string who = processes == 1 ? name
                                         : name + ": process " + std::to_string(communicator.rank()) + " of " +
                                               std::to_string(processes);
  const int status = command_line::runReportingErrors(who, out_of_memory_hint, work);
  // The others may be waiting in a collective that this process will not join, so returning the
  // status alone could leave them hanging.
  if (status != 0 && processes > 1) communicator.abort(status);
  return status;
}

}  // namespace distributed

}  // namespace vorlax
