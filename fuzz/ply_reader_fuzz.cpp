// libFuzzer target for the PLY header parser and record reader.
//
// The input is written to a private temporary file (the reader works on file
// names) and read twice: once through PlyReader with a callback on every
// property of every element, once through ReadPoints as the builder reads
// it. Any outcome but a clean read or a std::runtime_error is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/log/core.hpp>

#include "build/point_reader.h"

using namespace vorlax;

namespace {

// Bounds the work per input: a header may declare billions of records of
// zero size, which are legal but endless.
constexpr std::uint64_t kMaxRecords = 1 << 16;

std::string path;

void readEveryElement(const std::string& file) {
  PlyReader reader(file);
  reader.readHeader();
  double sink = 0;
  for (auto& element : reader.elements) {
    element.callback = [&sink](std::uint64_t j, std::uint64_t i) { sink += double(j + i); };
    for (auto& p : element.properties)
      p.callback = [&sink](const std::vector<double>& values, int) {
        for (double v : values) sink += v;
      };
  }
  std::vector<std::string> names;
  for (const auto& element : reader.elements) names.push_back(element.name);
  for (const auto& name : names) {
    std::uint64_t total = 0;
    for (std::uint64_t k; total < kMaxRecords && (k = reader.readElements(name, 1000)) > 0;) total += k;
  }
  if (sink == 0.123456789) std::abort();  // keeps the callbacks' work alive
}

void readPoints(const std::string& file) {
  ReadPoints points_reader({file}, 1000);
  points_reader.getTotalNumberOfPoints();
  std::vector<Point> points;
  for (std::uint64_t total = 0; total < kMaxRecords;) {
    points.clear();
    const std::uint64_t n = points_reader.read(points, 1000);
    if (n == 0) break;
    total += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  boost::log::core::get()->set_logging_enabled(false);
  path = "/tmp/vorlax_fuzz_ply_" + std::to_string(::getpid()) + ".ply";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  try {
    readEveryElement(path);
  } catch (const std::runtime_error&) {
  }
  try {
    readPoints(path);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
