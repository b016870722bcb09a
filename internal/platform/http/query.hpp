#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ovrin::http {

// The first value of key in a raw query string ("a=1&b=x+y"), decoded:
// "+" is a blank and %XX a byte. Pairs are separated by "&"; a pair whose
// key or value holds a malformed escape is skipped, as are pairs with ";".
// Absent when no pair has the key.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key);

// Decodes one query component; absent when an escape is malformed.
std::optional<std::string> QueryUnescape(std::string_view s);

}  // namespace ovrin::http
