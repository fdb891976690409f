// Failures inside OpenMP parallel regions reach the caller as exceptions.
#include <gtest/gtest.h>

#include <omp.h>

#include <cstdint>
#include <string>

#include "util/errors.h"
#include "util/logging.h"

namespace {

// A FATAL record in many iterations of a parallel loop: the first one
// captured is thrown after the region, the program goes on.
TEST(RegionErrors, FatalRecordInAParallelLoopIsThrownAfterIt) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    RegionErrors errors;
    std::int64_t visited = 0;
#pragma omp parallel for num_threads(threads) reduction(+ : visited)
    for (std::int64_t i = 0; i < 1000; ++i) {
      ++visited;
      if (i % 100 == 7) {
        errors.capture([&] { LOG(FATAL) << "broken item"; });
        continue;
      }
    }
    EXPECT_EQ(visited, 1000);
    EXPECT_TRUE(errors.failed());
    try {
      errors.rethrow();
      ADD_FAILURE() << "nothing thrown";
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()), "broken item");
    }
  }
  RegionErrors clean;
#pragma omp parallel num_threads(4)
  clean.capture([] {});
  EXPECT_FALSE(clean.failed());
  EXPECT_NO_THROW(clean.rethrow());
}

}  // namespace
