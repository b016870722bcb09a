// INTERIM, DROP AT MERGE: a stand-in for llm::StripMarkdownFences so that the
// service links before the chat-completion client lands. CMake links it only
// while no target named ovrin_llm exists (internal/service/CMakeLists.txt);
// delete this file and that switch once the real client is merged.

#include <string>
#include <string_view>

#include "internal/llm/client.hpp"
#include "internal/platform/strings/trim.hpp"

namespace ovrin::llm {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::string StripMarkdownFences(std::string_view s) {
  constexpr std::string_view kFence = "```";
  std::size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  std::size_t end = s.size();
  while (end > i && IsSpace(s[end - 1])) --end;
  if (s.substr(i, 3) != kFence || end < i + 6 || s.substr(end - 3, 3) != kFence) {
    return std::string(strings::TrimSpace(s));
  }
  std::size_t body = i + 3;
  if (s.substr(body, 4) == "json") body += 4;
  return std::string(strings::TrimSpace(s.substr(body, end - 3 - body)));
}

}  // namespace ovrin::llm
