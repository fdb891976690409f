/*
 * Packs byte blocks into LZ4 frames, unpacks them with checks against the expected size, and wraps
 * POSIX file calls. Both frame readers parse the header through a fresh decompression context
 * before they rely on the sizes in it. Damaged or short data raises InputError, while failed
 * system calls raise IoError.
 */
#include "octree_file/frames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lz4frame.h>

#include <cerrno>
#include <memory>
#include <new>
#include <stdexcept>

#include "util/errors.h"

namespace vorlax {

namespace octree_io_internal {

std::vector<char> compressFrame(const void* data, std::size_t bytes) {
  LZ4F_preferences_t prefs;
  std::memset(&prefs, 0, sizeof(prefs));
  prefs.frameInfo.blockSizeID = LZ4F_max256KB;
  prefs.frameInfo.blockMode = LZ4F_blockLinked;
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  prefs.frameInfo.contentSize = bytes;
  thread_local std::vector<char> scratch;
  const std::size_t bound = LZ4F_compressFrameBound(bytes, &prefs);
  // The scratch buffer only grows, so later calls on the same thread reuse its room; the returned
  // vector is cut to the n bytes really written.
  if (scratch.size() < bound) scratch.resize(bound);
  const std::size_t n = LZ4F_compressFrame(scratch.data(), bound, data, bytes, &prefs);
  if (LZ4F_isError(n)) throw FatalError(std::string("LZ4 error: ") + LZ4F_getErrorName(n));
  return std::vector<char>(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
}

namespace {

using DecompressionContext = std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)>;

// The owning pointer frees the context on every exit, including the throws in the functions that
// use it.
DecompressionContext newDecompressionContext() {
  LZ4F_dctx* ctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) throw std::bad_alloc();
  return DecompressionContext(ctx, LZ4F_freeDecompressionContext);
}

}  // namespace

std::uint64_t frameContentSize(const char* frame, std::size_t length, const std::string& what) {
  DecompressionContext ctx = newDecompressionContext();
  LZ4F_frameInfo_t info;
  // Passed in as the bytes available, and set by LZ4F_getFrameInfo to the bytes the header took.
  std::size_t header = length;
  const std::size_t code = LZ4F_getFrameInfo(ctx.get(), &info, frame, &header);
  if (LZ4F_isError(code)) throw InputError(what + " is damaged (" + LZ4F_getErrorName(code) + ")");
  // Bounds the declared size before a caller relies on it: a 100-byte frame may declare at most
  // 100 * 256 + 64 = 25664 bytes.
  if (info.contentSize > length * kMaxLz4Expansion + kFrameSlackBytes)
    throw InputError(what + " declares more data than it can hold");
  // 0 is also what LZ4 reports for a frame that declares no content size.
  return info.contentSize;
}

void decompressFrame(const char* frame, std::size_t length, void* out, std::size_t bytes, const std::string& what) {
  DecompressionContext ctx = newDecompressionContext();
  LZ4F_frameInfo_t info;
  std::size_t header = length;
  std::size_t code = LZ4F_getFrameInfo(ctx.get(), &info, frame, &header);
  if (LZ4F_isError(code)) throw InputError(what + " is damaged (" + LZ4F_getErrorName(code) + ")");
  // LZ4 verifies the content only when the frame carries a checksum, so a frame without one is
  // refused before decoding.
  if (info.contentChecksumFlag != LZ4F_contentChecksumEnabled || info.contentSize != bytes)
    throw InputError(what + " does not hold what the index says");
  // The header has already been consumed by the context, so decoding goes on right after it.
  std::size_t in_at = header, out_at = 0;
  do {
    // src and dst go in as the room left and come back as the bytes consumed and produced.
    std::size_t src = length - in_at, dst = bytes - out_at;
    code = LZ4F_decompress(ctx.get(), static_cast<char*>(out) + out_at, &dst, frame + in_at, &src, nullptr);
    if (LZ4F_isError(code)) throw InputError(what + " is damaged (" + LZ4F_getErrorName(code) + ")");
    in_at += src;
    out_at += dst;
    // No progress with the frame unfinished means the input ran out or the output is full; without
    // this test the loop would never end.
    if (src == 0 && dst == 0 && code != 0) throw InputError(what + " ends early");
  } while (code != 0);
  // Bytes left over after the frame's end are rejected here, as is a frame that decoded to fewer
  // bytes than expected.
  if (in_at != length || out_at != bytes) throw InputError(what + " does not hold what the index says");
}

std::vector<char> skippableFrame(const std::vector<char>& payload) {
  ByteWriter w;
  w.put(kLz4SkippableMagic);
  w.put(static_cast<std::uint32_t>(payload.size()));
  w.putBytes(payload.data(), payload.size());
  return std::move(w.bytes());
}

FileDescriptor::~FileDescriptor() {
  // A moved-from or already closed descriptor holds -1 and is skipped.
  if (fd >= 0) ::close(fd);
}

FileDescriptor FileDescriptor::openForReading(const std::string& filename) {
  FileDescriptor f;
  f.fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) throw IoError(std::strerror(errno));
  return f;
}

std::uint64_t FileDescriptor::size() const {
  struct stat st;
  if (fstat(fd, &st) != 0) throw IoError(std::strerror(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

void FileDescriptor::close() {
  const int owned = fd;
  // Cleared before the call, so that the destructor does not close the same number again when this
  // throws.
  fd = -1;
  if (::close(owned) != 0) throw IoError(std::string("close failed: ") + std::strerror(errno));
}

std::size_t readUpTo(int fd, char* out, std::size_t bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes) {
    // pread takes its own offset and leaves the file position alone. It may return fewer bytes
    // than asked, hence the loop.
    const ssize_t n = ::pread(fd, out + done, bytes - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw IoError(std::string("read error: ") + std::strerror(errno));
    // End of file: the caller gets the shorter count, which readAt turns into an error.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void readAt(int fd, char* out, std::size_t bytes, std::uint64_t offset) {
  if (readUpTo(fd, out, bytes, offset) != bytes) throw InputError("the file ends early");
}

void writeAll(int fd, const char* data, std::size_t bytes) {
  while (bytes > 0) {
    const ssize_t n = ::write(fd, data, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw IoError(std::string("write error: ") + std::strerror(errno));
    // A write may take only part of the data; the next pass continues with the rest.
    data += n;
    bytes -= static_cast<std::size_t>(n);
  }
}

}  // namespace octree_io_internal

}  // namespace vorlax
