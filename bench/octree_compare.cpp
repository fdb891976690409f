// Compares two octree files of the same input record by record (see
// octree_compare.h) and prints the differences.
//
//   octree_compare a.oct b.oct [tolerance]
//
// Exits 0 when both have the same nodes, the same records, the same number
// of orientation clusters in every record and histogram values equal within
// `tolerance` (default 0.004) of each record's total weight; else 1.
#include <cstdlib>
#include <exception>
#include <iostream>

#include "octree_compare.h"
#include "octree_file/octree_file.h"

using namespace vorlax;

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: octree_compare a.oct b.oct [tolerance]\n";
    return 2;
  }
  const double tolerance = argc > 3 ? std::atof(argv[3]) : 0.004;
  try {
    const auto a = loadOctree(argv[1]);
    const auto b = loadOctree(argv[2]);
    const octree_compare::Differences d = octree_compare::compareOctrees(*a, *b);
    std::cout << d;
    const bool same = d.same_nodes && d.presence == 0 && d.cluster_count == 0 && d.max_value_difference <= tolerance;
    std::cout << (same ? "equal within tolerance " : "DIFFERENT (tolerance ") << tolerance << (same ? "\n" : ")\n");
    return same ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "octree_compare: " << e.what() << "\n";
    return 2;
  }
}
