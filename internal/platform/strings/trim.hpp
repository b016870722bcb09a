#pragma once

#include <string_view>

namespace ovrin::strings {

// s without the white space at either end: ASCII blanks and controls
// (\t \n \v \f \r and space) and the Unicode white-space characters
// (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). Bytes that are not valid UTF-8 are kept.
std::string_view TrimSpace(std::string_view s);

}  // namespace ovrin::strings
