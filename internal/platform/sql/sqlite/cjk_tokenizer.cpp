#include "internal/platform/sql/sqlite/cjk_tokenizer.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <new>

#include "internal/platform/strings/cjk.hpp"
#include "internal/platform/strings/utf8.hpp"

namespace ovrin::sql::sqlite {

namespace {

using TokenCallback = int (*)(void* ctx, int tflags, const char* token, int n, int start, int end);

// What the registration keeps: the wrapped tokenizer's functions and data.
struct Wrapped {
  fts5_tokenizer functions;
  void* user_data;
};

// One tokenizer instance (one per table and argument list).
struct Instance {
  const Wrapped* wrapped;
  Fts5Tokenizer* inner;
};

// Hands the wrapped tokenizer's tokens of one segment on with offsets into
// the whole text.
struct SegmentSink {
  void* ctx;
  TokenCallback emit;
  int offset;
};

int ForwardToken(void* sink_ptr, int tflags, const char* token, int n, int start, int end) {
  const auto* sink = static_cast<const SegmentSink*>(sink_ptr);
  return sink->emit(sink->ctx, tflags, token, n, start + sink->offset, end + sink->offset);
}

int Create(void* user_data, const char** args, int arg_count, Fts5Tokenizer** out) {
  const auto* wrapped = static_cast<const Wrapped*>(user_data);
  auto instance = std::unique_ptr<Instance>(new (std::nothrow) Instance{wrapped, nullptr});
  if (!instance) return SQLITE_NOMEM;
  const int rc = wrapped->functions.xCreate(wrapped->user_data, args, arg_count, &instance->inner);
  if (rc != SQLITE_OK) return rc;
  *out = reinterpret_cast<Fts5Tokenizer*>(instance.release());
  return SQLITE_OK;
}

void Delete(Fts5Tokenizer* tokenizer) {
  auto* instance = reinterpret_cast<Instance*>(tokenizer);
  if (instance->inner != nullptr) instance->wrapped->functions.xDelete(instance->inner);
  delete instance;
}

// CJK word characters become tokens of their own; the text between them
// (separators and other scripts) goes to the wrapped tokenizer, segment by
// segment, so its words and folding stay as they are.
int Tokenize(Fts5Tokenizer* tokenizer, void* ctx, int flags, const char* text, int size,
             TokenCallback emit) {
  const auto* instance = reinterpret_cast<const Instance*>(tokenizer);
  if (text == nullptr || size <= 0) return SQLITE_OK;
  const std::string_view s(text, static_cast<std::size_t>(size));
  std::size_t segment = 0;
  const auto flush = [&](std::size_t end) {
    if (end == segment) return SQLITE_OK;
    SegmentSink sink{ctx, emit, static_cast<int>(segment)};
    return instance->wrapped->functions.xTokenize(instance->inner, &sink, flags, text + segment,
                                                  static_cast<int>(end - segment), ForwardToken);
  };
  std::uint32_t rune = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = strings::DecodeRune(s, i, rune);
    if (n == 0) {
      ++i;
      continue;
    }
    if (strings::IsCJKWordRune(rune)) {
      if (const int rc = flush(i); rc != SQLITE_OK) return rc;
      const int start = static_cast<int>(i);
      if (const int rc =
              emit(ctx, 0, text + i, static_cast<int>(n), start, start + static_cast<int>(n));
          rc != SQLITE_OK)
        return rc;
      segment = i + n;
    }
    i += n;
  }
  return flush(s.size());
}

void DestroyWrapped(void* user_data) {
  delete static_cast<Wrapped*>(user_data);
}

errors::Result<fts5_api*> Fts5Api(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) {
    return errors::Fail(std::string("find fts5: ") + sqlite3_errmsg(db));
  }
  fts5_api* api = nullptr;
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  const int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW || api == nullptr)
    return errors::Fail(std::string("find fts5: not available"));
  return api;
}

}  // namespace

errors::Status RegisterCjkTokenizer(sqlite3* db) {
  constexpr std::string_view kContext = "register cjk tokenizer";
  if (db == nullptr) return errors::Fail(errors::Wrap(kContext, errors::Error("no database")));
  auto api = Fts5Api(db);
  if (!api) return errors::Fail(errors::Wrap(kContext, api.error()));
  auto wrapped = std::unique_ptr<Wrapped>(new (std::nothrow) Wrapped{});
  if (!wrapped) return errors::Fail(errors::Wrap(kContext, errors::Error("out of memory")));
  if ((*api)->xFindTokenizer(*api, "unicode61", &wrapped->user_data, &wrapped->functions) !=
      SQLITE_OK) {
    return errors::Fail(errors::Wrap(kContext, errors::Error("unicode61 tokenizer not found")));
  }
  fts5_tokenizer functions{Create, Delete, Tokenize};
  const std::string name(kCjkTokenizerName);
  // On success the registration owns the wrapped data and frees it with the
  // connection (or on a later registration under the same name).
  if ((*api)->xCreateTokenizer(*api, name.c_str(), wrapped.get(), &functions, DestroyWrapped) !=
      SQLITE_OK) {
    return errors::Fail(errors::Wrap(kContext, errors::Error(sqlite3_errmsg(db))));
  }
  wrapped.release();
  return {};
}

namespace {

// A phrase in FTS5 syntax: in double quotes, quotes inside doubled.
void AppendPhrase(std::string& out, std::string_view text) {
  if (!out.empty()) out += " AND ";
  out += '"';
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Symbols and punctuation outside ASCII that unicode61 separates at: a word
// made of them alone gives an empty phrase, which matches no row and would
// make the whole query find nothing ("tea — green"). The blocks are coarse
// (a few letters and digits among them, µ ²): a word dropped for one of
// those only makes the query find more.
constexpr strings::RuneRange kSymbolRanges[] = {
    {0x00A0, 0x00BF},                      // Latin-1 punctuation and signs
    {0x00D7, 0x00D7},   {0x00F7, 0x00F7},  // multiplication and division signs
    {0x2000, 0x206F},                      // general punctuation
    {0x20A0, 0x20CF},                      // currency signs
    {0x2190, 0x23FF},                      // arrows, mathematical operators, technical signs
    {0x2500, 0x27BF},                      // box drawing, shapes, symbols, dingbats
    {0x2E00, 0x2E7F},                      // supplemental punctuation
    {0xFE00, 0xFE0F},                      // variation selectors
    {0x1F000, 0x1FAFF},                    // emoji and other pictographs
};

bool IsSymbolRune(std::uint32_t r) {
  for (const auto& range : kSymbolRanges) {
    if (r >= range.first && r <= range.last) return true;
  }
  return false;
}

// Whether the word holds a character the wrapped tokenizer could index.
bool HasWordCharacter(std::string_view word) {
  std::uint32_t r = 0;
  for (std::size_t i = 0; i < word.size();) {
    const std::size_t n = strings::DecodeRune(word, i, r);
    if (n == 0) return true;  // not UTF-8: left for the tokenizer to judge
    i += n;
    if (r < 0x80 ? (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z')
                 : !IsSymbolRune(r))
      return true;
  }
  return false;
}

}  // namespace

CjkFtsQuery BuildCjkFtsQuery(std::string_view text) {
  CjkFtsQuery out;
  strings::CJKSplit split = strings::SplitCJK(text);
  // Words of the other text, split at blanks and control characters (which
  // the wrapped tokenizer separates at too, and a NUL would end the
  // expression early).
  std::string_view rest = split.rest;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && static_cast<unsigned char>(rest[i]) > ' ' && rest[i] != '\x7f') continue;
    const std::string_view word = rest.substr(start, i - start);
    if (HasWordCharacter(word)) AppendPhrase(out.match, word);
    start = i + 1;
  }
  for (const std::string& run : split.runs) AppendPhrase(out.match, run);
  out.substrings = std::move(split.runs);
  return out;
}

}  // namespace ovrin::sql::sqlite
