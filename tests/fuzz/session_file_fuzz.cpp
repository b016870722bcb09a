// libFuzzer target for the reader of uploaded session files: one session
// object, or JSON Lines of messages and transcript lines, mixed.
//
// Beyond "no crash, no sanitizer report": a file it accepts gives messages
// with a role and some text (or names its agent or session), a file it
// refuses is refused with one of its two messages, and a file whose lines
// end in CR LF (as saved on Windows) reads exactly as with LF alone.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/json/syntax.hpp"
#include "internal/service/import_files.hpp"

namespace {

using namespace ovrin;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The file as text: its agent, session and messages, or the error.
std::string Read(std::string_view data) {
  const auto file = service::parseSessionFile(data);
  if (!file) {
    const std::string message = file.error().Message();
    Check(message == "no valid messages found in file" || message.starts_with("JSONL scan: "));
    return "error: " + message;
  }
  Check(!file->Messages.empty() || !file->AgentID.empty() || !file->SessionID.empty());
  std::string out = file->AgentID + "|" + file->SessionID + "\n";
  for (const auto& m : file->Messages) {
    Check(json::syntax::IsValidUtf8(m.Role) && json::syntax::IsValidUtf8(m.Content));
    out += m.Role + ": " + m.Content + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string lf = Read(text);

  std::string crlf;
  for (const char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  Check(Read(crlf) == lf);

  // Each line on its own, as the transcript reader sees it.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t nl = std::min(text.find('\n', start), text.size());
    if (const auto m = service::parseOpenClawLine(text.substr(start, nl - start))) {
      Check(m->Role == "user" || m->Role == "assistant");
      Check(!m->Content.empty());
    }
    start = nl + 1;
  }
  return 0;
}
