#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ovrin::strings {

// A text longer than limit Unicode code points keeps its first limit code
// points followed by "..."; a text within the limit comes back unchanged.
// A byte that is not valid UTF-8 counts as one code point, as in RuneCount,
// so a cut never splits a valid multi-byte character.
std::string TruncateRunes(std::string_view s, std::size_t limit);

}  // namespace ovrin::strings
