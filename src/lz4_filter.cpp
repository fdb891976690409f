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

bool lz4_decompressor_impl::filter(const char*& begin_in, const char* end_in, char*& begin_out, char* end_out,
                                   bool flush) {
  if (begin_in != end_in) {
    // Drop what earlier calls consumed before staging more.
    if (staged_pos_ > 0) {
      staged_.erase(staged_.begin(), staged_.begin() + static_cast<std::ptrdiff_t>(staged_pos_));
      staged_pos_ = 0;
    }
    staged_.insert(staged_.end(), begin_in, end_in);
    begin_in = end_in;
  }

  std::size_t src_size = staged_.size() - staged_pos_;
  std::size_t dst_size = static_cast<std::size_t>(end_out - begin_out);
  if (src_size == 0 && flush) {
    // The compressed input has ended. Decoded bytes may still be held by the
    // context when the caller's buffer was full last time.
    if (dst_size == 0) return true;
    const char no_input = 0;
    const std::size_t hint = checkLz4(LZ4F_decompress(ctx_, begin_out, &dst_size, &no_input, &src_size, nullptr));
    begin_out += dst_size;
    if (hint == 0) frame_complete_ = true;
    if (dst_size > 0) return true;
    if (!frame_complete_) throw Lz4Failure("LZ4 frame is truncated (the input ends inside the frame)");
    return false;
  }
  if (src_size == 0 || dst_size == 0) return true;

  const std::size_t hint =
      checkLz4(LZ4F_decompress(ctx_, begin_out, &dst_size, staged_.data() + staged_pos_, &src_size, nullptr));
  begin_out += dst_size;
  staged_pos_ += src_size;
  frame_complete_ = (hint == 0);
  // The library always makes progress on input it is given; guard against a
  // stall at the end of the input all the same rather than loop for ever.
  if (flush && src_size == 0 && dst_size == 0) throw Lz4Failure("LZ4 frame decoding made no progress");
  if (staged_pos_ == staged_.size()) {
    staged_.clear();
    staged_pos_ = 0;
  }
  return true;
}

void lz4_decompressor_impl::close() {
  LZ4F_resetDecompressionContext(ctx_);
  staged_.clear();
  staged_pos_ = 0;
  frame_complete_ = false;
}
