#pragma once

// Text a language model wrote is held to the limits a client's input meets:
// a model that answers a megabyte per fact, or ten thousand facts, must not
// make one write store more, or call the embedder more often, than a client
// could.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::service {

// The text without NUL characters (no backend needs them, PostgreSQL refuses
// them) and cut to at most maxBytes bytes at a UTF-8 character boundary;
// cut, when given, tells whether anything but NULs was dropped.
std::string fitModelText(std::string_view text, std::size_t maxBytes, bool* cut = nullptr);

// fitModelText with the content limit of a memory, logging a warning with
// what when the text had to be cut.
std::string fitModelContent(std::string_view text, std::string_view what);

// Keeps the first kMaxFactsPerExtraction facts, logging a warning with what when
// there were more.
void capFacts(std::vector<std::string>& facts, std::string_view what);

}  // namespace ovrin::service
