#pragma once

// Host names as a request carries them (the Host header, the authority of an
// Origin) and as an operator lists them, brought to one comparable form.

#include <optional>
#include <string>
#include <string_view>

namespace ovrin::hostname {

// The host of an authority "host[:port]": letters lower-cased, the port and
// one trailing dot dropped; an IPv6 address is given in brackets and comes
// back without them, in its shortest form ("[0:0::1]:80" is "::1"). nullopt
// for text that names no host: empty, a bare IPv6 address, a port that is
// not 1 to 65535, an empty label, or any character outside letters, digits,
// "-", "_" and ".".
std::optional<std::string> Normalize(std::string_view authority);

// Whether a normalized host names this machine's loopback interface:
// "localhost", 127.0.0.0/8 in dotted-quad form, "::1" or an IPv4-mapped
// 127.0.0.0/8.
bool IsLoopback(std::string_view host);

// Whether an interface address to listen on ("127.0.0.1", "::1", "[::1]",
// "localhost") is a loopback one. Empty (every interface) is not.
bool IsLoopbackAddress(std::string_view address);

}  // namespace ovrin::hostname
