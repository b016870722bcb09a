#include "internal/platform/json/reader.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>

#include <simdjson.h>

#include "internal/platform/json/syntax.hpp"

namespace ovrin::json {

namespace od = simdjson::ondemand;

namespace {

// Records, arrays and maps read through codecs recurse on the C++ stack, so
// their nesting is bounded more tightly than that of skipped or raw values.
constexpr int kMaxReadDepth = 1000;

// A thread keeps its parser and input buffer between decodes up to this
// input size; bigger inputs get buffers of their own that are freed after.
constexpr std::size_t kRetainedInput = std::size_t{2} << 20;

// Longest text quoted from the input in an error message.
constexpr std::size_t kQuoteLimit = 40;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Cuts s to about limit bytes on a character boundary, marking the cut.
std::string Clip(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n)) + "...";
}

// s inside double quotes with quotes, backslashes and control characters
// escaped, so that any key or text can be shown safely.
void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7F) {
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

const char* KindName(od::json_type t) {
  switch (t) {
    case od::json_type::array: return "array";
    case od::json_type::object: return "object";
    case od::json_type::number: return "number";
    case od::json_type::string: return "string";
    case od::json_type::boolean: return "bool";
    case od::json_type::null: return "null";
  }
  return "value";
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A padded copy of the input as the parser needs it. The text sits at
// offset 1 so that a scalar first value can be wrapped as "[value]": the
// parser reads scalars only inside containers the way we need (followed by
// anything). Objects and arrays are parsed unwrapped, so that a missing
// closing bracket can never be supplied by ours.
class Buffer {
 public:
  void Load(std::string_view text) {
    Reserve(text.size());
    if (!text.empty()) std::memcpy(data_.get() + 1, text.data(), text.size());
    len_ = text.size();
    Close();
  }

  // Replaces the bytes that are not valid UTF-8 by U+FFFD.
  void Repair() {
    std::string fixed;
    syntax::AppendSanitizedUtf8(fixed, Text());
    Load(fixed);
  }

  // Keeps only the first n bytes of the text.
  void Cut(std::size_t n) {
    len_ = std::min(n, len_);
    Close();
  }

  [[nodiscard]] std::string_view Text() const { return {data_.get() + 1, len_}; }
  [[nodiscard]] const char* TextEnd() const { return data_.get() + 1 + len_; }
  [[nodiscard]] bool Wrapped() const { return wrapped_; }

  [[nodiscard]] simdjson::padded_string_view View() const {
    if (wrapped_) return simdjson::padded_string_view(data_.get(), len_ + 2, capacity_);
    return simdjson::padded_string_view(data_.get() + 1, len_, capacity_ - 1);
  }

 private:
  void Reserve(std::size_t n) {
    const std::size_t need = n + 2 + simdjson::SIMDJSON_PADDING;
    if (capacity_ >= need) return;
    data_ = std::make_unique_for_overwrite<char[]>(need);
    capacity_ = need;
  }

  void Close() {
    std::size_t i = 0;
    const std::string_view text = Text();
    while (i < text.size() && IsSpace(text[i])) ++i;
    wrapped_ = i == text.size() || (text[i] != '{' && text[i] != '[');
    data_[0] = '[';
    data_[1 + len_] = wrapped_ ? ']' : '\0';
    std::memset(data_.get() + 2 + len_, 0, simdjson::SIMDJSON_PADDING);
  }

  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t len_ = 0;
  bool wrapped_ = false;
};

struct Session {
  od::parser parser;
  Buffer buffer;
  bool busy = false;
};

// The thread's session when it is free and the input small enough; a
// private one otherwise (a codec that decodes again while reading, or a
// large input whose buffers should not stay).
class SessionLease {
 public:
  explicit SessionLease(std::size_t input_size) {
    thread_local Session cached;
    if (!cached.busy && input_size <= kRetainedInput) {
      session_ = &cached;
    } else {
      own_ = std::make_unique<Session>();
      session_ = own_.get();
    }
    session_->busy = true;
  }
  ~SessionLease() { session_->busy = false; }
  SessionLease(const SessionLease&) = delete;
  SessionLease& operator=(const SessionLease&) = delete;

  Session& operator*() const { return *session_; }

 private:
  std::unique_ptr<Session> own_;
  Session* session_ = nullptr;
};

struct PathNode {
  const PathNode* parent;
  std::string_view name;
};

// What a ValueReader points at: a value inside the document, or the
// document itself when the first value is an object or array (the parser
// checks the document's closing bracket only when started from the root).
struct Cursor {
  od::value value;
  od::document* root = nullptr;

  simdjson::error_code Type(od::json_type& t) { return root ? root->type().get(t) : value.type().get(t); }
  simdjson::error_code GetObject(od::object& o) { return root ? root->get_object().get(o) : value.get_object().get(o); }
  simdjson::error_code GetArray(od::array& a) { return root ? root->get_array().get(a) : value.get_array().get(a); }
  const char* Start() {
    if (root == nullptr) return value.raw_json_token().data();
    std::string_view token;
    return root->raw_json_token().get(token) == simdjson::SUCCESS ? token.data() : nullptr;
  }
};

}  // namespace

// One pass of a decode over the parser's document: where it is, and why it
// stopped if it did.
class Decoding {
 public:
  enum class Stop { kNone, kParser, kOwn };

  explicit Decoding(const char* text_end) : text_end_(text_end) {}

  bool Run(od::parser& parser, const Buffer& buffer, void* out, detail::RootFn read) {
    od::document doc;
    if (auto e = parser.iterate(buffer.View()).get(doc)) return Parser(e);
    if (buffer.Wrapped()) {
      od::array wrapper;
      if (auto e = doc.get_array().get(wrapper)) return Parser(e);
      for (auto element : wrapper) {
        Cursor c;
        if (auto e = std::move(element).get(c.value)) return Parser(e);
        ValueReader r(this, &c);
        return read(out, r);
      }
      return Parser(simdjson::EMPTY);
    }
    Cursor c;
    c.root = &doc;
    ValueReader r(this, &c);
    return read(out, r);
  }

  [[nodiscard]] Stop stopped() const { return stop_; }
  [[nodiscard]] simdjson::error_code parser_error() const { return parser_error_; }
  [[nodiscard]] const std::string& message() const { return message_; }

  // The parser refused the input; the caller's scan of the text says why.
  bool Parser(simdjson::error_code e) {
    if (stop_ == Stop::kNone) {
      stop_ = Stop::kParser;
      parser_error_ = e;
    }
    return false;
  }

  bool Own(std::string message) {
    if (stop_ == Stop::kNone) {
      stop_ = Stop::kOwn;
      message_ = std::move(message);
    }
    return false;
  }

  bool Mismatch(od::json_type t, std::string_view type) {
    return Own("cannot unmarshal " + std::string(KindName(t)) + " into " + Where() + " of type " +
               std::string(type));
  }

  // A number the target type cannot hold (a fraction for an integer, out of
  // range), or a malformed token, which the scan of the text reports.
  bool BadNumber(std::string_view token, std::string_view type) {
    token = TrimRight(token);
    if (!syntax::IsNumber(token)) return Parser(simdjson::NUMBER_ERROR);
    return Own("cannot unmarshal number " + Clip(token, kQuoteLimit) + " into " + Where() + " of type " +
               std::string(type));
  }

  bool Fail(std::string_view message) {
    std::string text(message);
    if (path_ != nullptr) text.append(" in ").append(Where());
    return Own(std::move(text));
  }

  std::string Where() const {
    if (path_ == nullptr) return "value";
    std::vector<std::string_view> names;
    for (const PathNode* n = path_; n != nullptr; n = n->parent) names.push_back(n->name);
    std::string joined;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (!joined.empty()) joined.push_back('.');
      joined.append(Clip(*it, kQuoteLimit));
    }
    std::string out = "field \"";
    AppendQuoted(out, Clip(joined, 4 * kQuoteLimit));
    out.push_back('"');
    return out;
  }

  bool Enter() {
    if (++depth_ > kMaxReadDepth) return Own("exceeded max depth");
    return true;
  }
  void Leave() { --depth_; }

  void Push(PathNode& node, std::string_view name) {
    node = {path_, name};
    path_ = &node;
  }
  void Pop(const PathNode& node) { path_ = node.parent; }

  // The key of a member, as a view of the input unless it has escapes, in
  // which case storage holds it. value is where the member's value starts:
  // only white space and the colon may come between.
  bool Key(const od::raw_json_string& raw, const char* value, std::string_view& key, std::string& storage) {
    const char* close = syntax::ReadStringPadded(reinterpret_cast<const char*>(raw.raw()), value, storage, key);
    if (close == nullptr) return Parser(simdjson::STRING_ERROR);
    const char* p = close + 1;
    while (p < value && IsSpace(*p)) ++p;
    if (p == value || *p != ':') return Parser(simdjson::TAPE_ERROR);
    ++p;
    while (p < value && IsSpace(*p)) ++p;
    return p == value || Parser(simdjson::TAPE_ERROR);
  }

  // A string value, read from the span of its token (the literal and the
  // white space after it) rather than through the parser, so that text
  // without escapes is copied once, straight to where it goes. The literal
  // must fill the token: the parser does not check what follows a closing
  // quote. The value is still consumed through the parser, which then
  // checks what comes next; left to the parser's skipping, a string
  // followed by a colon would pass for a key.
  bool StringValue(od::value& v, std::string& storage, std::string_view& out) {
    const std::string_view token = TrimRight(v.raw_json_token());
    od::raw_json_string consumed;
    if (auto e = v.get_raw_json_string().get(consumed)) return Parser(e);
    if (token.size() < 2 || token.front() != '"') return Parser(simdjson::STRING_ERROR);
    const char* end = token.data() + token.size();
    if (syntax::ReadStringPadded(token.data() + 1, end, storage, out) != end - 1) return Parser(simdjson::STRING_ERROR);
    return true;
  }

  // The extent of the value starting at start, checked fully: the parser
  // itself only counts brackets when it skips a value. A value inside a
  // container must be followed by what may follow a member or element: a
  // number or literal has no closing mark, and the parser takes "1x" for
  // one token.
  bool Extent(const char* start, bool nested, std::string_view& out) {
    if (start == nullptr) return Parser(simdjson::TAPE_ERROR);
    const std::string_view rest(start, static_cast<std::size_t>(text_end_ - start));
    const syntax::ScanResult scan = syntax::ScanValue(rest);
    if (!scan.ok) return Parser(simdjson::TAPE_ERROR);
    if (nested) {
      std::size_t k = scan.end;
      while (k < rest.size() && IsSpace(rest[k])) ++k;
      if (k < rest.size() && rest[k] != ',' && rest[k] != '}' && rest[k] != ']') return Parser(simdjson::TAPE_ERROR);
    }
    out = rest.substr(0, scan.end);
    return true;
  }

 private:
  const char* text_end_;
  Stop stop_ = Stop::kNone;
  simdjson::error_code parser_error_ = simdjson::SUCCESS;
  std::string message_;
  const PathNode* path_ = nullptr;
  int depth_ = 0;
};

namespace {

Decoding& State(void* p) { return *static_cast<Decoding*>(p); }
Cursor& At(void* p) { return *static_cast<Cursor*>(p); }

// The JSON type of the value; false (stopping the decode) if the parser
// cannot tell.
bool Peek(Decoding& d, Cursor& c, od::json_type& t) {
  if (auto e = c.Type(t)) return d.Parser(e);
  return true;
}

bool ConsumeNull(Decoding& d, Cursor& c) {
  bool is_null = false;
  if (c.root != nullptr) return d.Parser(simdjson::INCORRECT_TYPE);
  if (auto e = c.value.is_null().get(is_null)) return d.Parser(e);
  return is_null || d.Parser(simdjson::INCORRECT_TYPE);
}

// Common start of every scalar read: a null is consumed and leaves the
// target alone; another JSON type than want fails the decode.
enum class Start { kRead, kNull, kStop };

Start Begin(Decoding& d, Cursor& c, od::json_type want, std::string_view type) {
  od::json_type t{};
  if (!Peek(d, c, t)) return Start::kStop;
  if (t == od::json_type::null) return ConsumeNull(d, c) ? Start::kNull : Start::kStop;
  if (t != want || c.root != nullptr) {
    d.Mismatch(t, type);
    return Start::kStop;
  }
  return Start::kRead;
}

}  // namespace

bool ValueReader::TakeNull() {
  Cursor& c = At(value_);
  od::json_type t{};
  if (c.root != nullptr || c.Type(t) != simdjson::SUCCESS || t != od::json_type::null) return false;
  bool is_null = false;
  return c.value.is_null().get(is_null) == simdjson::SUCCESS && is_null;
}

bool ValueReader::String(std::string& out) {
  Decoding& d = State(state_);
  Cursor& c = At(value_);
  if (const Start s = Begin(d, c, od::json_type::string, "string"); s != Start::kRead) return s == Start::kNull;
  std::string_view text;
  if (!d.StringValue(c.value, out, text)) return false;
  if (text.data() != out.data()) out.assign(text);
  return true;
}

bool ValueReader::Int64(std::int64_t& out) {
  Decoding& d = State(state_);
  Cursor& c = At(value_);
  if (const Start s = Begin(d, c, od::json_type::number, "int64"); s != Start::kRead) return s == Start::kNull;
  const std::string_view token = c.value.raw_json_token();
  if (c.value.get_int64().get(out) == simdjson::SUCCESS) return true;
  return d.BadNumber(token, "int64");
}

bool ValueReader::Int32(std::int32_t& out) {
  Decoding& d = State(state_);
  Cursor& c = At(value_);
  if (const Start s = Begin(d, c, od::json_type::number, "int32"); s != Start::kRead) return s == Start::kNull;
  const std::string_view token = c.value.raw_json_token();
  std::int64_t wide = 0;
  if (c.value.get_int64().get(wide) != simdjson::SUCCESS || wide < std::numeric_limits<std::int32_t>::min() ||
      wide > std::numeric_limits<std::int32_t>::max()) {
    return d.BadNumber(token, "int32");
  }
  out = static_cast<std::int32_t>(wide);
  return true;
}

bool ValueReader::Double(double& out) {
  Decoding& d = State(state_);
  Cursor& c = At(value_);
  if (const Start s = Begin(d, c, od::json_type::number, "float64"); s != Start::kRead) return s == Start::kNull;
  const std::string_view token = c.value.raw_json_token();
  if (c.value.get_double().get(out) == simdjson::SUCCESS) return true;
  return d.BadNumber(token, "float64");
}

bool ValueReader::Float(float& out) {
  Decoding& d = State(state_);
  Cursor& c = At(value_);
  if (const Start s = Begin(d, c, od::json_type::number, "float32"); s != Start::kRead) return s == Start::kNull;
  const std::string_view token = c.value.raw_json_token();
  double wide = 0;
  if (c.value.get_double().get(wide) != simdjson::SUCCESS) return d.BadNumber(token, "float32");
  // Above FLT_MAX but below the midpoint to the next power of two still
  // rounds to FLT_MAX; beyond it the number has no float form.
  constexpr double kFloatLimit = 3.4028235677973366e38;
  const double magnitude = wide < 0 ? -wide : wide;
  if (magnitude >= kFloatLimit) return d.BadNumber(token, "float32");
  out = static_cast<float>(magnitude > FLT_MAX ? std::copysign(double{FLT_MAX}, wide) : wide);
  return true;
}

bool ValueReader::Bool(bool& out) {
  Decoding& d = State(state_);
  Cursor& c = At(value_);
  if (const Start s = Begin(d, c, od::json_type::boolean, "bool"); s != Start::kRead) return s == Start::kNull;
  if (auto e = c.value.get_bool().get(out)) return d.Parser(e);
  return true;
}

bool ValueReader::Time(timeutil::Time& out) {
  Decoding& d = State(state_);
  Cursor& c = At(value_);
  if (const Start s = Begin(d, c, od::json_type::string, "time"); s != Start::kRead) return s == Start::kNull;
  std::string_view text;
  std::string storage;
  if (!d.StringValue(c.value, storage, text)) return false;
  const std::optional<timeutil::Time> t = timeutil::ParseRFC3339(text);
  if (!t) {
    std::string message = "cannot parse \"";
    AppendQuoted(message, Clip(text, kQuoteLimit));
    message.append("\" as RFC 3339 time");
    return d.Fail(message);
  }
  out = *t;
  return true;
}

bool ValueReader::Raw(RawValue& out) {
  Decoding& d = State(state_);
  std::string_view text;
  Cursor& c = At(value_);
  if (!d.Extent(c.Start(), c.root == nullptr, text)) return false;
  out.text.assign(text);
  return true;
}

bool ValueReader::Fail(std::string_view message) { return State(state_).Fail(message); }

bool ValueReader::ArrayImpl(TypeNameFn name, void* each, bool (*call)(void*, ValueReader&)) {
  Decoding& d = State(state_);
  Cursor& c = At(value_);
  od::json_type t{};
  if (!Peek(d, c, t)) return false;
  if (t == od::json_type::null) return ConsumeNull(d, c);
  if (t != od::json_type::array) return d.Mismatch(t, name());
  if (!d.Enter()) return false;
  od::array array;
  if (auto e = c.GetArray(array)) return d.Parser(e);
  for (auto element : array) {
    Cursor item;
    if (auto e = std::move(element).get(item.value)) return d.Parser(e);
    ValueReader r(state_, &item);
    if (!call(each, r)) return false;
  }
  d.Leave();
  return true;
}

namespace {

// Walks the members of the object at c, handing each key and a cursor on its
// value to each(key, item); false from it (or a parse failure) stops the walk.
// A null reads as no members; anything but an object is a type mismatch.
template <class TypeName, class Each>
bool ForEachMember(Decoding& d, Cursor& c, TypeName&& type_name, Each&& each) {
  od::json_type t{};
  if (!Peek(d, c, t)) return false;
  if (t == od::json_type::null) return ConsumeNull(d, c);
  if (t != od::json_type::object) return d.Mismatch(t, type_name());
  if (!d.Enter()) return false;
  od::object object;
  if (auto e = c.GetObject(object)) return d.Parser(e);
  std::string storage;
  for (auto member : object) {
    od::field f;
    if (auto e = std::move(member).get(f)) return d.Parser(e);
    Cursor item;
    item.value = f.value();
    std::string_view key;
    if (!d.Key(f.key(), item.value.raw_json_token().data(), key, storage)) return false;
    if (!each(key, item)) return false;
  }
  d.Leave();
  return true;
}

}  // namespace

bool ValueReader::ObjectImpl(TypeNameFn name, void* each,
                             bool (*call)(void*, std::string_view, ValueReader&)) {
  Decoding& d = State(state_);
  return ForEachMember(d, At(value_), name, [&](std::string_view key, Cursor& item) {
    PathNode node{};
    d.Push(node, key);
    ValueReader r(state_, &item);
    const bool ok = call(each, key, r);
    d.Pop(node);
    return ok;
  });
}

bool ValueReader::Fields(const detail::FieldTable& fields, void* record) {
  Decoding& d = State(state_);
  return ForEachMember(d, At(value_), [] { return std::string("object"); },
                       [&](std::string_view key, Cursor& item) {
                         const int i = fields.Find(key);
                         if (i < 0) {
                           // Unknown keys are ignored, but their values must still be JSON.
                           std::string_view skipped;
                           return d.Extent(item.Start(), true, skipped);
                         }
                         PathNode node{};
                         d.Push(node, fields.Name(i));
                         ValueReader r(state_, &item);
                         const bool ok = fields.Read(i, r, record);
                         d.Pop(node);
                         return ok;
                       });
}

namespace detail {

errors::Status DecodeRoot(std::string_view text, void* out, RootFn read) {
  const SessionLease lease(text.size());
  Session& session = *lease;
  Buffer& buffer = session.buffer;
  buffer.Load(text);
  bool repaired = false;
  bool cut = false;
  for (;;) {
    Decoding pass(buffer.TextEnd());
    if (pass.Run(session.parser, buffer, out, read)) return {};
    if (pass.stopped() == Decoding::Stop::kParser && pass.parser_error() == simdjson::UTF8_ERROR && !repaired) {
      buffer.Repair();
      repaired = true;
      continue;
    }
    // Malformed JSON outranks every other failure; the scan also tells
    // where the first value ends.
    const syntax::ScanResult scan = syntax::ScanValue(buffer.Text());
    if (!scan.ok) {
      return errors::Fail(errors::Error::WithDetail(scan.message, SyntaxError{scan.end}));
    }
    if (pass.stopped() == Decoding::Stop::kOwn) return errors::Fail(pass.message());
    if (!cut) {
      // The parser looks at the whole text, so what follows the first value
      // can upset it; read that value alone.
      buffer.Cut(scan.end);
      cut = true;
      continue;
    }
    return errors::Fail(std::string("unsupported JSON input: ") + simdjson::error_message(pass.parser_error()));
  }
}

}  // namespace detail

errors::Result<RawValue> ReadRaw(std::string_view text) {
  const syntax::ScanResult scan = syntax::ScanValue(text);
  if (!scan.ok) return errors::Fail(errors::Error::WithDetail(scan.message, SyntaxError{scan.end}));
  std::size_t begin = 0;
  while (IsSpace(text[begin])) ++begin;
  return RawValue{std::string(text.substr(begin, scan.end - begin))};
}

}  // namespace ovrin::json
