// libFuzzer target for the octree file loader.
//
// An input that starts like an LZ4 frame is taken as a whole octree file: it
// is written to a private temporary file and loaded with loadOctree. Any
// other input is taken as the decompressed archive and read from memory into
// one reused Octree, the way loadOctree reads it, so that mutations reach the
// archive reader without dying in the frame decoder and without paying for a
// fresh octree (its hash table) on every run. Any outcome but a loaded octree
// or a std::runtime_error is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/log/core.hpp>
#include <cereal/archives/portable_binary.hpp>

#include "octree_io.h"

namespace {

std::string path;

void loadFile(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  loadOctree(path);
}

void loadArchive(const std::uint8_t* data, std::size_t size) {
  static Octree* octree = new Octree();
  using namespace octree_io_internal;
  if (size == 0 || data[0] > 1) return;  // loadOctree refuses these before the archive
  ArchiveContext ctx;
  ctx.swap_bytes = data[0] == 0;
  ctx.max_stream_bytes = size;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  ContextArchive<cereal::PortableBinaryInputArchive> ar(ctx, in);
  ar(*octree);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  boost::log::core::get()->set_logging_enabled(false);
  std::cerr.setstate(std::ios::failbit);  // the loader's progress text
  path = "/tmp/vorlax_fuzz_octree_" + std::to_string(::getpid()) + ".oct";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t kFrameMagic[4] = {0x04, 0x22, 0x4d, 0x18};
  try {
    if (size >= 4 && std::memcmp(data, kFrameMagic, 4) == 0)
      loadFile(data, size);
    else
      loadArchive(data, size);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
