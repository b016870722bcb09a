#pragma once

// Turning the messages an agent hands over into the text the model reads.

#include <string>
#include <string_view>
#include <vector>

#include "internal/service/ingest_types.hpp"

namespace ovrin::service {

// s without the memory blocks an agent plug-in injected: each run from
// "<relevant-memories>" through the next "</relevant-memories>" goes; an
// opening marker that is never closed cuts the text there. Text outside the
// blocks, a stray closing marker before any opening one included, stays.
std::string stripMemoryTags(std::string_view s);

// The messages with their memory blocks removed and their content trimmed;
// messages left empty are dropped.
std::vector<IngestMessage> stripInjectedContext(const std::vector<IngestMessage>& messages);

// "Role: content" paragraphs separated by a blank line, the first character
// of each role upper-cased ("user" reads "User"), the whole trimmed.
std::string formatConversation(const std::vector<IngestMessage>& messages);

}  // namespace ovrin::service
