/*
 * Checks that a chunked request is completed however the reads split its last bytes. ReadPieces
 * plays the connection: it appends each read to a buffer, hands the buffer to the parser and drops
 * what was used, while Collect gathers the body in the request. Each case then expects the parser
 * to be done and the body to hold just the chunk data.
 */
#include "internal/platform/http/request_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrin::http::detail {
namespace {

class Collect final : public RequestEvents {
 public:
  explicit Collect(Request& req) : req_(req) {}
  int OnHead() override { return 0; }
  int OnChunkHeader(std::uint64_t) override { return 0; }
  int OnBody(std::string_view data) override {
    req_.body.append(data);
    return 0;
  }

 private:
  Request& req_;
};

// Feeds the reads one after the other the way a connection does: after
// each, the parser is given what it left until it takes nothing more.
RequestParser::State ReadPieces(const std::vector<std::string>& reads, Request& req) {
  Collect events(req);
  RequestParser parser(req, events, 8 * 1024);
  std::string buffered;
  for (const auto& read : reads) {
    buffered += read;
    while (!buffered.empty()) {
      const auto p = parser.Put(buffered);
      buffered.erase(0, p.used);
      if (p.state != RequestParser::State::kMore) return p.state;
      // No progress: the rest stays in buffered for the next read. Without the break the loop
      // would offer the same bytes forever.
      if (p.used == 0) break;
    }
  }
  return RequestParser::State::kMore;
}

TEST(RequestParserTest, ChunkedBodyEndsWhateverReadsItsEndComesIn) {
  const std::string head = "POST /m HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"last chunk with the head, its end later", {head + "0\r\n", "\r\n"}, ""},
      {"end a byte at a time", {head + "0\r\n", "\r", "\n"}, ""},
      {"after a chunk", {head + "3\r\nabc\r\n0\r\n", "\r", "\n"}, "abc"},
      {"trailer then the end", {head + "2\r\nhi\r\n0\r\nX-T: 1\r\n", "\r", "\n"}, "hi"},
      {"everything a byte at a time", {}, "ab"},
  };
  // Taken by copy, since the case without reads gets them filled in here, one byte each.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reads.empty()) {
      for (const char ch : head + "2\r\nab\r\n0\r\n\r\n") c.reads.emplace_back(1, ch);
    }
    Request req;
    EXPECT_EQ(ReadPieces(c.reads, req), RequestParser::State::kDone);
    EXPECT_EQ(req.body, c.body);
  }
}

}  // namespace
}  // namespace ovrin::http::detail
