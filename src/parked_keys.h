// The octree's node keys kept compressed while a phase does not read them.
//
// The solver's sweeps read nothing of the octree's per-node arrays: what
// they need of a node is copied into the work array first. The node keys
// (8 bytes per node) are ordered and close to one another, so their
// differences compress to about a byte; holding them compressed through the
// sweeps lowers the surface program's peak. Compression runs in parallel
// over chunks with LZ4 and takes a fraction of a second for 10^7 nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class ParkedKeys {
 public:
  // Compresses `keys` and frees them; `keys` is empty until restore().
  explicit ParkedKeys(std::vector<std::uint64_t>& keys);
  // Puts the keys back (once); the destructor does it if no one has.
  void restore();
  ~ParkedKeys();
  std::size_t compressedBytes() const;

  ParkedKeys(const ParkedKeys&) = delete;
  ParkedKeys& operator=(const ParkedKeys&) = delete;

 private:
  struct Chunk {
    std::size_t first = 0, count = 0;  // keys
    std::vector<char> bytes;           // LZ4 block of the chunk's differences
  };
  std::vector<std::uint64_t>& keys_;
  std::vector<Chunk> chunks_;
  std::size_t count_ = 0;
  bool restored_ = false;
};
