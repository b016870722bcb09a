#pragma once

#include <string>

namespace ovrin::json {

// A JSON value kept as the text it was read from (numbers like 1.50 or 1e400
// stay as sent). Empty text means "no value".
struct RawValue {
  std::string text;

  [[nodiscard]] bool empty() const { return text.empty(); }
  friend bool operator==(const RawValue&, const RawValue&) = default;
};

}  // namespace ovrin::json
