// How a program learns whether it is one process of an MPI run.
//
// MPI launchers tell the processes they start through environment
// variables: Open MPI's mpirun sets OMPI_COMM_WORLD_SIZE and _RANK, PMIx
// launchers (Open MPI, Slurm) PMIX_RANK, MPICH's and Intel's PMI_RANK and
// PMI_SIZE. A program started without any of them runs as one process
// without touching MPI, so a plain run costs nothing for MPI being built in.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "distributed/communicator.h"

namespace vorlax {

namespace distributed {

// What the environment says about the launch: `by_launcher` when a launcher
// variable is set; `processes` the run's size when the launcher states it
// (0 otherwise).
struct LaunchFacts {
  bool by_launcher = false;
  long processes = 0;
  long rank = -1;  // this process's rank when the launcher states it
};

// Reads the launcher variables through `lookup` (returns nullptr for an
// unset variable; std::getenv by default).
LaunchFacts launchFacts(const std::function<const char*(const char*)>& lookup = nullptr);

// For a program that runs as one process only: -1 when it was not started as
// one of several processes, else 1 (the status to end with) after process
// 0 has printed one line "<program>: runs as one process, ...; <instead>"
// (the others end silently), so that a run under mpirun does not do the
// whole work once per process.
int refuseSeveralProcesses(const std::string& program, const std::string& instead);

// The communicator of this process: MPI's when the program was started by a
// launcher and the build has MPI, else one process. A build without MPI
// started by a launcher as one of several processes cannot work together
// with the others: that throws InputError with a message saying so
// (`program` names the program in it). Call once per process, before other
// threads start; MPI may take its own options out of argc/argv.
std::unique_ptr<Communicator> startCommunicator(int& argc, char**& argv, const std::string& program);

}  // namespace distributed

}  // namespace vorlax
