// libFuzzer target for the octree file loader.
//
// An input that starts like an LZ4 frame is taken as a whole octree file.
// Every eighth of those (by size) is written to a private temporary file and
// loaded with loadOctree; the others are decoded from memory through the same
// LZ4 filter into one reused Octree. Any other input is taken as the
// decompressed archive and read from memory into that Octree, so that
// mutations reach the archive reader without dying in the frame decoder.
// (A fresh Octree costs a default-sized hash table, which would dominate the
// run time.) A frame's archive is read with what loadOctree learns from the
// frame header (declared size, content checksum); an archive from memory
// declares its exact size and counts as checksummed, so that both format
// versions and the up-front reservation are reached. Any outcome but a
// loaded octree or a std::runtime_error is a finding.
//
// An input that starts like a segmented octree file ("vorlaxOT", or an LZ4
// skippable frame as the default file does) is loaded from a temporary
// file, whole, or (every other one, by size) as the share of the first half
// of the Morton order with a few ghost keys.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/log/core.hpp>
#include <cereal/archives/portable_binary.hpp>

#include "octree_file/lz4_filter.h"
#include "octree_file/octree_file.h"
#include "octree_file/shares.h"

using namespace vorlax;

namespace {

std::string path;

bool writeInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  return true;
}

void loadFile(const std::uint8_t* data, std::size_t size) {
  if (writeInput(data, size)) loadOctree(path);
}

void loadSegmentedFile(const std::uint8_t* data, std::size_t size) {
  if (!writeInput(data, size)) return;
  if (size % 2 == 0) {
    loadOctree(path);
    return;
  }
  OctreeShareRequest request;
  request.ranges = levelRangesOfInterval(0, std::uint64_t(1) << 62);
  request.ghost_keys = {1, 8, 15, std::uint64_t(1) << 60};
  loadOctreeShare(path, request);
}

// Reads the archive in `in` as loadOctree does, into one reused octree.
// `frame` is the decompressor `in` reads through, if any.
void readArchive(std::istream& in, octree_io_internal::ArchiveContext ctx, const lz4_decompressor* frame) {
  static Octree* octree = new Octree();
  using namespace octree_io_internal;
  std::streambuf* buf = in.rdbuf();
  const int flag = buf->sgetc();
  if (flag != 0 && flag != 1) throw std::runtime_error("flag");  // loadOctree refuses these first
  ctx.swap_bytes = flag == 0;
  if (frame) {
    const Lz4FrameFacts& facts = const_cast<lz4_decompressor*>(frame)->filter().frameFacts();
    if (facts.content_size > 0) {
      ctx.max_stream_bytes = std::min(ctx.max_stream_bytes, facts.content_size);
      ctx.declared_size = true;
    }
    ctx.checksummed = facts.content_checksum;
  }
  {
    ContextArchive<cereal::PortableBinaryInputArchive> ar(ctx, in);
    ar(*octree);
  }
  if (buf->sgetc() != std::char_traits<char>::eof()) throw std::runtime_error("trailing data");
}

void loadArchive(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  octree_io_internal::ArchiveContext ctx;
  ctx.max_stream_bytes = size;
  ctx.declared_size = true;
  ctx.checksummed = true;
  readArchive(in, ctx, nullptr);
}

void loadFrame(const std::uint8_t* data, std::size_t size) {
  boost::iostreams::filtering_istream in;
  in.push(lz4_decompressor(4096), 32768);
  in.push(boost::iostreams::array_source(reinterpret_cast<const char*>(data), size), 32768);
  octree_io_internal::ArchiveContext ctx;
  ctx.max_stream_bytes = std::uint64_t(size) * 256 + (1 << 20);
  readArchive(in, ctx, in.component<lz4_decompressor>(0));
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
  static const std::uint8_t kSkippableMagic[4] = {0x50, 0x2a, 0x4d, 0x18};
  try {
    if ((size >= 8 && std::memcmp(data, "vorlaxOT", 8) == 0) || (size >= 4 && std::memcmp(data, kSkippableMagic, 4) == 0)) {
      loadSegmentedFile(data, size);
    } else if (size >= 4 && std::memcmp(data, kFrameMagic, 4) == 0) {
      if (size % 8 == 0)
        loadFile(data, size);
      else
        loadFrame(data, size);
    } else {
      loadArchive(data, size);
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
