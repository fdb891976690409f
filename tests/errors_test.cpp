// Failures inside OpenMP parallel regions reach the caller as exceptions,
// and every kind of failure ends a program with its one line.
#include <gtest/gtest.h>

#include <omp.h>

#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "util/command_line.h"
#include "util/errors.h"
#include "util/logging.h"

using namespace vorlax;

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

// The line a program ends with for each kind of failure; running out of
// memory keeps what was being done and gets the program's hint, also after
// passing through a file's context.
TEST(ProgramErrors, EachFailureEndsWithOneLine) {
  struct Case {
    const char* name;
    std::function<void()> work;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"input", [] { throw InputError("'a.ply' is not a PLY file"); }, "prog: 'a.ply' is not a PLY file\n"},
      {"io", [] { throw IoError("cannot open file 'a.ply'"); }, "prog: cannot open file 'a.ply'\n"},
      {"fatal", [] { throw FatalError("solve3: dual grid without octree"); },
       "prog: solve3: dual grid without octree\n"},
      {"memory", [] { throw std::bad_alloc(); }, "prog: out of memory; try a smaller --batch-size\n"},
      {"memory while reading",
       [] {
         withFileContext("octree file 'a.oct': ",
                         [] { throw OutOfMemoryError("out of memory while reading the node data"); });
       },
       "prog: out of memory while reading the node data; try a smaller --batch-size\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    const int status = command_line::runReportingErrors("prog", "; try a smaller --batch-size", c.work);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(status, 1);
  }
}

}  // namespace
