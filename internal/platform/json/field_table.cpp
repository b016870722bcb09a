// The lookup from object keys to a record's fields: exact names first,
// then names folded to lower case.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "internal/platform/json/reader.hpp"

namespace ovrin::json::detail {

namespace {

// Lower-cases ASCII letters and maps U+017F (long s) and U+212A (Kelvin
// sign), the only non-ASCII letters whose case partners are ASCII, to "s"
// and "k". out needs room for in.size() bytes; returns the folded length.
std::size_t FoldInto(std::string_view in, char* out) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c >= 'A' && c <= 'Z') {
      out[n++] = static_cast<char>(c + ('a' - 'A'));
    } else if (c == 0xC5 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) == 0xBF) {
      out[n++] = 's';
      i += 1;
    } else if (c == 0xE2 && i + 2 < in.size() && static_cast<unsigned char>(in[i + 1]) == 0x84 &&
               static_cast<unsigned char>(in[i + 2]) == 0xAA) {
      out[n++] = 'k';
      i += 2;
    } else {
      out[n++] = static_cast<char>(c);
    }
  }
  return n;
}

// Equality of two short byte strings without a library call: field names
// are a few bytes long and compared on every key.
bool SameBytes(const char* a, const char* b, std::size_t n) {
  if (n >= 8) {
    std::uint64_t x = 0, y = 0;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return false;
    }
    std::memcpy(&x, a + n - 8, 8);
    std::memcpy(&y, b + n - 8, 8);
    return x == y;
  }
  if (n >= 4) {
    std::uint32_t x = 0, y = 0, u = 0, v = 0;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    std::memcpy(&u, a + n - 4, 4);
    std::memcpy(&v, b + n - 4, 4);
    return x == y && u == v;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

void FieldTable::Add(std::string_view name, ReadFn read, const void* member, std::size_t size) {
  Entry e;
  e.name = std::string(name);
  e.read = read;
  std::memcpy(e.member, member, std::min(size, kMemberSize));
  fields_.push_back(std::move(e));
  Rebuild();
}

void FieldTable::Rebuild() {
  names_.clear();
  std::vector<std::string> folded;
  for (const Entry& e : fields_) {
    std::string f(e.name.size(), '\0');
    f.resize(FoldInto(e.name, f.data()));
    folded.push_back(std::move(f));
  }
  auto build = [this](Index& index, const std::vector<std::string_view>& names) {
    std::size_t longest = 0;
    for (const std::string_view n : names) longest = std::max(longest, n.size());
    index.start.assign(longest + 2, 0);
    for (const std::string_view n : names) ++index.start[n.size() + 1];
    for (std::size_t len = 1; len < index.start.size(); ++len) index.start[len] += index.start[len - 1];
    std::vector<std::uint32_t> next(index.start.begin(), index.start.end() - 1);
    index.slots.assign(names.size(), Slot{0, 0});
    for (std::size_t i = 0; i < names.size(); ++i) {
      index.slots[next[names[i].size()]++] = Slot{static_cast<std::uint32_t>(names_.size()), static_cast<std::uint32_t>(i)};
      names_.append(names[i]);
    }
  };
  std::vector<std::string_view> views;
  for (const Entry& e : fields_) views.emplace_back(e.name);
  build(exact_, views);
  views.assign(folded.begin(), folded.end());
  build(folded_, views);
}

int FieldTable::Index::Find(const char* names, std::string_view key) const {
  const std::size_t len = key.size();
  if (len + 1 >= start.size()) return -1;
  for (std::uint32_t k = start[len]; k < start[len + 1]; ++k) {
    if (SameBytes(names + slots[k].offset, key.data(), len)) return static_cast<int>(slots[k].field);
  }
  return -1;
}

int FieldTable::Find(std::string_view key) const {
  if (const int i = exact_.Find(names_.data(), key); i >= 0) return i;
  char small[128];
  std::string large;
  char* out = small;
  if (key.size() > sizeof(small)) {
    large.resize(key.size());
    out = large.data();
  }
  return folded_.Find(names_.data(), std::string_view(out, FoldInto(key, out)));
}

}  // namespace ovrin::json::detail
