// The processes of an MPI run (MPI_COMM_WORLD). Only in builds with MPI.
//
// Constructing it initialises MPI (once per process: a second instance is a
// logic error), destroying it finalises MPI. MPI is asked for funnelled
// threads: OpenMP threads may run between collectives, but only the thread
// that made the communicator calls them. MPI's own errors end the whole run
// (its default error handler).
#pragma once

#include <cstddef>

#include "distributed/communicator.h"

namespace vorlax {

namespace distributed {

class MpiCommunicator final : public Communicator {
 public:
  MpiCommunicator(int& argc, char**& argv);
  ~MpiCommunicator() override;
  MpiCommunicator(const MpiCommunicator&) = delete;
  MpiCommunicator& operator=(const MpiCommunicator&) = delete;

  int rank() const override { return rank_; }
  int size() const override { return size_; }
  void barrier() override;
  void sumInPlace(std::uint64_t* values, std::size_t count) override;
  void sumInPlace(double* values, std::size_t count) override;
  void maxInPlace(std::uint64_t* values, std::size_t count) override;
  void maxInPlace(double* values, std::size_t count) override;
  void minInPlace(std::uint64_t* values, std::size_t count) override;
  void minInPlace(double* values, std::size_t count) override;
  bool anyOf(bool value) override;
  std::uint64_t exclusivePrefixSum(std::uint64_t value) override;
  ProcessBuffers exchange(const ProcessBuffers& outgoing) override;
  [[noreturn]] void abort(int status) override;

  // The most bytes one part may carry in one round of `exchange` (default:
  // what keeps a round's counts and displacements within MPI's int). Lower
  // it to make small exchanges take several rounds; the same on every
  // process.
  void setRoundLimit(std::size_t bytes_per_part);

 private:
  int rank_ = 0;
  int size_ = 1;
  std::size_t round_limit_ = 0;
};

}  // namespace distributed

}  // namespace vorlax
