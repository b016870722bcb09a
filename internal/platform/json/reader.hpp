#pragma once

// Decoding JSON text into C++ records.
//
// A record lists its fields once, next to its definition, and is then read
// with Decode:
//
//   struct Item {
//     std::string content;
//     std::vector<std::string> tags;
//   };
//   inline const json::Schema<Item>& JsonSchema(const Item*) {
//     static const auto s = json::Schema<Item>().Field("content", &Item::content).Field("tags", &Item::tags);
//     return s;
//   }
//   Item item;
//   if (auto st = json::Decode(body, item); !st) ...  // st.error().Message()
//
// Reading rules: object keys pick fields by exact name, else by the first
// field whose name is equal ignoring letter case; unknown keys are skipped;
// a repeated key overwrites; a value of the wrong JSON type fails the whole
// decode; null leaves a field unchanged, except that it empties an optional;
// only the first JSON value of the text is read and anything after it is
// ignored; invalid UTF-8 inside strings becomes U+FFFD.
//
// Supported member types: std::string, std::int64_t, int, double, float,
// bool, timeutil::Time (RFC 3339 text), RawValue (any value, kept as sent),
// records with a schema, and std::vector, std::optional and
// std::map<std::string, T> of those. Specialise Codec<T> for more.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.hpp"
#include "internal/platform/json/raw_value.hpp"
#include "internal/platform/time/time.hpp"

namespace ovrin::json {

class ValueReader;

// How a T is read. A specialisation provides
//   static bool Read(ValueReader& r, T& out);  // false: stop the decode
//   static std::string Name();                 // the type in error texts
// and normally calls one typed read of r per value.
template <class T>
struct Codec;

// The type as shown in error texts, built only when one is written.
using TypeNameFn = std::string (*)();

namespace detail {

// The type-erased part of a Schema: field names, the table that maps keys to
// fields, and one read function per field.
class FieldTable {
 public:
  using ReadFn = bool (*)(ValueReader& r, void* record, const void* member);

  // The field a key selects: the field named exactly key, else the first
  // declared field whose name equals key ignoring case; -1 when none does.
  [[nodiscard]] int Find(std::string_view key) const;
  [[nodiscard]] std::string_view Name(int field) const { return fields_[static_cast<std::size_t>(field)].name; }
  [[nodiscard]] std::size_t size() const { return fields_.size(); }
  bool Read(int field, ValueReader& r, void* record) const {
    const Entry& e = fields_[static_cast<std::size_t>(field)];
    return e.read(r, record, e.member);
  }

 protected:
  // The member pointer is kept as bytes; read knows its real type.
  static constexpr std::size_t kMemberSize = 16;
  void Add(std::string_view name, ReadFn read, const void* member, std::size_t size);

 private:
  struct Entry {
    std::string name;
    ReadFn read = nullptr;
    alignas(std::max_align_t) unsigned char member[kMemberSize] = {};
  };
  // Names by length, declaration order within one length: slots
  // start[len] .. start[len + 1] hold the names of that length, as offsets
  // into names_ (offsets, not pointers, so that copies stay valid).
  struct Slot {
    std::uint32_t offset;
    std::uint32_t field;
  };
  struct Index {
    std::vector<Slot> slots;
    std::vector<std::uint32_t> start;
    [[nodiscard]] int Find(const char* names, std::string_view key) const;
  };
  void Rebuild();

  std::vector<Entry> fields_;
  std::string names_;  // every exact name, then every folded name
  Index exact_;
  Index folded_;
};

using RootFn = bool (*)(void* out, ValueReader& r);
errors::Status DecodeRoot(std::string_view text, void* out, RootFn read);

}  // namespace detail

// The fields of record type R, declared once in the order they are written.
template <class R>
class Schema : public detail::FieldTable {
 public:
  template <class M>
  Schema& Field(std::string_view name, M R::*member) {
    static_assert(sizeof(member) <= kMemberSize);
    Add(name, &ReadMember<M>, &member, sizeof(member));
    return *this;
  }

 private:
  template <class M>
  static bool ReadMember(ValueReader& r, void* record, const void* member) {
    M R::*m = nullptr;
    std::memcpy(&m, member, sizeof(m));
    return Codec<M>::Read(r, static_cast<R*>(record)->*m);
  }
};

// A record type: one whose schema is found, by argument-dependent lookup,
// as JsonSchema(const R*).
template <class R>
concept Record = requires(const R* r) {
  { JsonSchema(r) } -> std::convertible_to<const Schema<R>&>;
};

// One JSON value of the text being decoded. Every typed read accepts null
// (leaving out unchanged) and fails the decode on a value of another JSON
// type. A read returns false when the decode must stop; the reason is kept
// by the decode and returned from Decode.
class ValueReader {
 public:
  ValueReader(const ValueReader&) = delete;
  ValueReader& operator=(const ValueReader&) = delete;

  // Consumes the value if it is null and says so; otherwise leaves it.
  bool TakeNull();

  bool String(std::string& out);
  bool Int64(std::int64_t& out);
  bool Int32(std::int32_t& out);
  bool Double(double& out);
  bool Float(float& out);
  bool Bool(bool& out);
  bool Time(timeutil::Time& out);
  // Any value, null included, as its source text.
  bool Raw(RawValue& out);

  // Calls each(ValueReader&) -> bool for every element of an array.
  template <class F>
  bool Array(TypeNameFn name, F&& each) {
    return ArrayImpl(name, &each, [](void* f, ValueReader& e) { return (*static_cast<F*>(f))(e); });
  }
  // Calls each(std::string_view key, ValueReader&) -> bool for every member
  // of an object.
  template <class F>
  bool Object(TypeNameFn name, F&& each) {
    return ObjectImpl(name, &each, [](void* f, std::string_view k, ValueReader& v) {
      return (*static_cast<F*>(f))(k, v);
    });
  }
  // Fills the fields of a record from an object.
  bool Fields(const detail::FieldTable& fields, void* record);

  // Stops the decode: "<message> in field "<path>"" (for codecs of new
  // types that check the value they read).
  bool Fail(std::string_view message);

 private:
  friend class Decoding;
  ValueReader(void* state, void* value) : state_(state), value_(value) {}

  bool ArrayImpl(TypeNameFn name, void* each, bool (*call)(void*, ValueReader&));
  bool ObjectImpl(TypeNameFn name, void* each, bool (*call)(void*, std::string_view, ValueReader&));

  void* state_;  // the decode in progress
  void* value_;  // the parser's view of this value
};

// --- codecs ---------------------------------------------------------------

template <>
struct Codec<std::string> {
  static bool Read(ValueReader& r, std::string& v) { return r.String(v); }
  static std::string Name() { return "string"; }
};
template <>
struct Codec<std::int64_t> {
  static bool Read(ValueReader& r, std::int64_t& v) { return r.Int64(v); }
  static std::string Name() { return "int64"; }
};
template <>
struct Codec<std::int32_t> {
  static bool Read(ValueReader& r, std::int32_t& v) { return r.Int32(v); }
  static std::string Name() { return "int32"; }
};
template <>
struct Codec<double> {
  static bool Read(ValueReader& r, double& v) { return r.Double(v); }
  static std::string Name() { return "float64"; }
};
template <>
struct Codec<float> {
  static bool Read(ValueReader& r, float& v) { return r.Float(v); }
  static std::string Name() { return "float32"; }
};
template <>
struct Codec<bool> {
  static bool Read(ValueReader& r, bool& v) { return r.Bool(v); }
  static std::string Name() { return "bool"; }
};
template <>
struct Codec<timeutil::Time> {
  static bool Read(ValueReader& r, timeutil::Time& v) { return r.Time(v); }
  static std::string Name() { return "time"; }
};
template <>
struct Codec<RawValue> {
  static bool Read(ValueReader& r, RawValue& v) { return r.Raw(v); }
  static std::string Name() { return "raw JSON"; }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool Read(ValueReader& r, std::vector<T>& v) {
    if (r.TakeNull()) return true;
    v.clear();
    return r.Array(&Name, [&v](ValueReader& e) { return Codec<T>::Read(e, v.emplace_back()); });
  }
  static std::string Name() { return "[]" + Codec<T>::Name(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool Read(ValueReader& r, std::optional<T>& v) {
    if (r.TakeNull()) {
      v.reset();
      return true;
    }
    if (!v) v.emplace();
    return Codec<T>::Read(r, *v);
  }
  static std::string Name() { return Codec<T>::Name(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static bool Read(ValueReader& r, std::map<std::string, T>& v) {
    if (r.TakeNull()) return true;
    return r.Object(&Name, [&v](std::string_view key, ValueReader& e) {
      T item{};
      if (!Codec<T>::Read(e, item)) return false;
      v.insert_or_assign(std::string(key), std::move(item));
      return true;
    });
  }
  static std::string Name() { return "map[string]" + Codec<T>::Name(); }
};

template <Record R>
struct Codec<R> {
  static bool Read(ValueReader& r, R& v) { return r.Fields(JsonSchema(static_cast<const R*>(nullptr)), &v); }
  static std::string Name() { return "object"; }
};

// --- entry points -----------------------------------------------------------

// Reads the first JSON value of text into out. A failure's message says what
// was wrong, e.g. `cannot unmarshal number into field "content" of type
// string` or `unexpected end of JSON input`; after a failure out may be
// partly filled.
template <class T>
errors::Status Decode(std::string_view text, T& out) {
  return detail::DecodeRoot(text, &out, [](void* o, ValueReader& r) { return Codec<T>::Read(r, *static_cast<T*>(o)); });
}

// The same with a schema other than the type's own.
template <class R>
errors::Status Decode(std::string_view text, R& out, const Schema<R>& schema) {
  struct Target {
    R* out;
    const Schema<R>* schema;
  } target{&out, &schema};
  return detail::DecodeRoot(text, &target, [](void* t, ValueReader& r) {
    auto* tg = static_cast<Target*>(t);
    return r.Fields(*tg->schema, tg->out);
  });
}

// The first JSON value of text, as its source text (surrounding white space
// excluded; the value itself is not compacted). Fails like Decode on
// malformed or empty input.
errors::Result<RawValue> ReadRaw(std::string_view text);

// Carried by the error of a decode that failed on malformed JSON, with the
// byte offset where reading stopped (in the text as read, that is after
// bytes that are not UTF-8 were replaced by U+FFFD).
struct SyntaxError {
  std::size_t offset = 0;
};

}  // namespace ovrin::json
