// The OpenMP thread count for the life of the object; the count before it
// comes back afterwards, also when an assertion ends the test early.
#pragma once

#include <omp.h>

namespace test_support {

class ThreadCount {
 public:
  explicit ThreadCount(int threads) : saved_(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~ThreadCount() { omp_set_num_threads(saved_); }
  ThreadCount(const ThreadCount&) = delete;
  ThreadCount& operator=(const ThreadCount&) = delete;

 private:
  int saved_;
};

}  // namespace test_support
