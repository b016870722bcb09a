/*
 * Turns a multipart/form-data body into named values and a run of file chunks, working on a
 * sliding window of the body. ReadMultipartForm takes the boundary from the Content-Type header,
 * then alternates NextPart and Read on a MultipartReader until the closing delimiter. Inside the
 * reader, Fill appends stream bytes to buf_ and pos_ marks the first byte not yet consumed.
 * Available and FindFirstDelimiter search from pos_ for delim_, and Classify decides what a match
 * means. NextPart has to come before Read, as it leaves pos_ just past the part's header block,
 * where the data starts.
 */
#include "internal/platform/http/multipart.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "internal/platform/strings/fold.hpp"

namespace ovrin::http {

namespace {

// The most that one Fill asks of the stream, and also how far pos_ may run before Fill moves the
// rest of the buffer down.
constexpr std::size_t kReadChunk = std::size_t{32} << 10;
constexpr std::size_t kMaxPadding = 1024;  // blanks allowed after a delimiter
constexpr std::size_t kMaxBoundary = 70;

errors::Error Fault(MultipartError kind, std::string message) {
  return errors::Error::WithDetail(std::move(message), kind);
}

errors::Error Malformed(std::string_view what) {
  return Fault(MultipartError::kMalformed, "malformed multipart body: " + std::string(what));
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return strings::EqualFoldASCII(a, b);
}

// Maps A-Z alone, whatever the locale; other bytes pass through, so UTF-8 text stays intact.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// RFC 2045 token characters.
bool IsTokenChar(char c) {
  // Unsigned, so that bytes from 0x80 up fail the range check even where char is signed. That
  // check also removes NUL, which strchr would otherwise find as the terminator of its set.
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// "type/subtype; name=value; name=\"quoted value\"": the lower-cased type
// and its parameters with lower-cased names. Fails on broken syntax or a
// repeated parameter.
struct MediaValue {
  std::string type;
  std::map<std::string, std::string, std::less<>> params;
};

// Eats v from the front: the type up to the first ';', then one name, '=' and value per round.
// Values keep their case. The type is tested for emptiness, not for its characters.
std::optional<MediaValue> ParseMediaValue(std::string_view v) {
  MediaValue out;
  const std::size_t semi = v.find(';');
  out.type = Lower(TrimBlanks(v.substr(0, semi)));
  if (out.type.empty()) return std::nullopt;
  if (semi == std::string_view::npos) return out;
  v.remove_prefix(semi + 1);
  while (true) {
    v = TrimBlanks(v);
    if (v.empty()) return out;  // a trailing ";" is tolerated
    std::size_t i = 0;
    while (i < v.size() && IsTokenChar(v[i])) ++i;
    // A second ';' in a row ends here: "form-data;;name=a" is refused although "form-data;"
    // passes.
    if (i == 0) return std::nullopt;
    std::string name = Lower(v.substr(0, i));
    v.remove_prefix(i);
    v = TrimBlanks(v);
    if (v.empty() || v.front() != '=') return std::nullopt;
    v.remove_prefix(1);
    v = TrimBlanks(v);
    std::string value;
    if (!v.empty() && v.front() == '"') {
      // A quoted string: \" and \\ are escapes; any other backslash stays
      // as it is (some clients send Windows paths unescaped).
      std::size_t k = 1;
      bool closed = false;
      while (k < v.size()) {
        const char c = v[k];
        if (c == '"') {
          closed = true;
          ++k;
          break;
        }
        // The quoted text C:\dir\a\\b.txt becomes C:\dir\a\b.txt: the doubled backslash folds into
        // one and the single ones stay.
        if (c == '\\' && k + 1 < v.size() && (v[k + 1] == '"' || v[k + 1] == '\\')) {
          value.push_back(v[k + 1]);
          k += 2;
          continue;
        }
        if (c == '\r' || c == '\n') return std::nullopt;
        value.push_back(c);
        ++k;
      }
      if (!closed) return std::nullopt;
      v.remove_prefix(k);
    } else {
      // An unquoted value needs at least one token character, so boundary= fails here, while
      // boundary="" parses and is left for ValidBoundary to refuse.
      std::size_t k = 0;
      while (k < v.size() && IsTokenChar(v[k])) ++k;
      if (k == 0) return std::nullopt;
      value = std::string(v.substr(0, k));
      v.remove_prefix(k);
    }
    // emplace doesn't overwrite and reports false when the name exists. As names are lower-cased
    // first, "name=a; NAME=b" counts as a repeat.
    if (!out.params.emplace(std::move(name), std::move(value)).second) return std::nullopt;
    v = TrimBlanks(v);
    if (v.empty()) return out;
    if (v.front() != ';') return std::nullopt;
    v.remove_prefix(1);
  }
}

// RFC 2046 boundary characters; a blank may not come last.
bool ValidBoundary(std::string_view b) {
  // The accepted characters include no CR or LF, and the reader relies on it: the one CR in delim_
  // is then its first byte, so after a false match the search can restart a single byte further
  // on.
  if (b.empty() || b.size() > kMaxBoundary || b.back() == ' ') return false;
  for (const char c : b) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // strchr also matches the NUL that ends its set, so a NUL byte needs a test of its own.
    if (!alnum && (c == '\0' || std::strchr("'()+_,-./:=? ", c) == nullptr)) return false;
  }
  return true;
}

// A body already read whole, for handlers that did not stream it.
class StringBody final : public BodyStream {
 public:
  // Keeps a view, so the string must outlive this object.
  explicit StringBody(std::string_view s) : s_(s) {}
  errors::Result<std::size_t> Read(const ctx::Context& /*ctx*/, std::span<char> out) override {
    // Once the text is used up n is 0, which Fill takes as the end of the body.
    const std::size_t n = std::min(out.size(), s_.size());
    std::memcpy(out.data(), s_.data(), n);
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

}  // namespace

errors::Result<std::string> MultipartBoundary(std::string_view content_type) {
  const auto mv = ParseMediaValue(content_type);
  // Broken parameter syntax yields no value at all, so it gets the same message as a different
  // media type.
  if (!mv || mv->type != "multipart/form-data") {
    return errors::Fail(
        Fault(MultipartError::kNotMultipart, "request Content-Type isn't multipart/form-data"));
  }
  const auto it = mv->params.find("boundary");
  if (it == mv->params.end()) {
    return errors::Fail(
        Fault(MultipartError::kNotMultipart, "no multipart boundary param in Content-Type"));
  }
  if (!ValidBoundary(it->second)) {
    return errors::Fail(
        Fault(MultipartError::kNotMultipart, "invalid multipart boundary in Content-Type"));
  }
  return it->second;
}

// body and ctx are held by reference and must outlive the reader. boundary is copied into delim_
// without a check, so it should come from MultipartBoundary. The CRLF put into buf_ is not counted
// in total_.
MultipartReader::MultipartReader(BodyStream& body, const ctx::Context& ctx,
                                 std::string_view boundary, MultipartLimits limits)
    : body_(body), ctx_(ctx), delim_("\r\n--" + std::string(boundary)), limits_(limits) {
  // The first delimiter may open the body without a line break before it.
  buf_ = "\r\n";
}

// Success doesn't mean that bytes arrived: at the end of the body this returns without adding any,
// so a loop around it must test eof_ or it would spin. A call can also shift or reallocate the
// buffer, which makes absolute offsets and views into buf_ stale.
errors::Status MultipartReader::Fill() {
  if (eof_) return {};
  // Bytes already consumed go before the buffer grows.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= kReadChunk)) {
    // Moving the tail down costs a copy, so small advances add up to a chunk first, unless nothing
    // is left to move.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  // With a limit of 100 and 40 bytes taken, room is 60 and want is 61. With 100 taken, want is 1,
  // and whether that byte arrives decides between a normal end and kBodyTooLarge.
  const std::uint64_t room = limits_.max_body_bytes - std::min(total_, limits_.max_body_bytes);
  // One byte past the limit tells a body that ends there from a longer one.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, room + 1));
  const std::size_t old = buf_.size();
  buf_.resize(old + want);
  auto n = body_.Read(ctx_, std::span<char>(buf_.data() + old, want));
  if (!n) {
    // Drops the space added for this read, so that its filler isn't parsed as body bytes.
    buf_.resize(old);
    return errors::Fail(
        errors::Error::WithDetail(n.error().Message(), MultipartError::kRead, n.error()));
  }
  buf_.resize(old + *n);
  total_ += *n;
  if (*n == 0) eof_ = true;
  if (total_ > limits_.max_body_bytes) {
    return errors::Fail(
        Fault(MultipartError::kBodyTooLarge,
              "request body larger than " + std::to_string(limits_.max_body_bytes) + " bytes"));
  }
  return {};
}

// What follows a match of the delimiter text that ends at pos_ + at:
// "--" closes the body; blanks and CRLF open a part; any other byte means
// the match was part data after all. Sets len to the bytes the framing
// takes after the match. Offsets stay relative to pos_, which a Fill may move.
errors::Result<MultipartReader::After> MultipartReader::Classify(std::size_t at, std::size_t& len) {
  // Makes n bytes after the match readable, filling repeatedly because a stream may hand over a
  // single byte at a time.
  auto need = [&](std::size_t n) -> errors::Status {
    while (buf_.size() - pos_ < at + n && !eof_) {
      if (auto st = Fill(); !st) return st;
    }
    if (buf_.size() - pos_ < at + n) return errors::Fail(Malformed("unexpected end of body"));
    return {};
  };
  // "--" and CRLF are both two bytes, so a body that stops right after the boundary text is an
  // error, not a close.
  if (auto st = need(2); !st) return errors::Fail(st.error());
  if (buf_[pos_ + at] == '-' && buf_[pos_ + at + 1] == '-') {
    len = 2;
    return After::kClose;
  }
  std::size_t j = 0;
  while (true) {
    if (auto st = need(j + 1); !st) return errors::Fail(st.error());
    if (!IsBlank(buf_[pos_ + at + j])) break;
    // 1024 blanks pass and one more fails, which bounds what is buffered in search of the CRLF.
    if (++j > kMaxPadding) return errors::Fail(Malformed("too much padding after a boundary"));
  }
  if (auto st = need(j + 2); !st) return errors::Fail(st.error());
  // For a space, a tab and CRLF, j is 2 and len becomes 4.
  if (buf_[pos_ + at + j] == '\r' && buf_[pos_ + at + j + 1] == '\n') {
    len = j + 2;
    return After::kPart;
  }
  // With boundary XyZ, a line starting --XyZz is a look-alike and stays data. Once blanks have
  // followed the boundary, that reading is ruled out and the body is refused.
  if (j == 0) return After::kData;
  return errors::Fail(Malformed("boundary followed by unexpected bytes"));
}

// Consumes nothing; the caller moves pos_ by what it takes. Zero comes back only together with
// ends, since a false match gives at least 1 and the held-back tail leaves more than 0, so a loop
// over this call makes progress.
errors::Result<std::size_t> MultipartReader::Available(bool& ends) {
  ends = false;
  while (true) {
    const std::size_t idx = buf_.find(delim_, pos_);
    if (idx != std::string::npos) {
      const std::size_t rel = idx - pos_;
      std::size_t len = 0;
      auto kind = Classify(rel + delim_.size(), len);
      if (!kind) return errors::Fail(kind.error());
      if (*kind == After::kData)
        return rel + 1;  // through the CR that only looked like a delimiter
      // rel can still be above 0: the caller takes those bytes first, and a later call finds the
      // same delimiter at 0.
      ends = true;
      return rel;
    }
    const std::size_t have = buf_.size() - pos_;
    // For boundary XyZ the delimiter is 7 bytes and 6 are held back: of 10 buffered bytes without
    // a match, 4 are released.
    const std::size_t keep = delim_.size() - 1;  // a delimiter may begin in the last bytes
    if (have > keep) return have - keep;
    if (eof_) return errors::Fail(Malformed("unexpected end of body (missing final boundary)"));
    if (auto st = Fill(); !st) return errors::Fail(st.error());
  }
}

errors::Result<std::size_t> MultipartReader::Read(std::span<char> out) {
  if (!in_part_ || part_done_ || out.empty()) return 0;
  bool ends = false;
  auto n = Available(ends);
  if (!n) return n;
  if (*n == 0 && ends) {
    // pos_ stays on the delimiter, where AfterDelimiter expects it.
    part_done_ = true;
    return 0;
  }
  const std::size_t k = std::min(out.size(), *n);
  std::memcpy(out.data(), buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

// Gives false when the first delimiter is already the closing one, as in a form without parts.
errors::Result<bool> MultipartReader::FindFirstDelimiter() {
  while (true) {
    const std::size_t idx = buf_.find(delim_, pos_);
    if (idx != std::string::npos) {
      const std::size_t rel = idx - pos_;
      std::size_t len = 0;
      auto kind = Classify(rel + delim_.size(), len);
      if (!kind) return errors::Fail(kind.error());
      if (*kind == After::kData) {
        // Steps over the CR of the false match; otherwise find would return the same place again.
        pos_ += rel + 1;
        continue;
      }
      pos_ += rel + delim_.size() + len;
      return *kind == After::kPart;
    }
    // The preamble is dropped as it comes.
    const std::size_t keep = delim_.size() - 1;
    if (buf_.size() - pos_ > keep) pos_ = buf_.size() - keep;
    if (eof_) return errors::Fail(Malformed("no boundary found"));
    if (auto st = Fill(); !st) return errors::Fail(st.error());
  }
}

errors::Result<bool> MultipartReader::AfterDelimiter() {
  // pos_ is at the delimiter that ended the current part.
  std::size_t len = 0;
  auto kind = Classify(delim_.size(), len);
  if (!kind) return errors::Fail(kind.error());
  pos_ += delim_.size() + len;
  return *kind == After::kPart;
}

// Splits the block into fields before interpreting them, because a folded line can still extend
// the field above it.
errors::Status MultipartReader::ReadHeaders(FormPart& part) {
  part = FormPart{};
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t used = 0;
  while (true) {
    std::size_t nl = buf_.find('\n', pos_);
    while (nl == std::string::npos) {
      // Counts bytes of a line that isn't complete yet, so input without a line break can't pile
      // up past the cap by more than one read. The check after the loop covers a line whose end
      // came with that read.
      if (used + (buf_.size() - pos_) > limits_.max_header_bytes)
        return errors::Fail(Malformed("part header too large"));
      if (eof_) return errors::Fail(Malformed("unexpected end of body in part header"));
      if (auto st = Fill(); !st) return st;
      nl = buf_.find('\n', pos_);
    }
    used += nl + 1 - pos_;
    if (used > limits_.max_header_bytes) return errors::Fail(Malformed("part header too large"));
    // A view into buf_. It outlasts the move of pos_ because its text is copied before the next
    // Fill can run.
    std::string_view line(buf_.data() + pos_, nl - pos_);
    pos_ = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (IsBlank(line.front())) {  // an obsolete folded continuation
      if (fields.empty())
        return errors::Fail(Malformed("part header starts with a continuation line"));
      fields.back().second += ' ';
      fields.back().second += TrimBlanks(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return errors::Fail(Malformed("malformed part header line"));
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), IsTokenChar)) {
      return errors::Fail(Malformed("malformed part header line"));
    }
    fields.emplace_back(std::string(name), std::string(TrimBlanks(line.substr(colon + 1))));
  }
  for (const auto& [name, value] : fields) {
    if (EqualFold(name, "Content-Type")) {
      if (part.content_type.empty()) part.content_type = value;
      continue;
    }
    if (!EqualFold(name, "Content-Disposition")) continue;
    const auto mv = ParseMediaValue(value);
    if (!mv) return errors::Fail(Malformed("invalid Content-Disposition in part header"));
    if (mv->type != "form-data") continue;  // not a form field: dropped by the form reader
    if (const auto it = mv->params.find("name"); it != mv->params.end()) part.name = it->second;
    if (const auto it = mv->params.find("filename"); it != mv->params.end()) {
      part.filename = it->second;
      part.is_file = true;
    }
    break;
  }
  return {};
}

errors::Result<bool> MultipartReader::NextPart(FormPart& part) {
  if (closed_) return false;
  bool more = false;
  if (!started_) {
    started_ = true;
    auto first = FindFirstDelimiter();
    if (!first) return first;
    more = *first;
  } else {
    // Skip what the caller left of the current part.
    while (!part_done_) {
      bool ends = false;
      auto n = Available(ends);
      if (!n) return errors::Fail(n.error());
      pos_ += *n;
      // When data precedes the delimiter, this round consumes it and the next one gets 0.
      if (ends && *n == 0) part_done_ = true;
    }
    auto after = AfterDelimiter();
    if (!after) return after;
    more = *after;
  }
  if (!more) {
    closed_ = true;
    in_part_ = false;
    // The epilogue is read and dropped, within the body limit, so that the
    // connection can carry the next request.
    pos_ = buf_.size();
    // The buffer counts as consumed before each Fill, which then empties it, so a long epilogue
    // needs no more room than one read.
    while (!eof_) {
      if (auto st = Fill(); !st) return errors::Fail(st.error());
      pos_ = buf_.size();
    }
    return false;
  }
  // Counted before the headers are parsed, so parts that the form reader drops use up the limit
  // too. With a limit of 3 the fourth part fails; the closing delimiter isn't counted.
  if (++parts_ > limits_.max_parts) {
    return errors::Fail(
        Fault(MultipartError::kTooManyParts,
              "too many multipart parts (max " + std::to_string(limits_.max_parts) + ")"));
  }
  if (auto st = ReadHeaders(part); !st) return errors::Fail(st.error());
  in_part_ = true;
  part_done_ = false;
  return true;
}

// The view points into this Form and must not outlive it. A missing field and an empty one look
// the same here; values tells them apart.
std::string_view Form::Value(std::string_view name) const {
  const auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

errors::Result<Form> ReadMultipartForm(const ctx::Context& ctx, const Request& r,
                                       const MultipartLimits& limits, FileSink& sink) {
  auto boundary = MultipartBoundary(r.headers.Get("Content-Type"));
  if (!boundary) return errors::Fail(boundary.error());
  // Declared before the reader, which keeps a reference to the body. It is filled only when the
  // request has no stream.
  std::optional<StringBody> whole;
  BodyStream* body = r.body_stream.get();
  if (body == nullptr) body = &whole.emplace(r.body);

  MultipartReader reader(*body, ctx, *boundary, limits);
  Form form;
  std::size_t fields_bytes = 0;
  std::array<char, kReadChunk> chunk{};
  FormPart part;
  while (true) {
    auto more = reader.NextPart(part);
    if (!more) return errors::Fail(more.error());
    if (!*more) return form;
    // No draining is needed: the next NextPart skips unread data. The same holds when Begin
    // declines a file.
    if (part.name.empty()) continue;
    if (part.is_file) {
      auto take = sink.Begin(part);
      if (!take) return errors::Fail(take.error());
      if (!*take) continue;
      while (true) {
        auto n = reader.Read(chunk);
        if (!n) return errors::Fail(n.error());
        if (*n == 0) break;
        if (auto st = sink.Write(std::string_view(chunk.data(), *n)); !st)
          return errors::Fail(st.error());
      }
      // Reached once Read has returned 0 at a delimiter. A failure returns earlier, so a sink that
      // got no End holds an incomplete file.
      if (auto st = sink.End(); !st) return errors::Fail(st.error());
      continue;
    }
    std::string value;
    while (true) {
      auto n = reader.Read(chunk);
      if (!n) return errors::Fail(n.error());
      if (*n == 0) break;
      // Tested before the append, so value stays within its cap: with 4 allowed, 3 held and 2
      // arriving, 3 + 2 > 4 fails.
      if (value.size() + *n > limits.max_field_bytes) {
        return errors::Fail(Fault(MultipartError::kFieldTooLarge,
                                  "multipart field \"" + part.name + "\" larger than " +
                                      std::to_string(limits.max_field_bytes) + " bytes"));
      }
      // This sum runs across the value fields. File data isn't in it and is bounded by
      // max_body_bytes instead.
      if (fields_bytes + *n > limits.max_fields_bytes) {
        return errors::Fail(Fault(MultipartError::kFieldTooLarge,
                                  "multipart fields larger than " +
                                      std::to_string(limits.max_fields_bytes) + " bytes in total"));
      }
      fields_bytes += *n;
      value.append(chunk.data(), *n);
    }
    form.values[part.name].push_back(std::move(value));
  }
}

}  // namespace ovrin::http
