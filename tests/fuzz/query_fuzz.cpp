// libFuzzer target for query-string parsing (the router does not parse
// queries; handlers read them with QueryValue).
//
// Beyond "no crash, no sanitizer report": a query's first pair is what a
// look-up of its key finds, any key and value escaped read back as
// themselves whatever query follows, and decoding never grows the text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/http/query.hpp"

namespace {

using namespace ovrin;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Every byte as %XX, in upper or lower case hexadecimal digits.
std::string EscapeAll(std::string_view s, bool lower) {
  const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 0x0F];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);

  if (const auto decoded = http::QueryUnescape(query)) Check(decoded->size() <= query.size());

  const std::string_view first = query.substr(0, query.find('&'));
  if (!first.empty() && first.find(';') == std::string_view::npos) {
    const std::size_t eq = first.find('=');
    const auto key = http::QueryUnescape(first.substr(0, eq));
    const auto value = http::QueryUnescape(eq == std::string_view::npos ? std::string_view()
                                                                        : first.substr(eq + 1));
    if (key && value) Check(http::QueryValue(query, *key) == *value);
  }

  // A key and a value cut from the input, escaped in front of it.
  const std::size_t half = size / 2;
  const std::string_view key = query.substr(0, half);
  const std::string_view value = query.substr(half);
  const bool lower = size % 2 == 1;
  const std::string framed =
      EscapeAll(key, lower) + "=" + EscapeAll(value, !lower) + "&" + std::string(query);
  Check(http::QueryValue(framed, key) == value);
  return 0;
}
