// Text from a file, made safe to print in a message: every byte outside
// printable ASCII (control characters such as ESC, DEL, and all bytes from
// 0x80 on) is written as \xHH, so that a hostile file cannot send escape
// sequences to the user's terminal through an error message. Long text is
// cut after max_length characters of the result, marked by "...".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlax {

std::string printableText(std::string_view text, std::size_t max_length = 80);

// printableText in single quotes, the way messages quote names and words.
inline std::string quoted(std::string_view text, std::size_t max_length = 80) {
  return "'" + printableText(text, max_length) + "'";
}

// A file name as messages show it: quoted, escaped like any text, not cut.
inline std::string quotedFileName(std::string_view name) { return quoted(name, name.size() * 4); }

}  // namespace vorlax
