// Failures in a run of several processes: one process that fails ends them
// all.
#pragma once

#include <functional>
#include <string>

#include "distributed/communicator.h"

namespace vorlax {

namespace distributed {

// command_line::runReportingErrors for one process of a run. When `work`
// fails on a process of a run of several, the message names the process
// ("<name>: process 2 of 4: <cause>", ranks from 0), then, after the work's
// objects are gone (temporary outputs removed), every process of the run
// ends with the failure's status: the others are stopped wherever they are.
// A run of one process reports and returns as the single-process programs
// do. Returns 0 when the work succeeds.
int runReportingErrorsOnEveryProcess(Communicator& communicator, const std::string& name,
                                     const std::string& out_of_memory_hint, const std::function<void()>& work);

}  // namespace distributed

}  // namespace vorlax
