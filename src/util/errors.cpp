/*
 * Holds the first exception under a mutex; rethrow() throws it but leaves it stored, so another
 * call throws again.
 */
#include "util/errors.h"

namespace vorlax {

void RegionErrors::keep(std::exception_ptr e) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!first_) first_ = std::move(e);
  failed_.store(true, std::memory_order_relaxed);
}

void RegionErrors::rethrow() {
  std::exception_ptr e;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    e = first_;
  }
  if (e) std::rethrow_exception(e);
}

}  // namespace vorlax
