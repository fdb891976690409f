// LZ4 frame compression as Boost.Iostreams filters.
//
// `lz4_compressor` is an output filter that turns the bytes written through it
// into one LZ4 frame of 64 KB linked blocks in fast mode, with a checksum
// after every block and one over the whole content, and, when it is given,
// the content size in the frame header. The input is taken in rounds of a few megabytes,
// cut into segments of whole blocks that are compressed in parallel, each
// with the 64 KB before it as its dictionary, exactly what a linked block
// may refer to; the bytes written depend on the input alone, not on the
// number of threads. `lz4_decompressor` is an input filter that decodes
// an LZ4 frame; any conforming frame is accepted, whatever its block layout.
// The checksums the frame carries are verified (a damaged block fails when it
// is decoded, damage anywhere at the end of the frame), and so is a declared
// content size. Errors of the LZ4 library, and input that ends before the
// frame does, are reported as std::ios_base::failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ios>
#include <memory>
#include <vector>

#include <boost/iostreams/filter/symmetric.hpp>

struct LZ4F_cctx_s;
struct LZ4F_dctx_s;

namespace vorlax {

// What the header of the frame being decoded declares.
struct Lz4FrameFacts {
  bool known = false;             // the header has been decoded
  std::uint64_t content_size = 0; // 0: not declared
  bool content_checksum = false;
  bool block_checksums = false;
};

class lz4_compressor_impl {
 public:
  typedef char char_type;

  // `content_size` is declared in the frame header (0: not declared); the
  // frame then fails to close unless exactly that many bytes were written.
  explicit lz4_compressor_impl(std::uint64_t content_size = 0);
  ~lz4_compressor_impl();
  lz4_compressor_impl(const lz4_compressor_impl&) = delete;
  lz4_compressor_impl& operator=(const lz4_compressor_impl&) = delete;

  // Consumes input and produces compressed output. With `flush` set and no
  // input left, the frame is ended. Returns false once the frame is complete
  // and all of it has been handed on.
  bool filter(const char*& begin_in, const char* end_in, char*& begin_out, char* end_out, bool flush);
  // Resets the filter for a new frame.
  void close();

 private:
  // Compresses the staged input after the history into blocks appended to
  // out_, and keeps the last 64 KB of input as the next history.
  void compressRound();

  struct ContentHash;  // running checksum of the content

  LZ4F_cctx_s* ctx_ = nullptr;
  std::unique_ptr<ContentHash> content_hash_;
  std::uint64_t content_size_ = 0;  // declared, 0 for none
  std::uint64_t content_seen_ = 0;  // bytes taken so far
  bool header_written_ = false;
  bool finished_ = false;
  std::vector<char> in_;         // history, then input not yet compressed
  std::size_t history_ = 0;      // bytes of in_ that are history
  std::size_t staged_ = 0;       // bytes of in_ in use (history included)
  std::vector<char> out_;        // compressed bytes not yet handed on
  std::vector<std::size_t> segment_size_;  // compressed bytes per segment of a round
  std::size_t pending_ = 0;      // bytes of out_ that are valid
  std::size_t pending_pos_ = 0;  // next byte of out_ to hand on
};

class lz4_decompressor_impl {
 public:
  typedef char char_type;

  lz4_decompressor_impl();
  ~lz4_decompressor_impl();
  lz4_decompressor_impl(const lz4_decompressor_impl&) = delete;
  lz4_decompressor_impl& operator=(const lz4_decompressor_impl&) = delete;

  // Consumes compressed input and produces decoded bytes; input that does
  // not fit is left unconsumed for the next call. `flush` signals the end of
  // the compressed input. Returns false at the end of the data; throws when
  // the input ends inside a frame.
  bool filter(const char*& begin_in, const char* end_in, char*& begin_out, char* end_out, bool flush);
  void close();

  // The header of the current frame, once it has been decoded.
  const Lz4FrameFacts& frameFacts() const { return facts_; }

 private:
  // Decodes the frame header at the start of the input into facts_.
  void readFrameFacts(const char*& begin_in, const char* end_in);

  LZ4F_dctx_s* ctx_ = nullptr;
  Lz4FrameFacts facts_;
  bool frame_complete_ = false;  // the last frame seen has been fully decoded
  std::size_t bytes_in_ = 0;     // compressed bytes consumed so far
};

struct lz4_compressor : boost::iostreams::symmetric_filter<lz4_compressor_impl> {
  explicit lz4_compressor(std::streamsize buffer_size = 4096, std::uint64_t content_size = 0)
      : boost::iostreams::symmetric_filter<lz4_compressor_impl>(buffer_size, content_size) {}
};

struct lz4_decompressor : boost::iostreams::symmetric_filter<lz4_decompressor_impl> {
  explicit lz4_decompressor(std::streamsize buffer_size = 4096)
      : boost::iostreams::symmetric_filter<lz4_decompressor_impl>(buffer_size) {}
};

}  // namespace vorlax
