// libFuzzer target for the multipart/form-data reader.
//
// Beyond "no crash, no sanitizer report", it checks that the reader gives
// the same form whatever the sizes of the pieces the body arrives in (a
// broken body fails either way, though not always with the same reason:
// a streamed field may outgrow its cap before the broken framing after it
// arrives), that
// it never takes more of the body than its limit allows, and that a form
// it accepts reads back the same after being framed again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/multipart.hpp"

namespace {

using namespace ovrin;

void Check(bool ok) {
  if (!ok) std::abort();
}

class PieceBody final : public http::BodyStream {
 public:
  PieceBody(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}
  errors::Result<std::size_t> Read(const ctx::Context& /*ctx*/, std::span<char> out) override {
    const std::size_t n = std::min({out.size(), piece_, data_.size()});
    std::memcpy(out.data(), data_.data(), n);
    data_.remove_prefix(n);
    given += n;
    return n;
  }
  std::size_t given = 0;

 private:
  std::string_view data_;
  std::size_t piece_;
};

class Sink final : public http::FileSink {
 public:
  std::string out;
  errors::Result<bool> Begin(const http::FormPart& part) override {
    out += "<" + part.name + "|" + part.filename + ">";
    return true;
  }
  errors::Status Write(std::string_view chunk) override {
    Check(!chunk.empty());
    out.append(chunk);
    return {};
  }
  errors::Status End() override {
    out += "</>";
    return {};
  }
};

// The form as text, or the error's message.
std::string Read(std::string_view body, std::size_t piece, const http::MultipartLimits& limits,
                 std::vector<std::pair<std::string, std::string>>* fields = nullptr) {
  http::Request r;
  r.headers.Set("Content-Type", "multipart/form-data; boundary=b0");
  auto stream = std::make_shared<PieceBody>(body, piece);
  r.body_stream = stream;
  Sink sink;
  auto form = http::ReadMultipartForm(ctx::Context::Background(), r, limits, sink);
  // One byte past the limit tells a longer body from one that ends there.
  Check(stream->given <= limits.max_body_bytes + 1);
  if (!form) {
    Check(form.error().As<http::MultipartError>() != nullptr);
    return "error: " + form.error().Message();
  }
  std::string out;
  for (const auto& [k, vs] : form->values) {
    for (const auto& v : vs) {
      out += k + "=" + v + ";";
      if (fields != nullptr) fields->emplace_back(k, v);
    }
  }
  return out + sink.out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size; the rest is the body.
  const std::size_t piece = 1 + data[0] % 17;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  http::MultipartLimits limits;
  limits.max_body_bytes = 4096;
  limits.max_field_bytes = 64;
  limits.max_fields_bytes = 256;
  limits.max_parts = 8;
  limits.max_header_bytes = 256;

  std::vector<std::pair<std::string, std::string>> fields;
  const std::string whole = Read(body, body.size() + 1, limits, &fields);
  const std::string pieced = Read(body, piece, limits);
  if (whole.starts_with("error: ")) {
    Check(pieced.starts_with("error: "));
  } else {
    Check(pieced == whole);
  }

  // Value fields framed again read back as themselves, unless a value
  // happens to hold the delimiter.
  if (!whole.starts_with("error: ") && whole.find("</>") == std::string::npos) {
    std::string again;
    bool clean = true;
    for (const auto& [k, v] : fields) {
      if (v.find("\r\n--b0") != std::string::npos ||
          k.find_first_of("\"\\\r\n") != std::string::npos)
        clean = false;
      again += "--b0\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    }
    again += "--b0--\r\n";
    if (clean && again.size() <= limits.max_body_bytes) Check(Read(again, piece, limits) == whole);
  }
  return 0;
}
