// The pieces the segmented octree files are made of: LZ4 frames that carry
// their content size and checksum, LZ4 skippable frames, little-endian
// numbers in byte vectors, and positioned reads and whole writes on a file
// descriptor.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/errors.h"
#include "octree/voxel.h"

namespace vorlax {

namespace octree_io_internal {

constexpr bool kLittleEndianMachine = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// The first magic number of LZ4 skippable frames (0x184D2A50 to 0x184D2A5F):
// a conforming frame decoder skips such a frame whole.
constexpr std::uint32_t kLz4SkippableMagic = 0x184D2A50;
// Magic number and payload size that precede a skippable frame's payload.
constexpr std::size_t kSkippableHeaderBytes = 8;
// An LZ4 frame holds at most about 255 times its own size; with the frame
// header and end mark a small frame may hold a little more.
constexpr std::uint64_t kMaxLz4Expansion = 256;
constexpr std::uint64_t kFrameSlackBytes = 64;

void swapRecordHalves(Voxel& v);

template <class T>
void reverseBytes(T& v) {
  auto* b = reinterpret_cast<unsigned char*>(&v);
  std::reverse(b, b + sizeof(T));
}

// Files are little-endian: a big-endian machine turns every value around on
// the way in and out.
template <class T>
void swapToFileOrder(T* values, std::size_t n) {
  if (kLittleEndianMachine) return;
  if constexpr (std::is_same<T, Voxel>::value) {
    std::for_each(values, values + n, swapRecordHalves);
  } else {
    std::for_each(values, values + n, reverseBytes<T>);
  }
}

// Little-endian numbers appended to a byte vector.
class ByteWriter {
 public:
  template <class T>
  void put(T v) {
    swapToFileOrder(&v, 1);
    const auto* b = reinterpret_cast<const char*>(&v);
    bytes_.insert(bytes_.end(), b, b + sizeof(T));
  }
  template <class T, std::size_t N>
  void putAll(const T (&values)[N]) {
    for (const T& v : values) put(v);
  }
  void putBytes(const char* data, std::size_t n) { bytes_.insert(bytes_.end(), data, data + n); }
  std::vector<char>& bytes() { return bytes_; }

 private:
  std::vector<char> bytes_;
};

// Little-endian numbers read back from bytes, with bounds checks: reading
// past the end throws InputError("<what> ends early").
class ByteReader {
 public:
  ByteReader(const char* data, std::size_t size, std::string what = "the segment index")
      : data_(data), size_(size), what_(std::move(what)) {}
  template <class T>
  T get() {
    if (size_ - at_ < sizeof(T)) throw InputError(what_ + " ends early");
    T v;
    std::memcpy(&v, data_ + at_, sizeof(T));
    at_ += sizeof(T);
    swapToFileOrder(&v, 1);
    return v;
  }
  template <class T, std::size_t N>
  void getAll(T (&values)[N]) {
    for (T& v : values) v = get<T>();
  }
  std::size_t left() const { return size_ - at_; }

 private:
  const char* data_;
  std::size_t size_;
  std::string what_;
  std::size_t at_ = 0;
};

// One LZ4 frame of `bytes` bytes with its content size and checksum, made
// in a scratch buffer of the thread (kept between calls); the result is an
// exact copy.
std::vector<char> compressFrame(const void* data, std::size_t bytes);

// Decodes one frame of exactly `bytes` bytes into `out`; the frame must
// carry its content checksum and end where `length` ends. Errors are
// InputError naming `what`.
void decompressFrame(const char* frame, std::size_t length, void* out, std::size_t bytes, const std::string& what);

// The content size an LZ4 frame declares in its header, checked against
// what `length` bytes of frame can hold; InputError naming `what` otherwise.
std::uint64_t frameContentSize(const char* frame, std::size_t length, const std::string& what);

// A skippable frame around `payload`.
std::vector<char> skippableFrame(const std::vector<char>& payload);

// An owned file descriptor.
struct FileDescriptor {
  int fd = -1;
  FileDescriptor() = default;
  FileDescriptor(FileDescriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
  // Opens `filename` for reading; IoError with the system's reason.
  static FileDescriptor openForReading(const std::string& filename);
  std::uint64_t size() const;
  // Closes it, reporting the failure of close as IoError.
  void close();
};

// Exactly `bytes` bytes at `offset`; a short file is InputError ("the file
// ends early"), a failed read IoError.
void readAt(int fd, char* out, std::size_t bytes, std::uint64_t offset);
// Reads up to `bytes` bytes at `offset` and returns how many there were.
std::size_t readUpTo(int fd, char* out, std::size_t bytes, std::uint64_t offset);
void writeAll(int fd, const char* data, std::size_t bytes);

}  // namespace octree_io_internal

}  // namespace vorlax
