#include "lz4_filter.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include <lz4frame.h>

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

lz4_compressor_impl::lz4_compressor_impl() {
  checkLz4(LZ4F_createCompressionContext(&ctx_, LZ4F_VERSION));
  // Room for flushing and ending the frame, plus the largest frame header.
  out_.resize(LZ4F_compressBound(0, nullptr) + 15);
}

lz4_compressor_impl::~lz4_compressor_impl() {
  // Freeing cannot fail in a way that could be acted on here; a destructor
  // must not throw.
  LZ4F_freeCompressionContext(ctx_);
}

bool lz4_compressor_impl::filter(const char*& begin_in, const char* end_in, char*& begin_out, char* end_out,
                                 bool flush) {
  if (!header_written_) {
    pending_ = checkLz4(LZ4F_compressBegin(ctx_, out_.data(), out_.size(), nullptr));
    pending_pos_ = 0;
    header_written_ = true;
  }
  if (pending_pos_ == pending_ && begin_in != end_in) {
    const std::size_t chunk = static_cast<std::size_t>(end_in - begin_in);
    if (chunk > largest_chunk_) {
      largest_chunk_ = chunk;
      out_.resize(std::max(out_.size(), LZ4F_compressBound(chunk, nullptr)));
    }
    pending_ = checkLz4(LZ4F_compressUpdate(ctx_, out_.data(), out_.size(), begin_in, chunk, nullptr));
    pending_pos_ = 0;
    begin_in = end_in;
  }
  if (pending_pos_ == pending_ && begin_in == end_in && flush && !finished_) {
    pending_ = checkLz4(LZ4F_flush(ctx_, out_.data(), out_.size(), nullptr));
    if (pending_ == 0) {
      pending_ = checkLz4(LZ4F_compressEnd(ctx_, out_.data(), out_.size(), nullptr));
      finished_ = true;
    }
    pending_pos_ = 0;
  }
  const std::size_t n = std::min(pending_ - pending_pos_, static_cast<std::size_t>(end_out - begin_out));
  std::memcpy(begin_out, out_.data() + pending_pos_, n);
  begin_out += n;
  pending_pos_ += n;
  return !(finished_ && pending_pos_ == pending_);
}

void lz4_compressor_impl::close() {
  header_written_ = false;
  finished_ = false;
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

void lz4_decompressor_impl::close() {
  LZ4F_resetDecompressionContext(ctx_);
  frame_complete_ = false;
  bytes_in_ = 0;
}
