#pragma once

// Pieces of the HTTP/1.1 wire format that need no socket: the server uses
// them on every request, and tests check them without one.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/http/http.hpp"

namespace ovrin::http::wire {

// The current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
// Formatted at most once per second per thread; the view stays valid on
// this thread until the next call.
std::string_view HttpDate();
// The IMF-fixdate of a moment given in seconds since the Unix epoch.
std::string FormatHttpDate(std::int64_t unix_seconds);

// Splits a request target into its percent-decoded path and its raw query.
// A path with a broken escape is kept as received.
void SplitTarget(std::string_view target, std::string& path, std::string& raw_query);

// Whether a request head frames its body so that every reader agrees where
// the request ends: 0 when it does, otherwise the status to refuse it with
// before closing the connection. 400 for a Transfer-Encoding whose final
// coding is not chunked, for any Transfer-Encoding in an HTTP/1.0 request or
// beside a Content-Length, for more than one Content-Length, for an HTTP/1.1
// request without a Host and for more than one Host; 501 for a coding
// before chunked (the server decodes none).
int CheckFraming(const Request& r);

// Appends the status line and header block of w's response to out (for a
// streamed body, its framing).
// keep_alive comes in as what the request allows and goes out as whether the
// connection stays open (a handler's "Connection: close" ends it). Returns
// whether w's body follows the head on the wire.
bool AppendHead(std::string& out, const ResponseWriter& w, unsigned version, bool head_request,
                bool& keep_alive);

// Whether w's body is streamed after its head (never for HEAD, 204 or 304).
bool StreamsBody(const ResponseWriter& w, bool head_request);
// Appends one piece of a streamed body: framed as a chunk when chunked (an
// empty piece adds nothing), else as it is. The last chunk is kLastChunk.
void AppendChunk(std::string& out, std::string_view piece, bool chunked);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Appends a whole response ("<status> <reason>" as plain text) for a request
// that could not be read; the connection closes after it.
void AppendErrorResponse(std::string& out, int status);

}  // namespace ovrin::http::wire
