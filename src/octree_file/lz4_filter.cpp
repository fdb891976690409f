#include "octree_file/lz4_filter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <lz4.h>
#include <lz4frame.h>
// The frame's checksums are XXH32 (seed 0) of each block as stored and of
// the whole content.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace vorlax {

namespace {

// A stream failure whose text is exactly the given message.
class Lz4Failure : public std::ios_base::failure {
 public:
  explicit Lz4Failure(std::string message) : std::ios_base::failure(message), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

std::size_t checkLz4(std::size_t code) {
  if (LZ4F_isError(code)) throw Lz4Failure(std::string("LZ4 error: ") + LZ4F_getErrorName(code));
  return code;
}

}  // namespace

// ---------------------------------------------------------------------------
// Compressor

namespace {

// Largest block of the default frame preferences, and the reach of a linked
// block's references into the data before it.
constexpr std::size_t kBlockBytes = std::size_t(64) << 10;
// A segment is compressed by one thread as one stream of linked blocks; a
// round is as many segments as are staged before compressing. Both are fixed
// sizes, so that the output does not depend on the number of threads.
constexpr std::size_t kSegmentBytes = 16 * kBlockBytes;
constexpr std::size_t kRoundBytes = 8 * kSegmentBytes;
// Size field of a block, and its flag for a block stored uncompressed; the
// checksum after a block and after the end mark.
constexpr std::size_t kBlockHeaderBytes = 4;
constexpr std::size_t kChecksumBytes = 4;
constexpr std::uint32_t kUncompressedFlag = 0x80000000u;

void putLittleEndian32(char* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xffu);
}

// Room for one segment's blocks.
std::size_t segmentBound() {
  return (kSegmentBytes / kBlockBytes) *
         (kBlockHeaderBytes + static_cast<std::size_t>(LZ4_compressBound(kBlockBytes)) + kChecksumBytes);
}

// Compresses [begin, end) as linked blocks of at most kBlockBytes, each
// followed by its checksum, the `history` bytes before `begin` serving as
// dictionary; returns the bytes written to `out`. A block that does not
// shrink is stored as it is.
std::size_t compressSegment(const char* begin, const char* end, std::size_t history, char* out) {
  LZ4_stream_t stream;
  LZ4_initStream(&stream, sizeof(stream));
  if (history > 0) LZ4_loadDict(&stream, begin - history, static_cast<int>(history));
  std::size_t written = 0;
  for (const char* block = begin; block < end;) {
    const int n = static_cast<int>(std::min<std::size_t>(kBlockBytes, static_cast<std::size_t>(end - block)));
    char* header = out + written;
    char* data = header + kBlockHeaderBytes;
    const int packed = LZ4_compress_fast_continue(&stream, block, data, n, LZ4_compressBound(n), 1);
    std::size_t stored = static_cast<std::size_t>(n);
    if (packed > 0 && packed < n) {
      stored = static_cast<std::size_t>(packed);
      putLittleEndian32(header, static_cast<std::uint32_t>(packed));
    } else {
      putLittleEndian32(header, static_cast<std::uint32_t>(n) | kUncompressedFlag);
      std::memcpy(data, block, stored);
    }
    putLittleEndian32(data + stored, XXH32(data, stored, 0));
    written += kBlockHeaderBytes + stored + kChecksumBytes;
    block += n;
  }
  return written;
}

}  // namespace

struct lz4_compressor_impl::ContentHash {
  XXH32_state_t state;
};

lz4_compressor_impl::lz4_compressor_impl(std::uint64_t content_size)
    : content_hash_(std::make_unique<ContentHash>()), content_size_(content_size) {
  XXH32_reset(&content_hash_->state, 0);
  checkLz4(LZ4F_createCompressionContext(&ctx_, LZ4F_VERSION));
  in_.resize(kBlockBytes + kRoundBytes);
  // Room for the frame header, a round's blocks, the end mark and the
  // content checksum. The first round has no history and so takes one block
  // more input: a segment more.
  out_.resize(LZ4F_HEADER_SIZE_MAX + (kRoundBytes / kSegmentBytes + 1) * segmentBound() + kBlockHeaderBytes +
              kChecksumBytes);
}

lz4_compressor_impl::~lz4_compressor_impl() {
  // Freeing cannot fail in a way that could be acted on here; a destructor
  // must not throw.
  LZ4F_freeCompressionContext(ctx_);
}

void lz4_compressor_impl::compressRound() {
  const std::size_t input = staged_ - history_;
  const std::int64_t segments = static_cast<std::int64_t>((input + kSegmentBytes - 1) / kSegmentBytes);
  const std::size_t bound = segmentBound();
  std::vector<char>& out = out_;
  const std::size_t base = pending_;
  segment_size_.assign(static_cast<std::size_t>(segments), 0);
  const char* data = in_.data() + history_;
  const std::size_t history = history_;
  XXH32_update(&content_hash_->state, data, input);
  // Segments write into slots of the output buffer after what is pending
  // and are then closed up in order.
#pragma omp parallel for schedule(dynamic, 1) if (segments > 1)
  for (std::int64_t k = 0; k < segments; ++k) {
    const std::size_t offset = static_cast<std::size_t>(k) * kSegmentBytes;
    const std::size_t dict = std::min(kBlockBytes, history + offset);
    segment_size_[k] = compressSegment(data + offset, data + std::min(input, offset + kSegmentBytes), dict,
                                       out.data() + base + static_cast<std::size_t>(k) * bound);
  }
  std::size_t end = base;
  for (std::int64_t k = 0; k < segments; ++k) {
    std::memmove(out.data() + end, out.data() + base + static_cast<std::size_t>(k) * bound, segment_size_[k]);
    end += segment_size_[k];
  }
  pending_ = end;
  // The last 64 KB of input stay as the next round's history.
  const std::size_t keep = std::min(kBlockBytes, staged_);
  std::memmove(in_.data(), in_.data() + staged_ - keep, keep);
  history_ = staged_ = keep;
}

bool lz4_compressor_impl::filter(const char*& begin_in, const char* end_in, char*& begin_out, char* end_out,
                                 bool flush) {
  for (;;) {
    if (pending_pos_ < pending_) {
      const std::size_t n = std::min(pending_ - pending_pos_, static_cast<std::size_t>(end_out - begin_out));
      std::memcpy(begin_out, out_.data() + pending_pos_, n);
      begin_out += n;
      pending_pos_ += n;
      if (pending_pos_ < pending_) return true;  // the caller's buffer is full
    }
    pending_ = pending_pos_ = 0;
    if (finished_) return false;
    if (!header_written_) {
      LZ4F_preferences_t prefs;
      std::memset(&prefs, 0, sizeof(prefs));
      prefs.frameInfo.blockSizeID = LZ4F_max64KB;
      prefs.frameInfo.blockMode = LZ4F_blockLinked;
      prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
      prefs.frameInfo.blockChecksumFlag = LZ4F_blockChecksumEnabled;
      prefs.frameInfo.contentSize = content_size_;
      pending_ = checkLz4(LZ4F_compressBegin(ctx_, out_.data(), LZ4F_HEADER_SIZE_MAX, &prefs));
      header_written_ = true;
    }
    const std::size_t take = std::min(static_cast<std::size_t>(end_in - begin_in), in_.size() - staged_);
    std::memcpy(in_.data() + staged_, begin_in, take);
    begin_in += take;
    staged_ += take;
    content_seen_ += take;
    if (staged_ == in_.size()) {
      compressRound();
    } else if (begin_in == end_in && flush) {
      if (content_size_ != 0 && content_seen_ != content_size_)
        throw Lz4Failure("LZ4 frame holds " + std::to_string(content_seen_) + " bytes, its header declares " +
                         std::to_string(content_size_));
      if (staged_ > history_) compressRound();
      putLittleEndian32(out_.data() + pending_, 0);  // end mark
      pending_ += kBlockHeaderBytes;
      putLittleEndian32(out_.data() + pending_, XXH32_digest(&content_hash_->state));
      pending_ += kChecksumBytes;
      finished_ = true;
    } else if (pending_ == 0) {
      return true;  // waiting for more input
    }
  }
}

void lz4_compressor_impl::close() {
  XXH32_reset(&content_hash_->state, 0);
  content_seen_ = 0;
  header_written_ = false;
  finished_ = false;
  history_ = staged_ = 0;
  pending_ = 0;
  pending_pos_ = 0;
}

// ---------------------------------------------------------------------------
// Decompressor

lz4_decompressor_impl::lz4_decompressor_impl() {
  checkLz4(LZ4F_createDecompressionContext(&ctx_, LZ4F_VERSION));
}

lz4_decompressor_impl::~lz4_decompressor_impl() { LZ4F_freeDecompressionContext(ctx_); }

// Input that is not consumed stays in the caller's buffer and is presented
// again: LZ4F_decompress stops only when the output is full, at the end of a
// frame or when the input is used up, and the stream calls this filter again
// before it reads more whenever input is left. Nothing is copied or staged
// here, so memory stays bounded however well the data compressed.
bool lz4_decompressor_impl::filter(const char*& begin_in, const char* end_in, char*& begin_out, char* end_out,
                                   bool flush) {
  if (bytes_in_ == 0 && !facts_.known) readFrameFacts(begin_in, end_in);
  while (begin_out != end_out) {
    std::size_t src_size = static_cast<std::size_t>(end_in - begin_in);
    std::size_t dst_size = static_cast<std::size_t>(end_out - begin_out);
    // Without new input, decoded bytes still held by the context are drained
    // only at the end of the input; otherwise they come out with the next
    // input, in order.
    if (src_size == 0 && !flush) break;
    const char no_input = 0;
    const char* src = src_size > 0 ? begin_in : &no_input;
    const std::size_t hint = checkLz4(LZ4F_decompress(ctx_, begin_out, &dst_size, src, &src_size, nullptr));
    begin_in += src_size;
    begin_out += dst_size;
    bytes_in_ += src_size;
    const bool progress = src_size > 0 || dst_size > 0;
    // 0 means the frame has been decoded completely. A call without
    // progress after the end of a frame asks for the next frame's header,
    // which does not make the finished frame incomplete.
    if (hint == 0) {
      frame_complete_ = true;
    } else if (progress) {
      frame_complete_ = false;
    }
    if (!progress) {
      if (begin_in != end_in) throw Lz4Failure("LZ4 frame decoding made no progress");
      // flush is set here: the input has ended and nothing is left to drain.
      if (!frame_complete_) {
        if (bytes_in_ == 0) throw Lz4Failure("no LZ4 data (the input is empty)");
        if (bytes_in_ < 7)  // magic number and the smallest frame descriptor
          throw Lz4Failure("not an LZ4 frame (only " + std::to_string(bytes_in_) + " bytes of input)");
        throw Lz4Failure("LZ4 frame is truncated (the input ends inside the frame)");
      }
      return false;
    }
  }
  return true;
}

void lz4_decompressor_impl::readFrameFacts(const char*& begin_in, const char* end_in) {
  // The first input holds the whole header unless the file is shorter than
  // it; a header that cannot be decoded is left to LZ4F_decompress, which
  // reports what is wrong with it.
  std::size_t size = static_cast<std::size_t>(end_in - begin_in);
  if (size < LZ4F_HEADER_SIZE_MAX) return;
  LZ4F_frameInfo_t info;
  if (LZ4F_isError(LZ4F_getFrameInfo(ctx_, &info, begin_in, &size))) return;
  begin_in += size;  // the header is consumed
  bytes_in_ += size;
  facts_.known = true;
  facts_.content_size = info.contentSize;
  facts_.content_checksum = info.contentChecksumFlag == LZ4F_contentChecksumEnabled;
  facts_.block_checksums = info.blockChecksumFlag == LZ4F_blockChecksumEnabled;
}

void lz4_decompressor_impl::close() {
  LZ4F_resetDecompressionContext(ctx_);
  frame_complete_ = false;
  bytes_in_ = 0;
  facts_ = Lz4FrameFacts();
}

}  // namespace vorlax
