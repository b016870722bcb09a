/*
 * Orders history positions and converts them to text cursors and back. A cursor is kPrefix
 * followed by the hex of "seconds.nanos.seq.memoryID"; decoding undoes this step by step and
 * returns nullopt at the first mismatch, so the encoder and decoder must change together.
 */
#include "internal/repository/history_cursor.hpp"

#include <charconv>
#include <tuple>

namespace ovrin::repository {

namespace {

constexpr std::string_view kPrefix = "h1";
constexpr std::string_view kHex = "0123456789abcdef";

std::optional<std::int64_t> parseInt(std::string_view s) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first non-digit, so the end check is what rejects "12x";
  // overflow arrives through ec.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Upper-case digits give -1, so a cursor whose case was changed does not decode.
int hexDigit(char c) {
  const auto at = kHex.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The next field up to a '.', taken off rest; none when there is no '.'.
std::optional<std::string_view> field(std::string_view& rest) {
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view f = rest.substr(0, dot);
  rest.remove_prefix(dot + 1);
  return f;
}

}  // namespace

bool Before(const HistoryPosition& a, const HistoryPosition& b) {
  // The operands are swapped to sort newest first: at equal times, seq 7 comes before seq 5.
  return std::tie(b.changedAt, b.seq, b.memoryID) < std::tie(a.changedAt, a.seq, a.memoryID);
}

std::string EncodeHistoryCursor(const HistoryPosition& p) {
  // Hex keeps the cursor to characters that need no escaping in a query.
  const std::string plain = std::to_string(p.changedAt.UnixSeconds()) + "." + std::to_string(p.changedAt.Nanos()) +
                            "." + std::to_string(p.seq) + "." + p.memoryID;
  std::string out(kPrefix);
  for (const char ch : plain) {
    // Where char is signed, a byte above 0x7f would otherwise shift to a negative index into kHex.
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

std::optional<HistoryPosition> DecodeHistoryCursor(std::string_view cursor) {
  if (!cursor.starts_with(kPrefix)) return std::nullopt;
  cursor.remove_prefix(kPrefix.size());
  if (cursor.size() % 2 != 0) return std::nullopt;
  std::string plain;
  for (std::size_t i = 0; i < cursor.size(); i += 2) {
    const int hi = hexDigit(cursor[i]);
    const int lo = hexDigit(cursor[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    plain.push_back(static_cast<char>(hi << 4 | lo));
  }
  std::string_view rest = plain;
  // These three calls must keep the encoder's order; what remains is the memoryID, which may
  // itself contain dots.
  const auto seconds = field(rest);
  const auto nanos = field(rest);
  const auto seq = field(rest);
  if (!seconds || !nanos || !seq) return std::nullopt;
  const auto s = parseInt(*seconds);
  const auto n = parseInt(*nanos);
  const auto q = parseInt(*seq);
  // The nanosecond range is checked before the cast to 32 bits below.
  if (!s || !n || !q || *n < 0 || *n >= 1'000'000'000 || *q < 0 || rest.empty()) return std::nullopt;
  return HistoryPosition{timeutil::Time::FromUnix(*s, static_cast<std::int32_t>(*n)), *q, std::string(rest)};
}

}  // namespace ovrin::repository
