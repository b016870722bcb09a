#include "internal/platform/http/request_parser.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <optional>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#pragma GCC diagnostic pop

namespace ovrin::http::detail {

namespace {

namespace bhttp = boost::beast::http;
using ErrorCode = boost::system::error_code;

std::string_view View(boost::beast::string_view s) {
  return {s.data(), s.size()};
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

}  // namespace

void InputBuffer::Consume(std::size_t n) {
  // Only moves the start: a read may be out into the room after the data,
  // and its bytes must land right behind what is left.
  begin_ = std::min(begin_ + n, end_);
}

void InputBuffer::Commit(std::size_t n) {
  end_ = std::min(end_ + n, cap_);
}

void InputBuffer::Reserve(std::size_t want) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (Room() >= want) return;
  const std::size_t size = Size();
  if (begin_ > 0 && cap_ - size >= want) {
    std::memmove(buf_.get(), Data(), size);
  } else {
    const std::size_t cap = std::max(cap_ * 2, size + want);
    auto next = std::make_unique_for_overwrite<char[]>(cap);
    if (size > 0) std::memcpy(next.get(), Data(), size);
    buf_ = std::move(next);
    cap_ = cap;
  }
  begin_ = 0;
  end_ = size;
}

void InputBuffer::ShrinkIfLarger(std::size_t keep) {
  if (Empty() && cap_ > keep) {
    buf_.reset();
    cap_ = begin_ = end_ = 0;
  }
}

namespace {

// Beast's HTTP/1 parsing engine, filling our Request directly instead of a
// Beast message that would then be copied field by field.
class Engine final : public bhttp::basic_parser<true> {
 public:
  Engine(Request& req, RequestEvents& events, std::uint32_t header_limit)
      : req_(req), events_(events) {
    this->header_limit(header_limit);
    // Limits are the connection's (OnHead, OnBody). Beast 1.74 reads an
    // empty limit as "exceeded", so "none" is the largest number.
    this->body_limit(std::numeric_limits<std::uint64_t>::max());
    eager(true);
  }

  bool expect_continue = false;
  int refusal = 0;  // set when an event refused the request
  std::string_view refusal_reason;

 private:
  void Refuse(int status, ErrorCode& ec) {
    if (status == 0) return;
    refusal = status;
    // Any error ends the parse; the status above is what counts.
    ec = bhttp::error::bad_value;
  }

  void on_request_impl(bhttp::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, ErrorCode&) override {
    req_.method.assign(View(method));
    req_.target.assign(View(target));
    req_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, boost::beast::string_view, int, ErrorCode& ec) override {
    ec = bhttp::error::bad_version;
  }
  void on_field_impl(bhttp::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, ErrorCode& ec) override {
    if (is_header_done()) {  // a trailer: checked, not kept
      trailer_bytes_ += name_string.size() + value.size();
      if (trailer_bytes_ > RequestParser::kMaxTrailers) RefuseFraming("chunk trailers too large", ec);
      return;
    }
    req_.headers.Add(View(name_string), View(value));
    if (name == bhttp::field::expect && EqualFold(View(value), "100-continue")) {
      expect_continue = true;
    }
  }
  void on_header_impl(ErrorCode& ec) override { Refuse(events_.OnHead(), ec); }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, ErrorCode& ec) override {
    Refuse(events_.OnBody(View(body)), ec);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            ErrorCode& ec) override {
    // Whole lines that came in one read; longer ones are stopped before
    // they are whole (RequestParser::Put).
    if (extensions.size() > RequestParser::kMaxChunkLine) return RefuseFraming("chunk line too long", ec);
    Refuse(events_.OnChunkHeader(size), ec);
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 ErrorCode& ec) override {
    Refuse(events_.OnBody(View(body)), ec);
    return body.size();
  }
  void on_finish_impl(ErrorCode&) override {}

  void RefuseFraming(std::string_view why, ErrorCode& ec) {
    refusal_reason = why;
    Refuse(400, ec);
  }

  Request& req_;
  RequestEvents& events_;
  std::size_t trailer_bytes_ = 0;
};

}  // namespace

// One engine per request, made in place: Beast's parser cannot start over.
class RequestParser::Impl {
 public:
  Impl(Request& req, RequestEvents& events, std::uint32_t header_limit)
      : req_(req), events_(events), header_limit_(header_limit) {}

  Engine& Get() { return *engine_; }
  void Reset() { engine_.emplace(req_, events_, header_limit_); }

 private:
  Request& req_;
  RequestEvents& events_;
  const std::uint32_t header_limit_;
  std::optional<Engine> engine_;
};

RequestParser::RequestParser(Request& req, RequestEvents& events, std::uint32_t header_limit)
    : impl_(std::make_unique<Impl>(req, events, header_limit)) {
  Reset();
}

RequestParser::~RequestParser() = default;

void RequestParser::Reset() {
  impl_->Reset();
  fail_status_ = 0;
  fail_reason_.clear();
}

namespace {

// Why the unparsed rest of a chunked body is refused, or empty when it may
// still grow. Beast parses a chunk-size line only when its line end is in,
// and the last chunk only with all its trailers; until then the bytes wait
// in the input, so their size is what bounds the memory they take. The rest
// starts with the line end of the chunk before it, when that came already.
std::string_view OversizedChunkFraming(std::string_view rest) {
  constexpr std::size_t kLineEndBefore = 2;
  const std::size_t line_end = rest.find('\n', std::min(rest.size(), kLineEndBefore));
  if (line_end == std::string_view::npos) {
    return rest.size() > kLineEndBefore + RequestParser::kMaxChunkLine ? "chunk line too long"
                                                                       : std::string_view();
  }
  // A whole size line that stays unparsed is the last chunk's: its trailers follow.
  if (line_end > kLineEndBefore + RequestParser::kMaxChunkLine) return "chunk line too long";
  if (rest.size() - line_end > RequestParser::kMaxTrailers) return "chunk trailers too large";
  return {};
}

}  // namespace

RequestParser::Progress RequestParser::Put(std::string_view input) {
  Progress p;
  if (input.empty()) return p;
  // Beast takes the last chunk with its trailers in one go, and where it
  // resumes there it counts on having at least the shortest such end
  // ("0\r\n\r\n"); handed less (the end of a body arriving a byte at a
  // time) its checked builds abort. Every chunked body still ends with
  // those bytes, so until that many are in there is nothing to lose by
  // waiting.
  constexpr std::size_t kShortestChunkedEnd = 5;
  if (input.size() < kShortestChunkedEnd && impl_->Get().is_header_done() &&
      impl_->Get().chunked()) {
    return p;
  }
  ErrorCode ec;
  p.used = impl_->Get().put(boost::asio::const_buffer(input.data(), input.size()), ec);
  if (ec == bhttp::error::need_more || (!ec && p.used == 0)) {
    if (impl_->Get().is_header_done() && impl_->Get().chunked()) {
      const std::string_view why = OversizedChunkFraming(input.substr(p.used));
      if (!why.empty()) {
        p.state = State::kFailed;
        fail_status_ = 400;
        fail_reason_.assign(why);
      }
    }
    return p;
  }
  if (ec) {
    p.state = State::kFailed;
    if (impl_->Get().refusal != 0) {
      fail_status_ = impl_->Get().refusal;
      if (impl_->Get().refusal_reason.empty()) {
        fail_reason_ = "refused with status " + std::to_string(fail_status_);
      } else {
        fail_reason_.assign(impl_->Get().refusal_reason);
      }
    } else {
      fail_status_ = ec == bhttp::error::header_limit ? 431
                     : ec == bhttp::error::body_limit ? 413
                                                      : 400;
      fail_reason_ = ec.message();
    }
    return p;
  }
  if (impl_->Get().is_done()) p.state = State::kDone;
  return p;
}

bool RequestParser::GotSome() const {
  return impl_->Get().got_some();
}
bool RequestParser::HeadDone() const {
  return impl_->Get().is_header_done();
}
bool RequestParser::KeepAlive() const {
  return impl_->Get().keep_alive();
}
bool RequestParser::ExpectContinue() const {
  return impl_->Get().expect_continue;
}
std::optional<std::uint64_t> RequestParser::ContentLength() const {
  if (!impl_->Get().is_header_done() || impl_->Get().chunked()) return std::nullopt;
  auto len = impl_->Get().content_length();
  return len ? std::optional<std::uint64_t>(*len) : std::optional<std::uint64_t>(0);
}

}  // namespace ovrin::http::detail
