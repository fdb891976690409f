/*
 * Chooses between MPI, a single process and a refusal from the launcher's environment variables.
 * launchFacts only reads the environment, so its callers can decide before MPI is initialised.
 */
#include "distributed/process_start.h"

#include <cstdlib>
#include <string>

#include "util/command_line.h"
#include "distributed/single_process_communicator.h"
#include "util/errors.h"
#ifdef VORLAX_HAVE_MPI
#include "distributed/mpi_communicator.h"
#endif

namespace vorlax {

namespace distributed {

LaunchFacts launchFacts(const std::function<const char*(const char*)>& lookup) {
  auto get = [&](const char* name) -> const char* { return lookup ? lookup(name) : std::getenv(name); };
  LaunchFacts facts;
  for (const char* name : {"OMPI_COMM_WORLD_SIZE", "OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK", "PMI_SIZE"})
    if (get(name)) facts.by_launcher = true;
  // The first variable holding a whole positive number wins. Text such as "4x" leaves end short of
  // the terminator and is passed over, so processes stays 0 if no value is usable.
  for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE"}) {
    if (const char* value = get(name)) {
      char* end = nullptr;
      const long n = std::strtol(value, &end, 10);
      if (end != value && *end == '\0' && n > 0) {
        facts.processes = n;
        break;
      }
    }
  }
  for (const char* name : {"OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK"}) {
    if (const char* value = get(name)) {
      char* end = nullptr;
      const long r = std::strtol(value, &end, 10);
      if (end != value && *end == '\0' && r >= 0) {
        facts.rank = r;
        break;
      }
    }
  }
  return facts;
}

int refuseSeveralProcesses(const std::string& program, const std::string& instead) {
  const LaunchFacts facts = launchFacts();
  // A size the launcher does not state is 0 and passes as one process.
  if (facts.processes <= 1) return -1;
  // A process whose rank is unknown (-1) goes on to print, so the refusal is not lost when no rank
  // is stated.
  if (facts.rank > 0) return 1;
  return command_line::reject(program, "runs as one process, but was started as one of " +
                                           std::to_string(facts.processes) + " (mpirun -np " +
                                           std::to_string(facts.processes) + "); " + instead);
}

std::unique_ptr<Communicator> startCommunicator(int& argc, char**& argv, const std::string& program) {
  const LaunchFacts facts = launchFacts();
#ifdef VORLAX_HAVE_MPI
  // Decided by the launcher's presence and not by the size: a run whose size is not stated in the
  // environment learns it from MPI.
  if (facts.by_launcher) return std::make_unique<MpiCommunicator>(argc, argv);
#else
  if (facts.processes > 1)
    throw InputError("started as one of " + std::to_string(facts.processes) +
                     " processes, but this build of " + program +
                     " has no MPI: rebuild it with MPI (scripts/install_deps.sh, then cmake -DVORLAX_MPI=ON) or run it "
                     "without mpirun");
#endif
  return std::make_unique<SingleProcessCommunicator>();
}

}  // namespace distributed

}  // namespace vorlax
