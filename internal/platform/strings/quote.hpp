#pragma once

#include <string>
#include <string_view>

namespace ovrin::strings {

// The text in double quotes with backslash escapes for quotes, backslashes,
// control and other non-printing characters, and bytes that are not UTF-8
// (\x..); printable Unicode stays as it is. Used for "%q" in messages.
std::string Quote(std::string_view s);

// The length of a text in Unicode code points (invalid bytes count as one).
std::size_t RuneCount(std::string_view s);

}  // namespace ovrin::strings
