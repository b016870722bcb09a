// libFuzzer target for the HTTP/1 request parser: request heads, bodies
// with a Content-Length, chunked bodies with their size lines and trailers,
// and several requests back to back on one connection. Driven the way a
// connection drives it (the same checks on the head and on each chunk size),
// on a buffer instead of a socket.
//
// Beyond "no crash, no sanitizer report", it checks that a request refused
// is refused with one of the statuses the server answers with, that a body
// never outgrows its limit or differs from its declared length, and that
// the requests read do not depend on how the bytes were split into reads.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/http/request_parser.hpp"
#include "internal/platform/http/wire.hpp"

namespace {

using namespace ovrin;
using http::detail::RequestParser;

// Above the longest input: where a head meets the limit exactly depends on
// the reads (Beast finds the end of a head that arrives whole a few bytes
// past it, but refuses one arriving in pieces as soon as that many bytes
// are in without its end).
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 4096;
constexpr int kMaxRequests = 16;

void Check(bool ok) {
  if (!ok) std::abort();
}

// What the connection decides on a head and on each chunk, without the
// memory budget.
class Events final : public http::detail::RequestEvents {
 public:
  explicit Events(http::Request& req) : req_(req) {}
  RequestParser* parser = nullptr;

  int OnHead() override {
    http::wire::SplitTarget(req_.target, req_.path, req_.raw_query);
    if (const int status = http::wire::CheckFraming(req_); status != 0) return status;
    if (const auto length = parser->ContentLength(); length && *length > kBodyLimit) return 413;
    return 0;
  }
  int OnChunkHeader(std::uint64_t size) override {
    return size > kBodyLimit - req_.body.size() ? 413 : 0;
  }
  int OnBody(std::string_view data) override {
    req_.body.append(data);
    Check(req_.body.size() <= kBodyLimit);
    return 0;
  }

 private:
  http::Request& req_;
};

// The requests read from input arriving in reads of `piece` bytes, as text:
// each complete request, then how the input ended.
std::string ReadAll(std::string_view input, std::size_t piece) {
  http::Request req;
  Events events(req);
  RequestParser parser(req, events, kHeaderLimit);
  events.parser = &parser;

  std::string out;
  std::string buffered;
  int requests = 0;
  while (true) {
    const std::size_t n = std::min(piece, input.size());
    buffered.append(input.substr(0, n));
    input.remove_prefix(n);
    while (!buffered.empty()) {
      const auto p = parser.Put(buffered);
      Check(p.used <= buffered.size());
      buffered.erase(0, p.used);
      if (p.state == RequestParser::State::kFailed) {
        const int status = parser.FailStatus();
        Check(status == 400 || status == 413 || status == 431 || status == 501 || status == 503);
        Check(!parser.FailReason().empty());
        return out + "failed " + std::to_string(status);
      }
      if (p.state == RequestParser::State::kDone) {
        if (const auto length = parser.ContentLength()) Check(req.body.size() == *length);
        out += req.method + " " + req.target + " " + std::to_string(req.version) +
               " path=" + req.path + " query=" + req.raw_query +
               (parser.KeepAlive() ? " keep-alive\n" : " close\n");
        for (const auto& [name, value] : req.headers.Fields()) out += name + ": " + value + "\n";
        out += "body " + std::to_string(req.body.size()) + ": " + req.body + "\n";
        if (++requests == kMaxRequests || !parser.KeepAlive()) return out + "ended";
        req = http::Request{};
        parser.Reset();
        continue;
      }
      if (p.used == 0) break;
    }
    if (input.empty()) return out + (parser.GotSome() ? "incomplete" : "ended");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the reads; the rest is what arrives.
  const std::size_t piece = 1 + data[0] % 61;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string whole = ReadAll(input, input.size() + 1);
  const std::string pieced = ReadAll(input, piece);
  // The requests read must not depend on the reads. Only a request that is
  // never read whole may end differently: refused for another reason
  // (which flaw or limit shows first depends on what has arrived, e.g. a
  // bad line end in a head that outgrows its limit), or refused in one case
  // and still waiting for more in the other.
  const auto requests = [](const std::string& out) { return out.substr(0, out.rfind('\n') + 1); };
  const auto ending = [](const std::string& out) { return out.substr(out.rfind('\n') + 1); };
  const bool same =
      requests(whole) == requests(pieced) &&
      (ending(whole) == ending(pieced) || (ending(whole) != "ended" && ending(pieced) != "ended"));
  if (!same) {
    std::fprintf(stderr, "read whole:\n%s\n\nread in pieces of %zu:\n%s\n", whole.c_str(), piece,
                 pieced.c_str());
    std::abort();
  }
  return 0;
}
