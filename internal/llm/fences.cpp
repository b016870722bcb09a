// Models often wrap a JSON answer in a Markdown code block even in JSON
// mode. The matcher below is written out by hand (no <regex> on model
// output); it behaves like the anchored pattern
//   ^\s*```(?:json)?\s*\n?(.*?)\s*```\s*$   (dot matching newlines)
// where \s is one of tab, line feed, form feed, carriage return and space.

#include <string>
#include <string_view>

#include "internal/llm/client.hpp"
#include "internal/platform/strings/trim.hpp"

namespace ovrin::llm {

namespace {

constexpr std::string_view kFence = "```";

bool IsPatternSpace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

}  // namespace

std::string StripMarkdownFences(std::string_view s) {
  const std::string_view trimmed = strings::TrimSpace(s);

  // The opening fence, after optional white space.
  std::size_t open = 0;
  while (open < s.size() && IsPatternSpace(s[open])) ++open;
  if (s.substr(open, kFence.size()) != kFence) return std::string(trimmed);
  // The body starts after the optional "json" label and any white space
  // (which also takes the optional line feed).
  std::size_t body = open + kFence.size();
  if (s.substr(body, 4) == "json") body += 4;
  while (body < s.size() && IsPatternSpace(s[body])) ++body;

  // The closing fence is the last non-space text; only white space may follow.
  std::size_t end = s.size();
  while (end > 0 && IsPatternSpace(s[end - 1])) --end;
  if (end < body + kFence.size() || s.substr(end - kFence.size(), kFence.size()) != kFence) {
    return std::string(trimmed);
  }
  // The lazy body stops where only white space separates it from the
  // closing fence; trimming removes that and any Unicode space as well.
  return std::string(strings::TrimSpace(s.substr(body, end - kFence.size() - body)));
}

}  // namespace ovrin::llm
