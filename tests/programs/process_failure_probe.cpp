// A run of several processes in which one fails: what vorlax_surface does
// around its work, with work that only waits.
//
//   process_failure_probe <failing rank> <folder>
//
// Every process writes "<folder>/out.<rank>" as programs write outputs
// (hidden temporary, put in place at the end). The failing process throws
// at once; the others sleep for a minute before they meet in a barrier, so a
// run that is not ended by the failure takes that long.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "distributed/process_failure.h"
#include "distributed/process_start.h"
#include "util/errors.h"
#include "util/temporary_file.h"

using namespace vorlax;

int main(int argc, char** argv) {
  auto processes = distributed::startCommunicator(argc, argv, "process_failure_probe");
  if (argc != 3) return 2;
  const int failing = std::atoi(argv[1]);
  const std::string folder = argv[2];
  return distributed::runReportingErrorsOnEveryProcess(*processes, "process_failure_probe", "", [&] {
    AtomicFile out(folder + "/out." + std::to_string(processes->rank()));
    std::ofstream(out.path()) << "partial\n";
    if (processes->rank() == failing) throw InputError("broken on purpose");
    std::this_thread::sleep_for(std::chrono::seconds(60));
    processes->barrier();
    out.commit();
  });
}
