#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/platform/time/time.hpp"

namespace ovrin::sql {

// Binary data, kept apart from text so that drivers send it as bytes.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A vector of 32-bit floats (an embedding), as a parameter only. Drivers
// send it in the form their server reads fastest: PostgreSQL in the binary
// form of the "vector" type (pgvector), with the type left to the server;
// the MySQL protocol as the text "[v1,v2,...]".
struct FloatVector {
  std::vector<float> values;
  friend bool operator==(const FloatVector&, const FloatVector&) = default;
};

// The text form of a vector: "[" then the values, each the shortest
// decimal that reads back as the same float, separated by "," then "]".
std::string FloatVectorText(const FloatVector& v);

// One bound parameter or one column of a row. Times are UTC instants.
class Value {
 public:
  using Variant = std::variant<std::monostate, std::int64_t, double, std::string, Bytes, bool,
                               timeutil::Time, FloatVector>;

  Value() = default;  // NULL
  Value(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  Value(int v) : v_(std::int64_t{v}) {}               // NOLINT(google-explicit-constructor)
  Value(long v) : v_(std::int64_t{v}) {}              // NOLINT(google-explicit-constructor)
  Value(long long v) : v_(std::int64_t{v}) {}         // NOLINT(google-explicit-constructor)
  Value(double v) : v_(v) {}                          // NOLINT(google-explicit-constructor)
  Value(bool v) : v_(v) {}                            // NOLINT(google-explicit-constructor)
  Value(const char* v) : v_(std::string(v)) {}        // NOLINT(google-explicit-constructor)
  Value(std::string_view v) : v_(std::string(v)) {}   // NOLINT(google-explicit-constructor)
  Value(std::string v) : v_(std::move(v)) {}          // NOLINT(google-explicit-constructor)
  Value(Bytes v) : v_(std::move(v)) {}                // NOLINT(google-explicit-constructor)
  Value(timeutil::Time v) : v_(v) {}                  // NOLINT(google-explicit-constructor)
  Value(FloatVector v) : v_(std::move(v)) {}          // NOLINT(google-explicit-constructor)
  template <class T>
  Value(const std::optional<T>& v) {  // NOLINT(google-explicit-constructor)
    if (v) *this = Value(*v);
  }

  // An empty text as NULL, anything else as text: how optional texts are stored.
  static Value TextOrNull(std::string_view s) { return s.empty() ? Value() : Value(s); }

  [[nodiscard]] bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  [[nodiscard]] const Variant& Get() const { return v_; }
  template <class T>
  [[nodiscard]] const T* If() const { return std::get_if<T>(&v_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Variant v_;
};

}  // namespace ovrin::sql
