// The processes of one run and what they do together.
//
// A run of a program is one process, or K processes started by an MPI
// launcher (mpirun). Every process holds one `Communicator`; each process has
// a rank in [0, size). Every operation below is collective: all processes of
// the run must call it, in the same order, with compatible arguments, or the
// run hangs. Results are the same on every process (except `exclusivePrefixSum`
// and `exchange`, whose results are each process's own). Collectives are
// called from one thread of a process at a time (the main thread outside
// parallel regions).
//
// `SingleProcessCommunicator` (single_process_communicator.h) is the run of
// one process: no MPI call is made. `MpiCommunicator` (mpi_communicator.h,
// only in builds with MPI) spans the processes of MPI_COMM_WORLD.
// `startCommunicator` (process_start.h) picks one from how the program was
// started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlax {

namespace distributed {

// Byte buffers addressed to (or received from) each process: part p is
// bytes[offsets[p], offsets[p + 1]). `offsets` has size() + 1 entries.
struct ProcessBuffers {
  std::vector<unsigned char> bytes;
  std::vector<std::size_t> offsets;

  std::size_t processes() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  const unsigned char* part(int process) const { return bytes.data() + offsets[process]; }
  std::size_t partSize(int process) const { return offsets[process + 1] - offsets[process]; }
};

// The buffers of `parts`, part p for process p, joined.
ProcessBuffers joinParts(const std::vector<std::vector<unsigned char>>& parts);

class Communicator {
 public:
  virtual ~Communicator() = default;

  virtual int rank() const = 0;
  virtual int size() const = 0;

  // Returns once every process has called it.
  virtual void barrier() = 0;

  // Reductions over all processes, in place, element by element: `count`
  // values starting at `values` (the same count on every process).
  virtual void sumInPlace(std::uint64_t* values, std::size_t count) = 0;
  virtual void sumInPlace(double* values, std::size_t count) = 0;
  virtual void maxInPlace(std::uint64_t* values, std::size_t count) = 0;
  virtual void maxInPlace(double* values, std::size_t count) = 0;
  virtual void minInPlace(std::uint64_t* values, std::size_t count) = 0;
  virtual void minInPlace(double* values, std::size_t count) = 0;

  // One value: the reduction of every process's `value`.
  std::uint64_t sum(std::uint64_t value) { sumInPlace(&value, 1); return value; }
  double sum(double value) { sumInPlace(&value, 1); return value; }
  std::uint64_t max(std::uint64_t value) { maxInPlace(&value, 1); return value; }
  double max(double value) { maxInPlace(&value, 1); return value; }
  std::uint64_t min(std::uint64_t value) { minInPlace(&value, 1); return value; }
  double min(double value) { minInPlace(&value, 1); return value; }

  // True on every process when `value` is true on at least one.
  virtual bool anyOf(bool value) = 0;

  // The sum of `value` over the processes of lower rank (0 on rank 0):
  // where this process's items start in a numbering across processes.
  virtual std::uint64_t exclusivePrefixSum(std::uint64_t value) = 0;

  // All-to-all exchange: part p of `outgoing` (outgoing.processes() ==
  // size()) goes to process p; part q of the result is what process q
  // addressed to this one. Parts of any size, empty ones included; a part of
  // more than 2 GiB travels in several rounds.
  virtual ProcessBuffers exchange(const ProcessBuffers& outgoing) = 0;

  // Ends every process of the run at once with `status` (the launcher's exit
  // status). Objects are not destroyed: remove what must not stay first.
  [[noreturn]] virtual void abort(int status) = 0;
};

}  // namespace distributed

}  // namespace vorlax
