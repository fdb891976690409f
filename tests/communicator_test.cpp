// The process layer's collectives. ctest runs this file as one process
// (no launcher: the single-process communicator) and, in builds with MPI,
// under mpirun at 1, 2 and 4 processes, where every process runs every test
// in the same order.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "distributed/communicator.h"
#include "distributed/process_start.h"
#include "support/test_processes.h"
#include "util/errors.h"
#ifdef VORLAX_HAVE_MPI
#include "distributed/mpi_communicator.h"

using namespace vorlax;

#endif

namespace {

distributed::Communicator& world() { return test_fixture::testProcesses("communicator_test"); }

// The byte at `index` of what process `from` addresses to process `to`.
unsigned char patternByte(int from, int to, std::size_t index) {
  return static_cast<unsigned char>(from * 31 + to * 7 + index * 13);
}

// Part sizes that differ between pairs, with empty parts and one part far
// larger than the others.
std::size_t partBytes(int from, int to) {
  if (from == 1 && to == 0) return 100000;
  return static_cast<std::size_t>((from * 3 + to) % 5) * 3;
}

// Exchanges the pattern and checks that every part arrived whole.
void exchangePattern(distributed::Communicator& c) {
  std::vector<std::vector<unsigned char>> parts(static_cast<std::size_t>(c.size()));
  for (int to = 0; to < c.size(); ++to)
    for (std::size_t i = 0; i < partBytes(c.rank(), to); ++i) parts[to].push_back(patternByte(c.rank(), to, i));
  const distributed::ProcessBuffers received = c.exchange(distributed::joinParts(parts));
  ASSERT_EQ(received.processes(), static_cast<std::size_t>(c.size()));
  for (int from = 0; from < c.size(); ++from) {
    ASSERT_EQ(received.partSize(from), partBytes(from, c.rank())) << "from process " << from;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < received.partSize(from); ++i)
      wrong += received.part(from)[i] != patternByte(from, c.rank(), i);
    EXPECT_EQ(wrong, 0u) << "bytes from process " << from;
  }
}

}  // namespace

TEST(Communicator, ReductionsAndPrefixSumsAgreeOnEveryProcess) {
  distributed::Communicator& c = world();
  const std::uint64_t k = static_cast<std::uint64_t>(c.size()), r = static_cast<std::uint64_t>(c.rank());
  EXPECT_EQ(c.sum(r + 1), k * (k + 1) / 2);
  EXPECT_EQ(c.sum(0.5 * double(r)), 0.25 * double(k * (k - 1)));
  EXPECT_EQ(c.max(r), k - 1);
  EXPECT_EQ(c.min(10 + r), 10u);
  EXPECT_EQ(c.max(-double(r)), 0.0);
  EXPECT_EQ(c.min(-double(r)), -double(k - 1));

  // Arrays: element by element, values beyond 32 bits kept.
  std::vector<std::uint64_t> counts = {r, std::uint64_t(1) << 40, k - r};
  c.sumInPlace(counts.data(), counts.size());
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{k * (k - 1) / 2, k << 40, k * (k + 1) / 2}));
  std::vector<double> extremes = {double(r), -double(r)};
  std::vector<double> lows = extremes;
  c.maxInPlace(extremes.data(), extremes.size());
  c.minInPlace(lows.data(), lows.size());
  EXPECT_EQ(extremes, (std::vector<double>{double(k - 1), 0.0}));
  EXPECT_EQ(lows, (std::vector<double>{0.0, -double(k - 1)}));

  EXPECT_FALSE(c.anyOf(false));
  EXPECT_TRUE(c.anyOf(r == k - 1));
  EXPECT_TRUE(c.anyOf(true));

  // Items numbered across processes: process r holds r + 1 of them.
  EXPECT_EQ(c.exclusivePrefixSum(r + 1), r * (r + 1) / 2);
  EXPECT_EQ(c.exclusivePrefixSum(0), 0u);
  c.barrier();
}

TEST(Communicator, ExchangeDeliversEveryPartWhole) {
  distributed::Communicator& c = world();
  exchangePattern(c);
  // Nothing to send anywhere.
  const auto none = c.exchange(distributed::joinParts(std::vector<std::vector<unsigned char>>(c.size())));
  EXPECT_EQ(none.processes(), static_cast<std::size_t>(c.size()));
  EXPECT_TRUE(none.bytes.empty());
  // Buffers for another number of processes are a caller's mistake, found
  // before anything is sent.
  EXPECT_THROW(c.exchange(distributed::joinParts(std::vector<std::vector<unsigned char>>(c.size() + 1))),
               std::logic_error);
}

#ifdef VORLAX_HAVE_MPI
// Parts larger than one round carries go in several rounds; the limit is
// lowered so that small parts need several (a part of 100,000 bytes needs
// 25,000 of 4 bytes, empty and short parts none or few).
TEST(Communicator, ExchangeInSeveralRounds) {
  auto* mpi = dynamic_cast<distributed::MpiCommunicator*>(&world());
  if (!mpi) GTEST_SKIP() << "not started by an MPI launcher";
  mpi->setRoundLimit(4);
  exchangePattern(*mpi);
  mpi->setRoundLimit(std::size_t(1) << 40);  // back to the largest
}
#endif

TEST(ProcessStart, LauncherVariables) {
  struct Case {
    std::map<std::string, std::string> environment;
    bool by_launcher;
    long processes;
  };
  const std::vector<Case> cases = {
      {{}, false, 0},
      {{{"OMPI_COMM_WORLD_SIZE", "4"}, {"OMPI_COMM_WORLD_RANK", "2"}}, true, 4},
      {{{"PMIX_RANK", "0"}}, true, 0},
      {{{"PMI_RANK", "1"}, {"PMI_SIZE", "3"}}, true, 3},
      {{{"PMI_SIZE", "x"}, {"PMI_RANK", "0"}}, true, 0},
      {{{"OMPI_MCA_btl", "self"}, {"SLURM_PROCID", "0"}}, false, 0},
  };
  for (const Case& c : cases) {
    const auto facts = distributed::launchFacts([&](const char* name) -> const char* {
      const auto it = c.environment.find(name);
      return it == c.environment.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(facts.by_launcher, c.by_launcher) << c.environment.size() << " variables";
    EXPECT_EQ(facts.processes, c.processes) << c.environment.size() << " variables";
  }
}

#ifndef VORLAX_HAVE_MPI
// A build without MPI started as one of several processes must not run the
// whole program in each of them.
TEST(ProcessStart, BuildWithoutMpiRefusesSeveralProcesses) {
  setenv("OMPI_COMM_WORLD_SIZE", "4", 1);
  int argc = 0;
  char** argv = nullptr;
  try {
    distributed::startCommunicator(argc, argv, "vorlax_surface");
    ADD_FAILURE() << "no error";
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("started as one of 4 processes, but this build of vorlax_surface has no MPI"),
              std::string::npos)
        << e.what();
  }
  unsetenv("OMPI_COMM_WORLD_SIZE");
}
#endif
