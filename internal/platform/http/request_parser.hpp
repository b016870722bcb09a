#pragma once

// Private to the HTTP server: bytes read from a connection and the parser
// that turns them into a Request. Beast's parser stays behind this header,
// to keep its compile cost in one file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/http/http.hpp"

namespace ovrin::http::detail {

// Bytes read from the socket and not parsed yet, contiguous so that the
// parser can see a whole header at once.
class InputBuffer {
 public:
  [[nodiscard]] const char* Data() const { return buf_.get() + begin_; }
  [[nodiscard]] std::size_t Size() const { return end_ - begin_; }
  [[nodiscard]] bool Empty() const { return begin_ == end_; }
  [[nodiscard]] std::string_view View() const { return {Data(), Size()}; }
  [[nodiscard]] std::size_t Capacity() const { return cap_; }
  [[nodiscard]] char* WritePtr() { return buf_.get() + end_; }
  [[nodiscard]] std::size_t Room() const { return cap_ - end_; }

  void Consume(std::size_t n);
  void Commit(std::size_t n);
  // Drops the data; not while a read into the buffer is pending.
  void Clear() { begin_ = end_ = 0; }
  // At least `want` bytes of room after the data. Never called while a read
  // into the buffer is pending: it may move the data.
  void Reserve(std::size_t want);
  // Releases the memory when empty and grown past keep bytes.
  void ShrinkIfLarger(std::size_t keep);

 private:
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// What the connection decides while a request arrives. Each returns 0 to
// go on, or the status to refuse the request with.
class RequestEvents {
 public:
  // The head is complete (method, target, version and fields are set).
  virtual int OnHead() = 0;
  // The size line of the next chunk of a chunked body, before its data.
  virtual int OnChunkHeader(std::uint64_t size) = 0;
  // The next piece of the body, in order.
  virtual int OnBody(std::string_view data) = 0;

 protected:
  RequestEvents() = default;
  RequestEvents(const RequestEvents&) = default;
  RequestEvents& operator=(const RequestEvents&) = default;
  ~RequestEvents() = default;
};

// Parses requests into req, one after the other (Reset between). Fields that follow a chunked body (trailers)
// are checked but not kept: they are not part of the head the handler sees.
//
// The head is bounded by header_limit. A chunked body's framing is bounded
// too: a chunk-size line with its extensions may hold kMaxChunkLine bytes,
// and the last chunk with its trailers kMaxChunkLine + kMaxTrailers. Beyond
// that the request fails with 400 instead of the input piling up unparsed.
class RequestParser {
 public:
  static constexpr std::size_t kMaxChunkLine = 4 * 1024;
  static constexpr std::size_t kMaxTrailers = 8 * 1024;

  enum class State : std::uint8_t { kMore, kDone, kFailed };
  struct Progress {
    std::size_t used = 0;  // bytes of the input that belong to this request
    State state = State::kMore;
  };

  RequestParser(Request& req, RequestEvents& events, std::uint32_t header_limit);
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;
  ~RequestParser();

  // Starts on the next request.
  void Reset();

  // Parses as much of input as belongs to this request. kMore: it needs
  // more input (some may have been used); kDone: the request is complete;
  // kFailed: it cannot be read (FailStatus says how to answer).
  Progress Put(std::string_view input);

  // After kFailed: 400, 413, 431, 501 or 503; and the cause in words.
  [[nodiscard]] int FailStatus() const { return fail_status_; }
  [[nodiscard]] const std::string& FailReason() const { return fail_reason_; }

  [[nodiscard]] bool GotSome() const;
  [[nodiscard]] bool HeadDone() const;
  // After the head: the connection may serve another request after this one.
  [[nodiscard]] bool KeepAlive() const;
  // After the head: the declared length; none for a chunked body.
  [[nodiscard]] std::optional<std::uint64_t> ContentLength() const;
  // The client waits for "100 Continue" before it sends the body.
  [[nodiscard]] bool ExpectContinue() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int fail_status_ = 0;
  std::string fail_reason_;
};

}  // namespace ovrin::http::detail
