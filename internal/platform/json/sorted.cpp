// Raw JSON re-written with sorted object keys: the canonical form of
// free-form objects whose key order carries no meaning.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/json/syntax.hpp"
#include "internal/platform/json/writer.hpp"

namespace ovrin::json {

namespace {

// The end of the string literal that starts at s[i] (compact, valid text).
std::size_t StringEnd(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  while (s[j] != '"') j += s[j] == '\\' ? std::size_t{2} : std::size_t{1};
  return j + 1;
}

// Writes the value at s[i] (compact, valid JSON) to out, sorted, and
// returns the offset past it.
errors::Result<std::size_t> Sort(std::string_view s, std::size_t i, std::string& out, int depth) {
  const char c = s[i];
  if (c == '"') {
    const std::size_t end = StringEnd(s, i);
    out.append(s.substr(i, end - i));
    return end;
  }
  if (c != '{' && c != '[') {
    std::size_t j = i;
    while (j < s.size() && s[j] != ',' && s[j] != '}' && s[j] != ']') ++j;
    out.append(s.substr(i, j - i));
    return j;
  }
  if (depth >= kMaxSortedDepth) return errors::Fail("json: value nested too deeply");
  if (c == '[') {
    out.push_back('[');
    std::size_t j = i + 1;
    bool first = true;
    while (s[j] != ']') {
      if (!first) out.push_back(',');
      first = false;
      auto end = Sort(s, j, out, depth + 1);
      if (!end) return end;
      j = *end;
      if (s[j] == ',') ++j;
    }
    out.push_back(']');
    return j + 1;
  }
  struct Member {
    std::string key;   // decoded, for ordering
    std::string text;  // "key":value, sorted inside
  };
  std::vector<Member> members;
  std::size_t j = i + 1;
  std::string storage;
  while (s[j] != '}') {
    const std::size_t key_end = StringEnd(s, j);
    std::string_view view;
    syntax::ReadString(s.data() + j + 1, s.data() + key_end, storage, view);
    Member m{std::string(view), std::string(s.substr(j, key_end - j + 1))};  // key and colon
    auto end = Sort(s, key_end + 1, m.text, depth + 1);
    if (!end) return end;
    members.push_back(std::move(m));
    j = *end;
    if (s[j] == ',') ++j;
  }
  // Stable, so that among equal keys the last one comes last.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  out.push_back('{');
  bool first = true;
  for (std::size_t k = 0; k < members.size(); ++k) {
    if (k + 1 < members.size() && members[k + 1].key == members[k].key) continue;
    if (!first) out.push_back(',');
    first = false;
    out.append(members[k].text);
  }
  out.push_back('}');
  return j + 1;
}

}  // namespace

errors::Status AppendSortedCompact(std::string& out, std::string_view raw) {
  std::string compact;
  if (auto st = AppendCompact(compact, raw); !st) return st;
  std::string sorted;
  auto end = Sort(compact, 0, sorted, 0);
  if (!end) return errors::Fail(end.error());
  out.append(sorted);
  return {};
}

}  // namespace ovrin::json
