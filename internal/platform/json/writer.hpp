#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.hpp"
#include "internal/platform/time/time.hpp"

namespace ovrin::json {

enum class HTMLEscape { kOn, kOff };

// Appends s as a JSON string, quotes included. "<", ">", "&", U+2028 and
// U+2029 are escaped (so the text is safe inside HTML and JavaScript; kOff
// leaves the first three as they are), control characters too; bytes that
// are not valid UTF-8 become U+FFFD.
void AppendString(std::string& out, std::string_view s, HTMLEscape html = HTMLEscape::kOn);

// Appends the shortest decimal form that reads back to v: 1e+21 and 1e-7 use
// an exponent, everything between is plain. NaN and infinities have no JSON
// form and fail.
errors::Status AppendDouble(std::string& out, double v);

// Appends raw JSON text with insignificant white space removed and the same
// escapes as AppendString inside its strings. Fails when raw is not one
// valid JSON value.
errors::Status AppendCompact(std::string& out, std::string_view raw);

// The same, with the members of every object sorted by key (byte order of
// the decoded keys) and a repeated key keeping only its last value; numbers
// keep their text. Nesting deeper than kMaxSortedDepth fails.
inline constexpr int kMaxSortedDepth = 512;
errors::Status AppendSortedCompact(std::string& out, std::string_view raw);

// Writes JSON straight into a caller's buffer, placing commas and colons.
// The first failure (a NaN, invalid raw JSON) is kept; the output is then
// incomplete and must not be sent as if whole.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  void Time(const timeutil::Time& t);
  void Raw(std::string_view raw);

  [[nodiscard]] const errors::Status& Status() const { return status_; }
  [[nodiscard]] std::string& Out() { return out_; }

 private:
  void BeforeValue();

  std::string& out_;
  // One entry per open container: whether it still has no member.
  std::vector<bool> empty_;
  bool after_key_ = false;
  errors::Status status_;
};

}  // namespace ovrin::json
