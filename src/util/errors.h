// The ways a run fails. Library code throws; each program's main() catches
// once (command_line::runReportingErrors), prints "<program>: <what()>" on
// standard error and ends with status 1. Messages are written for the user:
// they name the file where there is one and say what is wrong with it.
//
// Library code throws one of the three types below for what it detects
// itself, OutOfMemoryError (or a plain std::bad_alloc) when memory runs
// out; other standard exceptions only come from the standard library.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace vorlax {

// Input that cannot give a result: a file that is malformed, damaged or of
// an unknown version, or samples that cannot form a surface (too few, a
// scale far larger than the scene, ...).
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file that cannot be opened, read, written or put in place for a reason
// outside its content (missing, no permission, disk full, file size limit).
class IoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A condition the run cannot continue from: a broken internal invariant (a
// function called on data it does not accept, processes of a run that
// disagree about what they exchanged), thrown directly or by a FATAL log
// record (logging.h).
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Running out of memory while doing something the message names ("out of
// memory while reading the node data"). A std::bad_alloc, so that it is
// handled as running out of memory everywhere; the programs print the
// message followed by their hint (command_line.h).
class OutOfMemoryError : public std::bad_alloc {
 public:
  explicit OutOfMemoryError(std::string what) : what_(std::move(what)) {}
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

// Runs `f` and names the file in what it throws: "<prefix><what()>", an
// IoError staying one and anything else (a malformed file) becoming an
// InputError. Out of memory passes unchanged.
template <class F>
auto withFileContext(const std::string& prefix, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const IoError& e) {
    throw IoError(prefix + e.what());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw InputError(prefix + e.what());
  }
}

// Carries the first exception thrown inside an OpenMP parallel region out of
// it: an exception must not leave a region (the program would terminate).
//
//   RegionErrors errors;
//   #pragma omp parallel for
//   for (...) {
//     if (broken) { errors.capture([&] { LOG(FATAL) << "..."; }); continue; }
//   }
//   errors.rethrow();
class RegionErrors {
 public:
  // Runs `f`; the first exception thrown by any thread is kept, later ones
  // are dropped.
  template <class F>
  void capture(F&& f) noexcept {
    try {
      f();
    } catch (...) {
      keep(std::current_exception());
    }
  }
  // True once some thread failed: the others may stop early.
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  // After the region: throws the kept exception, if any.
  void rethrow();

 private:
  void keep(std::exception_ptr e) noexcept;

  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::exception_ptr first_;
};

}  // namespace vorlax
