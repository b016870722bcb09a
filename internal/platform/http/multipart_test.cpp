// The multipart/form-data reader: framing, part heads, limits, and bodies
// that arrive in pieces of any size.

#include "internal/platform/http/multipart.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ovrin::http {
namespace {

// A body handed out in pieces of a fixed size, so that every delimiter,
// header and padding also arrives split at every possible offset.
class PieceBody final : public BodyStream {
 public:
  // piece caps what one Read hands over. With a piece larger than the data, the size of the
  // caller's buffer is the limit.
  PieceBody(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  errors::Result<std::size_t> Read(const ctx::Context& /*ctx*/, std::span<char> out) override {
    if (fail_at_ != std::string::npos && off_ >= fail_at_)
      return errors::Fail("read body: i/o timeout");
    // Becomes 0 once data_ is used up, which the reader takes as the end of the body.
    std::size_t n = std::min({out.size(), piece_, data_.size() - off_});
    // Shortens the last good read so that exactly fail_at_ bytes are delivered before the error.
    // For 50000 in pieces of 4096, twelve full pieces make 49152 and a thirteenth read gives 848.
    if (fail_at_ != std::string::npos) n = std::min(n, fail_at_ - off_);
    std::memcpy(out.data(), data_.data() + off_, n);
    off_ += n;
    return n;
  }
  // Offset from which reads fail; npos means that they don't.
  std::size_t fail_at_ = std::string::npos;

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t off_ = 0;
};

// Records file parts as "name|filename|data".
class RecordingSink final : public FileSink {
 public:
  // An entry that lacks its closing "|end" belongs to a file whose End was not called.
  std::vector<std::string> files;
  std::string refuse;                 // a part name whose data is dropped
  std::size_t fail_after = SIZE_MAX;  // bytes, then Write fails

  errors::Result<bool> Begin(const FormPart& part) override {
    if (part.name == refuse) return false;
    // Opens the entry that Write and End extend through files.back(), so both rely on a Begin that
    // returned true.
    files.push_back(part.name + "|" + part.filename + "|");
    return true;
  }
  errors::Status Write(std::string_view chunk) override {
    // Holds the form reader to the FileSink contract; it leaves its loop on a read of 0 before
    // calling Write.
    EXPECT_FALSE(chunk.empty());
    // Adds up over all files of the sink and includes the chunk that fails, whose bytes are then
    // not recorded.
    written_ += chunk.size();
    if (written_ > fail_after) return errors::Fail("write upload: no space left on device");
    files.back() += chunk;
    return {};
  }
  errors::Status End() override {
    files.back() += "|end";
    return {};
  }

 private:
  std::size_t written_ = 0;
};

// Sorts errors by their detail, not by their text. An error without a MultipartError is taken to
// be the sink's own.
std::string KindName(const errors::Error& e) {
  const auto* k = e.As<MultipartError>();
  if (k == nullptr) return "sink";
  // There is no default label, so a compiler can warn when a new kind is missing here.
  switch (*k) {
    case MultipartError::kNotMultipart:
      return "not-multipart";
    case MultipartError::kMalformed:
      return "malformed";
    case MultipartError::kBodyTooLarge:
      return "too-large";
    case MultipartError::kFieldTooLarge:
      return "field-too-large";
    case MultipartError::kTooManyParts:
      return "too-many-parts";
    case MultipartError::kRead:
      return "read";
  }
  return "?";
}

// The form as one line: values "k=v", then files; or "kind: message".
std::string ReadForm(const std::string& content_type, const std::string& body, std::size_t piece,
                     const MultipartLimits& limits, RecordingSink& sink) {
  Request r;
  r.headers.Set("Content-Type", content_type);
  r.body_stream = std::make_shared<PieceBody>(body, piece);
  auto form = ReadMultipartForm(ctx::Context::Background(), r, limits, sink);
  // On failure the sink's records are left out of the line; a test that cares about them looks at
  // the sink itself.
  if (!form) return KindName(form.error()) + ": " + form.error().Message();
  std::string out;
  // The map goes by name, not by arrival, and files come last, so a file sent ahead of field a
  // still prints after "a=1;".
  for (const auto& [k, vs] : form->values) {
    for (const auto& v : vs) out += k + "=" + v + ";";
  }
  for (const auto& f : sink.files) out += "[" + f + "]";
  return out;
}

// Gives a delimiter of 7 bytes: CRLF, two dashes and XyZ.
const std::string kCT = "multipart/form-data; boundary=XyZ";

// One part from its opening delimiter to the CRLF that already belongs to the next one, so parts
// can be strung together and closed with "--XyZ--". Neither argument is escaped.
std::string Field(std::string_view name, std::string_view value) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
         std::string(value) + "\r\n";
}

// The expected line is the same for each piece size, so any dependence on how the bytes were split
// shows up as a mismatch.
TEST(MultipartTest, FramingTable) {
  // The CRLF after "line two" belongs to the following delimiter and is missing from the expected
  // data, while the one after "# Notes" is kept.
  const std::string file_part =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.md\"\r\n"
      "Content-Type: text/markdown\r\n\r\n# Notes\r\nline two\r\n";
  struct Case {
    // The constructor supplies the usual content type, so a row names one only when that header is
    // what it tests.
    Case(std::string n, std::string b, std::string w, std::string ct = kCT)
        : name(std::move(n)), body(std::move(b)), want(std::move(w)), content_type(std::move(ct)) {}
    std::string name;
    std::string body;
    std::string want;
    std::string content_type;
  };
  // Two rows end early with different messages. "--XyZ" as the last bytes is a match that lacks
  // the two bytes Classify needs, hence plain "unexpected end of body". The 53-byte cut is 51
  // bytes of head, then "1" and a CR; those two bytes hold no delimiter, so Available reports the
  // missing final boundary. Among the look-alikes, "--XyZz" and "--XyZ" before a bare LF do match
  // delim_ and are turned back into data by Classify, while the rest don't match at all.
  const std::vector<Case> cases = {
      {"fields and a file", Field("file_type", "memory") + file_part + "--XyZ--\r\n",
       "file_type=memory;[file|notes.md|# Notes\r\nline two|end]"},
      {"preamble and epilogue are dropped",
       "This is a preamble --XyZ that mentions the boundary\r\n" + Field("a", "1") +
           "--XyZ--\r\nepilogue --XyZ\r\n",
       "a=1;"},
      {"first delimiter without a line break before it, no CRLF after the close",
       Field("a", "1") + "--XyZ--", "a=1;"},
      {"transport padding after delimiters",
       "--XyZ \t\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XyZ--  ", "a=1;"},
      {"look-alikes of the delimiter stay data",
       Field("a", "x\r\n--XyZz\r\n--XyZ\n--Xy\r\n-XyZ--XyZ") + "--XyZ--\r\n",
       "a=x\r\n--XyZz\r\n--XyZ\n--Xy\r\n-XyZ--XyZ;"},
      {"empty values and an empty file",
       Field("a", "") + "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; "
                        "filename=\"\"\r\n\r\n\r\n--XyZ--\r\n",
       "a=;[f|||end]"},
      {"repeated fields keep their order", Field("a", "1") + Field("a", "2") + "--XyZ--\r\n",
       "a=1;a=2;"},
      {"quoted names with escapes; a bare backslash stays",
       "--XyZ\r\nContent-Disposition: form-data; name=\"q\\\"x\"; "
       "filename=\"C:\\dir\\a\\\\b.txt\"\r\n\r\nz\r\n"
       "--XyZ--\r\n",
       "[q\"x|C:\\dir\\a\\b.txt|z|end]"},
      {"header names and disposition in any case, folded lines, LF-only header lines",
       "--XyZ\r\ncontent-disposition: FORM-DATA;\r\n NAME=a\ncontent-type: "
       "text/plain\r\n\r\nv\r\n--XyZ--\r\n",
       "a=v;"},
      {"parts without a name or not form-data are dropped",
       "--XyZ\r\n\r\nnothing\r\n--XyZ\r\nContent-Disposition: attachment; name=a\r\n\r\nx\r\n" +
           Field("b", "2") + "--XyZ--\r\n",
       "b=2;"},
      {"CRLF inside data is kept, the one before the delimiter is not",
       Field("a", "\r\n\r\n") + "--XyZ--\r\n", "a=\r\n\r\n;"},
      {"no parts at all", "--XyZ--\r\n", ""},
      {"missing final boundary", Field("a", "1") + "--XyZ",
       "malformed: malformed multipart body: unexpected end of body"},
      {"body ends inside a part", Field("a", "1").substr(0, 53),
       "malformed: malformed multipart body: unexpected end of body (missing final boundary)"},
      {"no boundary anywhere", "just text",
       "malformed: malformed multipart body: no boundary found"},
      {"LF-only delimiters are not delimiters",
       "--XyZ\nContent-Disposition: form-data; name=a\n\n1\n--XyZ--\n",
       "malformed: malformed multipart body: no boundary found"},
      {"junk after padding", "--XyZ  x\r\n",
       "malformed: malformed multipart body: boundary followed by unexpected bytes"},
      {"header line without colon", "--XyZ\r\nContent-Disposition form-data\r\n\r\n\r\n--XyZ--",
       "malformed: malformed multipart body: malformed part header line"},
      {"unterminated quoted name",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\n\r\n--XyZ--",
       "malformed: malformed multipart body: invalid Content-Disposition in part header"},
      {"repeated disposition parameter",
       "--XyZ\r\nContent-Disposition: form-data; name=a; NAME=b\r\n\r\n\r\n--XyZ--",
       "malformed: malformed multipart body: invalid Content-Disposition in part header"},
      {"headers cut off", "--XyZ\r\nContent-Disposition: form-data; name=a",
       "malformed: malformed multipart body: unexpected end of body in part header"},
      {"not multipart", "", "not-multipart: request Content-Type isn't multipart/form-data",
       "application/json"},
      {"mixed is not a form", "", "not-multipart: request Content-Type isn't multipart/form-data",
       "multipart/mixed; boundary=XyZ"},
      {"no Content-Type", "", "not-multipart: request Content-Type isn't multipart/form-data", ""},
      {"no boundary", "", "not-multipart: no multipart boundary param in Content-Type",
       "multipart/form-data"},
      {"empty boundary", "", "not-multipart: invalid multipart boundary in Content-Type",
       "multipart/form-data; boundary=\"\""},
      {"71-character boundary", "", "not-multipart: invalid multipart boundary in Content-Type",
       "multipart/form-data; boundary=" + std::string(71, 'b')},
      {"70-character quoted boundary with blanks, type in capitals",
       "--" + std::string(68, 'b') + " c\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--" +
           std::string(68, 'b') + " c--",
       "a=1;", "Multipart/Form-Data; charset=utf-8; boundary=\"" + std::string(68, 'b') + " c\""},
  };
  for (const auto& c : cases) {
    // One byte at a time splits delimiters and headers at each offset and makes the waiting loops
    // run. The largest size exceeds these bodies, so each of them arrives in a single read.
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{1} << 20}) {
      // A new sink per run, as its records would otherwise add up from one piece size to the next.
      RecordingSink sink;
      EXPECT_EQ(ReadForm(c.content_type, c.body, piece, MultipartLimits{}, sink), c.want)
          << c.name << " (pieces of " << piece << ")";
    }
  }
}

// Pairs a body that just fits with one that is a single byte or part over, which pins each
// comparison to "greater than" rather than "at least".
TEST(MultipartTest, LimitsHoldAtTheirExactBoundary) {
  MultipartLimits limits;
  limits.max_field_bytes = 4;
  limits.max_fields_bytes = 6;
  limits.max_parts = 3;
  limits.max_header_bytes = 64;
  // Its head takes 54 bytes, under the cap of 64. Its 10 data bytes exceed both field caps, so it
  // passes only because file data isn't counted as a field.
  const std::string file =
      "--XyZ\r\nContent-Disposition: form-data; name=f; filename=x\r\n\r\n0123456789\r\n";
  const std::string whole = file + "--XyZ--\r\n";
  struct Case {
    std::string name;
    std::string body;
    std::uint64_t max_body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"body of exactly the limit", whole, whole.size(), "[f|x|0123456789|end]"},
      {"one byte more", whole, whole.size() - 1,
       "too-large: request body larger than " + std::to_string(whole.size() - 1) + " bytes"},
      {"an epilogue counts too", whole + "e", whole.size(),
       "too-large: request body larger than " + std::to_string(whole.size()) + " bytes"},
      {"field of exactly its cap", Field("a", "1234") + "--XyZ--", 1000, "a=1234;"},
      {"field one byte over", Field("a", "12345") + "--XyZ--", 1000,
       "field-too-large: multipart field \"a\" larger than 4 bytes"},
      {"fields of exactly the total", Field("a", "123") + Field("b", "456") + "--XyZ--", 1000,
       "a=123;b=456;"},
      {"fields one byte over the total", Field("a", "123") + Field("b", "4567") + "--XyZ--", 1000,
       "field-too-large: multipart fields larger than 6 bytes in total"},
      {"file data is not a field", file + Field("a", "1") + "--XyZ--", 1000,
       "a=1;[f|x|0123456789|end]"},
      {"parts of exactly the limit", Field("a", "") + Field("b", "") + Field("c", "") + "--XyZ--",
       1000, "a=;b=;c=;"},
      {"one part more",
       Field("a", "") + Field("b", "") + Field("c", "") + Field("d", "") + "--XyZ--", 1000,
       "too-many-parts: too many multipart parts (max 3)"},
      {"header block of exactly its cap",
       "--XyZ\r\nContent-Disposition: form-data; name=a\r\nX-Pad: " + std::string(13, 'p') +
           "\r\n\r\n\r\n--XyZ--",
       1000, "a=;"},
      {"header block one byte over",
       "--XyZ\r\nContent-Disposition: form-data; name=a\r\nX-Pad: " + std::string(14, 'p') +
           "\r\n\r\n\r\n--XyZ--",
       1000, "malformed: malformed multipart body: part header too large"},
  };
  for (const auto& c : cases) {
    // The two sizes reach a limit by different routes: single bytes creep up to it, while one
    // large read can jump over it. Both must give the same message.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{1} << 20}) {
      // The rows share the other limits; this one is set anew for each run.
      limits.max_body_bytes = c.max_body;
      RecordingSink sink;
      EXPECT_EQ(ReadForm(kCT, c.body, piece, limits, sink), c.want)
          << c.name << " (pieces of " << piece << ")";
    }
  }
}

TEST(MultipartTest, SinkAndStreamFailuresStopTheReading) {
  // Longer than kReadChunk, so the data spans several reads and the buffer has to drop consumed
  // bytes on the way.
  const std::string big(100000, 'd');
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=f; filename=x\r\n\r\n" + big + "\r\n" +
      "--XyZ\r\nContent-Disposition: form-data; name=g; filename=y\r\n\r\nkept\r\n--XyZ--\r\n";
  {
    RecordingSink sink;
    // The first piece holds 61 bytes of head, and 6 bytes are held back as a possible delimiter,
    // so the first Write gets 4029 bytes. The second brings the count to 8125, past 5000, and
    // fails.
    sink.fail_after = 5000;
    EXPECT_EQ(ReadForm(kCT, body, 4096, MultipartLimits{}, sink),
              "sink: write upload: no space left on device");
  }
  {
    RecordingSink sink;
    sink.refuse = "f";  // its 100000 bytes are skipped, the next part still read
    // Nothing of f is recorded, and finding g shows that the skipping stopped exactly at the
    // delimiter.
    EXPECT_EQ(ReadForm(kCT, body, 4096, MultipartLimits{}, sink), "[g|y|kept|end]");
  }
  {
    Request r;
    r.headers.Set("Content-Type", kCT);
    // Kept under its own type, because fail_at_ isn't reachable through the request's stream
    // pointer.
    auto stream = std::make_shared<PieceBody>(body, 4096);
    // Falls in the middle of the data of f, after its Begin and several writes.
    stream->fail_at_ = 50000;
    r.body_stream = stream;
    RecordingSink sink;
    auto form = ReadMultipartForm(ctx::Context::Background(), r, MultipartLimits{}, sink);
    ASSERT_FALSE(form);
    // Fill marks stream errors as kRead, which is what sets them apart from a sink's error.
    EXPECT_EQ(KindName(form.error()), "read");
    // The stream's own text comes through without a prefix.
    EXPECT_EQ(form.error().Message(), "read body: i/o timeout");
    // Asserted, since the next check indexes into the list and would read out of bounds if it were
    // empty.
    ASSERT_EQ(sink.files.size(), 1u);
    EXPECT_FALSE(sink.files[0].ends_with("|end")) << "a cut-off part never looks whole";
  }
  {
    // A buffered body reads the same as a streamed one.
    Request r;
    r.headers.Set("Content-Type", kCT);
    // body_stream stays unset, so the form reader wraps this string in a stream of its own.
    r.body = Field("a", "1") + "--XyZ--";
    RecordingSink sink;
    auto form = ReadMultipartForm(ctx::Context::Background(), r, MultipartLimits{}, sink);
    ASSERT_TRUE(form);
    EXPECT_EQ(form->Value("a"), "1");
    // b was not sent; asking for it gives an empty view, not an error.
    EXPECT_EQ(form->Value("b"), "");
  }
}

}  // namespace
}  // namespace ovrin::http
