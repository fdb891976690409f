// The processes of a test run: one process under plain ctest, every process
// of the run when mpirun started the test program (each runs every test).
#pragma once

#include <memory>

#include "distributed/communicator.h"
#include "distributed/process_start.h"

using namespace vorlax;

namespace test_fixture {

// Started on first use and kept for the program's life; `program` names it
// in messages.
inline distributed::Communicator& testProcesses(const char* program) {
  static int argc = 0;
  static char** argv = nullptr;
  static const std::unique_ptr<distributed::Communicator> communicator =
      distributed::startCommunicator(argc, argv, program);
  return *communicator;
}

}  // namespace test_fixture
