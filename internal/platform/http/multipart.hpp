#pragma once

// A streaming reader of multipart/form-data bodies (RFC 7578 framing over
// RFC 2046): value fields are kept in memory up to a cap, file parts go to
// a sink chunk by chunk, so an upload never sits whole in memory.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/platform/http/http.hpp"

namespace ovrin::http {

// Why a multipart body was refused; carried as the detail of the error the
// reader returns (errors::Error::As<MultipartError>()). Errors of a sink are
// returned unchanged and carry none.
enum class MultipartError : std::uint8_t {
  kNotMultipart,   // Content-Type is not multipart/form-data, or has no usable boundary
  kMalformed,      // framing or part headers are broken, or the body ends early
  kBodyTooLarge,   // the body goes past max_body_bytes
  kFieldTooLarge,  // a value field, or all of them together, past their cap
  kTooManyParts,
  kRead,  // the body could not be read (client gone, time-out)
};

struct MultipartLimits {
  std::uint64_t max_body_bytes = std::uint64_t{32} << 20;  // the whole body, framing included
  std::size_t max_field_bytes = std::size_t{64} << 10;     // one value field
  std::size_t max_fields_bytes = std::size_t{1} << 20;     // all value fields together
  std::size_t max_parts = 100;
  std::size_t max_header_bytes = std::size_t{16} << 10;  // the header block of one part
};

// The boundary of a multipart/form-data Content-Type. Fails (kNotMultipart)
// for another media type or a missing, empty or over-long (> 70) boundary.
errors::Result<std::string> MultipartBoundary(std::string_view content_type);

// One part's head. A part is a file when its Content-Disposition carries a
// filename parameter, even an empty one.
struct FormPart {
  std::string name;      // form field name; empty for parts that are not form-data
  std::string filename;  // as sent by the client: untrusted, may hold any path
  bool is_file = false;
  std::string content_type;
};

// Pulls parts and their data out of a body stream, one at a time.
class MultipartReader {
 public:
  MultipartReader(BodyStream& body, const ctx::Context& ctx, std::string_view boundary,
                  MultipartLimits limits);

  // Moves to the next part, skipping what is left of the current one.
  // Returns false after the closing delimiter (the epilogue has then been
  // read and dropped).
  errors::Result<bool> NextPart(FormPart& part);

  // Reads the current part's data; 0 at its end.
  errors::Result<std::size_t> Read(std::span<char> out);

  // Bytes of the body taken from the stream so far.
  [[nodiscard]] std::uint64_t BytesRead() const { return total_; }

 private:
  enum class After : std::uint8_t { kPart, kClose, kData };

  errors::Status Fill();                      // reads more; fails at end of body
  errors::Result<bool> FindFirstDelimiter();  // skips the preamble
  errors::Result<bool> AfterDelimiter();      // true: a part follows; false: closed
  errors::Result<After> Classify(std::size_t at, std::size_t& len);
  errors::Status ReadHeaders(FormPart& part);
  // Of the buffered bytes from pos_: how many are part data for sure, and
  // whether the part ends right after them.
  errors::Result<std::size_t> Available(bool& ends);

  BodyStream& body_;
  const ctx::Context& ctx_;
  const std::string delim_;  // "\r\n--" + boundary
  const MultipartLimits limits_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::uint64_t total_ = 0;
  bool eof_ = false;
  bool started_ = false;
  bool in_part_ = false;
  bool part_done_ = false;  // the current part's data is all read
  bool closed_ = false;
  std::size_t parts_ = 0;
};

// Receives the file parts of a form.
class FileSink {
 public:
  FileSink() = default;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  virtual ~FileSink() = default;

  // A file part begins. false: read its data and drop it.
  virtual errors::Result<bool> Begin(const FormPart& part) = 0;
  // Its data, in order, never empty. An error stops the reading.
  virtual errors::Status Write(std::string_view chunk) = 0;
  // Its data ended whole.
  virtual errors::Status End() = 0;
};

struct Form {
  // Value fields by name, in arrival order per name.
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  // The first value of the field, or empty.
  [[nodiscard]] std::string_view Value(std::string_view name) const;
};

// Reads a whole multipart/form-data body: values into the Form, file parts
// into sink. Parts without a field name are dropped. The errors of the
// reader carry a MultipartError; the sink's come back as it returned them.
errors::Result<Form> ReadMultipartForm(const ctx::Context& ctx, const Request& r,
                                       const MultipartLimits& limits, FileSink& sink);

}  // namespace ovrin::http
