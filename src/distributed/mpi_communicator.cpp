/*
 * Carries the collectives of a run over MPI_COMM_WORLD. Reductions work in place on the caller's
 * array, cut into pieces that fit MPI's int counts. The byte exchange first trades the part sizes,
 * then moves the parts in one direct call or in several staged rounds, depending on the largest
 * part in the run. The processes must make the same collective calls in the same order, or they
 * wait for each other.
 */
#include "distributed/mpi_communicator.h"

#include <mpi.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vorlax {

namespace distributed {

namespace {

// Set by the first construction and not cleared by the destructor, since MPI cannot be initialised
// again after MPI_Finalize.
std::atomic<bool> mpi_started{false};

// Reductions of a whole array go through MPI in pieces of at most INT_MAX
// values (its counts are int).
template <class T>
void allReduce(T* values, std::size_t count, MPI_Datatype type, MPI_Op op) {
  // The count must be the same on every process: it decides how many MPI calls are made. A count
  // of 0 makes none.
  for (std::size_t done = 0; done < count;) {
    const int n = static_cast<int>(std::min<std::size_t>(count - done, INT_MAX));
    MPI_Allreduce(MPI_IN_PLACE, values + done, n, type, op, MPI_COMM_WORLD);
    done += n;
  }
}

}  // namespace

MpiCommunicator::MpiCommunicator(int& argc, char**& argv) {
  // The exchange tests and sets in one step, so of two threads constructing at once only one gets
  // past.
  if (mpi_started.exchange(true)) throw std::logic_error("MPI is started once per process");
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
  MPI_Comm_size(MPI_COMM_WORLD, &size_);
  // With 4 processes this is 2147483647 / 4 = 536870911 bytes per part, so the displacements
  // summed over the 4 parts of a round still fit an int.
  round_limit_ = std::max<std::size_t>(1, INT_MAX / static_cast<std::size_t>(size_));
}

MpiCommunicator::~MpiCommunicator() {
  // Finalising twice is an error in MPI, so nothing is done if it has already happened.
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (!finalized) MPI_Finalize();
}

void MpiCommunicator::barrier() { MPI_Barrier(MPI_COMM_WORLD); }

void MpiCommunicator::sumInPlace(std::uint64_t* v, std::size_t n) { allReduce(v, n, MPI_UINT64_T, MPI_SUM); }
void MpiCommunicator::sumInPlace(double* v, std::size_t n) { allReduce(v, n, MPI_DOUBLE, MPI_SUM); }
void MpiCommunicator::maxInPlace(std::uint64_t* v, std::size_t n) { allReduce(v, n, MPI_UINT64_T, MPI_MAX); }
void MpiCommunicator::maxInPlace(double* v, std::size_t n) { allReduce(v, n, MPI_DOUBLE, MPI_MAX); }
void MpiCommunicator::minInPlace(std::uint64_t* v, std::size_t n) { allReduce(v, n, MPI_UINT64_T, MPI_MIN); }
void MpiCommunicator::minInPlace(double* v, std::size_t n) { allReduce(v, n, MPI_DOUBLE, MPI_MIN); }

bool MpiCommunicator::anyOf(bool value) {
  int v = value ? 1 : 0;
  MPI_Allreduce(MPI_IN_PLACE, &v, 1, MPI_INT, MPI_LOR, MPI_COMM_WORLD);
  return v != 0;
}

// Values 5, 3 and 4 on ranks 0 to 2 give 0, 5 and 8.
std::uint64_t MpiCommunicator::exclusivePrefixSum(std::uint64_t value) {
  std::uint64_t below = 0;
  MPI_Exscan(&value, &below, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
  return rank_ == 0 ? 0 : below;  // rank 0's result is undefined in MPI
}

void MpiCommunicator::setRoundLimit(std::size_t bytes_per_part) {
  // At least 1 because exchange divides by it, at most the constructor's value so that
  // displacements cannot overflow. The number of rounds follows from it, so processes with
  // different limits would disagree on how many calls to make.
  round_limit_ = std::clamp<std::size_t>(bytes_per_part, 1, INT_MAX / static_cast<std::size_t>(size_));
}

ProcessBuffers MpiCommunicator::exchange(const ProcessBuffers& outgoing) {
  if (outgoing.processes() != static_cast<std::size_t>(size_))
    throw std::logic_error("exchange: buffers for a different number of processes");
  const std::size_t k = static_cast<std::size_t>(size_);
  // A receiver cannot know the sizes of its parts beforehand, so they are traded first, in 64 bits
  // since a part may exceed INT_MAX.
  std::vector<std::uint64_t> send_sizes(k), receive_sizes(k);
  for (std::size_t p = 0; p < k; ++p) send_sizes[p] = outgoing.partSize(static_cast<int>(p));
  MPI_Alltoall(send_sizes.data(), 1, MPI_UINT64_T, receive_sizes.data(), 1, MPI_UINT64_T, MPI_COMM_WORLD);

  ProcessBuffers incoming;
  incoming.offsets.assign(k + 1, 0);
  for (std::size_t p = 0; p < k; ++p) incoming.offsets[p + 1] = incoming.offsets[p] + receive_sizes[p];
  incoming.bytes.resize(incoming.offsets[k]);

  // A round moves at most round_limit_ bytes of every part, so that its
  // counts and displacements fit MPI's int; every process runs as many
  // rounds as the largest part anywhere needs.
  const std::uint64_t largest = max(*std::max_element(send_sizes.begin(), send_sizes.end()));
  // Rounded up: a largest part of 250 bytes with a limit of 100 takes (250 + 99) / 100 = 3 rounds.
  // When all parts are empty there are 0 rounds and the empty result is returned.
  const std::uint64_t rounds = (largest + round_limit_ - 1) / round_limit_;
  std::vector<int> send_counts(k), send_displs(k), receive_counts(k), receive_displs(k);
  // Bytes of a part that travel in a round: for 250 bytes and a limit of 100 they are 100, 100,
  // 50, then 0, because begin stops at the part's end.
  auto piece = [&](std::uint64_t part_size, std::uint64_t round) {
    const std::uint64_t begin = std::min<std::uint64_t>(part_size, round * round_limit_);
    return static_cast<int>(std::min<std::uint64_t>(part_size - begin, round_limit_));
  };
  auto fillDispls = [](const std::vector<int>& counts, std::vector<int>& displs) {
    int at = 0;
    for (std::size_t p = 0; p < counts.size(); ++p) {
      displs[p] = at;
      at += counts[p];
    }
    return at;
  };
  if (rounds == 1) {  // no copies: both buffers fit int displacements
    for (std::size_t p = 0; p < k; ++p) {
      // The casts lose nothing: one round means that no part in the run is larger than
      // round_limit_.
      send_counts[p] = static_cast<int>(send_sizes[p]);
      receive_counts[p] = static_cast<int>(receive_sizes[p]);
    }
    fillDispls(send_counts, send_displs);
    fillDispls(receive_counts, receive_displs);
    MPI_Alltoallv(outgoing.bytes.data(), send_counts.data(), send_displs.data(), MPI_BYTE, incoming.bytes.data(),
                  receive_counts.data(), receive_displs.data(), MPI_BYTE, MPI_COMM_WORLD);
    return incoming;
  }
  // The pieces of one round lie apart in the full buffers, at offsets that may exceed an int, so
  // they are packed side by side for sending and copied to their places on arrival.
  std::vector<unsigned char> send_stage, receive_stage;
  for (std::uint64_t round = 0; round < rounds; ++round) {
    for (std::size_t p = 0; p < k; ++p) {
      send_counts[p] = piece(send_sizes[p], round);
      receive_counts[p] = piece(receive_sizes[p], round);
    }
    send_stage.resize(static_cast<std::size_t>(fillDispls(send_counts, send_displs)));
    receive_stage.resize(static_cast<std::size_t>(fillDispls(receive_counts, receive_displs)));
    for (std::size_t p = 0; p < k; ++p)
      if (send_counts[p] > 0)
        std::memcpy(send_stage.data() + send_displs[p], outgoing.bytes.data() + outgoing.offsets[p] + round * round_limit_,
                    static_cast<std::size_t>(send_counts[p]));
    MPI_Alltoallv(send_stage.data(), send_counts.data(), send_displs.data(), MPI_BYTE, receive_stage.data(),
                  receive_counts.data(), receive_displs.data(), MPI_BYTE, MPI_COMM_WORLD);
    for (std::size_t p = 0; p < k; ++p)
      if (receive_counts[p] > 0)
        std::memcpy(incoming.bytes.data() + incoming.offsets[p] + round * round_limit_,
                    receive_stage.data() + receive_displs[p], static_cast<std::size_t>(receive_counts[p]));
  }
  return incoming;
}

void MpiCommunicator::abort(int status) {
  MPI_Abort(MPI_COMM_WORLD, status);
  // Keeps the [[noreturn]] promise should MPI_Abort come back.
  std::_Exit(status);
}

}  // namespace distributed

}  // namespace vorlax
