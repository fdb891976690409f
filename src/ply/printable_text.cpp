/*
 * Makes text printable by writing bytes outside printable ASCII as hex escapes, a newline becoming
 * "\x0a".
 */
#include "ply/printable_text.h"

namespace vorlax {

std::string printableText(std::string_view text, std::size_t max_length) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    // Tested before each byte, so the last escape and the dots can exceed max_length.
    if (out.size() >= max_length) {
      out += "...";
      break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

}  // namespace vorlax
