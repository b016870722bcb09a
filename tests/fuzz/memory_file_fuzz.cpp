// libFuzzer target for the reader of uploaded memory files: a JSON document
// of memories, or any other text (Markdown, plain notes) taken as one memory.
//
// Beyond "no crash, no sanitizer report": every text it hands on is valid
// UTF-8 (the databases refuse anything else, failing the whole import), only
// a blank file gives no memory, and the metadata of each memory is an object
// whose stored form is stable when stored again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/platform/json/syntax.hpp"
#include "internal/platform/strings/trim.hpp"
#include "internal/service/import_files.hpp"

namespace {

using namespace ovrin;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const service::MemoryFile file = service::parseMemoryFile(text, "fallback-agent");
  Check(file.Memories.empty() == strings::TrimSpace(text).empty());
  Check(!file.AgentID.empty() && json::syntax::IsValidUtf8(file.AgentID));

  for (const auto& m : file.Memories) {
    Check(json::syntax::IsValidUtf8(m.Content));
    Check(json::syntax::IsValidUtf8(m.Source));
    Check(json::syntax::IsValidUtf8(m.MemoryType));
    for (const auto& tag : m.Tags) Check(json::syntax::IsValidUtf8(tag));
    if (m.Metadata.empty()) continue;
    Check(m.Metadata.text.front() == '{');
    const auto stored = service::marshalMetadata(m.Metadata);
    Check(stored.has_value());
    const auto again = service::marshalMetadata(*stored);
    Check(again.has_value() && again->text == stored->text);
  }
  return 0;
}
