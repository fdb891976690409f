// The run of one process: every collective returns at once with this
// process's own values, and no MPI call is made (builds without MPI, and
// programs started without a launcher).
#pragma once

#include "distributed/communicator.h"

namespace vorlax {

namespace distributed {

class SingleProcessCommunicator final : public Communicator {
 public:
  int rank() const override { return 0; }
  int size() const override { return 1; }
  void barrier() override {}
  void sumInPlace(std::uint64_t*, std::size_t) override {}
  void sumInPlace(double*, std::size_t) override {}
  void maxInPlace(std::uint64_t*, std::size_t) override {}
  void maxInPlace(double*, std::size_t) override {}
  void minInPlace(std::uint64_t*, std::size_t) override {}
  void minInPlace(double*, std::size_t) override {}
  bool anyOf(bool value) override { return value; }
  std::uint64_t exclusivePrefixSum(std::uint64_t) override { return 0; }
  ProcessBuffers exchange(const ProcessBuffers& outgoing) override;
  [[noreturn]] void abort(int status) override;
};

}  // namespace distributed

}  // namespace vorlax
