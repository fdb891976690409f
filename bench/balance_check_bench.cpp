// Cost of the balance check that the surface program runs on a loaded
// octree, against building the dual grid of the same tree.
//
//   balance_check_bench [depth]   (default 7: a uniform tree of 8^depth leaves)
//
// Prints both times and their ratio. Run on an otherwise idle machine.
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "../tests/dualgrid_test_trees.h"
#include "dualgrid/balance_check.h"

#include "bench_support.h"

using namespace vorlax;

using bench_support::seconds;

int main(int argc, char** argv) {
  const int depth = argc > 1 ? std::atoi(argv[1]) : 7;
  auto tree = dualgrid_test::uniformTree(depth);
  std::printf("nodes %zu, threads %d\n", tree->node_data.keys.size(), omp_get_max_threads());
  auto t0 = std::chrono::steady_clock::now();
  const std::string problem = octreeBalanceProblem(*tree);
  const double check = seconds(t0);
  std::printf("balance check: %.3f s (%s)\n", check, problem.empty() ? "balanced" : problem.c_str());
  t0 = std::chrono::steady_clock::now();
  auto grid = DualGrid::createDualGrid(tree, depth);
  const double create = seconds(t0);
  std::printf("dual grid of depth %d: %.3f s; check / grid = %.3f\n", depth, create, check / create);
  return 0;
}
