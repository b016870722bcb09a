/*
 * Turns the host part of an authority into one canonical spelling and tells whether a host means
 * this machine. Normalize drops the port and sends bracketed text to CanonicalIPv6, the rest to
 * NormalizeName; input they cannot accept yields nullopt. IsLoopback expects the canonical form,
 * and IsLoopbackAddress prepares a raw address for it.
 */
#include "internal/platform/hostname/hostname.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

namespace ovrin::hostname {

namespace {

constexpr std::size_t kMaxName = 253;
constexpr std::size_t kMaxLabel = 63;

bool ValidPort(std::string_view port) {
  // Five digits at most keep value within 99999, so the sum cannot overflow. Port 0 is refused,
  // while leading zeros pass.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// The address in its shortest text form, nullopt when it is none.
std::optional<std::string> CanonicalIPv6(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not promise. Parsing and printing again
  // brings different spellings together: 0:0:0:0:0:0:0:1 becomes ::1.
  const std::string copy(text);
  in6_addr addr{};
  if (::inet_pton(AF_INET6, copy.c_str(), &addr) != 1) return std::nullopt;
  std::array<char, INET6_ADDRSTRLEN> out{};
  if (::inet_ntop(AF_INET6, &addr, out.data(), out.size()) == nullptr) return std::nullopt;
  return std::string(out.data());
}

std::optional<std::string> NormalizeName(std::string_view name) {
  // One trailing dot is dropped, so "a." equals "a"; "a.." still ends in an empty label and is
  // refused.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxName) return std::nullopt;
  std::string out;
  out.reserve(name.size());
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) return std::nullopt;
      label = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      ++label;
    } else if (c >= 'A' && c <= 'Z') {
      ++label;
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      continue;
    } else {
      return std::nullopt;
    }
    if (label > kMaxLabel) return std::nullopt;
    out.push_back(c);
  }
  if (label == 0) return std::nullopt;
  return out;
}

bool IsLoopbackIPv4(std::string_view text) {
  if (text.empty() || text.size() >= INET_ADDRSTRLEN) return false;
  const std::string copy(text);
  in_addr addr{};
  // inet_pton takes only the dotted quad, none of the shorter forms.
  if (::inet_pton(AF_INET, copy.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

}  // namespace

std::optional<std::string> Normalize(std::string_view authority) {
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !(rest.starts_with(':') && ValidPort(rest.substr(1)))) return std::nullopt;
    return CanonicalIPv6(authority.substr(1, close - 1));
  }
  const std::size_t colon = authority.find(':');
  std::string_view name = authority.substr(0, colon);
  // An IPv6 address without brackets fails here: in "::1" the text after the first colon is ":1",
  // which is no port.
  if (colon != std::string_view::npos && !ValidPort(authority.substr(colon + 1))) return std::nullopt;
  return NormalizeName(name);
}

bool IsLoopback(std::string_view host) {
  if (host == "localhost") return true;
  if (IsLoopbackIPv4(host)) return true;
  if (host.find(':') == std::string_view::npos) return false;
  const auto v6 = CanonicalIPv6(host);
  if (!v6) return false;
  if (*v6 == "::1") return true;
  constexpr std::string_view kMapped = "::ffff:";
  return v6->starts_with(kMapped) && IsLoopbackIPv4(std::string_view(*v6).substr(kMapped.size()));
}

bool IsLoopbackAddress(std::string_view address) {
  if (address.starts_with('[') && address.ends_with(']')) address = address.substr(1, address.size() - 2);
  if (address.find(':') != std::string_view::npos) return IsLoopback(address);
  // IsLoopback compares names exactly, so "LOCALHOST." must first become "localhost".
  const auto name = NormalizeName(address);
  return name && IsLoopback(*name);
}

}  // namespace ovrin::hostname
